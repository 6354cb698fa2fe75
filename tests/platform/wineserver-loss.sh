#!/bin/sh
# A Wine program whose wineserver goes away waits for ever: every thread,
# the test programs' own watchdog too, waits for a reply that never comes.
# Under ./kelvo test the runner's watcher (wine-run) ends such a program
# within seconds and files a hang for its test. This checks both, in a
# prefix of its own, so that the shared server of the run stays up.
set -u
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-wineserver-loss-XXXXXX")
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
holder=
# Every process of the prefix, its services left behind by a killed server too.
of_prefix() {
  for env in /proc/[0-9]*/environ; do
    tr '\0' '\n' 2>/dev/null <"$env" | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    p=${env#/proc/} p=${p%/environ}
    [ "$p" = $$ ] || echo "$p"
  done
}
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  wineserver -k 2>/dev/null
  for p in $(of_prefix); do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "wineserver-loss: $*" >&2; [ -f "$work/out" ] && cat "$work/out" >&2; exit 1; }

wineboot -i >/dev/null 2>&1 || fail "cannot make a prefix"
mkfifo "$work/batch" || fail "no fifo"
sleep 600 >"$work/batch" &  # the headless host reads its batch from a pipe that never ends
holder=$!

# Starts a persistent server, then the host (with the watcher when $1 names
# a hang folder) and waits for its plug-in; SERVER is the server's pid.
start() {
  wineserver -p
  server=
  for p in $(pgrep wineserver); do
    case $(readlink "/proc/$p/cwd") in /tmp/$(cat "$WINEPREFIX/wineserver")/server-*) server=$p ;; esac
  done
  [ -n "$server" ] || fail "no wineserver for the prefix"
  rm -f "$work/out" "$work/rc"
  (KELVO_WINE_PREFIX=$WINEPREFIX KELVO_TEST_HANG_DIR=$1 KELVO_TEST_NAME=wine.server-loss \
     "$build/wine-run" "$build/tests/e2e_plugin/install/headless-host.exe" --no-documents \
     <"$work/batch" >>"$work/out" 2>&1
   echo $? >"$work/rc") &
  for i in $(seq 100); do grep -q "loaded as" "$work/out" 2>/dev/null && break; sleep 0.2; done
  grep -q "loaded as" "$work/out" || fail "the host did not start"
}

# The platform: without the watcher the host outlives its server.
start ""
kill -KILL "$server"
sleep 10
[ -f "$work/rc" ] && fail "the host ended by itself after its wineserver went away; the watcher may go"
for p in $(of_prefix); do
  case $(readlink "/proc/$p/exe") in */wine*) kill -KILL "$p" ;; esac
done
for i in $(seq 20); do [ -f "$work/rc" ] && break; sleep 0.5; done

# The watcher ends it and files the hang.
mkdir "$work/hangs"
start "$work/hangs"
kill -KILL "$server"
for i in $(seq 60); do [ -f "$work/rc" ] && break; sleep 0.5; done
[ -f "$work/rc" ] || fail "the host still waits 30 s after its wineserver went away"
[ "$(cat "$work/rc")" = 137 ] || fail "the host ended with $(cat "$work/rc"), not killed"
grep -q "HUNG.*wine.server-loss: headless-host.exe: its wineserver went away" "$work/out" ||
  fail "no hang line on the program's error stream"
grep -q "its wineserver went away" "$work/hangs/wine.server-loss" 2>/dev/null ||
  fail "no hang filed for the test"
echo "wineserver-loss: without the watcher the host outlived its server; with it, it was ended and the hang filed"
