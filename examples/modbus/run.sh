#!/usr/bin/env bash
# Runs the MODBUS example: modbussim on a free port with server.values,
# qvhost with qvhost.ini, and qvctl reading registers and coils and writing
# a holding register. QV_BUILD names the build folder (default: build).
. "$(dirname "$0")/../run-lib.sh"

"$build/bin/modbussim" -p 0 -f "$here/server.values" > "$work/modbussim.out" &
pids+=($!)
mport=$(wait_for "$work/modbussim.out" 's/^modbussim listening on .*:\([0-9]*\)$/\1/p')
start_host -e "s#@MODBUS_PORT@#$mport#"

export QV_PASSWORD=demo
ctl() { "$build/bin/qvctl" -p "$port" -u operator "$@"; }
ctl read Meter:100 Meter:101 Meter:400000 Meter:000010
ctl write Meter:100=225
ctl read Meter:100 Meter:400001 || true   # input registers cannot be written, but read
