#!/usr/bin/env bash
# Measures the CPU time of qvmqtt and of the broker for a poll round of
# 1,000 items every second (not part of the suite: a timed run).
#
#   tests/mqtt/measure_cpu.sh BUILD_DIR [SECONDS] [MAX_AGE_MS]
#
# MAX_AGE_MS 0 (default): values do not change, so rounds publish nothing
# after the first; 1: every round publishes all 1,000 readings (worst case).
# A mosquitto_sub receives everything, so the broker delivers every message.
set -euo pipefail
build=$(cd "$1" && pwd); secs=${2:-30}; max_age=${3:-0}
work=$(mktemp -d); trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
mosq=$(command -v mosquitto || echo /usr/sbin/mosquitto)
free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
bport=$(free_port); hport=$(free_port)

{ for d in $(seq 0 9); do printf '[dev%d]\n' "$d"; for i in $(seq 1 100); do printf '%d=%d.5\n' "$i" "$i"; done; done; } >"$work/plant.db"
{ printf '[host]\nplugin_dir = %s/lib\nplugins = drv_db\n[user op]\npassword = pw\n' "$build"
  printf '[network plant]\ntype = db\nfilename = %s/plant.db\n' "$work"
  for d in $(seq 0 9); do printf '[device D%d]\nnetwork = plant\nhardware = dev%d\n' "$d" "$d"; done; } >"$work/qvhost.ini"
items=$(for d in $(seq 0 9); do for i in $(seq 1 100); do printf 'D%d:%d ' "$d" "$i"; done; done)
printf '[host]\nport = %s\nuser = op\npassword = pw\n[broker]\nport = %s\nprefix = bench\n' "$hport" "$bport" >"$work/qvmqtt.ini"
printf '[poll all]\ninterval_ms = 1000\nmax_age_ms = %s\nitems = %s\n' "$max_age" "$items" >>"$work/qvmqtt.ini"
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$bport" >"$work/m.conf"

"$mosq" -c "$work/m.conf" 2>"$work/m.log" & mpid=$!
"$build/bin/qvhost" -c "$work/qvhost.ini" -p "$hport" 2>"$work/h.log" & hpid=$!
sleep 1
mosquitto_sub -p "$bport" -t 'bench/#' >"$work/sub.out" & spid=$!
"$build/bin/qvmqtt" -c "$work/qvmqtt.ini" 2>"$work/b.log" & bpid=$!
sleep 2  # the first round publishes everything; measure the steady state
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
b0=$(ticks $bpid); m0=$(ticks $mpid); h0=$(ticks $hpid); l0=$(wc -l <"$work/sub.out")
sleep "$secs"
b1=$(ticks $bpid); m1=$(ticks $mpid); h1=$(ticks $hpid); l1=$(wc -l <"$work/sub.out")
hz=$(getconf CLK_TCK)
pct() { awk -v t="$1" -v hz="$hz" -v s="$secs" 'BEGIN { printf "%.2f%%", 100 * t / hz / s }'; }
echo "over ${secs} s, 1000 items every 1 s, max_age_ms=$max_age, messages received: $((l1 - l0))"
echo "  qvmqtt    $(pct $((b1 - b0))) of one core"
echo "  mosquitto $(pct $((m1 - m0))) of one core"
echo "  qvhost    $(pct $((h1 - h0))) of one core"
