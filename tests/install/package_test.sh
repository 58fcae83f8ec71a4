#!/usr/bin/env bash
# Builds the Debian package with cpack and checks what it holds and
# declares: every library the host loads with dlopen on first use, by the
# package that holds it here, and the Lua modules it requires, beside what
# dpkg-shlibdeps found.
#   package_test.sh BUILD_DIR LIBRARY...
set -euo pipefail
build=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/zephyn-deb-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work" >/dev/null) || fail "cpack -G DEB failed"
deb=$(ls "$work"/zephyn_*.deb)
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/zephyn ./usr/share/zephyn/ZephynSDK.dll ./usr/share/doc/zephyn/README.md; do
  grep -q " $f\$" <<<"$contents" || fail "the package does not hold $f"
done
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
declared() { grep -Eq "(^|, )$1( \\(|,|\$)" <<<"$2"; }
for library in "$@" liblua5.1.so.0 libuv.so.1; do
  owner=$(dpkg-query -S "*/$library" | head -n 1 | cut -d: -f1)
  declared "$owner" "$depends" || fail "Depends ($depends) lacks $owner, which holds $library"
done
declared lua-cjson "$depends" || fail "Depends ($depends) lacks lua-cjson, whose module the page's backend requires"
declared wine "$recommends" || fail "Recommends ($recommends) lacks wine"
echo "package_test: $(basename "$deb"): Depends: $depends; Recommends: $recommends"
