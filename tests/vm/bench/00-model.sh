# Benchmark: does nandsim's timing model cost what it is set to under this
# emulator? The whole chip as one partition; the same erase of every block,
# program of 8192 pages and read of them, first without the timing model and
# then with it, three times each. The extra time of a run with the model over
# the operations it made (counted by the kernel when it can, otherwise the
# known counts) is the time one operation really took, to set beside the
# configured one. Also the clocks: the guest's wall clock and uptime at the
# start (the host puts its own beside the end of the boot).
#
# Prints "VMBENCH model.OP.off|on SECONDS" (medians), "VMBENCH model.OP.ops N"
# and "VMBENCH clock.start UPTIME EPOCH".
echo "VMBENCH clock.start $(uptime_s) $(date +%s)"
PAGES=8192
BLOCKS=512
head -c $((PAGES * 2048)) "$ASSETS/kernel.bin" > /tmp/model.bin
cat "$ASSETS/rootfs.bin" >> /tmp/model.bin
head -c $((PAGES * 2048)) /tmp/model.bin > /tmp/model.page
rm -f /tmp/model.bin

# median A B C
median() { echo "$@" | tr ' ' '\n' | sort -n | sed -n 2p; }

# model_chip [nandsim parameters]: the whole chip as /dev/mtd0
model_chip() {
  nand_release
  insmod "$NANDSIM_KO" id_bytes=0x20,0xaa,0x00,0x35 "$@" || { fail "nandsim with $*"; return 1; }
}

for mode in off on; do
  te="" tp="" tr=""
  for i in 1 2 3; do
    if [ $mode = on ]; then model_chip $NAND_TIMING || break; else model_chip || break; fi
    t0=$(uptime_s); flash_erase -q /dev/mtd0 0 0 || fail "flash_erase"; te="$te $(seconds_since "$t0")"
    t0=$(uptime_s); nandwrite -q -p /dev/mtd0 /tmp/model.page || fail "nandwrite"; tp="$tp $(seconds_since "$t0")"
    t0=$(uptime_s); nanddump -q -l $((PAGES * 2048)) /dev/mtd0 > /dev/null || fail "nanddump"; tr="$tr $(seconds_since "$t0")"
  done
  echo "VMBENCH model.erase.$mode $(median $te)"
  echo "VMBENCH model.program.$mode $(median $tp)"
  echo "VMBENCH model.read.$mode $(median $tr)"
done
# The same three steps once more, untimed, with the kernel counting what
# nandsim did (reads, programs, erases).
if model_chip $NAND_TIMING && count_arm; then
  c0=$(count_snapshot)
  flash_erase -q /dev/mtd0 0 0; c1=$(count_snapshot)
  nandwrite -q -p /dev/mtd0 /tmp/model.page; c2=$(count_snapshot)
  nanddump -q -l $((PAGES * 2048)) /dev/mtd0 > /dev/null; c3=$(count_snapshot)
  # Every delay of the model, by its length (tR, tPROG, the bus time, 1 ms
  # steps of tBERS).
  count_hist | sed 's/^/VMBENCH model.delays_us /'
  count_disarm
  echo "VMBENCH model.counted.erase $(count_diff "$c0" "$c1")"
  echo "VMBENCH model.counted.program $(count_diff "$c1" "$c2")"
  echo "VMBENCH model.counted.read $(count_diff "$c2" "$c3")"
else
  count_disarm
  echo "VMBENCH model.counted none (no kprobes on nandsim)"
fi
# The known counts (the counted ones above say whether they hold).
echo "VMBENCH model.erase.ops $BLOCKS"
echo "VMBENCH model.program.ops $PAGES"
echo "VMBENCH model.read.ops $PAGES"
rm -f /tmp/model.page
nand_release
