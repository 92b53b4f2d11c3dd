# One writer at a time on the real MTD stack: while another process holds an
# flock on /dev/mtd1 (a character device), setters, -S, -a and -u are refused
# at once with status 75 and write nothing (flash, environment, update log);
# runs that only read go on. Once the holder is gone, the same runs succeed.
nand_fresh || return 1
seed_camera || return 1
cp "$ASSETS/imageA.bin" /dev/shm/updateFM.bin
printf 'the log of the run in progress' > /mnt/nand/upfw.log

# The flash as md5 sums of every partition, and the log.
flash_sums() {
  for _n in 0 1 2 3 4 5 6 7 8 9 10; do md5sum < "/dev/mtd$_n"; done | cut -d' ' -f1 | tr '\n' ' '
  md5sum < /mnt/nand/upfw.log | cut -d' ' -f1
}
before=$(flash_sums)
reboots=$(cat /tmp/reboot.log 2>/dev/null | wc -l)

rm -f /tmp/held
"$ENVTOOL" hold /tmp/held &
holder=$!
_i=0
while [ ! -e /tmp/held ] && [ $_i -lt 30 ]; do sleep 1; _i=$((_i + 1)); done
expect_eq "the other process holds the lock" "$(test -e /tmp/held && echo held)" held

busy="Error: another update is writing the flash or the boot environment (/dev/mtd1 is locked); nothing done"
n=0
for args in "-D 3" "--eth0_ip 10.0.0.1" "-N SN9 --bootargs x" "-S 2" "-a" "-u" "-l -u"; do
  n=$((n + 1))
  # shellcheck disable=SC2086 # the words of $args are the options
  run_update "/tmp/busy$n" $args
  expect_eq "update $args: refused with 75" "$STATUS" 75
  expect_eq "update $args: the refusal, nothing else" "$(cat "/tmp/busy$n.err")" "$busy"
  expect_eq "update $args: nothing on standard output" "$(cat "/tmp/busy$n.out")" ""
done
expect_eq "refused runs changed no flash and no log" "$(flash_sums)" "$before"
expect_eq "no reboot" "$(cat /tmp/reboot.log 2>/dev/null | wc -l)" "$reboots"

run_update /tmp/reader --show
expect_eq "--show goes on beside the holder" "$STATUS" 0
expect_file_has "--show lists the environment" /tmp/reader.out "bootargs=$BOOTARGS_FS1"
run_update /tmp/lister -l
expect_eq "-l goes on beside the holder" "$STATUS" 0
expect_eq "readers changed nothing" "$(flash_sums)" "$before"

kill "$holder"
wait "$holder" 2>/dev/null
run_update /tmp/free1 -D 3 --eth0_ip 10.0.0.1
expect_eq "setters succeed once the lock is free" "$STATUS" 0
expect_eq "bootdelay stored" "$(env_get bootdelay)" 3
expect_eq "ipaddr stored" "$(env_get ipaddr)" 10.0.0.1
run_update /tmp/free2 -u
expect_eq "update succeeds once the lock is free" "$STATUS" 0
expect_eq "its log" "$(log_msg)" "update success!"
expect_eq "bootargs switched to fs2" "$(env_get bootargs)" "$(echo "$BOOTARGS_FS1" | sed 's/ubi.mtd=fs1/ubi.mtd=fs2/')"
expect_env_copies
