// What the native core and the other ways of running the tool on the
// simulated machine must agree on: the helpers that put two runs' records
// side by side.
#ifndef KELVAROS_TESTS_WAYS_AGREEMENT_H
#define KELVAROS_TESTS_WAYS_AGREEMENT_H

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

typedef std::vector<std::pair<std::string, uint64_t>> BusLines;

// A trace's port accesses and PCI BIOS calls, in order, each with its
// repeat count, folded again once the other lines (INT 10h and 21h calls,
// which only the DOS program makes) are left out.
BusLines bus_lines(const std::string &trace);

// Of each scan code that reached the controller, in order: whether the
// keyboard interrupt's handler took it (the BIOS's, the kernel's driver's)
// rather than leaving it in 0x60.
std::vector<bool> key_codes_taken(const std::string &trace);

// The same for a run of the Linux program beside one of the native core:
// the port accesses, and of the PCI configuration space only the writes,
// each as "pci write BUS:DEV.FN REG VALUE" whichever way it went (the PCI
// BIOS's INT 1Ah, or libpci's write into the kernel's file). What the
// Linux backend does by design and the native core does not (README, "The
// Linux program, trapped") is thereby left out: libpci's reads of the
// configuration space, its own scan of the bus among them; the PCI BIOS's
// calls that have no file access behind them; and the tool's drain of a
// scan code that the native core's BIOS took (taken_natively, from the
// native run's trace) where the Linux one found no driver bound to take it;
// and its release of the keyboard before each bind of the kernel's i8042
// driver (the hand-back's drain and held keys once more, on the ports
// directly: from its port grant, "linux ioperm", to "linux bind i8042").
// drained counts the controller's port accesses so left out.
BusLines linux_bus_lines(const std::string &trace, const std::vector<bool> &taken_natively = {},
                         uint64_t *drained = nullptr);

// The model's summary line in err with its access count raised by more:
// what the Linux program's run shows when it drained that many accesses
// more than the native core's.
std::string summary_with_more_accesses(const std::string &err, uint64_t more);

// Standard error without the hint after a burner code file that does not
// open: where the file is read from and where a sample lies, which each
// program says of its own directory (the simulated PC's --dir, the Linux
// program's current one).
std::string without_burner_hint(const std::string &err);

// The first place where two such records part, as a message; "" if none.
// other names the second way ("KELVAROS.COM", "the Linux program").
std::string bus_difference(const BusLines &native, const BusLines &other,
                           const std::string &other_name = "KELVAROS.COM");

// ---------------------------------------------------------------------------
// Whole runs on the simulated PC, natively or another way
// ---------------------------------------------------------------------------

enum WholeRunTarget { NO_TARGET, OLD_BACKUP };

struct WholeRunCase {
    const char *name;
    std::vector<std::string> bench;  // kelvaros-sim options besides the files
    std::vector<std::string> tool;   // the tool's arguments
    WholeRunTarget target;           // backup.bin there before the run
    std::string burner = "";         // KELVAROS.B02, when not the usual one
};

void PrintTo(const WholeRunCase &c, std::ostream *os);

// What a whole run left: its status, screens and lines, the model's
// summary, the flash, the backup file and the trace. cleared: whether the
// run cleared the screen.
struct WholeRun {
    int status;
    std::string screen, stdout_text, pre_clear, summary, machine_error, flash, target, trace;
    bool cleared;
};

extern const std::vector<std::string> BACKUP_1K;
// The image every whole run flashes.
const std::vector<uint8_t> &whole_run_image();

// The fixed cases, then a 1 KB backup on each machine, named after it
// (BackupOn_no_pci).
std::vector<WholeRunCase> with_every_machine(const WholeRunCase *fixed, size_t count);

// The case in a directory of its own; way: the options of the other way
// ({"--dos-program", FILE}, {"--linux-program", FILE}), none for the native
// core.
WholeRun run_whole(const WholeRunCase &c, const std::vector<std::string> &way);

#endif
