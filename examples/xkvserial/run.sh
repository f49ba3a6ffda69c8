#!/usr/bin/env bash
# Runs the XKV serial example: xkvsim on a pseudo-terminal with line.table,
# qvhost with qvhost.ini on a free port, and qvctl reading and writing
# setpoints. QV_BUILD names the build folder (default: build).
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

"$build/bin/xkvsim" -t "$here/line.table" > "$work/xkvsim.out" &
pids+=($!)
serial=$(wait_for "$work/xkvsim.out" 's/^xkvsim: serving //p')
sed -e "s#@SERIAL_PORT@#$serial#" -e "s#@PLUGIN_DIR@#$build/lib#" "$here/qvhost.ini" > "$work/qvhost.ini"
"$build/bin/qvhost" -c "$work/qvhost.ini" -p 0 > "$work/qvhost.out" 2> "$work/qvhost.log" &
pids+=($!)
port=$(wait_for "$work/qvhost.log" 's/.*qvhost listening on port \([0-9]*\).*/\1/p')

export QV_PASSWORD=demo
ctl() { "$build/bin/qvctl" -p "$port" -u operator "$@"; }
ctl -t float read Stable:48 Stable:50 Greenhouse:20 || true   # every item answers
ctl write Stable:50=23
ctl -t float read Stable:50 Greenhouse:21 || true            # 21 is not on the controller
