#!/usr/bin/env bash
# Installs the build into a fresh prefix and uses the installed program as
# a person would, from a folder outside the build tree: the program finds
# its library beside itself and carries no path of the build tree.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zephyn-install-XXXXXX")
host_pid=
cleanup() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; fi
  # The host's Wine prefix gets its registry files once its wineserver
  # ends, which may be after the host: the folder is removed after that.
  if [ -d "$work/home/data/zephyn/wine" ] && command -v wineserver >/dev/null; then
    WINEPREFIX=$work/home/data/zephyn/wine timeout 30 wineserver -w || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/zephyn share/zephyn/ZephynSDK.dll share/doc/zephyn/README.md share/doc/zephyn/docs/host.md \
         share/doc/zephyn/examples/plugins/Hello.zpplugin/Info.lua; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
# The man page and the completion, once the build makes them.
[ ! -f "$build/host/zephyn.1" ] || [ -f "$prefix/share/man/man1/zephyn.1" ] || fail "the man page is not installed"
[ ! -f "$build/host/zephyn.bash" ] || [ -f "$prefix/share/bash-completion/completions/zephyn" ] ||
  fail "the bash completion is not installed"
if strings "$prefix/bin/zephyn" | grep -F -e "$build" -e "$source"; then
  fail "the installed program carries a path of the build tree (above)"
fi

# A person's session: their own folder, a profile of their own, nothing
# that names the library, and the service-status check kept off the
# network by a dead proxy on loopback.
mkdir "$work/home"
cp -r "$prefix/share/doc/zephyn/examples/plugins" "$work/home/plugins"
cd "$work/home"
export XDG_CONFIG_HOME=$work/home/config XDG_STATE_HOME=$work/home/state XDG_DATA_HOME=$work/home/data
export https_proxy=http://127.0.0.1:9 http_proxy=http://127.0.0.1:9
unset ZEPHYN_SDK DISPLAY WAYLAND_DISPLAY

listing=$("$prefix/bin/zephyn" plugins --plugins plugins) || fail "zephyn plugins ended with status $?"
grep -q '^ok           Hello (com.zephyn.examples.hello) 1.2.0 (build 17)$' <<<"$listing" ||
  fail "zephyn plugins did not list Hello: $listing"

"$prefix/bin/zephyn" plugin-manager --plugins plugins >"$work/out" 2>"$work/err" &
host_pid=$!
address=
for _ in $(seq 200); do
  address=$(grep -o 'http://127\.0\.0\.1:[0-9]*/?token=[0-9a-f]*' "$work/out" || true)
  [ -n "$address" ] && break
  kill -0 "$host_pid" 2>/dev/null || fail "zephyn plugin-manager ended: $(cat "$work/err")"
  sleep 0.1
done
[ -n "$address" ] || fail "zephyn plugin-manager printed no address: $(cat "$work/err")"
page=$(curl -sS --noproxy 127.0.0.1 --max-time 10 "$address") || fail "the page did not load"
grep -q '<title>Zephyn</title>' <<<"$page" || fail "the page is not the Plug-in Manager: $page"
kill -TERM "$host_pid"
status=0
wait "$host_pid" || status=$?
host_pid=
[ "$status" = 143 ] || fail "zephyn plugin-manager ended with status $status on SIGTERM: $(cat "$work/err")"
echo "install_test: installed in $prefix; plugins and plugin-manager ran from $work/home"
