#!/bin/sh
# Checks the boot of the lock, the record and the driver's rebind in the
# set-ups that once broke them: each refused before any change or given
# back whole, and the keyboard typed on through QEMU's monitor afterwards.
#
#   check_lock.sh CONSOLE_LOG I8042_TRACE BYTES_WRITTEN_TO_0x66
set -u
CHECK=lock
. "$(dirname "$0")/check_common.sh"
P66=$3
# What a row printed: from its marker to the next row's.
run_of() { awk -v run="$1" '$0 == "== run " run {on = 1; next} on && /^== at / {exit} on' "$TEXT"; }
value_in() { run_of "$1" | sed -n "s|^== $2: ||p" | head -n 1; }
# The exit status of the row's first run, and of its last.
exit_of() { run_of "$1" | sed -n 's/^== exit //p' | head -n 1; }
last_exit_of() { run_of "$1" | sed -n 's/^== exit //p' | tail -n 1; }
is() {  # what got want
    [ "$2" = "$3" ] || fail "$1: \"$2\", want \"$3\""
}
says() {  # run text
    run_of "$1" | grep -qF -- "$2" || fail "$1: no \"$2\""
}

# The keyboard takes keys after every row.
for row in "the boot" "the read-only run directory" "the removed lock file" "the kill of both" "the burner kill" \
    "the stop" "the full run directory" "the stopped guard" "the group kill" "the masked GPE" \
    "the closed and full output"; do
    case "$(value_of "keyboard after $row")" in
        "works ("*) ;;
        *) fail "the keyboard after $row: $(value_of "keyboard after $row")" ;;
    esac
done

nolock="kelvaros: no instance lock (/run/kelvaros.lock: Read-only file system): a second run could not be kept out, so this one does not start"
row="read-only /run, two flashes"
# Both refused: each finds no lock file it can make, or the other's hold
# of the lock's socket while that one finds the same (which comes first is
# timing); one at least names the read-only directory.
busy="kelvaros: another kelvaros is running (another process); wait for it to end"
for run in first second; do
    case "$(value_in "$row" $run)" in
        "exit 1 $nolock" | "exit 1 $busy") ;;
        *) fail "$row: the $run: $(value_in "$row" $run)" ;;
    esac
done
run_of "$row" | grep -qF -- "$nolock" || fail "$row: neither run names the read-only directory"
is "$row: the legacy register" "$(value_in "$row" legacy)" 8fbf
is "$row: the i8042 driver" "$(value_in "$row" i8042)" bound

row="lock file removed in the burner phase"
first=$(value_in "$row" second | sed -n 's/.* first //p')
# Named by the first's record; or, where the first had already failed and
# given everything back while its guard still held the lock, by no one.
case "$(value_in "$row" second)" in
    "exit 1 kelvaros: another kelvaros is running (process $first); wait for it to end first $first" | \
        "exit 1 kelvaros: another kelvaros is running (another process); wait for it to end first $first") ;;
    *) fail "$row: the second: $(value_in "$row" second)" ;;
esac
is "$row: the first" "$(value_in "$row" first)" "exit 1"
is "$row: the i8042 driver" "$(value_in "$row" i8042)" bound

row="killed with its guard, keys typed, then /I"
says "$row" " was killed before the burner download: the controller runs its own firmware; given back now: the i8042 driver bound again"
is "$row: the i8042 driver" "$(value_in "$row" 'i8042 after')" bound
is "$row: the record" "$(value_in "$row" 'record after')" none
is "$row: unstable command byte reads" "$(value_in "$row" unstable)" 0

# Killed after its erase went out (bytes on 0x66): the guard asks the
# burner before it flashes again, the stand-in never answers, and it leaves
# the driver to the next flash, which asks first, finds no burner, lets the
# held keys out and binds it at its end.
row="killed in the burner phase, keys typed, then /I and /V"
[ "$(wc -c < "$P66")" -gt 0 ] || fail "no burner command reached 0x66"
is "$row: the i8042 driver after the kill" "$(value_in "$row" i8042)" unbound
case "$(value_in "$row" record)" in
    *"phase burner i8042 taken"*) ;;
    *) fail "$row: the record after the kill: $(value_in "$row" record)" ;;
