# -S to a slot whose kernel partition is erased, on the real MTD stack: ker2's
# first erase block carries the chip's bad-block mark. Erased: -S 2 is refused
# with 255 and its message, no partition (data and OOB) changes, no reboot.
# A kernel written by mtd-utils' nandwrite (which skips the bad block, as the
# program's writer and the boot loader do): -S 2 switches. -S 1, the running
# slot (ubi.mtd=fs1 on the kernel command line), is not read: it switches
# back although this chip's ker1 is erased.
nand_fresh badblocks=$(part_block ker2 0) || return 1
seed_camera || return 1

flash_digests /tmp/before-switch
run_update /tmp/empty -S 2
expect_eq "-S 2 to the erased ker2 refused" "$STATUS" 255
expect_eq "the refusal says why" "$(cat /tmp/empty.err)" "Error: slot 2 (ker2/fs2) holds no kernel: the first pages of ker2 are erased; nothing changed
switch system faild."
flash_digests /tmp/after-switch
expect_eq "the refused -S wrote nothing" "$(cat /tmp/after-switch)" "$(cat /tmp/before-switch)"
expect_eq "no reboot" "$(cat /tmp/reboot.log 2>/dev/null | wc -l)" 0
expect_eq "bootargs still name fs1" "$(env_get bootargs)" "$BOOTARGS_FS1"
expect_eq "bootcmd still names ker1" "$(env_get bootcmd)" "$BOOTCMD_KER1"

printf 'kernel of slot 2' > /tmp/kernel2.bin
nandwrite -q -p "$(part_dev ker2)" /tmp/kernel2.bin || fail "writing a kernel into ker2"
expect_eq "nandwrite put it behind the bad block" \
  "$(nanddump -q -s 0x80000 -l 2048 "$(part_dev ker2)" 2>/dev/null | head -c 16)" "kernel of slot 2"
run_update /tmp/switch -S 2
expect_eq "-S 2 with a kernel behind the bad block exits 0" "$STATUS" 0
expect_file_has "announcement" /tmp/switch.out "Filesys will switch to fs2 after reboot!"
expect_eq "one reboot" "$(cat /tmp/reboot.log 2>/dev/null | wc -l)" 1
expect_eq "bootcmd names ker2" "$(env_get bootcmd)" "$(echo "$BOOTCMD_KER1" | sed 's/ker1/ker2/')"
expect_env_copies

run_update /tmp/back -S 1
expect_eq "-S 1 to the running slot exits 0 (not read)" "$STATUS" 0
expect_eq "a second reboot" "$(cat /tmp/reboot.log 2>/dev/null | wc -l)" 2
expect_eq "bootcmd names ker1 again" "$(env_get bootcmd)" "$BOOTCMD_KER1"
