// What the files of the Linux backend share.
#ifndef KELVAROS_LINUX_BACKEND_H
#define KELVAROS_LINUX_BACKEND_H

#include <cstdint>
#include <string>

#include "../common/console_model.h"
#include "../platform.h"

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

// A line for standard error when the run fails (status not 0), after its
// screen: what the user may have meant.
void linux_set_failure_hint(const std::string &line);

// Ends the process: gives the terminal back with the final screen, prints
// line (if any) to standard error, then acts on a held signal.
[[noreturn]] void linux_finish(int status, const char *line = nullptr);

// PCI BIOS INT 1Ah AH=B1h from libpci.
void linux_pci_bios(BiosRegs *regs);

#endif