esac
case "$(value_in "$row" guard)" in
    " was killed while the burner ran, its erase sent: the flash holds no whole firmware; its guard could not finish the run: the burner does not answer"*) ;;
    *) fail "$row: the guard's end: $(value_in "$row" guard)" ;;
esac
says "$row" "; the record is kept for a run that finishes through the burner (kelvaros FW-File)"
says "$row" "kelvaros: no burner of the interrupted run answers (the controller did not take its download, or was restarted since): this run goes on as one of its own"
is "$row: the i8042 driver" "$(value_in "$row" 'i8042 after')" bound
is "$row: the record" "$(value_in "$row" 'record after')" none
is "$row: unstable command byte reads" "$(value_in "$row" unstable)" 0

row="stopped after the unbind, keys typed, then SIGTERM"
is "$row: exit status" "$(exit_of "$row")" 143
is "$row: the i8042 driver" "$(value_in "$row" 'i8042 after')" bound
is "$row: unstable command byte reads" "$(value_in "$row" unstable)" 0
run_of "$row" | grep -q 'not bound again' && fail "$row: the driver was not bound again"

row="/run full"
says "$row" "kelvaros: the state record /run/kelvaros.state cannot be written (No space left on device): nothing is taken without it, so the run does not start"
is "$row: exit status" "$(exit_of "$row")" 1
is "$row: left in /run" "$(value_in "$row" 'left in /run')" "fill kelvaros.lock "
is "$row: the legacy register" "$(value_in "$row" legacy)" 8fbf
row="/run filled before the download"
says "$row" "kelvaros: the state record /run/kelvaros.state cannot be written (No space left on device): the burner download is not started"
is "$row: exit status" "$(exit_of "$row")" 1
is "$row: left in /run" "$(value_in "$row" 'left in /run')" "fill kelvaros.lock "
is "$row: the i8042 driver" "$(value_in "$row" 'i8042 after')" bound

row="with its guard stopped"
says "$row" "did not answer within 5 s of the run's end (stopped?): it was ended"
is "$row: exit status" "$(exit_of "$row")" 1
is "the run after the stopped guard" "$(last_exit_of "$row")" 0

row="its process group killed"
is "$row: exit status" "$(exit_of "$row")" 137
says "$row" " was killed before the burner download: the controller runs its own firmware; given back by its guard: the i8042 driver bound again"
is "$row: the i8042 driver" "$(value_in "$row" 'i8042 after')" bound

row="masked GPE, killed in the burner phase"
case "$(value_in "$row" gpe)" in *" masked"*) ;; *) fail "$row: the guard unmasked it: $(value_in "$row" gpe)" ;; esac
row="masked GPE, killed with its guard in the burner phase, then /I and /V"
case "$(value_in "$row" 'gpe at the end')" in *" masked"*) ;; *) fail "$row: the next run unmasked it: $(value_of 'gpe at the end')" ;; esac

row="standard output closed"
says "$row" "kelvaros: the screen could not be written to standard output (Bad file descriptor); the run itself completed"
is "$row: exit status" "$(exit_of "$row")" 4
case "$(value_in "$row" 'lock file')" in [0-9]*" ") ;; *) fail "$row: the lock file: $(value_in "$row" 'lock file')" ;; esac
is "$row: report lines" "$(value_in "$row" 'report lines')" 1
row="both closed"
is "$row: exit status" "$(exit_of "$row")" 1
case "$(value_in "$row" 'lock file')" in [0-9]*" ") ;; *) fail "$row: the lock file: $(value_in "$row" 'lock file')" ;; esac
is "$row: report lines" "$(value_in "$row" 'report lines')" 1
row="/I FW.BIN > /dev/full"
says "$row" "kelvaros: the screen could not be written to standard output (No space left on device); the run itself completed"
is "$row: exit status" "$(exit_of "$row")" 4

check_end "QEMU proof, the lock, the record and the rebind: all checks passed"
