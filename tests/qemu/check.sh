#!/bin/sh
# Checks the serial console log and the i8042 trace of the QEMU proof, and
# prints the two final screens.
#
#   check.sh CONSOLE_LOG I8042_TRACE
set -u
. "$(dirname "$0")/check_common.sh"

# The final screen of a run: the 25 lines in front of its exit marker.
screen_of() {  # marker-of-the-run
    awk -v run="$1" '$0 == "== run " run {on = 1; n = 0; next}
        on && /^== exit / {for (i = n - 25; i < n; i++) if (i >= 0) print line[i]; exit}
        on {line[n++] = $0}' "$TEXT" | sed 's/^.*\(\*\{80\}\)$/\1/'
}
has() { grep -q -- "$2" "$1" || fail "$3"; }

screen_of "/V FW.BIN" > "$TEXT.v"
screen_of "/B BACKUP.BIN" > "$TEXT.b"
screen_of "/R FW.BIN" > "$TEXT.r"
screen_of "FW.BIN, SIGTERM at the question" > "$TEXT.q"
echo "---- final screen of kelvaros /V FW.BIN (serial console, live view)"
cat "$TEXT.v"
echo "---- final screen of kelvaros /B BACKUP.BIN (standard output to a file)"
cat "$TEXT.b"
echo "---- final screen of kelvaros /R FW.BIN (standard output to a file)"
cat "$TEXT.r"
echo "---- final screen of kelvaros FW.BIN ended by SIGTERM at the question"
cat "$TEXT.q"
echo "----"

for s in v b r; do
    has "$TEXT.$s" '^         Finding PCI BIOS \.* PASS$' "$s: PCI BIOS not PASS"
    has "$TEXT.$s" '^         Finding USB controller \.* ICH9$' "$s: USB controller not ICH9"
    has "$TEXT.$s" '^         Loading burner code......last addr:FFFF,length:00200\.* PASS$' "$s: burner code line"
    # QEMU does not answer 0xD5/0xD7: the on-chip line keeps its label alone.
    has "$TEXT.$s" '^         FW version (on-chip):$' "$s: on-chip version line not left incomplete"
    # The keyboard answers the stream with 0xFE: the download is refused.
    has "$TEXT.$s" '^         Downloading burner code into the controller \.\.\.\.\.\.\.\.\.$' \
        "$s: download line not left without result"
    has "$TEXT.$s" '^General failure !$' "$s: no general failure"
done
has "$TEXT.v" '^         Loading FW file \.*length:10000\.* PASS$' "v: image line"
has "$TEXT.v" '^         FW version (FW file): Rev: 1.07 ' "v: image version line"
has "$TEXT.r" '^         Loading FW file \.*length:10000\.* PASS$' "r: image line"
has "$TEXT.r" '^         FW file CRC-32 \.* [0-9A-F]\{8\}$' "r: no CRC-32 line"
grep -q '^== image after compare: unchanged$' "$TEXT" || fail "the compare changed FW.BIN"
has "$TEXT.b" '^         FW version (FW file): N/A$' "b: image version line not N/A"

has "$TEXT.q" '^         Do you want to flash the controller? (Y/N)$' "q: no question on the screen"
grep -q '^== exit 143$' "$TEXT" || fail "the run at the question did not end by SIGTERM"
grep -c '^== exit 1$' "$TEXT" | grep -qx 3 || fail "exit statuses: $(grep '^== exit' "$TEXT" | tr '\n' ' ')"
[ "$(value_of 'backup file')" = none ] || fail "a failed backup left a file: $(value_of 'backup file')"

# Legacy support: low byte 0xBF before, bits 0-4 cleared after; bits 8-15 kept.
before=$(value_of 'legacy before') after=$(value_of 'legacy after')
[ "$before" = 8fbf ] && [ "$after" = 8fa0 ] || fail "legacy register $before -> $after, want 8fbf -> 8fa0"

# Command byte: as found 0x61; masked (bits 0-1 cleared) and restored
# (bits 0-2 set) inside the keyboard interface's disable (0xAD sets bit 4,
# the restore's 0xAE clears it), read back 0x67 after each run.
[ "$(value_of 'command byte before')" = 61 ] || fail "command byte before: $(value_of 'command byte before')"
[ "$(value_of 'command byte after')" = 67 ] || fail "command byte after /V: $(value_of 'command byte after')"
[ "$(value_of 'command byte at the end')" = 67 ] || fail "command byte after /B: $(value_of 'command byte at the end')"
writes=$(grep -o 'pckbd_kbd_write_[a-z]* 0x[0-9a-f]*' "$TRACE" | sed 's/pckbd_kbd_write_//; s/ 0x/=/' | tr '\n' ' ')
# The firmware's own writes at boot come first (SeaBIOS writes 0x60 too):
# only those after the probe's first read of the command byte are the tool's.
writes=${writes#*command=20 }
case "$writes" in
    *"command=ad command=20 command=60 data=70 "*) ;;
    *) fail "no masked command byte 0x70 written" ;;
esac
case "$writes" in
    *"command=ad command=20 command=60 data=77 command=ae "*) ;;
    *) fail "no restored command byte 0x77 written" ;;
esac
# The last run: masked, version query, restored at the question, and once
# more by the signal's restore; each of these hand-backs lets the keys the
# keyboard held out first (0xAE) and then disables it again for the restore.
case "$writes" in
    *"command=ad command=20 command=60 data=74 command=d5 command=ae command=ad command=20 command=60 data=77 command=ae command=ae command=ad command=20 command=60 data=77 command=ae ") ;;
    *) fail "the signal at the question did not restore the controller" ;;
esac

check_end "QEMU proof: all checks passed"
