# Shared by the examples' run.sh scripts (sourced): the build folder, a work
# folder removed at exit with every background program, and starting a
# simulator or qvhost and waiting for the line that says where it serves.
# QV_BUILD names the build folder (default: build).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)
build=$(cd "${QV_BUILD:-$here/../../build}" && pwd)
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

wait_for() {  # file, sed expression printing the wanted text
  for _ in $(seq 100); do
    v=$(sed -n "$2" "$1" 2>/dev/null | head -1 || true)
    [ -n "$v" ] && { echo "$v"; return 0; }
    sleep 0.1
  done
  echo "run.sh: timed out waiting for $1" >&2; cat "$1" >&2; return 1
}

# start_host SED_ARGS...: qvhost with this example's qvhost.ini (edited by
# the sed expressions given, @PLUGIN_DIR@ filled in) on a free port; sets
# $port to the port it listens on.
start_host() {
  sed "$@" -e "s#@PLUGIN_DIR@#$build/lib#" "$here/qvhost.ini" > "$work/qvhost.ini"
  "$build/bin/qvhost" -c "$work/qvhost.ini" -p 0 > "$work/qvhost.out" 2> "$work/qvhost.log" &
  pids+=($!)
  port=$(wait_for "$work/qvhost.log" 's/.*qvhost listening on port \([0-9]*\).*/\1/p')
}
