#!/usr/bin/env bash
# Builds the Debian package with cpack and runs lintian on it: any error or
# warning fails (information and overridden tags do not). Skipped, saying
# so, where lintian is not installed (tools/setup installs it).
#   lintian_test.sh BUILD_DIR
set -euo pipefail
build=$1
if ! command -v lintian >/dev/null 2>&1; then
  echo "lintian_test: skipped: lintian is not installed (apt-get install lintian)"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/zephyn-lintian-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "lintian_test: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work" >/dev/null) || fail "cpack -G DEB failed"
deb=$(ls "$work"/zephyn_*.deb)
# lintian's own status says whether it could run; the tags say the rest.
report=$(lintian --display-info "$deb" 2>"$work/lintian.err") ||
  { cat "$work/lintian.err" >&2; fail "lintian could not check $(basename "$deb")"; }
if grep -E '^[EW]: ' <<<"$report"; then
  fail "lintian reports the errors and warnings above on $(basename "$deb")"
fi
echo "lintian_test: $(basename "$deb"): no error and no warning${report:+; also:}"
[ -z "$report" ] || echo "$report"
