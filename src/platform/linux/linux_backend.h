// What the files of the Linux backend share.
#ifndef KELVAROS_LINUX_BACKEND_H
#define KELVAROS_LINUX_BACKEND_H

#include <cstdint>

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

// Set once by main: whether standard output is a terminal.
void linux_start(bool terminal);

// Ends the process: gives the terminal back with the final screen, prints
// line (if any) to standard error, then acts on a held signal.
[[noreturn]] void linux_finish(int status, const char *line = nullptr);

// PCI BIOS INT 1Ah AH=B1h from libpci.
void linux_pci_bios(BiosRegs *regs);

#endif
