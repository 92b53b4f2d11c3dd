# A full update from slot 1: kernel to ker2, a real UBIFS root filesystem to
# fs2, both read back and recorded, boot strings switched; then UBI attached
# to fs2 and the file system mounted and read. Saves the flash for boot 2.
nand_fresh || return 1
seed_camera || return 1
cp "$ASSETS/imageA.bin" /dev/shm/updateFM.bin
run_update /tmp/up -u
expect_image_a_installed
save_parts /state/slot1 env1 env2 ker2 fs2
