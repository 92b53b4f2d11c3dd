# Benchmark: a full "update -u" of an image with a 4 MiB kernel and a 32 MiB
# root filesystem, against the same flash work done by mtd-utils on the same
# partitions in the same boot: flash_erase, nandwrite -p, then nanddump of
# the written length and a CRC-32 over it, for ker2 and fs2. The two runs
# alternate, each on a fresh chip; rounds: VMBENCH_ROUNDS (kernel command
# line, default 5). Prints "VMBENCH key value" lines; times in seconds.
#
# ker2 and fs2 are larger here than in the test scenarios: room for the
# components plus two spare erase blocks each.
PART_BLOCKS="2 2 2 10 10 72 72 2 2 2 64"
ROUNDS=${VMBENCH_ROUNDS:-5}

uptime_s() { cut -d' ' -f1 /proc/uptime; }
seconds_since() { awk -v a="$1" -v b="$(uptime_s)" 'BEGIN { printf "%.2f", b - a }'; }
add() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a + b }'; }

# tools_part NAME FILE: erase, write, dump back and CRC one partition.
tools_part() {
  _dev=$(part_dev "$1")
  _len=$(stat -c %s "$2")
  flash_erase -q "$_dev" 0 0 || { fail "flash_erase $_dev"; return 1; }
  nandwrite -q -p "$_dev" "$2" || { fail "nandwrite $_dev"; return 1; }
  _crc=$(nanddump -q --bb=skipbad -l "$_len" "$_dev" | crc32 | cut -c1-8)
  expect_eq "mtd-utils read-back CRC of $1" "$_crc" "$(cat "${2%.bin}.crc")"
}

tools_total=0
update_total=0
r=1
while [ $r -le "$ROUNDS" ]; do
  # The standard tools.
  nand_fresh || return 1
  t0=$(uptime_s)
  tools_part ker2 "$ASSETS/kernel.bin"
  tools_part fs2 "$ASSETS/rootfs.bin"
  t=$(seconds_since "$t0")
  echo "VMBENCH round$r.tools $t"
  tools_total=$(add "$tools_total" "$t")

  # The update tool, whole run: checks, image CRC, both components written,
  # read back, recorded, boot strings committed.
  nand_fresh || return 1
  seed_camera || return 1
  cp "$ASSETS/image.bin" /dev/shm/updateFM.bin
  t0=$(uptime_s)
  timeout 600 "$UPDATE" -u > /tmp/up.out 2> /tmp/up.err
  st=$?
  t=$(seconds_since "$t0")
  expect_eq "update exits 0" "$st" 0
  [ "$st" = 0 ] || { sed 's/^/  ! /' /tmp/up.err; tail -n 20 /tmp/up.out | sed 's/^/  | /'; }
  expect_file_has "kernel read back" /tmp/up.out "image_crc = 0x$(cat "$ASSETS/kernel.crc"), 0x$(cat "$ASSETS/kernel.crc")"
  expect_file_has "root filesystem read back" /tmp/up.out "image_crc = 0x$(cat "$ASSETS/rootfs.crc"), 0x$(cat "$ASSETS/rootfs.crc")"
  echo "VMBENCH round$r.update $t"
  update_total=$(add "$update_total" "$t")
  rm -f /dev/shm/updateFM.bin
  r=$((r + 1))
done
echo "VMBENCH tools.total $tools_total"
echo "VMBENCH update.total $update_total"
echo "VMBENCH ratio.update_over_tools $(awk -v u="$update_total" -v t="$tools_total" 'BEGIN { printf "%.2f", u / t }')"

# Pieces of the update's own extra work, measured alone on this VM.
nand_fresh || return 1
cp "$ASSETS/image.bin" /dev/shm/updateFM.bin
t0=$(uptime_s)
crc32 /dev/shm/updateFM.bin > /dev/null
echo "VMBENCH piece.image_crc32_busybox $(seconds_since "$t0")"
rm -f /dev/shm/updateFM.bin
seed_camera || return 1
t0=$(uptime_s)
"$ENVTOOL" set benchmark=1 > /dev/null 2>&1 || fail "envtool set"
echo "VMBENCH piece.env_commit $(seconds_since "$t0")"
t0=$(uptime_s)
flash_erase -q "$(part_dev fs2)" 0 0
echo "VMBENCH piece.flash_erase_fs2 $(seconds_since "$t0")"
t0=$(uptime_s)
nandwrite -q -p "$(part_dev fs2)" "$ASSETS/rootfs.bin"
echo "VMBENCH piece.nandwrite_fs2 $(seconds_since "$t0")"
t0=$(uptime_s)
nanddump -q --bb=skipbad -l $((32 << 20)) "$(part_dev fs2)" > /dev/null
echo "VMBENCH piece.nanddump_fs2 $(seconds_since "$t0")"
t0=$(uptime_s)
sync; echo 3 > /proc/sys/vm/drop_caches
echo "VMBENCH piece.drop_caches $(seconds_since "$t0")"
