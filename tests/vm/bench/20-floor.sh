# Benchmark: the chip-time floor of each pipeline of 10-update-vs-tools.sh.
# The same pipelines once more, untimed, with the kernel counting nandsim's
# page loads, page programs and block erases (kprobes, lib.sh) and the
# programs started; multiplied by the configured chip times (by the report)
# they give the time the flash itself needs. Also one environment commit
# (update -D, a setter that commits once) and the pages of the environment
# copies that hold data, for the commit's own floor (two block erases plus
# those pages). Counted in the first boot only: the counts are the same in
# every boot.
#
# Prints "VMBENCH count.PIPELINE[.PART] READS PROGRAMS ERASES EXECS".
. "$ASSETS/parts.sh"
if [ "$(bench_rep)" != 1 ] && [ -n "$(bench_rep)" ]; then
  echo "  .. counted in the first boot only"
  return 0
fi
nand_fresh $NAND_TIMING || return 1
count_arm || { echo "VMBENCH count none (no kprobes on nandsim)"; count_disarm; return 0; }

# counted KEY COMMAND...: runs the command and prints its counts.
counted() {
  _key=$1
  shift
  _c0=$(count_snapshot)
  "$@"
  _st=$?
  echo "VMBENCH count.$_key $(count_diff "$_c0" "$(count_snapshot)")"
  return $_st
}

for v in p:"" pk:-k; do
  for p in uboot:uboot ker2:kernel fs2:rootfs; do
    counted "tools_${v%%:*}.${p%%:*}" tools_part "${p%%:*}" "$ASSETS/${p#*:}.bin" ${v#*:}
  done
done

# The update runs. nandsim is reloaded for a fresh chip; the probes go with it.
count_disarm
nand_fresh $NAND_TIMING || return 1
bench_seed || return 1
count_arm || return 1
cp "$ASSETS/image.bin" /dev/shm/updateFM.bin
counted install bench_update /tmp/count-install
bench_back_to_slot1
cp "$ASSETS/image.bin" /dev/shm/updateFM.bin
counted reinstall bench_update /tmp/count-reinstall
rm -f /dev/shm/updateFM.bin
# One environment commit by the tool (a setter), and a run that commits
# nothing, for the difference.
quiet() { "$@" > /dev/null 2>&1; }
counted env_commit quiet "$UPDATE" -D 3
counted no_commit quiet "$UPDATE" -v
count_disarm
# The pages of each copy that hold data (any byte besides 0x00 and 0xFF).
for m in 1 2; do
  n=$(nanddump -q -l 262144 "/dev/mtd$m" | od -An -v -tx1 -w2048 |
      awk '{ for (i = 1; i <= NF; i++) if ($i != "ff" && $i != "00") { n++; break } } END { print n + 0 }')
  echo "VMBENCH env.data_pages.mtd$m $n"
done
nand_release
