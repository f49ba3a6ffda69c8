#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR CMAKE: see CMakeLists.txt here.
set -euo pipefail
build=$1 source=$2 cmake=$3
work=$(mktemp -d)
host_pid=
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$work/qvhost.log" ] && cat "$work/qvhost.log"; exit 1; }

prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
for f in bin/qvhost bin/qvlua bin/qvctl lib/libquarvo.so lib/pkgconfig/quarvo.pc \
         lib/cmake/quarvo/quarvoConfig.cmake include/quarvo/quarvo.h include/quarvo/quarvo_version.h \
         lib/quarvo/drv_db.so lib/systemd/system/qvhost.service etc/quarvo/qvhost.ini \
         share/man/man1/qvctl.1 share/man/man8/qvhost.8 share/doc/quarvo/examples/c/read_write.c; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
[ "$(readlink "$prefix/lib/libquarvo.so")" = libquarvo.so.1 ] || fail "libquarvo.so does not link to the soname"
objdump -p "$prefix/lib/libquarvo.so.1" | grep -q 'SONAME *libquarvo.so.1' || fail "soname"

# The shipped configuration, pointed at a database in the work directory;
# no plugin_dir: the installed qvhost finds its installed plugins.
sed -e "s#/var/lib/quarvo#$work#g" "$prefix/etc/quarvo/qvhost.ini" > "$work/qvhost.ini"
printf '[Pump]\n12=1.5\n' > "$work/plant.db"
"$prefix/bin/qvhost" --check -c "$work/qvhost.ini" > "$work/check.log" 2>&1 || fail "--check: $(cat "$work/check.log")"
"$prefix/bin/qvhost" -c "$work/qvhost.ini" -p 0 2> "$work/qvhost.log" &
host_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*qvhost listening on port \([0-9]*\).*/\1/p' "$work/qvhost.log" 2>/dev/null || true)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "the installed qvhost did not listen"

export QV_PASSWORD=change-me
ctl() { "$prefix/bin/qvctl" -p "$port" -u operator "$@"; }
[ "$(ctl write Pump:12=7.25)" = "Pump:12  7.25  written" ] || fail "qvctl write"
[ "$(ctl -t float read Pump:12)" = "Pump:12  7.25" ] || fail "qvctl read"
[ "$(ctl -t float poll -i 10 -n 2 Pump:12 | tail -n +2 | cut -c20- | tr -s ' ')" = "$(printf ' 7.25\n 7.25')" ] \
  || fail "qvctl poll"

# A C program against the installed library, with pkg-config.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
flags=${QV_EXAMPLE_CFLAGS:-}
cc -Wall -Werror $flags "$source/examples/c/read_write.c" $(pkg-config --cflags --libs quarvo) -o "$work/read_write" \
  || fail "the C example does not build with pkg-config"
out=$(LD_LIBRARY_PATH=$prefix/lib "$work/read_write" 127.0.0.1 "$port" operator Pump 12 3.5) || fail "C example: $out"
echo "$out" | grep -q '^Pump:12 = 3.5$' || fail "C example printed: $out"

# The same with find_package(quarvo).
mkdir -p "$work/cm"
cat > "$work/cm/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.16)
project(example C)
find_package(quarvo 1 REQUIRED)
add_executable(read_write $source/examples/c/read_write.c)
target_link_libraries(read_write PRIVATE quarvo::quarvo)
CM
"$cmake" -S "$work/cm" -B "$work/cm/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null || fail "find_package(quarvo)"
"$cmake" --build "$work/cm/build" >/dev/null || fail "building with find_package(quarvo)"
"$work/cm/build/read_write" 127.0.0.1 "$port" operator Pump 12 | grep -q '^Pump:12 = 3.5$' || fail "find_package example"

kill "$host_pid"; wait "$host_pid" || fail "the installed qvhost did not stop cleanly"
host_pid=
grep -q '^12 *= *3.5' "$work/plant.db" || fail "the database was not saved: $(cat "$work/plant.db")"
echo "install test passed"
