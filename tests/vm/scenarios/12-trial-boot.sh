# Trial boots on a camera whose environment holds bootlimit=3: the update
# from slot 1 starts a trial of slot 2 in its switching commit; the boot
# loader's counted boot (its own save of one copy) raises bootcount; with
# slot 2 running, --show shows the trial and --confirm ends it, read back by
# envtool.
nand_fresh || return 1
seed_camera || return 1
env_set bootlimit=3 > /tmp/seed.log 2>&1 || { cat /tmp/seed.log; fail "setting bootlimit"; return 1; }
cp "$ASSETS/imageA.bin" /dev/shm/updateFM.bin

BOOTARGS_FS2=$(echo "$BOOTARGS_FS1" | sed 's/ubi.mtd=fs1/ubi.mtd=fs2/')
run_update /tmp/up -u
expect_eq "update exits 0" "$STATUS" 0
expect_eq "log message" "$(log_msg)" "update success!"
expect_eq "bootargs name fs2" "$(env_get bootargs)" "$BOOTARGS_FS2"
expect_eq "bootcmd names ker2" "$(env_get bootcmd)" "$(echo "$BOOTCMD_KER1" | sed 's/ker1/ker2/')"
expect_eq "trial started" "$(env_get upgrade_available)" 1
expect_eq "boot count reset" "$(env_get bootcount)" 0
expect_eq "fallback boot arguments are slot 1's" "$(env_get altbootargs)" "$BOOTARGS_FS1"
expect_eq "fallback command boots slot 1" "$(env_get altbootcmd)" "setenv bootargs \${altbootargs}; $BOOTCMD_KER1"
expect_eq "limit kept" "$(env_get bootlimit)" 3
expect_eq "no incomplete slot" "$(env_get slot_incomplete)" ""
expect_env_copies

# The boot loader boots slot 2, counts the boot and saves one copy: mtd2,
# the one that is not current, with the next counter; mtd1 keeps its bytes.
_flag=$(sed -n 's/^copy 0 .* flag=//p' /tmp/envcheck.txt)
_mtd1=$(dd if=/dev/mtd1 bs=65536 count=4 2>/dev/null | md5sum)
bootloader_boot || fail "the boot loader's boot"
expect_eq "the boot is counted" "$BOOT_COUNTED" 1
expect_eq "the boot loader boots slot 2" "$BOOTED_ARGS" "$BOOTARGS_FS2"
expect_file_has "the save goes to the copy that is not current" /tmp/bootimg/out.txt "save /dev/mtd2"
expect_eq "bootcount saved" "$(env_get bootcount)" 1
"$ENVTOOL" check > /tmp/envcheck.txt 2>&1
sed 's/^/  | /' /tmp/envcheck.txt
expect_file_has "mtd2 valid with the next counter" /tmp/envcheck.txt "copy 1 /dev/mtd2 crc=ok flag=$((_flag + 1))"
expect_file_has "mtd1 still valid" /tmp/envcheck.txt "copy 0 /dev/mtd1 crc=ok flag=$_flag"
expect_eq "mtd1 untouched" "$(dd if=/dev/mtd1 bs=65536 count=4 2>/dev/null | md5sum)" "$_mtd1"

# The running slot is the one that boot started.
echo "$BOOTED_ARGS" > /tmp/cmdline
mount --bind /tmp/cmdline /proc/cmdline || fail "faking /proc/cmdline"
run_update /tmp/show --show
expect_eq "--show exits 0" "$STATUS" 0
expect_file_has "--show: trial pending" /tmp/show.out "Trial boot: pending: slot 2, 1 of 3 boots, falls back to slot 1"
run_update /tmp/confirm --confirm
expect_eq "--confirm exits 0" "$STATUS" 0
expect_file_has "--confirm says so" /tmp/confirm.out "Trial boot: slot 2 confirmed"
umount /proc/cmdline
if [ "$(env_get upgrade_available)" = 1 ]; then fail "trial still pending after --confirm"; else ok "trial ended"; fi
expect_eq "boot count cleared" "$(env_get bootcount)" 0
expect_eq "bootargs still name fs2" "$(env_get bootargs)" "$BOOTARGS_FS2"
"$ENVTOOL" check > /tmp/envcheck.txt 2>&1
sed 's/^/  | /' /tmp/envcheck.txt
expect_eq "both copies valid" "$(grep -c 'crc=ok' /tmp/envcheck.txt)" 2
expect_file_has "both copies hold the same data" /tmp/envcheck.txt "data equal"
bootloader_boot || fail "the boot loader's boot after --confirm"
expect_eq "the confirmed slot is not counted" "$BOOT_COUNTED" 0
expect_eq "and boots slot 2" "$BOOTED_ARGS" "$BOOTARGS_FS2"
