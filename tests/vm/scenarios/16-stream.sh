# The image from standard input on the real MTD stack, nothing staged in
# /dev/shm: the first half of it (the writer then gone, as head leaves it)
# ends with 210, keeps slot 1 the one that boots and leaves slot 2 marked
# incomplete; then the whole image through a pipe installs as from a file,
# and the boot loader boots the new slot. Last, an image with a bootloader
# installed from a file and from a stream on two fresh chips leaves them
# the same, page for page; and signed mode from a stream.
nand_fresh || return 1
seed_camera || return 1
rm -f /dev/shm/updateFM.bin

# run_stream NAME FEED ARGS...: FEED's output piped into update ARGS.
run_stream() {
  _out=$1
  _feed=$2
  shift 2
  echo "  \$ $_feed | update $*"
  sh -c "$_feed" | timeout 180 "$UPDATE" "$@" > "$_out.out" 2> "$_out.err"
  STATUS=$?
  sed 's/^/  | /' "$_out.out"
  sed 's/^/  ! /' "$_out.err"
  echo "  (exit status $STATUS)"
}

half=$(( $(stat -c %s "$ASSETS/imageA.bin") / 2 ))
run_stream /tmp/cut "head -c $half $ASSETS/imageA.bin" -u -
expect_eq "a cut stream exits 210" "$STATUS" 210
expect_file_has "it says where" /tmp/cut.err "Image stream from standard input ended in the "
expect_eq "bootargs still name fs1" "$(env_get bootargs)" "$BOOTARGS_FS1"
expect_eq "bootcmd still names ker1" "$(env_get bootcmd)" "$BOOTCMD_KER1"
expect_eq "slot 2 marked incomplete" "$(env_get slot_incomplete)" 2
expect_env_copies

run_stream /tmp/up "cat $ASSETS/imageA.bin" -u -
expect_eq "nothing staged in /dev/shm" "$(ls /dev/shm | grep -c updateFM)" 0
expect_image_a_installed
expect_eq "slot 2 no longer marked" "$(env_get slot_incomplete)" ""
bootloader_boot || fail "booting as the boot loader"
case "$BOOTED_ARGS" in
  *ubi.mtd=fs2*) ok "the boot loader boots slot 2" ;;
  *) fail "the boot loader boots '$BOOTED_ARGS'" ;;
esac
# The flash the stream left, for the next boot (scenario 17-stream-boot2).
save_parts /state/stream env1 env2 ker2 fs2

# An image with a bootloader, staged on one fresh chip and streamed on
# another: every partition ends the same, page data and OOB alike (the
# environment copies too), with the same update log and status.
# seed_with_bootloader: a fresh chip, the camera's environment and an
# older bootloader's record (the image's bootloader is then written).
seed_with_bootloader() {
  nand_fresh || return 1
  seed_camera || return 1
  env_set "uboot=$(record uboot 0x2d03052f 300000 0x07e70101)" > /dev/null 2>&1 \
    || { fail "uboot record"; return 1; }
}
seed_with_bootloader || return 1
cp "$ASSETS/imageU.bin" /dev/shm/updateFM.bin
run_update /tmp/staged -u
expect_eq "the staged install exits 0" "$STATUS" 0
expect_file_has "the staged install writes the bootloader" /tmp/staged.out "Update uboot partition:[1]"
rm -f /dev/shm/updateFM.bin
flash_digests /tmp/staged.md5
cp /mnt/nand/upfw.log /tmp/staged.log
seed_with_bootloader || return 1
run_stream /tmp/streamed "cat $ASSETS/imageU.bin" -u -
expect_eq "the streamed install exits 0" "$STATUS" 0
expect_file_has "the stream writes the bootloader" /tmp/streamed.out "Update uboot partition:[1]"
flash_digests /tmp/streamed.md5
if cmp -s /tmp/staged.md5 /tmp/streamed.md5; then
  ok "every partition as the staged install left it ($(wc -l < /tmp/staged.md5) partitions, raw pages and OOB)"
else
  diff /tmp/staged.md5 /tmp/streamed.md5 | sed 's/^/  ! /'
  fail "streamed and staged installs differ on flash"
fi
if cmp -s /tmp/staged.log /mnt/nand/upfw.log; then
  ok "the same update log"
else
  fail "the update logs differ"
fi

# Signed mode (the test key installed). Image A signed in the stream layout
# installs from a stream; with one byte of its kernel changed it ends with
# 209 after the kernel (slot 1 kept, slot 2 marked); signed in the trailer
# layout it is refused with 208 before anything is written.
mkdir -p /etc/update/keys
cp "$ASSETS/release.pem" /etc/update/keys/release.pem
nand_fresh && seed_camera || { rm -rf /etc/update/keys; return 1; }
run_stream /tmp/signed "cat $ASSETS/imageAS.bin" -u -
expect_eq "a signed stream installs" "$STATUS" 0
expect_image_a_installed
nand_fresh && seed_camera || { rm -rf /etc/update/keys; return 1; }
run_stream /tmp/tampered "cat $ASSETS/imageAT.bin" -u -
expect_eq "a changed kernel byte exits 209" "$STATUS" 209
expect_file_has "it names the kernel's SHA-256" /tmp/tampered.err \
  "Image stream from standard input: the kernel differs from its SHA-256"
expect_eq "bootargs still name fs1" "$(env_get bootargs)" "$BOOTARGS_FS1"
expect_eq "slot 2 marked incomplete" "$(env_get slot_incomplete)" 2
nand_fresh && seed_camera || { rm -rf /etc/update/keys; return 1; }
flash_digests /tmp/flash.before
run_stream /tmp/trailer "cat $ASSETS/imageASt.bin" -u -
flash_digests /tmp/flash.after
expect_eq "a trailer-layout stream exits 208" "$STATUS" 208
expect_file_has "it says how to make one streamable" /tmp/trailer.err "mkupfw --sign IN OUT --layout stream"
if cmp -s /tmp/flash.before /tmp/flash.after; then
  ok "a refused stream changes no byte of the flash (data and OOB)"
else
  fail "a refused stream changed the flash"
fi
rm -rf /etc/update/keys
