#!/bin/sh
# Runs KELVAROS.COM inside DOSBox, headless, and checks what it left on the
# screen (read back from B800:0000 by SCRDUMP.COM), its exit status and its
# files. One case per call, so that CTest can run the cases side by side.
#
#   dosbox_case.sh DOS_BUILD_DIR SIM EXAMPLES WORK_DIR CASE
#
# DOS_BUILD_DIR holds KELVAROS.COM, KEYS.COM, SCRDUMP.COM, RTCHECK.COM and
# VIDMODE.COM;
# SIM is kelvaros-sim, for the cases whose screen must equal the simulated
# PC's; EXAMPLES holds the sample files KELVAROS.B02 and demo.bin.
# Cases: usage, info, no_burner, flash, backup_refused, backup_failed,
# backup_own_files, compare, compare_usage, runtime, input_end,
# output_redirected, device_target, answers, video_80x50.
#
# DOSBox's keyboard controller answers none of the controller's own
# commands, and each unanswered one costs about 2 s of polling: only the
# cases that must touch the controller do.
set -eu

if [ $# -ne 5 ]; then
    echo "usage: $0 DOS_BUILD_DIR SIM EXAMPLES WORK_DIR CASE" >&2
    exit 2
fi
DOS_BUILD=$1
SIM=$2
EXAMPLES=$3
WORK=$4
CASE=$5

# CTest takes 77 as "skipped": a machine without DOSBox cannot run these.
if ! command -v dosbox >/dev/null 2>&1; then
    echo "dosbox is not installed (tools/install-deps dos)"
    exit 77
fi

DIR=$WORK/$CASE
rm -rf "$DIR"
mkdir -p "$DIR/c"
for com in KELVAROS KEYS SCRDUMP RTCHECK VIDMODE; do
    cp "$DOS_BUILD/$com.COM" "$DIR/c/$com.COM"
done

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# ---------------------------------------------------------------------------
# Sample files
# ---------------------------------------------------------------------------

# The burner code (0xFE00-0xFFFF) and the 64 KB demo image, whose tag is
# "$Rev: 1.00 KELVAROS demo image $" followed by 01 00 00.
copy_burner() {
    cp "$EXAMPLES/KELVAROS.B02" "$DIR/c/KELVAROS.B02"
}

copy_image() {
    cp "$EXAMPLES/demo.bin" "$DIR/c/DEMO.BIN"
}

DEMO_TAG_LINE="         FW version (FW file): Rev: 1.00 KELVAROS demo image 01 00 00"
NO_COMMAND_BYTE="The keyboard controller gives no command byte !!"
DEMO_LOAD_LINE="         Loading FW file ........................length:10000.. PASS"
BURNER_LOAD_LINE="         Loading burner code......last addr:FFFF,length:00200.. PASS"

# ---------------------------------------------------------------------------
# DOSBox
# ---------------------------------------------------------------------------

# run_dos COMMAND...: one autoexec line per argument, run in drive C (the
# case's c/ directory); the exit status of the last one is recorded in
# RC*.TXT and then the screen is dumped into SCREEN.RAW.
run_dos() {
    conf=$DIR/dosbox.conf
    {
        printf '[cpu]\ncycles=max\n[mixer]\nnosound=true\n[autoexec]\n'
        printf '@echo off\nmount c "%s"\nc:\n' "$DIR/c"
        for line in "$@"; do
            printf '%s\n' "$line"
        done
        # IF ERRORLEVEL n holds for a status of n or more. The shell opens
        # a line's redirection even when its condition fails, so each
        # figure gets a file of its own, which is empty unless it held.
        for n in $STATUS_STEPS; do
            printf 'IF ERRORLEVEL %s ECHO exit>RC%s.TXT\n' "$n" "$n"
        done
        printf 'SCRDUMP SCREEN.RAW\nexit\n'
    } >"$conf"
    # HOME: DOSBox keeps a configuration of its own under it.
    if ! HOME=$DIR SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
        timeout -k 5 120 dosbox -conf "$conf" -noconsole -exit >"$DIR/dosbox.log" 2>&1; then
        fail "DOSBox did not end by itself"
    fi
}

STATUS_STEPS="0 1 2 255"

# The recorded exit status: 0, 1, 255, "2-254", or none when not recorded.
dos_status() {
    status=none
    for n in $STATUS_STEPS; do
        if [ -s "$DIR/c/RC$n.TXT" ]; then status=$n; fi
    done
    [ "$status" = 2 ] && status=2-254
    echo "$status"
}

# A raw screen as 25 lines of text: printable ASCII as it is, code page 437
# glyphs above 127 as '#', control codes as blanks; trailing blanks cut.
screen_text() {
    od -An -v -tu1 "$1" | awk '
        { for (i = 1; i <= NF; i++) byte[n++] = $i }
        END {
            for (r = 0; r < 25; r++) {
                line = ""
                for (c = 0; c < 80; c++) {
                    ch = byte[(r * 80 + c) * 2]
                    if (ch >= 32 && ch < 127) line = line sprintf("%c", ch)
                    else if (ch >= 128) line = line "#"
                    else line = line " "
                }
                sub(/ +$/, "", line)
                print line
            }
        }'
}

# Row r (1-based) of the DOS screen.
row() {
    sed -n "${1}p" "$DIR/screen.txt"
}

expect_status() {
    got=$(dos_status)
    [ "$got" = "$1" ] || fail "exit status $got, expected $1"
}

expect_row() {
    got=$(row "$1")
    [ "$got" = "$2" ] || fail "row $1 is '$got', expected '$2'"
}

# expect_row_like ROW GLOB: the row matches a shell pattern.
expect_row_like() {
    got=$(row "$1")
    # shellcheck disable=SC2254
    case "$got" in
    $2) ;;
    *) fail "row $1 is '$got', expected something like '$2'" ;;
    esac
}

