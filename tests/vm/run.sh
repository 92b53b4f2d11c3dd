#!/usr/bin/env bash
# Runs the camera build of `update` against the real Linux MTD stack in a
# QEMU VM: nandsim with the camera's geometry and partitions, the real MTD
# character devices, bad-block marks, flash_erase, UBI and UBIFS.
#
#   tests/vm/run.sh [SCENARIO-GLOB]
#   tests/vm/run.sh --bench [SCENARIO-GLOB]   # the benchmarks of bench/
#   tests/vm/run.sh --arch armhf [SCENARIO-GLOB]   # opt-in: emulated ARM, arm/run.sh
#
# Builds `update` statically (build-vm/static), builds the update images and
# root filesystems, packs an initramfs (busybox, the kernel's MTD/UBI
# modules, mtd-utils, the scenarios), boots the VM once per boot number that
# the scenarios name, and reads the VMTEST lines back from the serial
# console. Exit status 0 only when every scenario passed.
#
# Environment: VM_BUILD_DIR (default ROOT/build-vm), VM_TIMEOUT (seconds per
# boot, default 420), VM_ACCEL (tcg, the default, or kvm), VM_MEM (MiB,
# default 1024; 2048 with --bench), VMTEST_TIMEOUT (seconds per scenario,
# default 300; 2100 with --bench; VM_TIMEOUT 2400), VMBENCH_ROUNDS (passed to the benchmarks).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${VM_BUILD_DIR:-$ROOT/build-vm}
# --arch armhf (opt-in, not part of the default run): the same scenarios on an
# emulated 32-bit ARM machine with Debian's armhf kernel, by arm/run.sh.
if [ "${1:-}" = --arch ]; then
  [ "${2:-}" = armhf ] || { echo "vm: unknown architecture '${2:-}' (known: armhf)" >&2; exit 2; }
  shift 2
  exec "$HERE/arm/run.sh" "$@"
fi
# --bench: the scenarios of bench/ (not part of the test run) instead.
BENCH=0
[ "${1:-}" = --bench ] && { BENCH=1; shift; }
SCENARIOS=$HERE/scenarios
WORK=$BUILD/vm
MEM=${VM_MEM:-1024}
if [ $BENCH = 1 ]; then SCENARIOS=$HERE/bench; WORK=$BUILD/vm-bench; MEM=${VM_MEM:-2048}; fi
ONLY=${1:-}
BOOT_TIMEOUT=${VM_TIMEOUT:-420}
if [ $BENCH = 1 ]; then BOOT_TIMEOUT=${VM_TIMEOUT:-2400}; VMTEST_TIMEOUT=${VMTEST_TIMEOUT:-2100}; fi
T0=$(date +%s)

say() { echo "vm: $*"; }
die() { echo "vm: FAILED: $*" >&2; exit 1; }

# --- packages ---------------------------------------------------------------
say "packages"
timeout 900 "$ROOT/scripts/install-deps.sh" qemu-system-x86 linux-image-amd64 mtd-utils \
  busybox-static cpio dash lsof cmake ninja-build g++ >/dev/null \
  || die "installing the packages"

KVER=$(cd /lib/modules && ls -d *-amd64 2>/dev/null | sort -V | tail -n 1)
[ -n "$KVER" ] || die "no linux-image-amd64 modules under /lib/modules"
KERNEL=/boot/vmlinuz-$KVER
[ -r "$KERNEL" ] || die "no readable $KERNEL"

# --- the static camera build ------------------------------------------------
say "static build of update"
mkdir -p "$BUILD"
timeout 900 cmake -S "$ROOT" -B "$BUILD/static" -G Ninja -DUPDATE_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null \
  || die "configuring the static build"
timeout 900 ninja -C "$BUILD/static" -j2 update update_core platform_linux >"$BUILD/static-build.log" 2>&1 \
  || { tail -n 40 "$BUILD/static-build.log"; die "building update statically"; }
LIBS=(-Wl,--start-group "$BUILD/static/libupdate_core.a" "$BUILD/static/libplatform_linux.a" -Wl,--end-group)
CXXFLAGS=(-std=c++20 -O2 -Wall -Wextra -Werror -D_FILE_OFFSET_BITS=64 -I"$ROOT/src")
timeout 300 g++ "${CXXFLAGS[@]}" -static -o "$BUILD/envtool" "$HERE/tools/envtool.cc" "${LIBS[@]}" \
  || die "building envtool"
timeout 300 g++ "${CXXFLAGS[@]}" -o "$BUILD/mkupfw" "$ROOT/src/image/mkupfw_main.cpp" "${LIBS[@]}" \
  || die "building mkupfw"
{ ldd "$BUILD/static/update" 2>&1 || true; } | grep -q 'not a dynamic' || die "build-vm/static/update is not static"

# --- images and file systems (host side) ------------------------------------
say "update images"
rm -rf "$WORK"
mkdir -p "$WORK/assets" "$WORK/tmp"
# shellcheck source=assets.sh
. "$HERE/assets.sh"
if [ $BENCH = 1 ]; then
  # shellcheck source=bench/assets.sh
  . "$HERE/bench/assets.sh"
  make_bench_assets "$WORK/assets" "$WORK/tmp" "$BUILD/mkupfw" || die "making the benchmark assets"
else
  make_assets "$WORK/assets" "$WORK/tmp" "$BUILD/mkupfw" || die "making the test assets"
fi

# --- initramfs ----------------------------------------------------------------
say "initramfs"
IR=$WORK/initramfs
mkdir -p "$IR"/{bin,sbin,usr/bin,usr/sbin,lib,lib64,proc,sys,dev,tmp,mnt,state,vm/bin,vm/stub,vm/modules}
cp /bin/busybox "$IR/bin/busybox"
for a in $(/bin/busybox --list); do
  case "$a" in sh|reboot|busybox) continue ;; esac
  [ -e "$IR/bin/$a" ] || ln -s busybox "$IR/bin/$a"
