#!/usr/bin/env bash
# The benchmark suite (not a test: nothing here passes or fails on a number).
#
#   scripts/bench.sh [--no-vm]
#   scripts/bench.sh --signed [--no-vm]    # step 5 alone (and its VM part)
#
# 1. CRC-32 throughput of the program's implementation beside zlib's crc32
#    (Google Benchmark, crc32_bench), several buffer sizes.
# 2. The virtual camera: peak resident memory and time of `update-sim -u`
#    for images of 8, 64 and 256 MiB (and one of 64 MiB with an 8 MiB AI
#    component, which both installs hold in memory), staged in /dev/shm and streamed
#    (`cat image | update-sim -u -`, with the time of the staging copy), and
#    the time of one environment commit (a setter run, which commits once).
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
# 5. Signed mode against unsigned: `update-sim -u` of one image (a 4 MiB
#    kernel and a root filesystem, BENCH_SIGNED_MIB in all, default 32),
#    unsigned on a camera without keys, signed on the same camera (the
#    signatures unread) and signed on a camera with its key (signed mode);
#    BENCH_SIGNED_REPS repetitions (default 5; the machine is shared), each
#    run on a fresh copy of the camera; on the host and, as a relative figure,
#    the ARM build of update-sim under qemu-arm-static. In the VM the same
#    comparison is the benchmark 40-signed (step 3; with --signed alone:
#    tests/vm/run.sh --bench '40*', VMBENCH_BOOTS default 1, VMBENCH_ROUNDS
#    default 5).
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
ONLY_SIGNED=0
for arg in "$@"; do
  case "$arg" in
    --no-vm) RUN_VM=0 ;;
    --signed) ONLY_SIGNED=1 ;;
    *) echo "usage: scripts/bench.sh [--signed] [--no-vm]" >&2; exit 2 ;;
  esac
done
STEPS=()
step() { STEPS+=("$*"); }

say() { echo "bench: $*"; }

# --- packages and build -----------------------------------------------------
scripts/install-deps.sh time python3 >/dev/null
if [ -z "${BENCH_BUILD:-}" ] && [ $ONLY_SIGNED = 0 ]; then
  scripts/build.sh
  BUILD=$ROOT/build
else
  BUILD=${BENCH_BUILD:-$ROOT/build}
  scripts/install-deps.sh g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev nlohmann-json3-dev libsodium-dev openssl >/dev/null
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_WERROR=ON >/dev/null
  cmake --build "$BUILD" -- -j2 update-sim mkupfw mkcamera crc32_bench
fi
OUT=$BUILD/bench
rm -rf "$OUT"
mkdir -p "$OUT"
SUMMARY=$OUT/summary.txt
: > "$SUMMARY"
sum() { echo "$*" | tee -a "$SUMMARY"; }
MIB=$((1 << 20))

# vm_bench ROUNDS BOOTS [GLOB]: tests/vm/run.sh --bench (VMBENCH_ROUNDS and
# VMBENCH_BOOTS as given unless set), its console in OUT/vm-console.txt, its
# tables in OUT/vm-tables.md; prints the number of benchmark runs that passed.
vm_bench() {
  local rc console=${VM_BUILD_DIR:-$BUILD/vm}/vm-bench/console.txt
  set +e
  VM_BUILD_DIR=${VM_BUILD_DIR:-$BUILD/vm} VMBENCH_ROUNDS=${VMBENCH_ROUNDS:-$1} \
    VMBENCH_BOOTS=${VMBENCH_BOOTS:-$2} tests/vm/run.sh --bench ${3:+"$3"} > "$OUT/vm.txt" 2>&1
  rc=$?
  set -e
  [ $rc = 0 ] || { tail -n 40 "$OUT/vm.txt" >&2; say "the VM benchmark failed ($rc)" >&2; exit 1; }
  cp "$console" "$OUT/vm-console.txt"
  python3 tests/vm/bench/report.py "$OUT/vm-console.txt" "$OUT/vm-tables.md" | tee -a "$SUMMARY" >&2 \
    || { say "the VM benchmark measured nothing" >&2; exit 1; }
  grep -c '^VMTEST PASS' "$console"
}

