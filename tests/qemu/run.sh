#!/bin/sh
# The QEMU proof of the Linux tool: boots a Debian kernel with a busybox
# initramfs holding kelvaros, five times (the kernel's i8042 driver
# blacklisted; bound; an ACPI EC owned by the kernel's driver; bound with
# the EC and a burner phase that lasts, for runs killed; the same for the
# lock, the record and the driver's rebind in hostile set-ups), runs it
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
# evdev, a module in Debian's kernel: the keyboard's key presses, read by
# the probe to see that the keyboard works.
cp "$(find "$WORK/kernel/lib/modules" -name evdev.ko | head -n 1)" "$ROOT/lib/evdev.ko"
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

# Keys as a person presses them, through a boot's monitor (a pipe: MON.in
# a FIFO, MON.out a file): `sendkey a` every 50 ms, for 6 s at most, once
# the guest announces the run they are meant for; with UNTIL_FILE and
# UNTIL_BYTES, only until that file has grown by so many bytes (the burner
# commands written to 0x66), so that none is pressed while the kernel's
# driver probes the keyboard afterwards.
KEYS_MARK='keys pressed throughout'
keys_monitor() {  # monitor: the QEMU arguments of it
    rm -f "$1.in" "$1.out"
    mkfifo "$1.in"
    : > "$1.out"
    echo "-chardev pipe,id=mon,path=$1 -mon chardev=mon,mode=readline -trace ps2_keyboard_event"
}
grown() {  # file bytes-before: how much it has grown
    if [ -n "$1" ] && [ -e "$1" ]; then echo $(($(wc -c < "$1") - $2)); else echo 0; fi
}
keys_sender() {  # log monitor [until-file until-bytes]
    exec 4<>"$2.in"
    until_file=${3:-} until_bytes=${4:-0}
    i=0
    until grep -q "$KEYS_MARK" "$1" 2>/dev/null || [ $i -ge 1200 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    before=$(grown "$until_file" 0)
    n=0
    while [ $n -lt 120 ]; do
        [ -n "$until_file" ] && [ "$(grown "$until_file" "$before")" -ge "$until_bytes" ] && break
        echo "sendkey a" >&4
        sleep 0.05
        n=$((n + 1))
    done
}
# One boot with keys from the host (the sender stops with the boot).
KEYS_UNTIL=""
boot_with_keys() {  # scenario extra-kernel-arguments [qemu-arguments...]
    mon_args=$(keys_monitor "$WORK/$1.mon")
    # shellcheck disable=SC2086
    keys_sender "$WORK/$1.log" "$WORK/$1.mon" $KEYS_UNTIL &
    sender=$!
    # shellcheck disable=SC2086
    boot "$@" $mon_args
    kill $sender 2>/dev/null || true
    wait $sender 2>/dev/null || true
}

# Keys on request: for each "== send keys N" line the guest prints, N
# presses of `a` through the monitor, 50 ms apart.
keys_follower() {  # log monitor
    exec 4<>"$2.in"
    sent=0
    while :; do
        asked=$(sed -n 's/.*== send keys \([0-9]*\).*/\1/p' "$1" 2>/dev/null | sed -n "$((sent + 1))p")
        if [ -n "$asked" ]; then
            n=0
            while [ $n -lt "$asked" ]; do
                echo "sendkey a" >&4
                sleep 0.05
                n=$((n + 1))
            done
            sent=$((sent + 1))
        fi
        sleep 0.1
    done
}
boot_with_follower() {  # scenario extra-kernel-arguments [qemu-arguments...]
    mon_args=$(keys_monitor "$WORK/$1.mon")
    keys_follower "$WORK/$1.log" "$WORK/$1.mon" &
    follower=$!
    # shellcheck disable=SC2086
    boot "$@" $mon_args
    kill $follower 2>/dev/null || true
    wait $follower 2>/dev/null || true
}
# Each boot's time, for the proof's own log. QEMU_BOOTS (for working on
# one): the scenarios to boot and check, all by default.
QEMU_BOOTS=${QEMU_BOOTS:-blacklisted bound ec guard lock}
wanted() { case " $QEMU_BOOTS " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
timed() {  # what scenario...
    wanted "$2" || return 0
    started=$(date +%s)
    "$@"
    echo "boot $2: $(($(date +%s) - started)) s"
}

timed boot blacklisted initcall_blacklist=i8042_init
# Under a heavily loaded host the emulated CPU can fall so far behind the
# clock that the kernel's own probe of the i8042 times out at boot, before
# the tool ever runs: that boot proves nothing, and is booted once more.
bound_boot() {
    boot_with_keys bound ""
    if grep -q '== i8042 before: unbound' "$WORK/bound.log"; then
        echo "the kernel's i8042 probe failed at boot (a loaded host): booting again"
        boot_with_keys bound ""
    elif grep -q '^== serio after keys: ' "$WORK/bound.log" && ! grep -q '^== serio after keys: .*=atkbd' "$WORK/bound.log"; then
        # The host's key presses go on after the run, into the atkbd probe
        # that follows the driver's bind; on a loaded host they come in
        # bursts that can fail that probe. A fault of the tool's fails both.
        echo "no atkbd keyboard after the keys (the probe met a burst of key presses?): booting again"
        boot_with_keys bound ""
    fi
}
timed bound_boot bound
timed boot ec "" -acpitable file="$WORK/ec.aml"
# A controller that takes burner commands and never answers, with every
# byte written to 0x66 in a file: with the zero burner the run goes on into
# a burner phase.
rm -f "$WORK/guard.p62" "$WORK/guard.p66"
# Keys until the third erase try's commands (a2 a4 a0, three times): into
# the burner phase, and no longer than its last wait.
KEYS_UNTIL="$WORK/guard.p66 9"
timed boot_with_keys guard "" -acpitable file="$WORK/ec.aml" \
    -chardev file,id=d62,path="$WORK/guard.p62" -device isa-debugcon,iobase=0x62,chardev=d62,readback=0xff \
    -chardev file,id=d66,path="$WORK/guard.p66" -device isa-debugcon,iobase=0x66,chardev=d66,readback=0x00
rm -f "$WORK/lock.p62" "$WORK/lock.p66"
timed boot_with_follower lock "" -acpitable file="$WORK/ec.aml" \
    -chardev file,id=d62,path="$WORK/lock.p62" -device isa-debugcon,iobase=0x62,chardev=d62,readback=0xff \
    -chardev file,id=d66,path="$WORK/lock.p66" -device isa-debugcon,iobase=0x66,chardev=d66,readback=0x00

status=0
! wanted blacklisted || "$HERE/check.sh" "$WORK/blacklisted.log" "$WORK/blacklisted.trace" || status=1
! wanted bound || "$HERE/check_bound.sh" "$WORK/bound.log" "$WORK/bound.trace" || status=1
! wanted ec || "$HERE/check_ec.sh" "$WORK/ec.log" "$WORK/ec.trace" || status=1
! wanted guard || "$HERE/check_guard.sh" "$WORK/guard.log" "$WORK/guard.trace" "$WORK/guard.p66" || status=1
! wanted lock || "$HERE/check_lock.sh" "$WORK/lock.log" "$WORK/lock.trace" "$WORK/lock.p66" || status=1
exit $status
