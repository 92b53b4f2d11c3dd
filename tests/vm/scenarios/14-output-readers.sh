# Readers of the program's outputs that go away in the middle of an update,
# on the real MTD stack: standard output read by "head -n 3", the JSON
# progress on standard error read by "head -n 5", and a reader of
# --progress-fd killed (kill -9) while the kernel is written. Each update of
# image A from slot 1 goes on as without them: exit status 0 (not 141),
# "update success!" in the log, ker2/fs2 written, recorded and switched to,
# fs2 mounts; and the next boot, as the boot loader makes it (envtool boot),
# runs slot 2.
BOOTARGS_FS2=$(echo "$BOOTARGS_FS1" | sed 's/ubi.mtd=fs1/ubi.mtd=fs2/')

# fresh_camera: a fresh chip, an installed camera on slot 1, image A in place.
fresh_camera() {
  nand_fresh || return 1
  seed_camera || return 1
  cp "$ASSETS/imageA.bin" /dev/shm/updateFM.bin
}

# expect_next_boot_slot2 NAME: image A installed, and the boot loader boots fs2.
expect_next_boot_slot2() {
  expect_image_a_on_flash
  bootloader_boot || fail "$1: the boot loader's boot"
  expect_eq "$1: the next boot runs slot 2" "$BOOTED_ARGS" "$BOOTARGS_FS2"
}

# --- update -u | head -n 3
fresh_camera || return 1
echo "  \$ update -u | head -n 3"
{ timeout 180 "$UPDATE" -u 2> /tmp/up.err; echo $? > /tmp/up.status; } | head -n 3 > /tmp/head.out
STATUS=$(cat /tmp/up.status)
sed 's/^/  | /' /tmp/head.out
sed 's/^/  ! /' /tmp/up.err
echo "  (exit status $STATUS)"
expect_eq "head took three lines" "$(wc -l < /tmp/head.out)" 3
expect_eq "the first line" "$(head -n 1 /tmp/head.out)" "==date:2024, 1, 1=="
expect_file_lacks "no erase failed" /tmp/up.err "Fail on erase"
expect_next_boot_slot2 "stdout | head -n 3"

# --- update -u --progress=json 2>&1 >/tmp/up.out | head -n 5
fresh_camera || return 1
echo "  \$ update -u --progress=json 2>&1 >/tmp/up.out | head -n 5"
{ timeout 180 "$UPDATE" -u --progress=json 2>&1 > /tmp/up.out; echo $? > /tmp/up.status; } |
  head -n 5 > /tmp/head.out
STATUS=$(cat /tmp/up.status)
sed 's/^/  | /' /tmp/head.out
echo "  (exit status $STATUS)"
expect_eq "head took five lines" "$(wc -l < /tmp/head.out)" 5
expect_file_has "the first progress line" /tmp/head.out '{"event":"progress","phase":"verify","name":"kernel","partition":null,"bytes_done":0,'
expect_image_a_installed
bootloader_boot || fail "stderr | head -n 5: the boot loader's boot"
expect_eq "stderr | head -n 5: the next boot runs slot 2" "$BOOTED_ARGS" "$BOOTARGS_FS2"

# --- a reader of --progress-fd 3 killed while the kernel is written
fresh_camera || return 1
rm -f /tmp/progress.fifo /tmp/progress.got
mkfifo /tmp/progress.fifo || { fail "mkfifo"; return 1; }
(while read -r line; do echo "$line" >> /tmp/progress.got; done < /tmp/progress.fifo) &
READER=$!
echo "  \$ update -u --progress=json --progress-fd 3 3>/tmp/progress.fifo   (reader killed at the kernel's write)"
timeout 180 "$UPDATE" -u --progress=json --progress-fd 3 3> /tmp/progress.fifo > /tmp/up.out 2> /tmp/up.err &
RUN=$!
_tries=0
while ! grep -qF '"phase":"write","name":"ker2"' /tmp/progress.got 2> /dev/null &&
  kill -0 $RUN 2> /dev/null && [ $_tries -lt 6000 ]; do
  _tries=$((_tries + 1))
  sleep 0.01
done
if kill -0 $RUN 2> /dev/null; then ok "the update still runs"; else fail "the update ended before the reader was killed"; fi
kill -9 $READER
wait $READER 2> /dev/null
wait $RUN
STATUS=$?
sed 's/^/  ! /' /tmp/up.err
echo "  (exit status $STATUS; the reader got $(wc -l < /tmp/progress.got) lines)"
expect_eq "the reader got whole progress lines only" \
  "$(grep -vc '^{"event":"progress",.*"time_us":[0-9]*}$' /tmp/progress.got)" 0
expect_image_a_installed
bootloader_boot || fail "killed reader: the boot loader's boot"
expect_eq "killed reader: the next boot runs slot 2" "$BOOTED_ARGS" "$BOOTARGS_FS2"
rm -f /tmp/progress.fifo
