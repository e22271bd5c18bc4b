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

guard() {
    wait_keyboard
    mkdir -p /zero
    cp FW.BIN /zero/FW.BIN
    cp ZERO.B02 /zero/KELVAROS.B02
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

    # SIGUSR1, SIGALRM, SIGTERM and SIGPIPE in the burner phase: held.
    echo "== run --plain /V FW.BIN, signals in the burner phase"
    run_signalled held.out burner 10,14,15,13 /proc/PID/oom_score_adj --plain --accept-risk /V FW.BIN
    wait_keyboard
    # The notice says what the run does.
    echo "== run --plain /B BACK.BIN, SIGTERM in the burner phase"
    run_signalled held-backup.out burner 15 $GPE --plain --accept-risk /B BACK.BIN
    wait_keyboard

    # SIGKILL before the download: the guard binds the driver again.
    echo "== run /V FW.BIN, SIGKILL before the download"
    run_signalled killed.out unbound 9 $GPE --accept-risk /V FW.BIN
    wait_keyboard

    # SIGKILL in the burner phase: the GPE unmasked, the driver left alone,
    # and given back by the next run.
    echo "== run --accept-risk /V FW.BIN, SIGKILL in the burner phase"
    run_signalled burner.out burner 9 $GPE --accept-risk /V FW.BIN
    echo "== run /I FW.BIN after the burner kill"
    run_to next.out /I FW.BIN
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

case "$scenario" in
    blacklisted) blacklisted ;;
    bound) bound_driver ;;
    ec) ec_driver ;;
    guard) guard ;;
    *) echo "== no such scenario: $scenario" ;;
esac
echo "== done"
poweroff -f
