// What the files of the Linux backend share.
#ifndef KELVAROS_LINUX_BACKEND_H
#define KELVAROS_LINUX_BACKEND_H

#include <cstdint>
#include <string>
#include <vector>

#include "../../seam/platform.h"
#include "../common/console_model.h"

// The screen the tool writes; shown live when standard output is a terminal.
ConsoleModel &linux_console();

// Called on every platform call that may take a while or change the
// screen: acts on a signal that ends the run, shows the notice of a held
// one, and lets the live view catch up.
void linux_poll();

// True while the command byte's read-modify-write runs (irq_disable to
// irq_enable): nothing else happens in between, to keep it short.
extern bool linux_in_critical;

// Set once by main: whether the screen is shown as the run goes (standard
// output a terminal, or plain lines asked for), and whether as plain lines.
void linux_start(bool show_view, bool plain);
// ... the live view, in full-screen mode (once the screen is first cleared).
bool linux_live_view();

// Words for standard error when the run fails (status not 0), after its
// screen, on the cause's line: what the user may have meant.
void linux_set_failure_hint(const std::string &line);

// Standard output and error watched for writes that fail, from main's
// start on; out_closed, err_closed: closed when the tool started (and
// /dev/null now), so that every write to them counts as failed.
void linux_watch_output(bool out_closed, bool err_closed);


// Ends the process: gives the terminal back with the final screen, prints
// line (if any) to standard error, then acts on a held signal.
[[noreturn]] void linux_finish(int status, const char *line = nullptr);

// --report: the run's screen watched from here on (args: the tool's own).
void linux_watch_for_report(const std::vector<std::string> &args);

// PCI BIOS INT 1Ah AH=B1h from libpci.
void linux_pci_bios(BiosRegs *regs);

// ---------------------------------------------------------------------------
// Sharing the machine with the kernel (linux_guard.cpp)
// ---------------------------------------------------------------------------

// From the command line, before the run: whether it flashes (a backup
// or compare does not), whether --accept-risk was given, and whether it
// talks to the controller at all (all but /I).
void linux_set_run(bool flash, bool accept_risk, bool to_controller);

// A second kelvaros is refused at once; called by main before the run.
// A record left by a run that died is given back here first.
void linux_check_instance();

// The guard process, for a run that talks to the controller and holds the
// lock: started by main before the run, before its images are loaded (it
// holds none of the run's files), and handed what it needs as the run goes.
void linux_start_guard();

// True in the guard while it finishes a dead run through the core: the
// platform calls serve the guard, and an end of the process that the core
// or a refusal asks for comes back to it (linux_guard_ends, with the line
// that a refusal would have written).
bool linux_in_guard();
[[noreturn]] void linux_guard_ends(const char *line);

// The core's process_hand_off, process_burner_left and process_burner_gone.
void linux_hand_off(const RunHandOff *run);
bool linux_burner_left(RunHandOff *left);
void linux_burner_gone();

// Before the first change to the machine (the first PCI configuration
// write or port access): the checks that may refuse the run (power, the
// ACPI EC driver, port permission), then the guard process, then the
// controller taken from the kernel's i8042 driver (refused if it cannot
// be). Once; later calls return at once.
void linux_before_change();

// Port permission for 0x60-0x66 and 0x80 (linux_ports.cpp): a refusal
// ends the run.
void linux_port_access();

// Set by main: whether the run goes to the controller (all but /I). Such a
// run that is sure to be refused the ports ends with the refusal at
// linux_before_frame, just before its screen is first cleared, without
// asking for them; what only asking shows is found at the first port.
void linux_ports_needed(bool needed);
void linux_before_frame();

// The run stopped with line on standard error: the controller given back
// first if it was talked to (linux_ports.cpp).
[[noreturn]] void linux_stop_run(const std::string &line);

// Before every bind of the i8042 driver, by the tool, its guard and the
// next run: the controller's output drained, the keyboard interface
// enabled and the keys it held let out and dropped, on the ports directly.
// False when the ports could not be had (the bind goes ahead all the same).
bool linux_release_keyboard();

// Before every port access: the checks above at the first one; the i8042
// driver taken again after a key wait at the next access to 0x60/0x64.
void linux_before_port(uint16_t port);

// After every port write: the burner's finish command ends its phase.
void linux_port_written(uint16_t port, uint8_t value);

// At a key wait: the i8042 driver is bound again while the operator
// answers, and taken again at the next access to the controller.
void linux_key_wait();
bool linux_i8042_lent();

// Just before the burner download: signals held, the EC's GPE masked,
// real-time priority, no OOM kill.
void linux_download_begins();

// On every way out: what was taken from the kernel is given back, and the
// guard told that nothing is left to do.
void linux_give_back();

// Lines for standard error after the final screen.
const std::string &linux_notes();

#endif