done
# The system shell is dash: busybox's shell would run its own "reboot".
cp /bin/dash "$IR/bin/dash"
ln -s dash "$IR/bin/sh"
cp "$HERE/stub-reboot" "$IR/vm/stub/reboot"
# A copy of the shell named like the camera's application, for the busy test.
cp /bin/dash "$IR/vm/bin/anprd"
# mtd-utils and their libraries.
MTD_TOOLS="flash_erase nandwrite nanddump mtdinfo ubiattach ubidetach ubimkvol ubinfo ubiformat"
for t in $MTD_TOOLS; do cp "/usr/sbin/$t" "$IR/usr/sbin/$t"; done
cp /usr/bin/lsof "$IR/usr/bin/lsof"
for bin in /bin/dash /usr/bin/lsof $(for t in $MTD_TOOLS; do echo /usr/sbin/$t; done); do
  ldd "$bin" | awk '/=>/ { print $3 } /^\t\/lib/ { print $1 }' | while read -r lib; do
    [ -n "$lib" ] && [ -e "$lib" ] || continue
    mkdir -p "$IR$(dirname "$lib")"
    cp -L "$lib" "$IR$lib"
  done
done
# Kernel modules, in dependency order.
: > "$IR/vm/modules/order"
for m in nandsim ubi zstd ubifs virtio_pci virtio_blk; do
  modprobe -S "$KVER" --show-depends "$m"
done | awk '$1 == "insmod" { print $2 }' | while read -r ko; do
    base=$(basename "$ko")
    [ -e "$IR/vm/modules/$base" ] && continue
    cp "$ko" "$IR/vm/modules/$base"
    [ "$base" = nandsim.ko ] || echo "$base" >> "$IR/vm/modules/order"
  done
[ -e "$IR/vm/modules/nandsim.ko" ] || die "no nandsim module for $KVER"
cp "$BUILD/static/update" "$IR/usr/bin/update"
cp "$BUILD/envtool" "$IR/vm/bin/envtool"
cp "$HERE/init" "$IR/init"
chmod 755 "$IR/init" "$IR/vm/stub/reboot"
cp "$HERE/runner.sh" "$HERE/lib.sh" "$IR/vm/"
mkdir -p "$IR/vm/scenarios"
cp "$SCENARIOS"/[0-9]*.sh "$IR/vm/scenarios/"
cp -r "$WORK/assets" "$IR/vm/assets"
(cd "$IR" && find . | cpio -o -H newc --quiet | gzip -1) > "$WORK/initramfs.gz"

# --- boots --------------------------------------------------------------------
# TCG by default: the machines' /dev/kvm (nested) does not boot this VM.
ACCEL=${VM_ACCEL:-tcg}
BOOTS=$(for f in "$SCENARIOS"/[0-9]*.sh; do
          b=$(sed -n 's/^# boot: *\([0-9]*\).*/\1/p' "$f" | head -n 1); echo "${b:-1}"
        done | sort -un)
truncate -s 0 "$WORK/state.img"
truncate -s 96M "$WORK/state.img"
: > "$WORK/console.log"
for boot in $BOOTS; do
  slot=fs1
  [ "$boot" = 2 ] && slot=fs2
  append="console=ttyS0 panic=-1 ubi.mtd=$slot vmtest.boot=$boot"
  [ -n "$ONLY" ] && append="$append VMTEST_ONLY=$ONLY"
  [ -n "${VMTEST_TIMEOUT:-}" ] && append="$append VMTEST_TIMEOUT=$VMTEST_TIMEOUT"
  [ -n "${VMBENCH_ROUNDS:-}" ] && append="$append VMBENCH_ROUNDS=$VMBENCH_ROUNDS"
  say "boot $boot ($ACCEL): $append"
  tb=$(date +%s)
  set +e
  timeout "$BOOT_TIMEOUT" qemu-system-x86_64 -machine q35 -accel "$ACCEL" -m "$MEM" -smp 1 \
    -no-reboot -display none -monitor none -serial "file:$WORK/console-$boot.log" \
    -kernel "$KERNEL" -initrd "$WORK/initramfs.gz" -append "$append" \
    -drive "file=$WORK/state.img,format=raw,if=virtio" </dev/null
  qrc=$?
  set -e
  cat "$WORK/console-$boot.log" >> "$WORK/console.log"
  say "boot $boot ended after $(( $(date +%s) - tb ))s (qemu status $qrc)"
  grep -q "^VMTEST DONE $boot" "$WORK/console-$boot.log" \
    || echo "VMTEST FAIL boot-$boot: the VM did not finish (timeout or crash, qemu status $qrc)" >> "$WORK/console.log"
done

# --- report -------------------------------------------------------------------
tr -d '\r' < "$WORK/console.log" > "$WORK/console.txt"
echo "----- VM console: $WORK/console.txt"
grep -E '^(VMTEST|VMBENCH|  FAILED)' "$WORK/console.txt" || true
pass=$(grep -c '^VMTEST PASS' "$WORK/console.txt" || true)
failed=$(grep -c '^VMTEST FAIL' "$WORK/console.txt" || true)
if [ "$failed" -ne 0 ]; then
  echo "----- failed scenarios, full output:"
  awk '/^VMTEST BEGIN/ { buf = ""; name = $3 } { buf = buf $0 "\n" }
       /^VMTEST FAIL/ { printf "%s", buf }' "$WORK/console.txt"
fi
say "total $(( $(date +%s) - T0 ))s"
echo "vm: $pass passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$pass" -gt 0 ]