sum "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), load $(cut -d' ' -f1-3 /proc/loadavg)"

# camera DIR FS2_BYTES [MKCAMERA-OPTION...]: a camera running slot 1 with old
# firmware records.
camera() {
  local dir=$1 fs2=$2
  shift 2
  "$BUILD/mkcamera" "$dir" --slot 1 --size "fs2=$fs2" "$@" \
    --env "bootargs=mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc" \
    --env "bootcmd=nand read 0x82000000 ker1 0x400000; bootm 0x82000000" \
    --record ker1=45.8.0.1,2097152,2023/1/1 --record fs1=45.8.0.1,4194304,2023/1/1 \
    --record ker2=45.8.0.1,2097152,2023/1/1 --record fs2=45.8.0.1,4194304,2023/1/1 >/dev/null
}
# --- 5. Signed mode against unsigned (the functions; run at the end) ----------
SIGNED_REPS=${BENCH_SIGNED_REPS:-5}
SIGNED_MIB=${BENCH_SIGNED_MIB:-32}
SIGNED_DIR=$OUT/signed
# signed_assets: the key pair, the unsigned and the signed image, and the two
# cameras (without keys, with the key) in SIGNED_DIR.
signed_assets() {
  local fs=$(( (SIGNED_MIB - 4) * MIB ))
  mkdir -p "$SIGNED_DIR"
  "$BUILD/mkupfw" --genkey "$SIGNED_DIR/release.key" "$SIGNED_DIR/release.pem" >/dev/null
  head -c $((4 * MIB)) /dev/urandom > "$SIGNED_DIR/kernel.bin"
  head -c "$fs" /dev/urandom > "$SIGNED_DIR/rootfs.bin"
  "$BUILD/mkupfw" "$SIGNED_DIR/unsigned.bin" --ai-val 1 \
    --comp "2:kernel:$SIGNED_DIR/kernel.bin:45.8.0.2:2024/1/1" \
    --comp "3:rootfs:$SIGNED_DIR/rootfs.bin:45.8.0.2:2024/1/1" >/dev/null
  "$BUILD/mkupfw" --sign "$SIGNED_DIR/unsigned.bin" "$SIGNED_DIR/signed.bin" \
    --key "$SIGNED_DIR/release.key" >/dev/null
  rm -f "$SIGNED_DIR/kernel.bin" "$SIGNED_DIR/rootfs.bin"
  camera "$SIGNED_DIR/cam-plain" $(( fs + 2 * 512 * 1024 ))
  camera "$SIGNED_DIR/cam-key" $(( fs + 2 * 512 * 1024 )) --key "$SIGNED_DIR/release.pem"
}
# signed_runs LABEL RUNNER...: `RUNNER... update-sim -u` in the three
# variants, SIGNED_REPS rounds, the order rotated from round to round, each
# on a fresh copy of its camera; "VARIANT ROUND WALL USER SYSTEM" lines
# (seconds, /usr/bin/time) in SIGNED_DIR/LABEL.times. The processor time
# (user + system) moves less with the machine's load than the wall time.
# A run that does not succeed ends the step.
signed_runs() {
  local label=$1 cam image variant rc r k
  shift
  local times=$SIGNED_DIR/$label.times variants=(unsigned trailer signed)
  : > "$times"
  for r in $(seq "$SIGNED_REPS"); do
    for k in 0 1 2; do
      variant=${variants[$(( (r + k) % 3 ))]}
      case $variant in
        unsigned) cam=cam-plain image=unsigned.bin ;;
        trailer) cam=cam-plain image=signed.bin ;;
        signed) cam=cam-key image=signed.bin ;;
      esac
      rm -rf "$SIGNED_DIR/run" && cp -a "$SIGNED_DIR/$cam" "$SIGNED_DIR/run"
      cp "$SIGNED_DIR/$image" "$SIGNED_DIR/run/dev/shm/updateFM.bin"
      set +e
      UPDATE_SIM_ROOT=$SIGNED_DIR/run /usr/bin/time -f '%e %U %S' -o "$SIGNED_DIR/time" \
        "$@" -u > "$SIGNED_DIR/$label-$variant.out" 2>&1
      rc=$?
      set -e
      if [ $rc != 0 ] || ! grep -q '^update success!' "$SIGNED_DIR/$label-$variant.out"; then
        tail -n 20 "$SIGNED_DIR/$label-$variant.out"
        say "$label: update-sim -u ($variant) failed ($rc)"
        exit 1
      fi
      echo "$variant $r $(tail -n 1 "$SIGNED_DIR/time")" >> "$times"
    done
  done
  rm -rf "$SIGNED_DIR/run"
  python3 - "$times" "$label" <<'PY' | tee -a "$SUMMARY"
