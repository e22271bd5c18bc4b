#!/bin/sh
# /init of the QEMU proof: runs kelvaros against QEMU's keyboard controller
# and ICH9 UHCI, with markers that the host side looks for on the console.
# The kernel's command line names the scenario (kelvaros.proof=...):
#   blacklisted  the kernel's i8042 driver never started
#   bound        the i8042 driver bound, as on any PC
#   ec           an ACPI EC (the SSDT of ec.asl) owned by the kernel's driver
#   guard        the i8042 driver bound, the ACPI EC, and a burner phase that
#                lasts (the zero burner, debugcon on 0x62/0x66): runs ended,
#                killed and followed by the next
#   lock         as guard: the lock, the record and the driver's rebind in
#                set-ups that once broke them (a read-only or full /run, the
#                lock file removed, keys typed on a dead keyboard, stopped
#                processes, closed or full output), the keyboard typed on
#                through QEMU's monitor at the end of each
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /run /tmp
export TERM=linux
stty cols 80 rows 25
cd /work

echo  # the firmware leaves the console in mid-line
UHCI=00:1d.0
I8042=/sys/bus/platform/drivers/i8042/i8042
scenario=$(sed -n 's/.*kelvaros\.proof=\([a-z]*\).*/\1/p' /proc/cmdline)
GPE=/sys/firmware/acpi/interrupts/gpe10

