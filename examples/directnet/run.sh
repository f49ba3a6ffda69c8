#!/usr/bin/env bash
# Runs the DirectNET example: dnetsim on a pseudo-terminal with plc.table,
# qvhost with qvhost.ini on a free port, and qvlua running plc.lua.
# QV_BUILD names the build folder (default: build).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${QV_BUILD:-$here/../../build}" && pwd)
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
wait_for() {  # file, sed expression printing the wanted text
  for _ in $(seq 100); do
    v=$(sed -n "$2" "$1" 2>/dev/null | head -1)
    [ -n "$v" ] && { echo "$v"; return 0; }
    sleep 0.1
  done
  echo "run.sh: timed out waiting for $1" >&2; cat "$1" >&2; return 1
}

"$build/bin/dnetsim" -t "$here/plc.table" > "$work/dnetsim.out" &
pids+=($!)
serial=$(wait_for "$work/dnetsim.out" 's/^dnetsim: serving //p')
sed -e "s#@SERIAL_PORT@#$serial#" -e "s#@PLUGIN_DIR@#$build/lib#" "$here/qvhost.ini" > "$work/qvhost.ini"
"$build/bin/qvhost" -c "$work/qvhost.ini" -p 0 > "$work/qvhost.out" 2> "$work/qvhost.log" &
pids+=($!)
port=$(wait_for "$work/qvhost.log" 's/.*qvhost listening on port \([0-9]*\).*/\1/p')

QV_PORT=$port "$build/bin/qvlua" "$here/plc.lua"
