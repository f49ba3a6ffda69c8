#!/usr/bin/env bash
# Runs the MODBUS example: modbussim on a free port with server.values,
# qvhost with qvhost.ini, and qvctl reading registers and coils and writing
# a holding register. QV_BUILD names the build folder (default: build).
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

"$build/bin/modbussim" -p 0 -f "$here/server.values" > "$work/modbussim.out" &
pids+=($!)
mport=$(wait_for "$work/modbussim.out" 's/^modbussim listening on .*:\([0-9]*\)$/\1/p')
sed -e "s#@MODBUS_PORT@#$mport#" -e "s#@PLUGIN_DIR@#$build/lib#" "$here/qvhost.ini" > "$work/qvhost.ini"
"$build/bin/qvhost" -c "$work/qvhost.ini" -p 0 > "$work/qvhost.out" 2> "$work/qvhost.log" &
pids+=($!)
port=$(wait_for "$work/qvhost.log" 's/.*qvhost listening on port \([0-9]*\).*/\1/p')

export QV_PASSWORD=demo
ctl() { "$build/bin/qvctl" -p "$port" -u operator "$@"; }
ctl read Meter:100 Meter:101 Meter:400000 Meter:000010
ctl write Meter:100=225
ctl read Meter:100 Meter:400001 || true   # input registers cannot be written, but read