import statistics, sys
path, label = sys.argv[1], sys.argv[2]
wall, cpu = {}, {}
for line in open(path):
    v, r, e, u, s = line.split()
    wall.setdefault(v, {})[int(r)] = float(e)
    cpu.setdefault(v, {})[int(r)] = float(u) + float(s)
if not wall.get("unsigned"):
    sys.exit(f"signed {label}: nothing measured")
def spread(xs):
    return f"{statistics.median(xs):.3f} ({min(xs):.3f}–{max(xs):.3f})"
for v in ("unsigned", "trailer", "signed"):
    print(f"signed {label}: {v:8} wall {spread(list(wall[v].values()))} s, "
          f"processor {spread(list(cpu[v].values()))} s, {len(wall[v])} runs")
for v in ("trailer", "signed"):
    w = [wall[v][r] / wall["unsigned"][r] for r in wall["unsigned"]]
    c = [cpu[v][r] / cpu["unsigned"][r] for r in cpu["unsigned"]]
    print(f"signed {label}: {v} / unsigned: wall {spread(w)}, processor {spread(c)} (same round)")
PY
}
# signed_step: step 5, the host and the ARM build under qemu-arm-static.
signed_step() {
  say "signed mode against unsigned (update-sim)"
  signed_assets
  signed_runs host "$BUILD/update-sim"
  # The ARM build of update-sim (the camera's compiler flags, MinSizeRel),
  # cross-built into BENCH_ARM_BUILD (default build-arm-bench).
  local arm=${BENCH_ARM_BUILD:-$ROOT/build-arm-bench}
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO dpkg --add-architecture armhf
    $SUDO apt-get update -qq
  fi
  scripts/install-deps.sh g++-arm-linux-gnueabihf qemu-user-static libsodium-dev:armhf >/dev/null
  cmake -S . -B "$arm" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DUPDATE_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DUPDATE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$arm" -- -j2 update-sim >/dev/null
  signed_runs armhf qemu-arm-static "$arm/update-sim"
  step "5 signed mode against unsigned (update-sim on the host and under qemu-arm-static, $SIGNED_REPS rounds): measured"
}
if [ $ONLY_SIGNED = 1 ]; then
  signed_step
  if [ $RUN_VM = 1 ]; then
    say "VM benchmark 40-signed (tests/vm/run.sh --bench '40*')"
    passed=$(vm_bench 5 1 '40*')
    step "5 VM 40-signed: $passed benchmark runs passed, table in $OUT/vm-tables.md"
  else
    step "5 VM 40-signed: not run (--no-vm)"
  fi
  echo "----- summary ($SUMMARY)"
  cat "$SUMMARY"
  echo "----- steps"
  printf '%s\n' "${STEPS[@]}"
  exit 0