expect_screen_has() {
    grep -qF -- "$1" "$DIR/screen.txt" || fail "no '$1' on the screen"
}

expect_screen_lacks() {
    if grep -qF -- "$1" "$DIR/screen.txt"; then fail "'$1' on the screen"; fi
}

# Cells that differ between two raw screens, as "row col dos sim" with the
# character and attribute of each.
screen_diff() {
    od -An -v -tu1 "$1" | tr -s ' ' '\n' | sed '/^$/d' >"$DIR/a.bytes"
    od -An -v -tu1 "$2" | tr -s ' ' '\n' | sed '/^$/d' >"$DIR/b.bytes"
    paste "$DIR/a.bytes" "$DIR/b.bytes" | awk '
        NR % 2 == 1 { ca = $1; cb = $2; next }
        ca != cb || $1 != $2 {
            cell = (NR / 2) - 1
            printf "  row %d col %d: dos %d/attr %d, sim %d/attr %d\n",
                int(cell / 80) + 1, cell % 80 + 1, ca, $1, cb, $2
            if (++shown == 20) exit
        }'
}

# expect_sim_screen STATUS SIM-ARGUMENTS...: kelvaros-sim, run in the same
# directory with the same command, ends with STATUS and leaves the very same
# cells on its screen, characters and attributes alike.
expect_sim_screen() {
    want=$1
    shift
    sim_status=0
    "$SIM" --dir "$DIR/c" --screen raw --screen-file "$DIR/sim.raw" "$@" >"$DIR/sim.log" 2>&1 ||
        sim_status=$?
    if [ "$sim_status" != "$want" ]; then
        fail "kelvaros-sim ended with $sim_status, expected $want: $(cat "$DIR/sim.log")"
    elif ! cmp -s "$DIR/c/SCREEN.RAW" "$DIR/sim.raw"; then
        fail "the DOSBox screen differs from kelvaros-sim's:"
        screen_diff "$DIR/c/SCREEN.RAW" "$DIR/sim.raw"
        echo "--- kelvaros-sim screen ---"
        screen_text "$DIR/sim.raw"
    fi
}

finish_run() {
    if [ ! -s "$DIR/c/SCREEN.RAW" ]; then
        fail "no screen dump"
        cat "$DIR/dosbox.log"
        exit 1
    fi
    screen_text "$DIR/c/SCREEN.RAW" >"$DIR/screen.txt"
    echo "--- DOSBox screen, exit status $(dos_status) ---"
    cat "$DIR/screen.txt"
    echo "---"
}

# ---------------------------------------------------------------------------
# Cases
# ---------------------------------------------------------------------------

