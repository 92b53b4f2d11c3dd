#!/usr/bin/env bash
# The benchmark suite (not a test: nothing here passes or fails on a number).
#
#   scripts/bench.sh [--no-vm]
#
# 1. CRC-32 throughput of the program's implementation beside zlib's crc32
#    (Google Benchmark, crc32_bench), several buffer sizes.
# 2. The virtual camera: peak resident memory of `update-sim -u` for an
#    image of 8 MiB and one of 256 MiB, and the time of one environment
#    commit (a setter run, which commits once).
# 3. The VM on nandsim with a typical chip's timing (tests/vm/run.sh
#    --bench, tests/vm/bench/): the timing model check, `update -u` of a real
#    bootloader, kernel and UBIFS root file system (install and reinstall)
#    beside flash_erase + nandwrite -p [-k] + nanddump + CRC-32 on the same
#    partitions, the operation counts and chip-time floors, one environment
#    commit, the pieces; VMBENCH_BOOTS boots (default 3) of VMBENCH_ROUNDS
#    rounds (default 3). The tables go to BUILD/bench/vm-tables.md. About
#    10 minutes a boot under TCG on a quiet machine.
# 4. CRC-32 of the camera's ARM build against zlib's armhf build under
#    qemu-arm-static (crc32_compare): the relative figure only.
#
# Installs what it needs, builds into build/ (scripts/build.sh; BENCH_BUILD
# names another build directory), and prints a summary at the end, step by
# step; the raw outputs stay in BUILD/bench/. Environment: BENCH_BUILD,
# VMBENCH_ROUNDS, VMBENCH_BOOTS, and the VM harness's variables
# (tests/vm/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
RUN_VM=1
[ "${1:-}" = --no-vm ] && RUN_VM=0
STEPS=()
step() { STEPS+=("$*"); }

say() { echo "bench: $*"; }

# --- packages and build -----------------------------------------------------
scripts/install-deps.sh time python3 >/dev/null
if [ -z "${BENCH_BUILD:-}" ]; then
  scripts/build.sh
  BUILD=$ROOT/build
else
  BUILD=$BENCH_BUILD
  scripts/install-deps.sh g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev nlohmann-json3-dev libsodium-dev openssl >/dev/null
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_WERROR=ON >/dev/null
  cmake --build "$BUILD" -- -j2 update-sim mkupfw mkcamera crc32_bench
fi
OUT=$BUILD/bench
rm -rf "$OUT"
mkdir -p "$OUT"
SUMMARY=$OUT/summary.txt
: > "$SUMMARY"
sum() { echo "$*" | tee -a "$SUMMARY"; }

sum "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"

# --- 1. CRC-32 --------------------------------------------------------------
say "CRC-32 throughput"
"$BUILD/crc32_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$OUT/crc32.json" --benchmark_out_format=json \
  > /dev/null
python3 - "$OUT/crc32.json" <<'PY' | tee -a "$SUMMARY"
import json, sys
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name, size = b["run_name"].split("/")[:2]
    rows.setdefault(int(size), {})[name] = b["bytes_per_second"] / 2**30
if not rows:
    sys.exit("crc32: no benchmark ran")
print("crc32: size      update GiB/s  zlib GiB/s  update/zlib")
for size in sorted(rows):
    u, z = rows[size]["BM_Crc32Update"], rows[size]["BM_Crc32Zlib"]
    print(f"crc32: {size:>8}  {u:10.2f}  {z:10.2f}  {u / z:10.2f}")
PY
step "1 CRC-32 (crc32_bench): measured"

