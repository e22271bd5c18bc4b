#!/bin/sh
# Checks the boot of runs ended early: a refused flash leaves the legacy
# traps alone; a closed pipe and signals in the burner phase do not end the
# run; a run killed before the download or in the burner phase is given
# back by its guard as far as the controller allows, and by the next run
# when the guard could not; keys pressed through a run's burner phase leave
# the keyboard working.
#
#   check_guard.sh CONSOLE_LOG I8042_TRACE BYTES_WRITTEN_TO_0x66
set -u
CHECK=guard
. "$(dirname "$0")/check_common.sh"
P66=$3
# What a run printed: the lines between its marker and its exit status.
run_of() { awk -v run="$1" '$0 == "== run " run {on = 1; next} on && /^== exit / {exit} on' "$TEXT"; }
# The value of a "== NAME: " line that the run after the marker printed.
value_in() { run_of "$1" | sed -n "s/^== $2: //p" | head -n 1; }
# The exit status of the run after the marker.
exit_of() { awk -v run="$1" '$0 == "== run " run {on = 1; next} on && /^== exit / {print $3; exit}' "$TEXT"; }
is() {  # what got want
    [ "$2" = "$3" ] || fail "$1: \"$2\", want \"$3\""
}
says() {  # run text
    run_of "$1" | grep -qF -- "$2" || fail "$1: no \"$2\""
}

run_of "/V FW.BIN refused" | grep -q "^kelvaros: the kernel.s ACPI EC driver owns ports 0x62/0x66" ||
    fail "the refused run: no refusal"
is "legacy register after the refusal" "$(value_of 'legacy after the refusal')" 8fbf

# Three erase tries, each with its address and read, as the run goes on
# without a reader of its output; it ends with its own status.
pipe="--plain /V FW.BIN | head -n 11"
is "the run with its pipe closed: exit status" "$(exit_of "$pipe")" 1
bytes=$(od -An -tx1 -v "$P66" | tr -s ' \n' '  ')
case "$bytes" in
    " a2 a4 a0 a2 a4 a0 a2 a4 a0 "*) ;;
    *) fail "bytes to 0x66: not three erase tries first:$(echo "$bytes" | cut -c1-60)" ;;
esac
is "i8042 after the closed pipe" "$(value_of 'i8042 after the closed pipe')" bound

held="--plain /V FW.BIN, signals in the burner phase"
is "the run with signals: exit status" "$(exit_of "$held")" 1
says "$held" "         Interrupt ignored while the controller is being flashed"
says "$held" "General failure !"
is "oom_score_adj in the burner phase" "$(value_in "$held" seen)" -1000

backup="--plain /B BACK.BIN, SIGTERM in the burner phase"
is "the backup with a signal: exit status" "$(exit_of "$backup")" 1
says "$backup" "         Interrupt ignored while the controller's flash is being backed up"
says "$backup" "Dump Task Failed!!"

# A run killed: its exit status, its guard's line (the words after the
# process number; "" for none), the GPE at the signal (a case pattern) and
# after the guard, the driver and the record (a case pattern) after it.
killed() {  # run line gpe-at-signal i8042 record
    is "$1: exit status" "$(exit_of "$1")" 137
    [ -z "$2" ] || says "$1" "$2"
    # shellcheck disable=SC2254
    case "$(value_in "$1" seen)" in $3) ;; *) fail "$1: the GPE at the signal: $(value_in "$1" seen)" ;; esac
    case "$(value_in "$1" gpe)" in *unmasked) ;; *) fail "$1: the GPE still masked after it" ;; esac
    is "$1: the i8042 driver after it" "$(value_in "$1" i8042)" "$4"
    # shellcheck disable=SC2254
    case "$(value_in "$1" record)" in $5) ;; *) fail "$1: the record after it: $(value_in "$1" record)" ;; esac
}
# Before the download the GPE is not masked yet.
killed "/V FW.BIN, SIGKILL before the download" \
    " was killed before the burner download: the controller runs its own firmware; given back by its guard: the i8042 driver bound again" \
    '*unmasked*' bound none
# Killed after its erase went out: the guard's finish through the burner
# fails on the stand-in and says so; the driver and the record are kept.
killed "--accept-risk /V FW.BIN, SIGKILL in the burner phase" \
    " was killed while the burner ran, its erase sent: the flash holds no whole firmware; its guard could not finish the run: the burner does not answer; given back by its guard: the EC's GPE 0x10 unmasked; the i8042 driver stays unbound and the record is kept, for the next kelvaros run to finish through the burner" \
    '* masked*' unbound 'pid * start * run flash phase burner i8042 taken gpe -1 guard * loader accepted erase sent *'
after="/I FW.BIN after the burner kill"
is "$after: exit status" "$(exit_of "$after")" 0
says "$after" "; the record is kept for a run that finishes through the burner (kelvaros FW-File)"
# The flash after it asks first, finds no burner, and runs as its own.
after="--accept-risk /V FW.BIN after the burner kill"
says "$after" "; this run asks that burner first, and downloads nothing into it"
says "$after" "kelvaros: no burner of the interrupted run answers (the controller did not take its download, or was restarted since): this run goes on as one of its own"
says "$after" "Downloading burner code into the controller .......... PASS"
is "$after: exit status" "$(exit_of "$after")" 1
is "i8042 after the next run" "$(value_of 'i8042 after the next run')" bound
killed "--accept-risk /B KILLED.BIN, SIGKILL after the finish" \
    " was killed after the burner had finished: the controller runs its own firmware; given back by its guard: the EC's GPE 0x10 unmasked, the i8042 driver bound again" \
    '* masked*' bound none

# The guard killed too: the record alone tells the next run.
killed "/V FW.BIN, SIGKILL to it and its guard" "" '*unmasked*' unbound \
    'pid * start * run flash phase before-download i8042 taken gpe -1 guard * '
says "/I FW.BIN after both" " was killed before the burner download: the controller runs its own firmware; given back now: the i8042 driver bound again"
is "i8042 after the run after both" "$(value_of 'i8042 after the run after both')" bound
is "record at the end" "$(value_of 'record at the end')" none
# The guard's three lines and the next runs' three (/I's, the flash's that asks, the run's after both).
is "lines in the kernel's log" "$(grep -c '^== kernel log: .*kelvaros: process [0-9]* was killed ' "$TEXT")" 6

# Keys pressed all through a run into the burner phase reached the keyboard,
# and none became the command byte at the hand-back: the driver's probe is
# stable and the keyboard comes back translated.
keys="--accept-risk /V FW.BIN, keys pressed throughout"
events=$(grep -c 'ps2_keyboard_event' "$TRACE")
[ "$events" -ge 20 ] || fail "only $events key events reached the keyboard"
says "$keys" "Erasing ....."
is "the run with keys: exit status" "$(exit_of "$keys")" 1
is "i8042 after keys" "$(value_of 'i8042 after keys')" bound
case "$(value_of 'serio after keys')" in *=atkbd*) ;; *) fail "no atkbd keyboard after the keys" ;; esac
is "unstable command byte reads after keys" "$(value_of 'unstable command byte')" 0
is "untranslated keyboards after keys" "$(value_of 'untranslated keyboards')" 0

check_end "QEMU proof, runs ended early: all checks passed"
