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

# A compare gets as far as a flash (the download is refused) and leaves
# FW.BIN as it was.
echo "== run /R FW.BIN"
sum_before=$(md5sum < FW.BIN)
kelvaros /R FW.BIN > compare.out 2>&1
status=$?
cat compare.out
echo "== exit $status"
[ "$(md5sum < FW.BIN)" = "$sum_before" ] && echo "== image after compare: unchanged"

# A signal while the question waits for its key ends the run at once, after
# the controller's restore; the tool ends by the signal (128 + 15).
echo "== run FW.BIN, SIGTERM at the question"
mkfifo /keys
kelvaros FW.BIN < /keys > question.out 2>&1 &
pid=$!
exec 3> /keys
i=0
# Waiting means: in read(2) on standard input (syscall 0, fd 0).
until grep -q '^0 0x0 ' /proc/$pid/syscall 2>/dev/null || ! kill -0 $pid 2>/dev/null ||
    [ $i -ge 600 ]; do
    sleep 0.1
    i=$((i + 1))
done
kill -TERM $pid
wait $pid
status=$?
exec 3>&-
cat question.out
echo "== exit $status"
echo "== done"
poweroff -f
