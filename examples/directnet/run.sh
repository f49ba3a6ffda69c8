#!/usr/bin/env bash
# Runs the DirectNET example: dnetsim on a pseudo-terminal with plc.table,
# qvhost with qvhost.ini on a free port, and qvlua running plc.lua.
# QV_BUILD names the build folder (default: build).
. "$(dirname "$0")/../run-lib.sh"

"$build/bin/dnetsim" -t "$here/plc.table" > "$work/dnetsim.out" &
pids+=($!)
serial=$(wait_for "$work/dnetsim.out" 's/^dnetsim: serving //p')
start_host -e "s#@SERIAL_PORT@#$serial#"

QV_PORT=$port "$build/bin/qvlua" "$here/plc.lua"