case_usage() {
    run_dos "KELVAROS"
    finish_run
    expect_status 1
    # The DOS console expands the usage lines' tabs to column 9.
    expect_screen_has "        Usage: KELVAROS FW-File"
    # The whole text, title to last usage line, as the simulated PC shows it;
    # here it follows DOSBox's own lines instead of starting on row 1.
    "$SIM" --screen raw --screen-file "$DIR/sim.raw" >"$DIR/sim.log" 2>&1 || true
    screen_text "$DIR/sim.raw" | sed -n 1,15p >"$DIR/sim_usage.txt"
    first=$(grep -n -F "Flash tool for TQ3370" "$DIR/screen.txt" | head -n 1 | cut -d: -f1)
    sed -n "${first:-1},$((${first:-1} + 14))p" "$DIR/screen.txt" >"$DIR/dos_usage.txt"
    if ! cmp -s "$DIR/dos_usage.txt" "$DIR/sim_usage.txt"; then
        fail "the usage text differs from kelvaros-sim's:"
        diff "$DIR/dos_usage.txt" "$DIR/sim_usage.txt" || true
    fi
}

case_info() {
    copy_burner
    copy_image
    run_dos "KELVAROS /I DEMO.BIN"
    finish_run
    expect_status 0
    stars=$(printf '%080d' 0 | tr 0 '*')
    expect_row 1 "$stars"
    expect_row 2 "Flash tool for TQ3370 KBC/EC controller ver.1.07"
    expect_row 4 "$stars"
    expect_row 8 "$DEMO_LOAD_LINE"
    expect_row 9 "$DEMO_TAG_LINE"
    expect_sim_screen 0 -- /I DEMO.BIN
}

case_no_burner() {
    copy_image
    run_dos "KELVAROS /I DEMO.BIN"
    finish_run
    expect_status 1
    expect_screen_has "Firmware burner code (KELVAROS.B02) open failure !"
}

# No PCI BIOS in DOSBox and no answer to the controller's commands, the
# command byte's read (0x20) among them: the run ends before the version
# lines, as the hand-back would have no command byte to write.
case_flash() {
    copy_burner
    copy_image
    run_dos "KELVAROS /V DEMO.BIN"
    finish_run
    expect_status 1
    expect_row_like 7 "         Finding PCI BIOS ....*. FAILED"
    expect_screen_lacks "Finding USB controller"
    expect_row 8 "$BURNER_LOAD_LINE"
    expect_row 9 "$DEMO_LOAD_LINE"
    expect_row 10 "$NO_COMMAND_BYTE"
    expect_row 11 "General failure !"
    expect_screen_lacks "FW version"
    # The simulated PC made like DOSBox's: no PCI BIOS, and a controller
    # that takes 0x20, 0xD5 and 0xB4 but never answers them.
    expect_sim_screen 1 --chipset no-pci --fault kbc-silent=0x20 --fault kbc-silent=0xD5 \
        --fault kbc-silent=0xB4 -- /V DEMO.BIN
}

case_backup_refused() {
    copy_burner
    printf 'earlier backup\r\n' >"$DIR/c/OLD.BIN"
    cp "$DIR/c/OLD.BIN" "$DIR/old.copy"
    run_dos "KEYS N" "KELVAROS /B OLD.BIN"
    finish_run
    expect_status 1
    expect_screen_has "Overwrite OLD.BIN?(Y/N)N"
    expect_screen_has "Exiting ..."
    cmp -s "$DIR/c/OLD.BIN" "$DIR/old.copy" || fail "OLD.BIN was changed"
}

# A backup over an existing file goes to a temporary file first; DOSBox's
# controller never takes the burner, so the run fails, the temporary file
# goes and the old backup stays as it was.
case_backup_failed() {
    copy_burner
    printf 'earlier backup\r\n' >"$DIR/c/OLD.BIN"
    cp "$DIR/c/OLD.BIN" "$DIR/old.copy"
    run_dos "KEYS Y" "KELVAROS /B OLD.BIN"
    finish_run
    expect_status 1
    expect_screen_has "General failure !"
    cmp -s "$DIR/c/OLD.BIN" "$DIR/old.copy" || fail "OLD.BIN was changed"
    ls "$DIR/c" | grep -qi '^kelvaros\.\$' && fail "a temporary file was left: $(ls "$DIR/c")"
    return 0
}

