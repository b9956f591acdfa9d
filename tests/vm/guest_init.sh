#!/bin/busybox sh
# /init of the test VM: load the USB gadget and host drivers, make a CDC-ACM
# gadget on dummy_hcd, enter the host's root (shared read-only over 9p) and
# run the check there with the host's own Python and module. The check's exit
# code goes to the writable share; QEMU's own says nothing.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for module in $(cat /modules.list); do
  insmod "/modules/$module" || echo "vm: insmod $module failed"
done

mkdir -p /host /out
mount -t 9p -o trans=virtio,version=9p2000.L,ro hostroot /host
mount -t 9p -o trans=virtio,version=9p2000.L out /out
. /out/config.sh

mount -t configfs none /sys/kernel/config
G=/sys/kernel/config/usb_gadget/g1
mkdir $G
echo 0x1d6b > $G/idVendor
echo 0x0104 > $G/idProduct
mkdir -p $G/strings/0x409 $G/configs/c.1 $G/functions/acm.usb0
echo kelpo > $G/strings/0x409/product
ln -s $G/functions/acm.usb0 $G/configs/c.1/

# The drivers' debug lines (opens, closes, hangups, serial state) go to the
# kernel log that is kept with the run, not to the console.
mount -t debugfs none /sys/kernel/debug 2>/dev/null &&
  echo 'module cdc_acm +p; module u_serial +p; module usb_f_acm +p' > /sys/kernel/debug/dynamic_debug/control 2>/dev/null

mount --bind /proc /host/proc
mount --bind /sys /host/sys
mount -t configfs none /host/sys/kernel/config
mount --bind /dev /host/dev
# The writable share at its own host path, so that paths mean the same inside.
mount --bind /out "/host$OUT_DIR"
echo "vm: running the check"
chroot /host /usr/bin/env PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$CHECK_PYTHONPATH" \
  "$CHECK_PYTHON" "$CHECK_SCRIPT" "$OUT_DIR" > /out/guest.log 2>&1
echo $? > /out/exit_code
dmesg > /out/kernel.log 2>&1
sync
poweroff -f
