# Environment: both copies blank -> default environment; setters commit both
# copies (counter flags, CRCs checked by the project's own reader); a reload
# sees them; -S 2 refuses the erased ker2 of the fresh chip, and with a kernel
# there switches both boot strings and runs the reboot command.
nand_fresh || return 1
run_update /tmp/show1 --show
expect_eq "--show on blank copies exits 0" "$STATUS" 0
expect_file_has "blank copies: default environment" /tmp/show1.err "Warning: Bad CRC, using default environment"
expect_file_has "default bootdelay" /tmp/show1.out "bootdelay=5"
expect_file_has "default baudrate" /tmp/show1.out "baudrate=115200"
expect_file_has "the kernel's MTD table with camera names" /tmp/show1.out 'mtd5: 01400000 00080000 "fs1"'
expect_eq "nothing written by --show" "$(dd if=/dev/mtd1 bs=16 count=1 2>/dev/null | od -An -tx1 | tr -d ' \n')" ffffffffffffffffffffffffffffffff

run_update /tmp/set -N SN0001 -D 3 --eth0_ip 10.1.2.3 --bootargs "$BOOTARGS_FS1" --bootcmd "$BOOTCMD_KER1"
expect_eq "five setters exit 0" "$STATUS" 0
# Counter scheme from 0xFF: each commit writes copy 1 with N+1, copy 0 with N+2.
expect_env_copies 9 8

run_update /tmp/show2 --show
expect_file_lacks "reload: valid copy, no warning" /tmp/show2.err "Bad CRC"
for kv in "sn=SN0001" "bootdelay=3" "ipaddr=10.1.2.3" "bootargs=$BOOTARGS_FS1" "bootcmd=$BOOTCMD_KER1" "baudrate=115200"; do
  expect_file_has "reload lists $kv" /tmp/show2.out "$kv"
done

# The fresh chip's ker2 is erased: -S 2 is refused, nothing written, no
# reboot. With a kernel in ker2 (written by mtd-utils) it switches.
run_update /tmp/empty -S 2
expect_eq "-S 2 to the erased ker2 refused with 255" "$STATUS" 255
expect_eq "the refusal says why" "$(cat /tmp/empty.err)" "Error: slot 2 (ker2/fs2) holds no kernel: the first pages of ker2 are erased; nothing changed
switch system faild."
expect_eq "-S 2 to the erased ker2: no reboot" "$(cat /tmp/reboot.log 2>/dev/null)" ""
expect_env_copies 9 8
printf 'kernel of slot 2' > /tmp/kernel2.bin
nandwrite -q -p "$(part_dev ker2)" /tmp/kernel2.bin || fail "writing a kernel into ker2"

run_update /tmp/switch -S 2
expect_eq "-S 2 exits 0" "$STATUS" 0
expect_file_has "announcement" /tmp/switch.out "Filesys will switch to fs2 after reboot!"
expect_eq "reboot command ran once" "$(cat /tmp/reboot.log 2>/dev/null)" "reboot "
expect_eq "bootargs names fs2" "$(env_get bootargs)" "$(echo "$BOOTARGS_FS1" | sed 's/ubi.mtd=fs1/ubi.mtd=fs2/')"
expect_eq "bootcmd names ker2" "$(env_get bootcmd)" "$(echo "$BOOTCMD_KER1" | sed 's/ker1/ker2/')"
# Both boot strings go to flash in one commit (the store batches them, so no
# half-switched state can be left behind): one commit more.
expect_env_copies 11 10

run_update /tmp/bad -S 3
expect_eq "-S 3 refused with 255" "$STATUS" 255
expect_file_has "refusal text" /tmp/bad.err "Unknown fs index, please choose 1 or 2"
expect_eq "-S 3: no reboot" "$(wc -l < /tmp/reboot.log)" 1
expect_env_copies 11 10
