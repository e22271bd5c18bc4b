// The command line of kelvaros-sim: its own options, then the tool's.
#ifndef KELVAROS_SIM_OPTIONS_H
#define KELVAROS_SIM_OPTIONS_H

#include <string>
#include <vector>

#include "../dos_cpu/dos_cpu.h"
#include "../linux_trap/linux_trap.h"
#include "../machine/sim_machine.h"

struct SimOptions {
    SimConfig config;
    std::string screen = "text";  // text | ansi | raw | svg | none
    bool screen_given = false;
    std::string screen_file;
    bool keys_given = false;
    bool fast = false;  // live view: no pacing to the model's clock
    std::string dos_program;  // run this real-mode program on the emulated CPU
    SimDosSetup dos;          // ... with this DOS user's set-up around it
    std::string linux_program;  // run this installed kelvaros with its port instructions trapped
    TrapSetup trap;             // ... on a PC like this one
    bool trap_given = false;    // any of the options of that set-up was given
    bool plain = false;  // the screen as plain lines while the run goes
    std::string report_file;  // --report: the run's line appended there
    std::vector<std::string> tool_args;  // without the tool's name
};

// Parses argv (without the program name). Returns false with a message in
// error when an option is unknown or its value is bad.
bool sim_parse_options(const std::vector<std::string> &args, SimOptions &options,
                       std::string &error);

// The usage text of kelvaros-sim.
std::string sim_usage();

// Runs the tool as the options choose: the native core, the DOS program on
// the emulated CPU, or the installed Linux program trapped (its final
// screen and lines of text then in sim(), the machine written back as at
// the end of every run). tool_args[0] is the tool's name. Returns its exit
// status, SIM_EXIT_NO_KEY or SIM_EXIT_OWN_ERROR (with sim().machine_error).
int sim_run_tool(const SimOptions &options, const std::vector<std::string> &tool_args);

// What the last run of the Linux program left besides the machine (the
// signal that ended it, its traps).
const TrapResult &sim_last_trapped();

// The final screen in the chosen format ("" for none).
std::string sim_render_screen(const std::string &format);

#endif
