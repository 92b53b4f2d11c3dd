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
# 3. The VM on nandsim (tests/vm/run.sh --bench): a full `update -u` of a
#    4 MiB kernel and a 32 MiB root filesystem against flash_erase,
#    nandwrite -p, nanddump and a CRC-32 on the same partitions, alternating
#    in one boot. About two minutes with the static build.
#
# Installs what it needs, builds into build/ (scripts/build.sh; BENCH_BUILD
# names another build directory), and prints a summary at the end; the raw
# outputs stay in BUILD/bench/. Environment: BENCH_BUILD, VMBENCH_ROUNDS
# (default 5), and the VM harness's variables (tests/vm/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
RUN_VM=1
[ "${1:-}" = --no-vm ] && RUN_VM=0

say() { echo "bench: $*"; }

# --- packages and build -----------------------------------------------------
scripts/install-deps.sh time python3 >/dev/null
if [ -z "${BENCH_BUILD:-}" ]; then
  scripts/build.sh
  BUILD=$ROOT/build
else
  BUILD=$BENCH_BUILD
  scripts/install-deps.sh g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev >/dev/null
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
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
print("crc32: size      update GiB/s  zlib GiB/s  update/zlib")
for size in sorted(rows):
    u, z = rows[size]["BM_Crc32Update"], rows[size]["BM_Crc32Zlib"]
    print(f"crc32: {size:>8}  {u:10.2f}  {z:10.2f}  {u / z:10.2f}")
PY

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

# --- 3. The VM ----------------------------------------------------------------
if [ $RUN_VM = 1 ]; then
  say "VM benchmark (tests/vm/run.sh --bench)"
  set +e
  VM_BUILD_DIR=${VM_BUILD_DIR:-$BUILD/vm} VMBENCH_ROUNDS=${VMBENCH_ROUNDS:-5} \
    tests/vm/run.sh --bench > "$OUT/vm.txt" 2>&1
  rc=$?
  set -e
  grep -E '^VMBENCH' "$OUT/vm.txt" | sed 's/^VMBENCH /vm: /' | tee -a "$SUMMARY" || true
  [ $rc = 0 ] || { tail -n 40 "$OUT/vm.txt"; say "the VM benchmark failed ($rc)"; exit 1; }
fi

echo "----- summary ($SUMMARY)"
cat "$SUMMARY"
