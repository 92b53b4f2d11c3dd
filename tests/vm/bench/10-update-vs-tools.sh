# Benchmark: the whole "update -u" of an image with a real bootloader, kernel
# and UBIFS root filesystem (bench/assets.sh) on nandsim with a typical chip's
# timing, side by side with the standard tools doing the same erases, writes
# and read-backs on the same partitions (uboot, ker2, fs2): flash_erase,
# nandwrite -p (and nandwrite -p -k, which leaves all-0xFF pages erased),
# nanddump of the written length and a CRC-32 over it.
#
# Each round, each pipeline on a fresh chip:
#   tools_p    mtd-utils with nandwrite -p, per partition
#   tools_pk   mtd-utils with nandwrite -p -k, per partition
#   install    update -u on a camera running slot 1 with an older bootloader
#   reinstall  update -u of the same image again on the flash the install
#              left, the boot strings set back to slot 1 (the bootloader
#              record now equal to the image's)
# Rounds: VMBENCH_ROUNDS (kernel command line, default 3). Prints
# "VMBENCH roundN.PIPELINE[.PART] SECONDS" lines and which partitions each
# update run wrote ("VMBENCH roundN.install.wrote uboot,ker2,fs2").
. "$ASSETS/parts.sh"
ROUNDS=${VMBENCH_ROUNDS:-3}
[ -s "$ASSETS/stats.txt" ] && cat "$ASSETS/stats.txt"
echo "VMBENCH chip $NAND_TIMING"

# wrote OUT: the partitions an update run wrote, from its output; one it
# found unchanged ("Update uboot partition: unchanged, not rewritten") was
# only read.
wrote() {
  awk '/^Update [a-z0-9]* partition:\[/ { o[++n] = $2; w[$2] = 1 }
       /^Update [a-z0-9]* partition: unchanged/ { w[$2] = 0 }
       END { s = ""; for (i = 1; i <= n; i++) if (w[o[i]]) s = s (s == "" ? "" : ",") o[i]; print s }' "$1.out"
}

# tools ROUND KEY [NANDWRITE-OPTION...]
tools() {
  _r=$1 _k=$2
  shift 2
  nand_fresh $NAND_TIMING || return 1
  _sum=0
  for _p in uboot:uboot ker2:kernel fs2:rootfs; do
    _t0=$(uptime_s)
    tools_part "${_p%%:*}" "$ASSETS/${_p#*:}.bin" "$@" || return 1
    _t=$(seconds_since "$_t0")
    echo "VMBENCH round$_r.$_k.${_p%%:*} $_t"
  done
}

r=1
while [ $r -le "$ROUNDS" ]; do
  tools $r tools_p || break
  tools $r tools_pk -k || break

  nand_fresh $NAND_TIMING || break
  bench_seed || break
  cp "$ASSETS/image.bin" /dev/shm/updateFM.bin
  bench_update /tmp/install || break
  echo "VMBENCH round$r.install $BENCH_T"
  echo "VMBENCH round$r.install.wrote $(wrote /tmp/install)"

  bench_back_to_slot1 || break
  cp "$ASSETS/image.bin" /dev/shm/updateFM.bin
  bench_update /tmp/reinstall || break
  echo "VMBENCH round$r.reinstall $BENCH_T"
  echo "VMBENCH round$r.reinstall.wrote $(wrote /tmp/reinstall)"
  rm -f /dev/shm/updateFM.bin
  r=$((r + 1))
done
nand_release
