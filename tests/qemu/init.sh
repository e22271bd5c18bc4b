#!/bin/sh
# /init of the QEMU proof: runs kelvaros against QEMU's keyboard controller
# and ICH9 UHCI, with markers that the host side looks for on the console.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
export TERM=linux
stty cols 80 rows 25
cd /work

echo  # the firmware leaves the console in mid-line
UHCI=00:1d.0
# As a BIOS with legacy emulation leaves it: traps and SMI enabled.
qemu_probe pci-set $UHCI c0 bf
echo "== legacy before: $(qemu_probe pci-get $UHCI c0)"
echo "== command byte before: $(qemu_probe ctr)"

echo "== run /V FW.BIN"
kelvaros /V FW.BIN
echo "== exit $?"
echo "== legacy after: $(qemu_probe pci-get $UHCI c0)"
echo "== command byte after: $(qemu_probe ctr)"

echo "== run /B BACKUP.BIN"
# Standard output to a file this time: the final screen comes as plain text.
kelvaros /B BACKUP.BIN > backup.out 2>&1
status=$?
cat backup.out
echo "== exit $status"
echo "== backup size: $(wc -c < BACKUP.BIN)"
echo "== command byte at the end: $(qemu_probe ctr)"
echo "== done"
poweroff -f
