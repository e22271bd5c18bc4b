#!/bin/sh
# Checks the boot with an ACPI EC owned by the kernel's driver: flash runs
# refused before any port access, /I unaffected, and with --accept-risk the
# EC's GPE unmasked after the run.
#
#   check_ec.sh CONSOLE_LOG I8042_TRACE
set -u
CHECK=ec
. "$(dirname "$0")/check_common.sh"
# What a run printed: the lines between its marker and its exit status.
run_of() { awk -v run="$1" '$0 == "== run " run {on = 1; next} on && /^== exit / {exit} on' "$TEXT"; }

case "$(value_of ioports)" in *"EC data"*"EC cmd"*) ;; *) fail "the kernel's EC driver has no ports: $(value_of ioports)" ;; esac
[ "$(value_of 'ec device')" = PNP0C09:00 ] || fail "no PNP0C09 bound to the EC driver"
grep -c '^== exit ' "$TEXT" | grep -qx 3 || fail "not three runs"

run_of "/V FW.BIN under the EC driver" > "$TEXT.refused"
grep -q '^kelvaros: the kernel.s ACPI EC driver owns ports 0x62/0x66 ("EC data"/"EC cmd" in /proc/ioports); ' \
    "$TEXT.refused" || fail "no refusal naming the EC driver"
grep -q '^kelvaros: remedies: run KELVAROS.COM from a DOS boot disk, or boot Linux with acpi=off' \
    "$TEXT.refused" || fail "no remedies"
grep -q 'FW version' "$TEXT.refused" && fail "the refused run reached the controller"
awk '/^== exit /' "$TEXT" | sed -n 1p | grep -qx '== exit 1' || fail "the refused run did not exit 1"
awk '/^== exit /' "$TEXT" | sed -n 2p | grep -qx '== exit 0' || fail "the /I run did not exit 0"
# Only the --accept-risk run downloaded: the refused one wrote nothing.
[ "$(grep -c 'pckbd_kbd_write_command.*0xb4' "$TRACE")" = 1 ] || fail "not one download in the trace"

run_of "--accept-risk /V FW.BIN" > "$TEXT.risk"
grep -q '^General failure !$' "$TEXT.risk" || fail "the --accept-risk run did not reach the download"
# Masked from the download on only, which QEMU's keyboard refuses at once:
# the boot of check_guard.sh looks at the GPE in a burner phase that lasts.
grep -q "^kelvaros: the ACPI EC driver's ports taken by --accept-risk; its GPE 0x10 was masked while the burner ran$" \
    "$TEXT.risk" || fail "no line about the masked GPE"
before=$(value_of 'gpe before') after=$(value_of 'gpe after')
case "$before" in *unmasked) ;; *) fail "GPE 0x10 masked before the run: $before" ;; esac
case "$after" in *" enabled "*unmasked) ;; *) fail "GPE 0x10 not given back: $after" ;; esac

check_end "QEMU proof, ACPI EC: all checks passed"
