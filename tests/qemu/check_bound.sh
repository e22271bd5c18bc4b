#!/bin/sh
# Checks the boot with the kernel's i8042 driver bound: the tool's accesses
# to the controller are the tool's alone, IRQ 1 does not move while the
# driver is off, and the driver and its keyboard come back.
#
#   check_bound.sh CONSOLE_LOG I8042_TRACE
set -u
CHECK=bound
. "$(dirname "$0")/check_common.sh"

[ "$(value_of 'i8042 before')" = bound ] || fail "the i8042 driver was not bound before the run"
case "$(value_of 'serio before')" in *=atkbd*) ;; *) fail "no keyboard before the run" ;; esac
# Every run reaches the download, which QEMU's keyboard never answers.
exits=$(sed -n 's/^== exit //p' "$TEXT" | tr '\n' ' ')
[ "$exits" = "1 1 1 " ] || fail "exit statuses: $exits, want 1 1 1"
[ "$(grep -c '^General failure !$' "$TEXT")" = 3 ] || fail "not three general failures"

# The driver and an atkbd keyboard on a new serio port, after each run.
for when in after 'at the end'; do
    [ "$(value_of "i8042 $when")" = bound ] || fail "the i8042 driver not bound $when"
    case "$(value_of "serio $when")" in *=atkbd*) ;; *) fail "no atkbd keyboard $when: $(value_of "serio $when")" ;; esac
done

# Root may run at real-time priority: no line says it could not.
grep -q 'ran without' "$TEXT" && fail "the run went without real-time priority or locked memory"

# IRQ 1 while the driver was off: sampled, and never counted.
samples=$(value_of 'samples unbound')
counts=$(value_of 'irq1 while unbound') before=$(value_of 'irq1 last bound before')
[ "${samples:-0}" -gt 0 ] || fail "no sample while the driver was off"
[ "$counts" = "$before " ] || fail "IRQ 1 moved while the driver was off: $before, then $counts"

# The question: the keyboard the kernel's again; a second kelvaros refused.
[ "$(value_of 'i8042 at the question')" = bound ] || fail "the i8042 driver not bound at the question"
case "$(value_of 'second instance')" in
    "exit 1 kelvaros: another kelvaros is running (process "*"); wait for it to end") ;;
    *) fail "second instance: $(value_of 'second instance')" ;;
esac

# The controller's writes in order, as "command=20 data=60 ...". Each stretch
# of the tool, from its first access to its last, must be exactly the tool's
# own commands: nothing of the kernel's (no keyboard reset 0xF6, no command
# byte of its own) in between.
writes=$(grep -o 'pckbd_kbd_write_[a-z]* [a-z]* *0x[0-9a-f]*' "$TRACE" |
    sed 's/pckbd_kbd_write_//; s/ [a-z]* *0x/=/' | tr '\n' ' ')
stream='(data=[0-9a-f]{2} ){512}'  # 511 bytes of burner code and the checksum
# Each rewrite of the command byte inside 0xAD (bit 4 set: 0x77 restored),
# which the restore's 0xAE ends; every hand-back first lets the keys the
# keyboard held out (0xAE) and drops them.
mask='command=ad command=20 command=60 data=[0-9a-f]{2} '
restore='command=ae command=ad command=20 command=60 data=77 command=ae '
has_stretch() {  # what pattern
    echo "$writes" | grep -Eq -- "$2" || fail "$1: not found as one unbroken stretch"
}
# /V: masked, the version query, the download the emulated keyboard refuses,
# the failure's restore.
has_stretch "the /V run" "${mask}command=d5 command=b4 ${stream}${restore}"
# The question run: up to the question, and the keyboard enabled once more
# (its held keys let out) just before the bind; then, after the driver's
# own re-initialisation, the download and the restore.
has_stretch "the question run up to the question" "${mask}command=d5 ${restore}command=ae command=20 command=20 "
has_stretch "the question run after Y" "${mask}command=b4 ${stream}${restore}"
[ "$(echo "$writes" | grep -o 'command=b4' | wc -l)" = 3 ] || fail "not three downloads in the trace"

# Keys pressed all through the last run reached the keyboard, and none
# became an answer: the version line as without keys, the command byte
# restored as in the other runs, the driver's probe stable, the keyboard
# translated.
keys=$(grep -c 'ps2_keyboard_event' "$TRACE")
[ "$keys" -ge 20 ] || fail "only $keys key events reached the keyboard"
sed -n '/^== run \/V FW.BIN, keys pressed throughout$/,/^== exit /p' "$TEXT" > "$TEXT.k"
grep -q '^         FW version (on-chip):$' "$TEXT.k" || fail "keys: the version line is not as without keys"
[ "$(echo "$writes" | grep -Eo "${mask}command=d5 command=b4 ${stream}${restore}" | wc -l)" = 2 ] ||
    fail "keys: the /V run's stretch is not the tool's own"
case "$(value_of 'serio after keys')" in *=atkbd*) ;; *) fail "no atkbd keyboard after the keys" ;; esac
[ "$(value_of 'unstable command byte')" = 0 ] || fail "the driver could not read a stable command byte"
[ "$(value_of 'untranslated keyboards')" = 0 ] || fail "the keyboard came back untranslated"

check_end "QEMU proof, i8042 driver bound: all checks passed"