# --- 2. The virtual camera --------------------------------------------------
say "virtual camera"
SIM=$OUT/sim
mkdir -p "$SIM"
MIB=$((1 << 20))
# camera DIR FS2_BYTES: a camera running slot 1 with old firmware records.
camera() {
  "$BUILD/mkcamera" "$1" --slot 1 --size "fs2=$2" \
    --env "bootargs=mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc" \
    --env "bootcmd=nand read 0x82000000 ker1 0x400000; bootm 0x82000000" \
    --record ker1=45.8.0.1,2097152,2023/1/1 --record fs1=45.8.0.1,4194304,2023/1/1 \
    --record ker2=45.8.0.1,2097152,2023/1/1 --record fs2=45.8.0.1,4194304,2023/1/1 >/dev/null
}
# max_rss FILE: the peak resident set in KiB from /usr/bin/time -v
max_rss() { sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$1"; }
wall() { sed -n 's/^[[:space:]]*Elapsed (wall clock) time.*: //p' "$1"; }
for total in 8 256; do
  fs=$(( (total - 4) * MIB ))
  cam=$SIM/cam$total
  camera "$cam" $(( fs + 2 * 512 * 1024 ))
  head -c $((4 * MIB)) /dev/urandom > "$SIM/kernel$total.bin"
  head -c "$fs" /dev/urandom > "$SIM/rootfs$total.bin"
  "$BUILD/mkupfw" "$cam/dev/shm/updateFM.bin" --ai-val 1 \
    --comp "2:kernel:$SIM/kernel$total.bin:45.8.0.2:2024/1/1" \
    --comp "3:rootfs:$SIM/rootfs$total.bin:45.8.0.2:2024/1/1" >/dev/null
  rm -f "$SIM/kernel$total.bin" "$SIM/rootfs$total.bin"
  cp -a "$cam" "$cam.fresh"
  for link in static; do  # update-sim is linked statically, as the camera's program
    bin=$BUILD/update-sim
    rm -rf "$cam" && cp -a "$cam.fresh" "$cam"
    set +e
    UPDATE_SIM_ROOT=$cam /usr/bin/time -v -o "$SIM/time$total-$link.txt" "$bin" -u \
      > "$SIM/update$total-$link.out" 2>&1
    rc=$?
    set -e
    [ $rc = 0 ] || { tail -n 20 "$SIM/update$total-$link.out"; say "update-sim -u failed ($rc)"; exit 1; }
    sum "sim: update -u ($link), image of $total MiB: max RSS $(max_rss "$SIM/time$total-$link.txt") KiB, wall $(wall "$SIM/time$total-$link.txt")"
  done
  rm -rf "$cam" "$cam.fresh"
done
# A run that changes nothing (the floor of the program's own memory).
camera "$SIM/cam0" $((8 * MIB))
for link in static; do
  bin=$BUILD/update-sim
  UPDATE_SIM_ROOT=$SIM/cam0 /usr/bin/time -v -o "$SIM/time-version-$link.txt" "$bin" -v >/dev/null 2>&1
  sum "sim: update -v ($link, no change): max RSS $(max_rss "$SIM/time-version-$link.txt") KiB"
done
# One environment commit: a setter run commits once (both copies). Averaged
# over N runs, against the same number of runs that commit nothing.
N=50
t0=$(date +%s%N)
for i in $(seq $N); do UPDATE_SIM_ROOT=$SIM/cam0 "$BUILD/update-sim" -D $((i % 9)) >/dev/null; done
t1=$(date +%s%N)
for i in $(seq $N); do UPDATE_SIM_ROOT=$SIM/cam0 "$BUILD/update-sim" -v >/dev/null; done
t2=$(date +%s%N)
commit_us=$(( (t1 - t0) / N / 1000 ))
plain_us=$(( (t2 - t1) / N / 1000 ))
sum "sim: one environment commit (update -D N): ${commit_us} us per run; a run without a commit (update -v): ${plain_us} us; the commit itself ~$((commit_us - plain_us)) us"
step "2 virtual camera (memory, commit time): measured"

# --- 3. The VM ----------------------------------------------------------------
if [ $RUN_VM = 1 ]; then
  say "VM benchmark (tests/vm/run.sh --bench)"
  set +e
  VM_BUILD_DIR=${VM_BUILD_DIR:-$BUILD/vm} VMBENCH_ROUNDS=${VMBENCH_ROUNDS:-3} \
    VMBENCH_BOOTS=${VMBENCH_BOOTS:-3} tests/vm/run.sh --bench > "$OUT/vm.txt" 2>&1
  rc=$?
  set -e
  console=${VM_BUILD_DIR:-$BUILD/vm}/vm-bench/console.txt
  [ $rc = 0 ] || { tail -n 40 "$OUT/vm.txt"; say "the VM benchmark failed ($rc)"; exit 1; }
  cp "$console" "$OUT/vm-console.txt"
  python3 tests/vm/bench/report.py "$OUT/vm-console.txt" "$OUT/vm-tables.md" | tee -a "$SUMMARY" \
    || { say "the VM benchmark measured nothing"; exit 1; }
  step "3 VM on nandsim: $(grep -c '^VMTEST PASS' "$console") scenario runs passed, tables in $OUT/vm-tables.md"
else
  step "3 VM on nandsim: not run (--no-vm)"
fi

# --- 4. CRC-32 on ARM ---------------------------------------------------------
# The camera's compiler flags (cmake/arm-linux-gnueabihf.cmake, MinSizeRel as
# scripts/build-arm.sh) and Debian's zlib for armhf, under qemu-arm-static.
say "CRC-32 on ARM (qemu-arm-static)"
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO dpkg --add-architecture armhf
  $SUDO apt-get update -qq
fi
scripts/install-deps.sh g++-arm-linux-gnueabihf qemu-user-static zlib1g-dev:armhf >/dev/null
arm-linux-gnueabihf-g++ -std=c++20 -Os -mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard \
  -Wall -Wextra -Werror -static -Isrc -o "$OUT/crc32_compare-arm" \
  src/common/crc32_compare_main.cpp src/common/crc32.cpp -lz
qemu-arm-static "$OUT/crc32_compare-arm" 128 > "$OUT/crc32-arm.txt"
[ -s "$OUT/crc32-arm.txt" ] || { say "the ARM CRC-32 comparison measured nothing"; exit 1; }
sum "crc32 armhf (qemu-arm-static; relative only): size  update/zlib"
awk '{ printf "crc32 armhf: %8d  %5.2f\n", $2, $5 }' "$OUT/crc32-arm.txt" | tee -a "$SUMMARY"
step "4 CRC-32 on ARM (qemu-arm-static): measured"

echo "----- summary ($SUMMARY)"
cat "$SUMMARY"
echo "----- steps"
printf '%s\n' "${STEPS[@]}"
