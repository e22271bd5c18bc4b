// The core in-process on the simulated machine: the tool runs as a function
// of this process, with the platform layer (sim_platform.cpp) over the
// machine's bus, screen, keys and disk. This is what holds the tool's
// process: its standard output, open files, memory blocks and exit.
#ifndef KELVAROS_SIM_PROCESS_H
#define KELVAROS_SIM_PROCESS_H

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "../machine/sim_machine.h"

struct PlatFile;

struct SimProcess {
    std::string stdout_text;  // everything the tool wrote to standard output
    std::set<uint8_t *> blocks;
    std::set<PlatFile *> files;
    std::jmp_buf exit_point;
    // Files the tool left open when kelvaros_main returned (a process exit
    // leaves them to the end of the process, as DOS closes them).
    size_t files_left_open = 0;
    std::string cause_line;  // the tool's failure exit: what failed and why ("": none)
};

// The one tool process of this program (see sim() for why a plain object).
extern SimProcess sim_process_state;
inline SimProcess &sim_process() { return sim_process_state; }

// Runs the tool with the given arguments (argv[0] is the tool's name) on the
// machine that sim_reset powered on, and returns its exit status; files
// left open are closed and memory released, as the end of a DOS process does.
int sim_run(const std::vector<std::string> &args);

// Runs one piece of the tool (a test calling a core function directly) with
// the process exit in place: returns the exit status if it ended the
// process, or -1 when it returned.
int sim_call(const std::function<void()> &body);

// What the end of a DOS process does: close every open file, free every block.
void sim_end_process();
// A run that the bench ends where the PC would wait for ever (no key left)
// ends as a stop ends it: the files it made new and still holds open (a
// backup's temporary file) are removed, before sim_end_process closes them.
void sim_remove_new_files();

#endif