fi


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
# max_rss FILE: the peak resident set in KiB from /usr/bin/time -v
max_rss() { sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$1"; }
wall() { sed -n 's/^[[:space:]]*Elapsed (wall clock) time.*: //p' "$1"; }
# Images of 8, 64 and 256 MiB (a 4 MiB kernel, the rest root filesystem),
# and one of 64 MiB that carries an 8 MiB AI component (held in memory until
# it is written, by either install).
for case in 8 64 256 64+ai; do
  total=${case%+ai}
  ai_mib=0
  [ "$case" = "$total" ] || ai_mib=8
  fs=$(( (total - 4 - ai_mib) * MIB ))
  cam=$SIM/cam$case
  ai_comp=()
  if [ $ai_mib -gt 0 ]; then
    camera "$cam" $(( fs + 2 * 512 * 1024 )) --size "ai=$(( 2 * ai_mib * MIB ))"
    head -c $((ai_mib * MIB)) /dev/urandom > "$SIM/ai$case.bin"
    ai_comp=(--comp "6:ai:$SIM/ai$case.bin:45.8.0.2:2024/1/1")
  else
    camera "$cam" $(( fs + 2 * 512 * 1024 ))
  fi
  head -c $((4 * MIB)) /dev/urandom > "$SIM/kernel$case.bin"
  head -c "$fs" /dev/urandom > "$SIM/rootfs$case.bin"
  "$BUILD/mkupfw" "$cam/dev/shm/updateFM.bin" --ai-val 1 \
    --comp "2:kernel:$SIM/kernel$case.bin:45.8.0.2:2024/1/1" \
    --comp "3:rootfs:$SIM/rootfs$case.bin:45.8.0.2:2024/1/1" "${ai_comp[@]}" >/dev/null
  rm -f "$SIM/kernel$case.bin" "$SIM/rootfs$case.bin" "$SIM/ai$case.bin"
  label="$total MiB"
  [ $ai_mib -gt 0 ] && label="$total MiB (an AI component of $ai_mib MiB in it)"
  cp -a "$cam" "$cam.fresh"
  for link in static; do  # update-sim is linked statically, as the camera's program
    bin=$BUILD/update-sim
    rm -rf "$cam" && cp -a "$cam.fresh" "$cam"
    set +e
    UPDATE_SIM_ROOT=$cam /usr/bin/time -v -o "$SIM/time$case-$link.txt" "$bin" -u \
      > "$SIM/update$case-$link.out" 2>&1
    rc=$?
    set -e
    [ $rc = 0 ] || { tail -n 20 "$SIM/update$case-$link.out"; say "update-sim -u failed ($rc)"; exit 1; }
    sum "sim: update -u ($link), image of $label: max RSS $(max_rss "$SIM/time$case-$link.txt") KiB, wall $(wall "$SIM/time$case-$link.txt")"
    # The same image streamed (cat image | update -u -) on the same camera
    # without the staged copy, and the copy into /dev/shm that the staged
    # install needs first.
    rm -rf "$cam" && cp -a "$cam.fresh" "$cam"
    mv "$cam/dev/shm/updateFM.bin" "$SIM/image$case.bin"
    /usr/bin/time -v -o "$SIM/copy$case.txt" cp "$SIM/image$case.bin" "$cam/dev/shm/copy.bin"
    rm -f "$cam/dev/shm/copy.bin"
    set +e
    cat "$SIM/image$case.bin" | UPDATE_SIM_ROOT=$cam /usr/bin/time -v \
      -o "$SIM/stream$case-$link.txt" "$bin" -u - > "$SIM/stream$case-$link.out" 2>&1
    rc=$?
    set -e
    rm -f "$SIM/image$case.bin"
    [ $rc = 0 ] || { tail -n 20 "$SIM/stream$case-$link.out"; say "update-sim -u - failed ($rc)"; exit 1; }
    sum "sim: cat image | update -u - ($link), image of $label: max RSS $(max_rss "$SIM/stream$case-$link.txt") KiB, wall $(wall "$SIM/stream$case-$link.txt"); the staging copy (cp into /dev/shm): wall $(wall "$SIM/copy$case.txt")"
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
  passed=$(vm_bench 3 3)
  step "3 VM on nandsim: $passed scenario runs passed, tables in $OUT/vm-tables.md"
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

# --- 5. Signed mode against unsigned ----------------------------------------------
signed_step

echo "----- summary ($SUMMARY)"
cat "$SUMMARY"
echo "----- steps"
printf '%s\n' "${STEPS[@]}"
