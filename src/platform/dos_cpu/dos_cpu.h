// KELVAROS.COM as shipped, on an emulated x86 CPU in real mode inside the
// simulated PC: its IN and OUT reach the same bus, its DOS and BIOS calls
// are served from the same screen, keys, files and clock.
#ifndef KELVAROS_DOS_CPU_H
#define KELVAROS_DOS_CPU_H

#include <cstdint>
#include <string>
#include <vector>

// What a DOS user's set-up adds around a program on the emulated CPU.
struct SimDosSetup {
    std::string stdin_name, stdout_name;  // COMMAND.COM's < and >, DOS names
    std::string video = "80x25";          // the starting mode: 40x25, 80x25, 80x50, mono
    // A disk that refuses writes to the file of this DOS name: at its create
    // (at_write 0) or from its at_write-th write on, as a critical error.
    struct DiskFault {
        bool not_ready = false;  // else write-protected
        std::string name;
        uint64_t at_write = 0;
    };
    std::vector<DiskFault> disk_faults;
    bool no_bios_wait = false;  // INT 15h AH=86h refused, as older BIOSes do
    bool given = false;         // any of these was given
};

// Runs the real-mode program in the file program with the tool's
// arguments (args[0], the tool's name, is left out of the command tail) on
// the PC that sim_reset powered on. Returns the program's ERRORLEVEL;
// SIM_EXIT_NO_KEY when the key script ran out; SIM_EXIT_OWN_ERROR with
// sim().machine_error set when the program could not be loaded or run, or
// called a service that the simulated PC does not serve.
int dos_cpu_run(const std::string &program, const std::vector<std::string> &args,
                const SimDosSetup &setup = SimDosSetup());
// The set-up of the run in progress.
const SimDosSetup &dos_setup();

// What the last run executed. Services are always counted; instructions
// and stores only when asked for before the run (a hook on every one).
struct DosCpuCounts {
    bool count_instructions = false;
    uint64_t instructions = 0;
    uint64_t stores = 0;       // writes to guest memory, stack pushes included
    uint64_t services = 0;     // DOS and BIOS calls served
    uint64_t video_calls = 0;  // of them, INT 10h
    // The handshake's wait loops: a turn is a poll of a status port, the
    // delay read of port 0x80, and the next poll of the same port; the
    // instructions and stores from one poll to the next are the turn's.
    uint64_t wait_turns = 0;  // two port accesses each
    uint64_t wait_instructions = 0;
    uint64_t wait_stores = 0;
};
DosCpuCounts &dos_cpu_counts();

// The interrupt vectors that the last run's program left other than it
// found them (DOS would put back only INT 22h to 24h).
const std::vector<uint8_t> &dos_cpu_vectors_left_changed();

#endif
