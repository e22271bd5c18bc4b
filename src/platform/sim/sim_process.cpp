// The tool's process on the simulated machine: one run, or one piece of it.
#include "sim_process.h"

#include "../../seam/platform.h"
#include "../common/cause.h"

SimProcess sim_process_state;

namespace {

// At the machine's power-on nothing of an earlier run in this process is
// left: its files, its memory, its output, a cause it noted.
void forget_process()
{
    SimProcess &p = sim_process();
    sim_end_process();
    p.stdout_text.clear();
    p.files_left_open = 0;
    p.cause_line.clear();
    (void)cause_take_line();
    (void)cause_take_notices();
}

[[maybe_unused]] const bool hooked = (sim_program_end = forget_process, true);

}  // namespace

int sim_run(const std::vector<std::string> &args)
{
    SimProcess &p = sim_process();
    std::vector<std::string> copies(args);
    std::vector<char *> argv;
    for (auto &a : copies)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int status;
    int jumped = setjmp(p.exit_point);
    if (jumped == 0) {
        status = kelvaros_main(int(args.size()), argv.data()) & 0xFF;
        p.files_left_open = p.files.size();
    } else
        status = jumped & 0xFF;  // process_exit sets bit 8 so that status 0 can jump too
    p.cause_line = cause_take_line();

    if (status == SIM_EXIT_NO_KEY && sim().keys_ran_out)
        sim_remove_new_files();
    sim_end_process();
    sim_run_ended();
    return status;
}

int sim_call(const std::function<void()> &body)
{
    SimProcess &p = sim_process();
    int jumped = setjmp(p.exit_point);
    if (jumped != 0)
        return jumped & 0xFF;
    body();
    return -1;
}
