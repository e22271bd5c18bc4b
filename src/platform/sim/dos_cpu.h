// KELVAROS.COM as shipped, on an emulated x86 CPU in real mode inside the
// simulated PC: its IN and OUT reach the same bus, its DOS and BIOS calls
// are served from the same screen, keys, files and clock.
#ifndef KELVAROS_DOS_CPU_H
#define KELVAROS_DOS_CPU_H

#include <cstdint>
#include <string>
#include <vector>

// Runs the real-mode program in the file program with the tool's
// arguments (args[0], the tool's name, is left out of the command tail) on
// the PC that sim_reset powered on. Returns the program's ERRORLEVEL;
// SIM_EXIT_NO_KEY when the key script ran out; SIM_EXIT_OWN_ERROR with
// sim().machine_error set when the program could not be loaded or run, or
// called a service that the simulated PC does not serve.
int dos_cpu_run(const std::string &program, const std::vector<std::string> &args);

// What the last run executed, counted only when asked for before the run
// (the count costs a hook on every instruction).
struct DosCpuCounts {
    bool count_instructions = false;
    uint64_t instructions = 0;
    uint64_t services = 0;  // DOS and BIOS calls served
};
DosCpuCounts &dos_cpu_counts();

#endif
