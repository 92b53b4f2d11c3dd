# The VM itself: nandsim with the camera's geometry and partitions.
nand_fresh || return 1
cat /proc/mtd
mtdinfo /dev/mtd5
expect_eq "erase block size of fs1" "$(cat /sys/class/mtd/mtd5/erasesize)" 524288
expect_eq "page size of fs1" "$(cat /sys/class/mtd/mtd5/writesize)" 2048
expect_eq "OOB size of fs1" "$(cat /sys/class/mtd/mtd5/oobsize)" 64
expect_eq "the tool's lookup of ai" "$(cat /proc/mtd | grep ai | cut -d: -f1)" mtd10
ubiattach -m 5 -d 0 && ubinfo -d 0 | head -20