bound() { if [ -e $I8042 ]; then echo bound; else echo unbound; fi; }
# The serio ports and the drivers bound to them, e.g. "serio0=atkbd".
serio() {
    for d in /sys/bus/serio/devices/*; do
        [ -e "$d" ] || continue
        drv=none
        [ -e "$d/driver" ] && drv=$(basename "$(readlink "$d/driver")")
        printf '%s=%s ' "$(basename "$d")" "$drv"
    done
    echo
}
# The keyboard comes back a while after the driver binds (atkbd probes it).
wait_keyboard() {
    i=0
    until serio | grep -q '=atkbd' || [ $i -ge 200 ]; do sleep 0.1; i=$((i + 1)); done
}
# IRQ 1's count from /proc/stat, which counts the line with or without a
# handler (/proc/interrupts drops the line once the driver has freed it).
irq1() {
    while read -r key total i0 i1 rest; do
        [ "$key" = intr ] && echo "$i1"
    done < /proc/stat
}
# Waits until the tool waits for a key: in read(2) (0) or poll(2) (7).
wait_question() {
    i=0
    until grep -qE '^(0 0x0|7) ' /proc/$1/syscall 2>/dev/null || ! kill -0 $1 2>/dev/null ||
        [ $i -ge 600 ]; do
        sleep 0.1
        i=$((i + 1))
    done
}
# kelvaros ARGS... with its output to the file $1, shown after it ends.
run_to() {
    out=$1
    shift
    kelvaros "$@" > $out 2>&1
    status=$?
    cat $out
    echo "== exit $status"
}
# The same while the function $2 writes samples to /tmp/samples until the
# tool ends.
run_sampled() {
    out=$1 sample=$2
    shift 2
    rm -f /tmp/stop
    (while [ ! -e /tmp/stop ]; do $sample; done > /tmp/samples) &
    sampler=$!
    kelvaros "$@" > $out 2>&1
    status=$?
    touch /tmp/stop
    wait $sampler
    cat $out
    echo "== exit $status"
}

blacklisted() {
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
    run_to backup.out /B BACKUP.BIN
    # A failed backup into a new name leaves no file under it.
    echo "== backup file: $(if [ -e BACKUP.BIN ]; then wc -c < BACKUP.BIN; else echo none; fi)"
    echo "== command byte at the end: $(qemu_probe ctr)"

    # A compare gets as far as a flash (the download is refused) and leaves
    # FW.BIN as it was.
    echo "== run /R FW.BIN"
    sum_before=$(md5sum < FW.BIN)
    run_to compare.out /R FW.BIN
    [ "$(md5sum < FW.BIN)" = "$sum_before" ] && echo "== image after compare: unchanged"

    # A signal while the question waits for its key ends the run at once,
    # after the controller's restore; the tool ends by the signal (128 + 15).
    echo "== run FW.BIN, SIGTERM at the question"
    mkfifo /keys
    kelvaros FW.BIN < /keys > question.out 2>&1 &
    pid=$!
    exec 3> /keys
    wait_question $pid
    kill -TERM $pid
    wait $pid
    status=$?
    exec 3>&-
    cat question.out
    echo "== exit $status"
}

# The driver and IRQ 1 through the run: "bound count bound".
driver_sample() { echo "$(bound) $(irq1) $(bound)"; }

bound_driver() {
    wait_keyboard
    echo "== i8042 before: $(bound)"
    echo "== serio before: $(serio)"
    echo "== irq1 before: $(irq1)"
    echo "== run /V FW.BIN, driver bound"
    run_sampled v.out driver_sample /V FW.BIN
    wait_keyboard
    echo "== i8042 after: $(bound)"
    echo "== serio after: $(serio)"
    echo "== samples unbound: $(grep -c '^unbound [0-9]* unbound$' /tmp/samples)"
    echo "== irq1 while unbound: $(sed -n 's/^unbound \([0-9]*\) unbound$/\1/p' /tmp/samples | sort -u | tr '\n' ' ')"
    echo "== irq1 last bound before: $(sed -n '/^unbound/q; s/^bound \([0-9]*\) bound$/\1/p' /tmp/samples | tail -n 1)"

    # At the question the keyboard is the kernel's again; a second kelvaros
    # is refused meanwhile; after Y the driver is taken off once more.
    echo "== run FW.BIN, Y at the question, driver bound"
    mkfifo /keys
    kelvaros FW.BIN < /keys > question.out 2>&1 &
    pid=$!
    exec 3> /keys
    wait_question $pid
    echo "== i8042 at the question: $(bound)"
    kelvaros /I FW.BIN > second.out 2>&1
    echo "== second instance: exit $? $(cat second.out)"
    echo y >&3
    wait $pid
    status=$?
    exec 3>&-
    cat question.out
    echo "== exit $status"
    wait_keyboard
    echo "== i8042 at the end: $(bound)"
    echo "== serio at the end: $(serio)"

    # Keys pressed all through a run: the host sends them through QEMU's
    # monitor once it sees this marker. The disabled keyboard interface holds
    # them back, none is read as the controller's answer, and the driver
    # finds the keyboard translated afterwards.
    echo "== run /V FW.BIN, keys pressed throughout"
    sleep 0.5
    run_to keys.out /V FW.BIN
    wait_keyboard
    echo "== serio after keys: $(serio)"
    echo "== unstable command byte: $(dmesg | grep -c 'Unable to get stable CTR')"
    echo "== untranslated keyboards: $(dmesg | grep -c 'AT Raw Set 2 keyboard')"
}

GPE=/sys/firmware/acpi/interrupts/gpe10
gpe_sample() { cat $GPE; }

ec_driver() {
    echo "== ioports: $(grep -E 'EC (data|cmd)' /proc/ioports | tr -s ' ' | tr '\n' ';')"
    echo "== ec device: $(ls /sys/bus/acpi/drivers/ec | grep PNP0C09)"
    echo "== gpe before: $(cat $GPE)"
    echo "== run /V FW.BIN under the EC driver"
    run_to refused.out /V FW.BIN
    echo "== run /I FW.BIN under the EC driver"
    kelvaros /I FW.BIN > info.out 2>&1
    echo "== exit $?"
    # The GPE while the run goes on: sampled until the tool ends.
    echo "== run --accept-risk /V FW.BIN"
    run_sampled risk.out gpe_sample --accept-risk /V FW.BIN
    echo "== gpe during: $(grep -c ' masked' /tmp/samples) masked samples, $(grep -c unmasked /tmp/samples) unmasked"
    echo "== gpe after: $(cat $GPE)"
}

# Until the file $1 holds the text $2 (a guard's line), 5 s at most.
wait_text() {
    i=0
    until grep -q "$2" "$1" 2>/dev/null || [ $i -ge 50 ]; do sleep 0.1; i=$((i + 1)); done
}
# kelvaros ARGS... in the background with its output to the file $1, sent
# the signals $3 once it is $2 (see qemu_probe when), then shown with what
# the probe saw of the file $4 (PID: the tool's) at the signal, and, after
# its guard's line when SIGKILL alone was sent, the GPE, the driver and the
# record; then its exit status.
run_signalled() {
    out=$1 when=$2 sigs=$3 file=$4
    shift 4
    kelvaros "$@" > $out 2>&1 &
    pid=$!
    seen=$(qemu_probe when $when $pid $sigs $(echo $file | sed "s/PID/$pid/"))
    wait $pid
    status=$?
    [ "$sigs" = 9 ] && wait_text $out 'was killed'
    cat $out
    echo "== seen: $seen"
    echo "== gpe: $(cat $GPE)"
    echo "== i8042: $(bound)"
    echo "== record: $(record)"
    echo "== exit $status"
}
record() { if [ -e /run/kelvaros.state ]; then tr '\n' ' ' < /run/kelvaros.state; else echo none; fi; }

# /zero: the image beside the zero burner, whose download QEMU's keyboard
# answers with 0xFA, for runs that go on into a burner phase.
zero_burner_dir() {
    mkdir -p /zero
    cp FW.BIN /zero/FW.BIN
    cp ZERO.B02 /zero/KELVAROS.B02
}

guard() {
    wait_keyboard
    zero_burner_dir
    # Refused before any change: the legacy traps stay as the BIOS set them.
    qemu_probe pci-set $UHCI c0 bf
    echo "== run /V FW.BIN refused"
    run_to refused.out /V FW.BIN
    echo "== legacy after the refusal: $(qemu_probe pci-get $UHCI c0)"

    cd /zero
    # The reader goes away while the burner runs: the output is lost, the run
    # goes on to its own end.
    echo "== run --plain /V FW.BIN | head -n 11"
    { kelvaros --plain --accept-risk /V FW.BIN 2> /tmp/pipe.err; echo $? > /tmp/pipe.status; } | head -n 11 > /dev/null
    cat /tmp/pipe.err
    echo "== exit $(cat /tmp/pipe.status)"
    wait_keyboard
    echo "== i8042 after the closed pipe: $(bound)"

    # SIGUSR1, SIGALRM, SIGTERM, SIGPIPE and SIGSEGV twice (sent, no fault
    # of the tool's) in the burner phase: held.
    echo "== run --plain /V FW.BIN, signals in the burner phase"
    run_signalled held.out burner 10,14,15,13,11,11 /proc/PID/oom_score_adj --plain --accept-risk /V FW.BIN
    wait_keyboard
    # The notice says what the run does.
    echo "== run --plain /B BACK.BIN, SIGTERM in the burner phase"
    run_signalled held-backup.out burner 15 $GPE --plain --accept-risk /B BACK.BIN
    wait_keyboard

    # SIGKILL before the download: the guard binds the driver again.
    echo "== run /V FW.BIN, SIGKILL before the download"
    run_signalled killed.out unbound 9 $GPE --accept-risk /V FW.BIN
    wait_keyboard

    # SIGKILL in the burner phase, its erase sent (500 ms in: at the start
    # a kill may cut the download, which the guard then hands back): the
    # guard's finish through the burner fails on the stand-in, which never
    # answers; the GPE unmasked, the driver and the record left for the
    # next run. /I leaves them too (it talks to no controller); a flash asks
    # the burner, finds none and runs as one of its own, given back at its
    # end.
    echo "== run --accept-risk /V FW.BIN, SIGKILL in the burner phase"
    run_signalled burner.out burner+500 9 $GPE --accept-risk /V FW.BIN
    echo "== run /I FW.BIN after the burner kill"
    run_to next.out /I FW.BIN
    echo "== run --accept-risk /V FW.BIN after the burner kill"
    run_to next-flash.out --accept-risk /V FW.BIN
    wait_keyboard
    echo "== i8042 after the next run: $(bound)"

    # SIGKILL after the burner's finish (a backup's dump ends it too): the
    # controller runs its own firmware, the guard gives everything back.
    echo "== run --accept-risk /B KILLED.BIN, SIGKILL after the finish"
    run_signalled finished.out finished 9 $GPE --accept-risk /B KILLED.BIN
    wait_keyboard

    # The guard killed too: the record alone tells the next run.
    echo "== run /V FW.BIN, SIGKILL to it and its guard"
    run_signalled both.out unbound g9 $GPE --accept-risk /V FW.BIN
    echo "== run /I FW.BIN after both"
    run_to after-both.out /I FW.BIN
    wait_keyboard
    echo "== i8042 after the run after both: $(bound)"
    echo "== record at the end: $(record)"
    dmesg | grep 'kelvaros: process' | sed 's/^/== kernel log: /'

    # Keys pressed all through a run into the burner phase and its hand-back
    # (the host sends them through QEMU's monitor from this marker on): the
    # driver then reads a stable command byte and finds the keyboard
    # translated.
    dmesg -c > /dev/null
    echo "== run --accept-risk /V FW.BIN, keys pressed throughout"
    sleep 0.5
    run_to keys.out --accept-risk /V FW.BIN
    wait_keyboard
    echo "== i8042 after keys: $(bound)"
    echo "== serio after keys: $(serio)"
    echo "== unstable command byte: $(dmesg | grep -c 'Unable to get stable CTR')"
    echo "== untranslated keyboards: $(dmesg | grep -c 'AT Raw Set 2 keyboard')"
}

# Keys typed on the keyboard, from the host through QEMU's monitor, while
# the guest waits; then whether the kernel's keyboard takes keys again.
type_keys() {  # count
    echo "== send keys $1"
    sleep 1
}
keyboard() {  # row
    wait_keyboard
    echo "== keyboard after $1: $(qemu_probe keyboard)"
}
unstable() { dmesg | grep -c 'Unable to get stable CTR'; }
lock_file() { if [ -e /run/kelvaros.lock ]; then tr '\n' ' ' < /run/kelvaros.lock; else echo none; fi; }

lock() {
    insmod /lib/evdev.ko
    wait_keyboard
    zero_burner_dir
    qemu_probe pci-set $UHCI c0 bf
    keyboard "the boot"

    # /run read-only: no lock, so no run that touches the machine starts;
    # two at once are both refused before any change.
    mount -t tmpfs -o ro tmpfs /run
    cd /zero
    echo "== at $(cut -d" " -f1 /proc/uptime)"
    echo "== run read-only /run, two flashes"
    kelvaros --accept-risk /V FW.BIN > first.out 2>&1 &
    first=$!
    kelvaros --accept-risk /V FW.BIN > second.out 2>&1
    echo "== second: exit $? $(cat second.out | tail -n 1)"
    wait $first
    echo "== first: exit $? $(cat first.out | tail -n 1)"
    echo "== legacy: $(qemu_probe pci-get $UHCI c0)"
    echo "== i8042: $(bound)"
    umount /run
    echo "== exit 0"
    keyboard "the read-only run directory"

    # The lock file removed in the first run's burner phase: the second is
    # refused all the same.
    echo "== at $(cut -d" " -f1 /proc/uptime)"
    echo "== run lock file removed in the burner phase"
    kelvaros --accept-risk /V FW.BIN > first.out 2>&1 &
    first=$!
    qemu_probe when burner $first 0 > /dev/null
    # Above the first run's priority, so that this comes during its burner
    # phase and not after it.
    qemu_probe fifo sh -c 'rm -f /run/kelvaros.lock; kelvaros --accept-risk /V FW.BIN > second.out 2>&1'
    echo "== second: exit $? $(cat second.out | tail -n 1) first $first"
    wait $first
    echo "== first: exit $?"
    echo "== i8042: $(bound)"
    echo "== exit 0"
    keyboard "the removed lock file"

    # The tool and its guard killed after the unbind, keys typed on the
    # dead keyboard: the next run lets them out before it binds the driver.
    cd /work
    dmesg -c > /dev/null
    echo "== at $(cut -d" " -f1 /proc/uptime)"
    echo "== run killed with its guard, keys typed, then /I"
    run_signalled both.out unbound g9 $GPE --accept-risk /V FW.BIN
    type_keys 3
    run_to next.out /I FW.BIN
    wait_keyboard
    echo "== i8042 after: $(bound)"
    echo "== record after: $(record)"
    echo "== unstable: $(unstable)"
    keyboard "the kill of both"

    # SIGKILL well into the burner phase (its commands on 0x66 under way),
    # keys typed, then /I (which leaves the dead run's burner alone) and /V
    # (which asks it first, and binds the driver at its end).
    cd /zero
    dmesg -c > /dev/null
    echo "== at $(cut -d" " -f1 /proc/uptime)"
    echo "== run killed in the burner phase, keys typed, then /I and /V"
    run_signalled burner.out burner+500 9 $GPE --accept-risk /V FW.BIN
    type_keys 3
    run_to i.out /I FW.BIN
    cd /work
    run_to v.out --accept-risk /V FW.BIN
    wait_keyboard
    echo "== i8042 after: $(bound)"
    echo "== record after: $(record)"
    echo "== unstable: $(unstable)"
    dmesg | grep 'its guard could not' | sed 's/.*kelvaros: process [0-9]*/== guard: /'
    keyboard "the burner kill"

    # Stopped after the unbind, keys typed, then SIGTERM and SIGCONT: the
    # stop path lets the keys out before it binds the driver.
    dmesg -c > /dev/null
    echo "== at $(cut -d" " -f1 /proc/uptime)"
    echo "== run stopped after the unbind, keys typed, then SIGTERM"
    kelvaros --accept-risk /V FW.BIN > stopped.out 2>&1 &
    pid=$!
    qemu_probe when unbound $pid 19 > /dev/null
    type_keys 3
    kill -TERM $pid
    kill -CONT $pid
    wait $pid
    status=$?
    cat stopped.out
    wait_keyboard
    echo "== i8042 after: $(bound)"
    echo "== unstable: $(unstable)"
    echo "== exit $status"
    keyboard "the stop"

    # /run full: refused before any change; filled while the run is stopped
    # before its download: the download is not started.
    mount -t tmpfs -o size=64k tmpfs /run
    dd if=/dev/zero of=/run/fill bs=4k 2> /dev/null
    qemu_probe pci-set $UHCI c0 bf
    cd /zero
    echo "== at $(cut -d" " -f1 /proc/uptime)"
    echo "== run /run full"
    run_to full.out --accept-risk /V FW.BIN
    echo "== left in /run: $(ls /run | tr '\n' ' ')"
    echo "== legacy: $(qemu_probe pci-get $UHCI c0)"
    rm /run/fill
    echo "== at $(cut -d" " -f1 /proc/uptime)"
    echo "== run /run filled before the download"
    kelvaros --accept-risk /V FW.BIN > filled.out 2>&1 &
    pid=$!
    qemu_probe when unbound $pid 19 > /dev/null
    dd if=/dev/zero of=/run/fill bs=4k 2> /dev/null
    kill -CONT $pid
    wait $pid
    status=$?
    cat filled.out
    echo "== left in /run: $(ls /run | tr '\n' ' ')"
    echo "== i8042 after: $(bound)"
    echo "== exit $status"
    umount /run
    keyboard "the full run directory"

    # The guard stopped: the tool waits for it a while, then ends it, and
    # the next run is not refused.
    cd /work
    echo "== at $(cut -d" " -f1 /proc/uptime)"
    echo "== run with its guard stopped"
    run_signalled guard.out unbound s0 $GPE --accept-risk /V FW.BIN
    run_to after.out /I FW.BIN
    keyboard "the stopped guard"

    # The process group killed: the guard, in a session of its own, gives
    # back.
    echo "== at $(cut -d" " -f1 /proc/uptime)"
    echo "== run its process group killed"
    setsid kelvaros --accept-risk /V FW.BIN > group.out 2>&1 &
    pid=$!
    qemu_probe when unbound $pid 0 > /dev/null
    kill -9 -$pid
    wait $pid
    status=$?
    wait_text group.out 'was killed'
    cat group.out
    echo "== i8042 after: $(bound)"
    echo "== exit $status"
    keyboard "the group kill"

    # A GPE someone else masked before the run stays masked, whoever gives
    # back: the guard, or the next run after both were killed.
    cd /zero
    echo mask > $GPE
    echo "== at $(cut -d" " -f1 /proc/uptime)"
    echo "== run masked GPE, killed in the burner phase"
    run_signalled masked.out burner 9 $GPE --accept-risk /V FW.BIN
    echo "== at $(cut -d" " -f1 /proc/uptime)"
    echo "== run masked GPE, killed with its guard in the burner phase, then /I and /V"
    run_signalled masked-both.out burner g9 $GPE --accept-risk /V FW.BIN
    run_to masked-next.out /I FW.BIN
    run_to masked-flash.out --accept-risk /V FW.BIN
    echo "== gpe at the end: $(cat $GPE)"
    echo unmask > $GPE
    keyboard "the masked GPE"

    # Standard output and error closed, then full.
    cd /work
    echo "== at $(cut -d" " -f1 /proc/uptime)"
    echo "== run standard output closed"
    kelvaros --report /tmp/closed.jsonl /I FW.BIN >&- 2> /tmp/closed.err
    status=$?
    cat /tmp/closed.err
    echo "== lock file: $(lock_file)"
    echo "== report lines: $(wc -l < /tmp/closed.jsonl)"
    echo "== exit $status"
    echo "== at $(cut -d" " -f1 /proc/uptime)"
    echo "== run both closed"
    kelvaros --report /tmp/both.jsonl --accept-risk /V FW.BIN >&- 2>&-
    status=$?
    echo "== lock file: $(lock_file)"
    echo "== report lines: $(wc -l < /tmp/both.jsonl)"
    echo "== exit $status"
    echo "== at $(cut -d" " -f1 /proc/uptime)"
    echo "== run /I FW.BIN > /dev/full"
    kelvaros /I FW.BIN > /dev/full
    echo "== exit $?"
    keyboard "the closed and full output"
}

case "$scenario" in
    blacklisted) blacklisted ;;
    bound) bound_driver ;;
    ec) ec_driver ;;
    guard) guard ;;
    lock) lock ;;
    *) echo "== no such scenario: $scenario" ;;
esac
echo "== done"
poweroff -f
