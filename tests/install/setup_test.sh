#!/usr/bin/env bash
# tools/setup as an ordinary user (nobody, through runuser, when the tests
# run as root) on this machine, whose packages are present:
#   - with everything in place it succeeds, says nothing and writes nothing
#     (the checkout is not the user's to write);
#   - a missing package stops it, saying what to run as root;
#   - a missing Lua source is fetched with the lists apt has, without
#     apt-get update; where apt has no source entries it says what to run;
#     where the checkout is not the user's to write, it says so.
# apt-get and dpkg-query are stood in for where a case needs it, so that no
# case changes the machine or uses the network.
#   setup_test.sh SOURCE_DIR
set -euo pipefail
source=$1
fail() { echo "setup_test: $*" >&2; exit 1; }

if [ "$(id -u)" = 0 ]; then
  if ! command -v runuser >/dev/null 2>&1 || ! id nobody >/dev/null 2>&1; then
    echo "setup_test: skipped: running as root, and there is no runuser or no user nobody to run tools/setup as"
    exit 77
  fi
  as_user() { runuser -u nobody -- env PATH="$PATH" HOME=/nonexistent "$@"; }
  user=nobody
else
  as_user() { "$@"; }
  user=$(id -un)
fi
if ! as_user test -r "$source/tools/setup"; then
  echo "setup_test: skipped: $user cannot read $source"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zephyn-setup-XXXXXX")
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
chmod 755 "$work"

# A checkout that holds what tools/setup reads: the script, the browser
# tests' lock and their packages, and (where the case wants it) the Lua
# source, each from the real checkout; read-only to the user unless the
# case lets it write.
checkout() {
  local dir=$work/$1 with_source=$2
  mkdir -p "$dir/tools" "$dir/tests/view/browser"
  cp "$source/tools/setup" "$dir/tools/setup"
  cp "$source/tests/view/browser/package-lock.json" "$dir/tests/view/browser/"
  ln -s "$source/tests/view/browser/node_modules" "$dir/tests/view/browser/node_modules"
  if [ "$with_source" = yes ]; then ln -s "$source/.deps" "$dir/.deps"; fi
  echo "$dir"
}
# Stand-ins: apt-get that refuses the update and the install as a user
# would be refused, and fetches a source package only when told it has
# lists; dpkg-query that calls one package missing.
fakes=$work/fakes
mkdir -p "$fakes"
cat >"$fakes/apt-get" <<'SCRIPT'
#!/bin/sh
echo "apt-get $*" >>"$ZEPHYN_FAKE_LOG"
case $1 in
  source)
    [ -n "$ZEPHYN_FAKE_LISTS" ] || { echo "E: You must put some 'deb-src' URIs in your sources.list" >&2; exit 100; }
    mkdir -p lua5.1-5.1.5/src && : >lua5.1-5.1.5/src/lapi.c ;;
  *) echo "E: Could not open lock file /var/lib/apt/lists/lock - open (13: Permission denied)" >&2; exit 100 ;;
esac
SCRIPT
cat >"$fakes/dpkg-query" <<SCRIPT
#!/bin/sh
for a in "\$@"; do [ "\$a" = "\$ZEPHYN_FAKE_MISSING" ] && exit 1; done
exec $(command -v dpkg-query) "\$@"
SCRIPT
chmod 755 "$fakes/apt-get" "$fakes/dpkg-query"
log=$work/apt.log
: >"$log"
chmod 666 "$log"

# case NAME CHECKOUT STATUS STDERR-PATTERN [VAR=VALUE...]: runs tools/setup
# of CHECKOUT as the user with the stand-ins first on PATH.
case_() {
  local name=$1 dir=$2 expected=$3 pattern=$4
  shift 4
  local status=0
  as_user env PATH="$fakes:$PATH" ZEPHYN_FAKE_LOG="$log" "$@" "$dir/tools/setup" \
    >"$work/out" 2>"$work/err" || status=$?
  [ "$status" = "$expected" ] ||
    fail "$name: status $status, not $expected; stdout: $(cat "$work/out"); stderr: $(cat "$work/err")"
  if [ -z "$pattern" ]; then
    [ ! -s "$work/err" ] || fail "$name: says on stderr: $(cat "$work/err")"
  else
    grep -qE "$pattern" "$work/err" || fail "$name: stderr lacks /$pattern/: $(cat "$work/err")"
  fi
  echo "setup_test: $name: as $user, status $status"
}

all=$(checkout present yes)
case_ "everything present" "$all" 0 ""
[ ! -s "$work/out" ] || fail "everything present: says: $(cat "$work/out")"
[ ! -s "$log" ] || fail "everything present: asked apt: $(cat "$log")"

case_ "a package missing" "$all" 1 \
  "^setup: these Debian packages are missing: lintian; as root, run:$" ZEPHYN_FAKE_MISSING=lintian
grep -qxF "  apt-get update && apt-get install --no-install-recommends lintian" "$work/err" ||
  fail "a package missing: no command for root: $(cat "$work/err")"
[ ! -s "$log" ] || fail "a package missing: asked apt: $(cat "$log")"

# The Lua source missing: the user may write this checkout's .deps/.
fetch=$(checkout fetch no)
chown -R "$user" "$fetch" 2>/dev/null || true
case_ "the Lua source fetched with apt's lists" "$fetch" 0 "" ZEPHYN_FAKE_LISTS=1
[ -f "$fetch/.deps/lua5.1/src/lapi.c" ] || fail "the Lua source fetched: no .deps/lua5.1/src/lapi.c"
grep -qx "apt-get source -qq lua5.1" "$log" || fail "the Lua source fetched: apt was asked: $(cat "$log")"
! grep -q "update" "$log" || fail "the Lua source fetched: apt-get update was run"

: >"$log"
nolists=$(checkout nolists no)
chown -R "$user" "$nolists" 2>/dev/null || true
case_ "no source entries in apt's lists" "$nolists" 1 \
  "^setup: apt-get source lua5.1 found no source entries in apt's lists; as root, run:$"
! grep -q "update" "$log" || fail "no source entries: apt-get update was run"

: >"$log"
readonly=$(checkout readonly no)
chmod 555 "$readonly"
case_ "the Lua source missing in a checkout not the user's" "$readonly" 1 \
  "^setup: Debian's lua5.1 source is to be unpacked into $readonly/.deps, and $readonly is not $user's to write; run tools/setup as the checkout's owner$"
[ ! -s "$log" ] || fail "a checkout not the user's: asked apt: $(cat "$log")"
