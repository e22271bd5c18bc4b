#!/bin/sh
# The QEMU proof of the Linux tool: boots a Debian kernel with a busybox
# initramfs holding kelvaros, four times (the kernel's i8042 driver
# blacklisted; bound; an ACPI EC owned by the kernel's driver; bound with
# the EC and a burner phase that lasts, for runs killed), runs it
# against QEMU's i8042 and ICH9 UHCI, and checks what the serial console
# and QEMU's i8042 trace show.
#
#   run.sh KELVAROS QEMU_PROBE WORKDIR
#
# The kernel package is fetched once into WORKDIR/kernel (apt-get download).
# Exit status 77: a tool is missing (the qemu group of tools/install-deps).
set -eu
KELVAROS=$1 PROBE=$2 WORK=$3
HERE=$(cd "$(dirname "$0")" && pwd)
QEMU_SECONDS=120  # a hung guest is killed; a normal run takes seconds

for tool in qemu-system-x86_64 dpkg-deb iasl; do
    command -v $tool >/dev/null || { echo "missing $tool"; exit 77; }
done
BUSYBOX=/bin/busybox
[ -x $BUSYBOX ] && $BUSYBOX --list | grep -qx cpio || { echo "missing busybox-static"; exit 77; }

mkdir -p "$WORK"
fetch_kernel() {
    pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
    if [ -z "$pkg" ] && [ "$(id -u)" -eq 0 ]; then
        apt-get update -q >/dev/null
        pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
    fi
    [ -n "$pkg" ] || { echo "cannot find the linux-image-amd64 package"; exit 1; }
    rm -rf "$WORK/kernel" "$WORK"/linux-image-*.deb
    (cd "$WORK" && apt-get download "$pkg" >/dev/null 2>&1)
    dpkg-deb -x "$WORK"/linux-image-*.deb "$WORK/kernel"
    rm -f "$WORK"/linux-image-*.deb
}
VMLINUZ=$(ls "$WORK"/kernel/boot/vmlinuz-* 2>/dev/null | head -n 1 || true)
if [ -z "$VMLINUZ" ]; then
    fetch_kernel
    VMLINUZ=$(ls "$WORK"/kernel/boot/vmlinuz-* | head -n 1)
fi

# The initramfs: busybox, kelvaros with its shared libraries and loader,
# the probe, the terminal description, the sample files.
ROOT="$WORK/root"
rm -rf "$ROOT"
mkdir -p "$ROOT/bin" "$ROOT/proc" "$ROOT/sys" "$ROOT/dev" "$ROOT/work" "$ROOT/lib/terminfo/l"
cp $BUSYBOX "$ROOT/bin/busybox"
ln -s busybox "$ROOT/bin/sh"
cp "$KELVAROS" "$ROOT/bin/kelvaros"
cp "$PROBE" "$ROOT/bin/qemu_probe"
for lib in $(ldd "$KELVAROS" | awk '/=> \// {print $3} /^[ \t]*\// {print $1}'); do
    mkdir -p "$ROOT$(dirname "$lib")"
    cp -L "$lib" "$ROOT$lib"
done
for ti in /lib/terminfo/l/linux /usr/share/terminfo/l/linux; do
    [ -f $ti ] && cp $ti "$ROOT/lib/terminfo/l/linux" && break
done
cp "$HERE/init.sh" "$ROOT/init"
chmod +x "$ROOT/init"
"$PROBE" files "$ROOT/work"
(cd "$ROOT" && find . | $BUSYBOX cpio -o -H newc 2>/dev/null | gzip -1) > "$WORK/initrd.gz"

# The ACPI EC of the third boot.
(cd "$WORK" && iasl -p ec "$HERE/ec.asl" >/dev/null) || { echo "iasl failed on ec.asl"; exit 1; }

# One boot of a scenario of init.sh: its console log and i8042 trace.
boot() {  # scenario extra-kernel-arguments [qemu-arguments...]
    scenario=$1 append=$2
    shift 2
    rm -f "$WORK/$scenario.log" "$WORK/$scenario.trace"
    timeout -k 5 $QEMU_SECONDS qemu-system-x86_64 -M q35 -accel tcg -m 256 -smp 1 -nographic -no-reboot \
        -kernel "$VMLINUZ" -initrd "$WORK/initrd.gz" \
        -append "console=ttyS0 panic=-1 loglevel=3 kelvaros.proof=$scenario $append" \
        -device ich9-usb-uhci1,addr=1d.0 "$@" \
        -D "$WORK/$scenario.trace" -trace pckbd_kbd_write_command -trace pckbd_kbd_write_data \
        </dev/null >"$WORK/$scenario.log" 2>&1 || true
}

boot blacklisted initcall_blacklist=i8042_init
boot bound ""
boot ec "" -acpitable file="$WORK/ec.aml"
# A controller that takes burner commands and never answers, with every
# byte written to 0x66 in a file: with the zero burner the run goes on into
# a burner phase.
rm -f "$WORK/guard.p62" "$WORK/guard.p66"
boot guard "" -acpitable file="$WORK/ec.aml" \
    -chardev file,id=d62,path="$WORK/guard.p62" -device isa-debugcon,iobase=0x62,chardev=d62,readback=0xff \
    -chardev file,id=d66,path="$WORK/guard.p66" -device isa-debugcon,iobase=0x66,chardev=d66,readback=0x00

status=0
"$HERE/check.sh" "$WORK/blacklisted.log" "$WORK/blacklisted.trace" || status=1
"$HERE/check_bound.sh" "$WORK/bound.log" "$WORK/bound.trace" || status=1
"$HERE/check_ec.sh" "$WORK/ec.log" "$WORK/ec.trace" || status=1
"$HERE/check_guard.sh" "$WORK/guard.log" "$WORK/guard.trace" "$WORK/guard.p66" || status=1
exit $status
