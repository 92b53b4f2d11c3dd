# The VM itself: nandsim with the camera's geometry, /proc/mtd with the
# camera's partition names, the running slot on the real kernel command line.
nand_fresh || return 1
sed 's/^/  | /' /proc/mtd
expect_eq "erase block size" "$(cat /sys/class/mtd/mtd5/erasesize)" 524288
expect_eq "page size" "$(cat /sys/class/mtd/mtd5/writesize)" 2048
expect_eq "OOB size" "$(cat /sys/class/mtd/mtd5/oobsize)" 64
expect_eq "the tool's lookup of fs1 finds mtd5" "$(cat /proc/mtd | grep fs1 | cut -d: -f1)" mtd5
expect_eq "the tool's lookup of ai finds mtd10" "$(cat /proc/mtd | grep ai | cut -d: -f1)" mtd10
expect_file_has "slot 1 on the kernel command line" /proc/cmdline "ubi.mtd=fs1"
expect_eq "no /dev/mem, no /dev/i2c-2" "$(ls /dev/mem /dev/i2c-2 2>/dev/null)" ""
