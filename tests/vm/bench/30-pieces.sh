# Benchmark: pieces of an update's own work besides the flash, each alone,
# on a camera seeded as for the install (timing model on), for the account
# of where a run's time goes beyond its chip-time floor:
#   env_commit   update -D 4 / -D 3 alternately (a setter: load, one commit
#                of both copies)
#   no_commit    update -v (load, nothing committed)
#   crc_pass     update -u of the image with the root filesystem's last
#                byte changed: the pre-flight checks and the whole CRC pass,
#                then refused before anything is written
#   shell        sh -c true (one command through the system shell)
#   drop_caches  sync and a page-cache drop, as before each write
# Means over N runs; then the guest's clocks at the end of the boot.
#
# Prints "VMBENCH piece.NAME SECONDS" and "VMBENCH clock.end UPTIME EPOCH".
. "$ASSETS/parts.sh"
nand_fresh $NAND_TIMING || return 1
bench_seed || return 1

# mean_of N COMMAND...: the mean time of N runs
mean_of() {
  _n=$1
  shift
  _t0=$(uptime_s)
  _i=0
  while [ $_i -lt "$_n" ]; do "$@" > /dev/null 2>&1; _i=$((_i + 1)); done
  awk -v a="$_t0" -v b="$(uptime_s)" -v n="$_n" 'BEGIN { printf "%.4f", (b - a) / n }'
}
# A setter that stores what the environment already holds commits nothing:
# the boot delay alternates between 4 and 3, so that every run commits.
DELAY=3
setter() { DELAY=$((7 - DELAY)); "$UPDATE" -D "$DELAY"; }
echo "VMBENCH piece.env_commit $(mean_of 10 setter)"
echo "VMBENCH piece.no_commit $(mean_of 10 "$UPDATE" -v)"
cp "$ASSETS/image-badcrc.bin" /dev/shm/updateFM.bin
t0=$(uptime_s)
"$UPDATE" -u > /tmp/badcrc.out 2> /tmp/badcrc.err
st=$?
echo "VMBENCH piece.crc_pass $(seconds_since "$t0")"
grep -qF "Verify update firmware faild!" /tmp/badcrc.err || fail "the changed image was not refused by its CRC (status $st)"
rm -f /dev/shm/updateFM.bin
echo "VMBENCH piece.shell $(mean_of 20 sh -c true)"
drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }
echo "VMBENCH piece.drop_caches $(mean_of 10 drop)"
nand_release
echo "VMBENCH clock.end $(uptime_s) $(date +%s)"
