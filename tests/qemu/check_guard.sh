#!/bin/sh
# Checks the boot of runs ended early: a refused flash leaves the legacy
# traps alone; a closed pipe and signals in the burner phase do not end the
# run; a run killed before the download or in the burner phase is given
# back by its guard as far as the controller allows, and by the next run
# when the guard could not.
#
#   check_guard.sh CONSOLE_LOG I8042_TRACE BYTES_WRITTEN_TO_0x66
set -u
CHECK=guard
. "$(dirname "$0")/check_common.sh"
P66=$3
# What a run printed: the lines between its marker and its exit status.
run_of() { awk -v run="$1" '$0 == "== run " run {on = 1; next} on && /^== exit / {exit} on' "$TEXT"; }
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
is "oom_score_adj in the burner phase" "$(value_of 'oom_score_adj in the burner phase')" -1000

backup="--plain /B BACK.BIN, SIGTERM in the burner phase"
is "the backup with a signal: exit status" "$(exit_of "$backup")" 1
says "$backup" "         Interrupt ignored while the controller's flash is being backed up"
says "$backup" "Dump Task Failed!!"

killed="/V FW.BIN, SIGKILL before the download"
is "the run killed before the download: exit status" "$(exit_of "$killed")" 137
says "$killed" " was killed before the burner download: the controller runs its own firmware; given back by its guard: the i8042 driver bound again"
# The GPE is masked from the download on only.
case "$(value_of 'gpe before the download')" in *unmasked*) ;; *) fail "the GPE masked before the download" ;; esac
is "i8042 after the kill" "$(value_of 'i8042 after the kill')" bound
is "record after the kill" "$(value_of 'record after the kill')" none

burner="--accept-risk /V FW.BIN, SIGKILL in the burner phase"
is "the run killed in the burner phase: exit status" "$(exit_of "$burner")" 137
says "$burner" " was killed while the burner ran: the flash may be half written, and the keyboard will not answer until the machine restarts; given back by its guard: the EC's GPE 0x10 unmasked; the i8042 driver stays unbound, as the burner may still run"
case "$(value_of 'gpe in the burner phase')" in *" masked"*) ;; *) fail "the GPE not masked in the burner phase" ;; esac
case "$(value_of 'gpe after the kill in the burner phase')" in *unmasked) ;; *) fail "the GPE still masked after the kill" ;; esac
is "i8042 after the kill in the burner phase" "$(value_of 'i8042 after the kill in the burner phase')" unbound
case "$(value_of 'record after the kill in the burner phase')" in
    "pid "*" run flash phase burner i8042 taken gpe -1 ") ;;
    *) fail "record after the kill in the burner phase: $(value_of 'record after the kill in the burner phase')" ;;
esac
is "the run after the burner kill: exit status" "$(exit_of "/I FW.BIN after the burner kill")" 0
says "/I FW.BIN after the burner kill" "; the i8042 driver it left unbound is bound again at the end of this run"
is "i8042 after the next run" "$(value_of 'i8042 after the next run')" bound

finished="--accept-risk /B KILLED.BIN, SIGKILL after the finish"
is "the backup killed after the finish: exit status" "$(exit_of "$finished")" 137
says "$finished" " was killed after the burner had finished: the controller runs its own firmware; given back by its guard: the EC's GPE 0x10 unmasked, the i8042 driver bound again"
case "$(value_of 'gpe after the finish')" in *" masked"*) ;; *) fail "the GPE not masked up to the kill" ;; esac
case "$(value_of 'gpe after the kill after the finish')" in *unmasked) ;; *) fail "the GPE still masked after the kill after the finish" ;; esac
is "i8042 after the kill after the finish" "$(value_of 'i8042 after the kill after the finish')" bound
is "record after the kill after the finish" "$(value_of 'record after the kill after the finish')" none

is "i8042 with its guard killed" "$(value_of 'i8042 with its guard killed')" unbound
case "$(value_of 'record with its guard killed')" in
    "pid "*" run flash phase before-download i8042 taken gpe -1 ") ;;
    *) fail "record with its guard killed: $(value_of 'record with its guard killed')" ;;
esac
says "/I FW.BIN after both" " was killed before the burner download: the controller runs its own firmware; given back now: the i8042 driver bound again"
is "i8042 after the run after both" "$(value_of 'i8042 after the run after both')" bound
is "record at the end" "$(value_of 'record at the end')" none
# The guard's three lines and the next runs' two.
is "lines in the kernel's log" "$(grep -c '^== kernel log: .*kelvaros: process [0-9]* was killed ' "$TEXT")" 5

check_end "QEMU proof, runs ended early: all checks passed"