# A backup into the tool's own files is refused before anything is opened
# for writing: the program (by the path DOS gave it) and the burner file,
# both by their true names.
case_backup_own_files() {
    copy_burner
    cp "$DIR/c/KELVAROS.COM" "$DIR/program.copy"
    cp "$DIR/c/KELVAROS.B02" "$DIR/burner.copy"
    run_dos "KEYS Y" "KELVAROS /B /S1 kelvaros.com" "KEYS Y" "KELVAROS /B /S1 .\\KELVAROS.B02"
    finish_run
    expect_status 1
    expect_screen_has "Backup refused: kelvaros.com is this program's own file"
    expect_screen_has "Backup refused: .\\KELVAROS.B02 is the burner code file"
    cmp -s "$DIR/c/KELVAROS.COM" "$DIR/program.copy" || fail "KELVAROS.COM was changed"
    cmp -s "$DIR/c/KELVAROS.B02" "$DIR/burner.copy" || fail "KELVAROS.B02 was changed"
    ls "$DIR/c" | grep -qi '^kelvaros\.\$' && fail "a temporary file was left: $(ls "$DIR/c")"
    return 0
}

# A compare gets as far as a flash run does here: the image loaded, its
# CRC-32 shown, no command byte from the controller. The image stays as it
# was.
case_compare() {
    copy_burner
    copy_image
    cp "$DIR/c/DEMO.BIN" "$DIR/demo.copy"
    run_dos "KELVAROS /R DEMO.BIN"
    finish_run
    expect_status 1
    expect_row_like 7 "         Finding PCI BIOS ....*. FAILED"
    expect_row 8 "$BURNER_LOAD_LINE"
    expect_row 9 "$DEMO_LOAD_LINE"
    # gzip's trailer holds the CRC-32 of its input: a figure made elsewhere.
    crc=$(gzip -c "$EXAMPLES/demo.bin" | tail -c 8 | od -An -tx4 -N4 | tr -d ' ' | tr a-f A-F)
    expect_row 10 "         FW file CRC-32 ....................................... $crc"
    expect_row 11 "$NO_COMMAND_BYTE"
    expect_row 12 "General failure !"
    expect_screen_lacks "Comparing with FW file"
    cmp -s "$DIR/c/DEMO.BIN" "$DIR/demo.copy" || fail "DEMO.BIN was changed"
    expect_sim_screen 1 --chipset no-pci --fault kbc-silent=0x20 --fault kbc-silent=0xD5 \
        --fault kbc-silent=0xB4 -- /R DEMO.BIN
}

# /R with /B is no run at all: the usage text, and the file that /B would
# have truncated is left alone.
case_compare_usage() {
    copy_burner
    copy_image
    cp "$DIR/c/DEMO.BIN" "$DIR/demo.copy"
    run_dos "KELVAROS /R /B DEMO.BIN"
    finish_run
    expect_status 1
    expect_screen_has "        Usage: KELVAROS FW-File"
    expect_screen_has "               KELVAROS /R FW-File"
    expect_screen_lacks "Overwrite"
    cmp -s "$DIR/c/DEMO.BIN" "$DIR/demo.copy" || fail "DEMO.BIN was changed"
}

# The runtime's own checks (RTCHECK.COM), for what the tool's runs above
# leave out.
case_runtime() {
    run_dos "RTCHECK"
    finish_run
    expect_status 0
    expect_row 1 "0 failure(s)"
}

# The overwrite question read from a redirected input that is empty: its
# end answers N, the old backup stays and nothing loops.
case_input_end() {
    copy_burner
    printf 'earlier backup\r\n' >"$DIR/c/OLD.BIN"
    cp "$DIR/c/OLD.BIN" "$DIR/old.copy"
    : >"$DIR/c/EMPTY.TXT"
    run_dos "KELVAROS /B OLD.BIN < EMPTY.TXT"
    finish_run
    expect_status 1
    expect_screen_has "Overwrite OLD.BIN?(Y/N)N"
    expect_screen_has "Exiting ..."
    cmp -s "$DIR/c/OLD.BIN" "$DIR/old.copy" || fail "OLD.BIN was changed"
}

# The overwrite question with standard output redirected: on the screen all
# the same, and in the file.
case_output_redirected() {
    copy_burner
    printf 'earlier backup\r\n' >"$DIR/c/OLD.BIN"
    run_dos "KEYS N" "KELVAROS /B OLD.BIN > LOG.TXT"
    finish_run
    expect_status 1
    expect_screen_has "Overwrite OLD.BIN?(Y/N)N"
    expect_screen_has "Exiting ..."
    grep -q "Overwrite OLD.BIN?(Y/N)" "$DIR/c/LOG.TXT" || fail "the question is not in LOG.TXT"
}

