# A camera in signed mode: a public key in /etc/update/keys. Image A signed
# by that key installs as the unsigned image does (same checks as
# 02-update-slot1). The same signed image with one byte of its kernel
# changed, and image A unsigned, are refused with their codes and messages,
# and not one byte of the flash (data and OOB) changes. The key is removed
# at the end: the camera is unsigned again for whatever runs after.

# The environment does not hold the product identity the pre-flight checks
# would store (the built-in one: the VM has no I2C bus): a refused signed
# image is refused before that store, so not one byte of the flash changes.

# refused_run NAME IMAGE CODE STDERR LOGMSG: a fresh seeded chip, -u of
# IMAGE refused with CODE (exit status its low 8 bits), exactly STDERR on
# standard error, LOGMSG in the update log, nothing on flash changed and no
# reboot.
refused_run() {
  note "case: $1"
  nand_fresh || return 1
  seed_camera || return 1
  cp "$ASSETS/$2" /dev/shm/updateFM.bin
  flash_digests /tmp/flash.before
  run_update "/tmp/$1" -u
  flash_digests /tmp/flash.after
  expect_eq "$1: exit status" "$STATUS" $(( $3 & 255 ))
  expect_eq "$1: log code" "$(log_code)" "$3"
  expect_eq "$1: log message" "$(log_msg)" "$5"
  expect_eq "$1: standard error" "$(cat "/tmp/$1.err")" "$4"
  if cmp -s /tmp/flash.before /tmp/flash.after; then
    ok "$1: every partition's data and OOB unchanged"
  else
    diff /tmp/flash.before /tmp/flash.after | sed 's/^/  | /'
    fail "$1: flash changed"
  fi
  expect_eq "$1: no reboot" "$(cat /tmp/reboot.log 2>/dev/null)" ""
}

signed_cases() {
  note "case: signed image A"
  nand_fresh || return 1
  seed_camera || return 1
  cp "$ASSETS/imageAS.bin" /dev/shm/updateFM.bin
  run_update /tmp/up -u
  expect_image_a_installed

  refused_run tampered imageAT.bin -36 \
    "Signed image refused: component 2 differs from its SHA-256
image component does not match its signature!" \
    "image component does not match its signature!"
  refused_run unsigned imageA.bin -32 \
    "Signed image refused: no signature trailer
image is not signed!" \
    "image is not signed!"
}

mkdir -p /etc/update/keys
cp "$ASSETS/release.pem" /etc/update/keys/release.pem
signed_cases
rm -rf /etc/update/keys
