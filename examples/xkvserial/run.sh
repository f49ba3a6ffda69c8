#!/usr/bin/env bash
# Runs the XKV serial example: xkvsim on a pseudo-terminal with line.table,
# qvhost with qvhost.ini on a free port, and qvctl reading and writing
# setpoints. QV_BUILD names the build folder (default: build).
. "$(dirname "$0")/../run-lib.sh"

"$build/bin/xkvsim" -t "$here/line.table" > "$work/xkvsim.out" &
pids+=($!)
serial=$(wait_for "$work/xkvsim.out" 's/^xkvsim: serving //p')
start_host -e "s#@SERIAL_PORT@#$serial#"

export QV_PASSWORD=demo
ctl() { "$build/bin/qvctl" -p "$port" -u operator "$@"; }
ctl -t float read Stable:48 Stable:50 Greenhouse:20 || true   # every item answers
ctl write Stable:50=23
ctl -t float read Stable:50 Greenhouse:21 || true            # 21 is not on the controller