# A device or a wildcard as the backup target is refused before anything is
# read or written: no question, no file made (DOSBox would make ?.BIN
# literally). DOS is asked, so an installed driver's name (DOSBox's EMS
# driver, EMMXXXX0) is a device as PRN is, as the image and as the backup.
case_device_target() {
    copy_burner
    run_dos "KELVAROS /B PRN" "KELVAROS /I EMMXXXX0" "KELVAROS /B /S1 EMMXXXX0.BIN"
    finish_run
    expect_status 1
    expect_screen_has "FW-File PRN is a device, not a file !"
    expect_screen_has "FW-File EMMXXXX0 is a device, not a file !"
    expect_screen_has "FW-File EMMXXXX0.BIN is a device, not a file !"
    expect_screen_lacks "length:"
    expect_screen_lacks "Overwrite"
    run_dos "KELVAROS /B /S1 ?.BIN"
    finish_run
    expect_status 1
    expect_screen_has "FW-File ?.BIN is a wildcard, not a file name !"
    ls "$DIR/c" | grep -q '?' && fail "a file with a wildcard in its name: $(ls "$DIR/c")"
    return 0
}

# The overwrite question answered as DOS users answer it: Esc, an extended
# key (Shift-F6, whose scan code is 59h, a Y) then N, DOSBox's NUL as input
# (a zero byte at every read, for ever), a redirected file with a
# byte-order mark and a line end before its N, and one with more keys that
# answer nothing than the question takes before its Y. Each keeps its old
# backup, leaves no temporary file and comes back to the prompt (a yes would
# go on to the controller). (Ctrl-Break's 0000h has its row on the emulated
# CPU: DOSBox's console read waits on after a stuffed 0000h.)
ANSWER_TARGETS="ESC SHIFTF6 ZEROS BOM STRAY"
case_answers() {
    copy_burner
    for t in $ANSWER_TARGETS; do
        printf 'earlier backup %s\r\n' "$t" >"$DIR/c/$t.BIN"
        cp "$DIR/c/$t.BIN" "$DIR/$t.copy"
    done
    printf '\357\273\277\r\nn' >"$DIR/c/BOM.TXT"
    { printf '%064d' 0 | tr 0 x; printf 'y'; } >"$DIR/c/STRAY.TXT"
    run_dos "KEYS ~1B" "KELVAROS /B /S1 ESC.BIN" \
        "KEYS ^59n" "KELVAROS /B /S1 SHIFTF6.BIN" "KELVAROS /B /S1 ZEROS.BIN < NUL" \
        "KELVAROS /B /S1 BOM.BIN < BOM.TXT" "KELVAROS /B /S1 STRAY.BIN < STRAY.TXT"
    finish_run
    expect_status 1
    for t in ESC ZEROS STRAY; do
        expect_screen_has "Overwrite $t.BIN?(Y/N)N"
    done
    for t in SHIFTF6 BOM; do
        expect_screen_has "Overwrite $t.BIN?(Y/N)n"
    done
    expect_screen_lacks "General failure"
    for t in $ANSWER_TARGETS; do
        cmp -s "$DIR/c/$t.BIN" "$DIR/$t.copy" || fail "$t.BIN was changed"
    done
    ls "$DIR/c" | grep -qi '^kelvaros\.\$' && fail "a temporary file was left: $(ls "$DIR/c")"
    return 0
}

# In 80 x 50 the tool sets mode 3 before it draws: 25 rows afterwards (VIDMODE
# alone ends with 0), the frame and the image lines where they belong.
case_video_80x50() {
    copy_burner
    copy_image
    run_dos "VIDMODE 50" "VIDMODE"
    expect_status 1  # the set-up itself: 50 rows
    run_dos "VIDMODE 50" "KELVAROS /I DEMO.BIN" "VIDMODE"
    finish_run
    expect_status 0
    stars=$(printf '%080d' 0 | tr 0 '*')
    expect_row 1 "$stars"
    expect_row 8 "$DEMO_LOAD_LINE"
    expect_row 9 "$DEMO_TAG_LINE"
}

case "$CASE" in
usage | info | no_burner | flash | backup_refused | backup_failed | backup_own_files | compare | \
    compare_usage | runtime | input_end | output_redirected | device_target | answers | video_80x50)
    "case_$CASE"
    ;;
*)
    echo "unknown case $CASE" >&2
    exit 2
    ;;
esac

if [ "$failures" -ne 0 ]; then
    echo "$CASE: $failures check(s) failed"
    exit 1
fi
echo "$CASE: passed"
