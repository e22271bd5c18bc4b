// The third way in: the installed Linux program (kelvaros) as a child
// process of kelvaros-sim, on the same simulated machine as the other two.
// Its port instructions are trapped and served inside its own processes by
// a library put into them (libkelvaros-trap.so, trap_lib.cpp) over a block
// of memory it shares with kelvaros-sim (trap_shared.h); the machine's
// kernel side is a fake root that the program reads through
// KELVAROS_TEST_ROOT (fake_root.h); its terminal is an 80 x 25
// pseudo-terminal read through libvterm (term_screen.h).
#ifndef KELVAROS_LINUX_TRAP_H
#define KELVAROS_LINUX_TRAP_H

#include <cstdint>
#include <string>
#include <vector>

#include "../common/console_model.h"
#include "../machine/sim_machine.h"

// What the PC the program runs on is like besides the machine itself.
struct TrapSetup {
    bool battery = false;         // it runs on its battery, the adapter offline
    bool acpi_ec = false;         // the kernel's ACPI EC driver owns 0x62/0x66 (GPE 0x10)
    bool other_instance = false;  // another kelvaros holds the lock in /run
    bool no_port_access = false;  // ioperm and iopl refused (EPERM)
    std::string root;             // the fake root's directory, kept; empty: a temporary one
    // The machine's state kept in this file from run to run (its fake root
    // beside it, FILE.root, unless root names one): a run meets the machine
    // as the last one left it. Empty: a machine of the run's own.
    std::string machine_file;
    bool plain = false;           // the program's --plain
    bool live = false;            // the program's terminal shown on standard output as it draws
    bool stdin_keys = false;      // keys from standard input, one at each key wait
    bool stdin_terminal = false;  // ... which is a terminal: the line waited at goes to standard error
    std::string report_file;      // the program's --report
    // Signals at port accesses (SIGKILL among them), and the guard's kill.
    struct SignalAt {
        int signal;
        uint64_t access;
    };
    std::vector<SignalAt> signals;
    uint64_t kill_guard_at = 0;
};

// What the run left besides the machine.
struct TrapResult {
    int status = 0;             // the program's exit status; 128 + N for a signal
    int killed_by = 0;          // the signal that ended it, 0 none
    bool keys_ran_out = false;  // a key wait found no key: the program was ended by SIGTERM
    std::string error;          // what kelvaros-sim itself failed at ("": nothing)
    ConsoleModel screen;        // the program's final screen, from its terminal
    bool screen_shown = false;  // it had shown its full screen (else only lines of text)
    std::string lines;          // what it wrote to its terminal before that, as text
    uint64_t traps = 0;         // port instructions served
    uint64_t slept_us = 0;      // its sleeps, which moved the clock on
};

// Runs program (the installed kelvaros) with args (its own, without its
// name) on a machine powered on afresh from config: the keys, the trace,
// the flash file and the faults as in the other ways. The machine is left
// as the run ended (sim()), for the flash, the summary and the trace.
TrapResult linux_trap_run(const std::string &program, const SimConfig &config, const TrapSetup &setup,
                          const std::vector<std::string> &args);

// The library put into the program: beside kelvaros-sim, or where
// make install puts it. "" when there is none.
std::string linux_trap_library();

#endif
