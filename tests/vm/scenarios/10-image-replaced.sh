# The image file changes while "update -u" runs, on the real MTD stack: an
# other image renamed over the path as soon as the first partition is being
# written, and bytes of the root filesystem and the bootloader overwritten in
# place while the slot is written. Whatever the timing, the bootloader holds
# its old bytes or exactly the checked bootloader, the boot strings name
# fs2/ker2 only when ker2 and fs2 hold exactly the checked kernel and root
# filesystem, and the exit status is 0 only when the flash holds the checked
# image (image U: bootloader, kernel A, root filesystem A).

# entry_field INDEX FIELD_OFFSET FILE: a 32-bit header field of an entry.
entry_field() { od -An -t u4 -j $(( $1 * 80 + $2 )) -N 4 "$3" | tr -d ' '; }

# changed_run NAME PROGRESS_TEXT ACTION...: a fresh seeded camera, -u of
# image U; ACTION runs once the progress line shows PROGRESS_TEXT (or when the
# run has ended); then the verdict.
changed_run() {
  _name=$1
  _when=$2
  shift 2
  note "case: $_name"
  nand_fresh || return 1
  seed_camera || return 1
  env_set "uboot=$(record uboot 0x2d03052f 300000 0x07e70101)" > /dev/null 2>&1 || fail "uboot record"
  flash_erase -q /dev/mtd0 0 0 || fail "erasing uboot"
  head -c 300000 /dev/zero | tr '\000' 'O' > /tmp/old-uboot.bin
  nandwrite -q -p /dev/mtd0 /tmp/old-uboot.bin || fail "old bootloader into uboot"
  cp "$ASSETS/imageU.bin" /dev/shm/updateFM.bin
  echo "  \$ update -u --progress   ($_name when the progress shows \"$_when\")"
  "$UPDATE" -u --progress > "/tmp/$_name.out" 2> "/tmp/$_name.err" &
  _pid=$!
  _tries=0
  while ! grep -qF "$_when" "/tmp/$_name.err" && kill -0 $_pid 2>/dev/null && [ $_tries -lt 3000 ]; do
    _tries=$((_tries + 1))
    sleep 0.01
  done
  "$@"
  wait $_pid
  STATUS=$?
  sed 's/^/  | /' "/tmp/$_name.out" | tail -n 5
  tr '\r' '\n' < "/tmp/$_name.err" | grep -v '^ *$\|^write\|^erase\|^verify\|^read' | sed 's/^/  ! /'
  echo "  (exit status $STATUS)"
  judge "$_name"
}

# judge NAME: the verdict on the camera after a run of image U from slot 1.
judge() {
  _uboot_new=no
  _slot_new=no
  _switched=no
  dd if=/dev/mtd0 bs=300000 count=1 2>/dev/null | cmp -s - "$ASSETS/uboot.bin" && _uboot_new=yes
  if [ $_uboot_new = yes ] || dd if=/dev/mtd0 bs=300000 count=1 2>/dev/null | cmp -s - /tmp/old-uboot.bin; then
    ok "$1: bootloader old or exactly the checked one (new: $_uboot_new)"
  else
    fail "$1: bootloader holds foreign bytes"
  fi
  _fs_size=$(stat -c %s "$ASSETS/rootfsA.ubi")
  if dd if=/dev/mtd4 bs=1234567 count=1 2>/dev/null | cmp -s - "$ASSETS/kernelA.bin" &&
     dd if=/dev/mtd6 bs="$_fs_size" count=1 2>/dev/null | cmp -s - "$ASSETS/rootfsA.ubi"; then
    _slot_new=yes
  fi
  case "$(env_get bootargs)" in *ubi.mtd=fs2*) _switched=yes ;; esac
  note "$1: status $STATUS, slot 2 holds the checked firmware: $_slot_new, switched: $_switched"
  if [ $_switched = yes ] && [ $_slot_new = no ]; then
    fail "$1: switched to a slot without the checked firmware"
  else
    ok "$1: boot strings name the old slot unless the new one holds the checked firmware"
  fi
  if [ $_switched = no ]; then
    expect_eq "$1: bootargs still fs1" "$(env_get bootargs)" "$BOOTARGS_FS1"
  fi
  if [ "$STATUS" = 0 ] && { [ $_switched = no ] || [ $_uboot_new = no ]; }; then
    fail "$1: status 0 without the checked image on flash"
  else
    ok "$1: status 0 only with the checked image on flash"
  fi
  expect_env_copies
}

rename_other() {
  cp "$ASSETS/imageB.bin" /dev/shm/other.bin
  mv /dev/shm/other.bin /dev/shm/updateFM.bin
}

overwrite_in_place() {
  _bld=$(entry_field 1 0 /dev/shm/updateFM.bin)
  _fs=$(entry_field 3 0 /dev/shm/updateFM.bin)
  for _at in $((_bld + 1000)) $((_fs + 100000)); do
    head -c 64 /dev/zero | dd of=/dev/shm/updateFM.bin bs=1 seek=$_at conv=notrunc 2>/dev/null
  done
}

changed_run renamed "write     uboot" rename_other
# The run reads the file it opened, whatever is renamed over the path.
expect_eq "renamed: the opened image U installs" "$STATUS" 0
changed_run overwritten "fs2" overwrite_in_place
