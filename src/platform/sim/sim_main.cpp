// kelvaros-sim: KELVAROS on a simulated PC.
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "../common/run_signals.h"
#include "../common/term_view.h"
#include "sim_live.h"
#include "sim_options.h"
#include "tq3370.h"

namespace {

// The model's summary line; false when the simulated PC itself failed.
bool report_machine()
{
    const SimMachine &m = sim();
    if (const Tq3370 *model = tq3370())
        std::fprintf(stderr, "%s\n", model->summary().c_str());
    if (!m.machine_error.empty()) {
        std::fprintf(stderr, "kelvaros-sim: %s\n", m.machine_error.c_str());
        return false;
    }
    return true;
}

// In a terminal, without --screen, the run is shown live; a terminal too
// small for the screen is refused before anything runs.
int run_live(const SimOptions &options, const std::vector<std::string> &tool_args)
{
    TermSize size;
    term_is_terminal(&size);
    std::string refusal = term_size_refusal("kelvaros-sim", size);
    if (!refusal.empty()) {
        std::fprintf(stderr, "%s\n", refusal.c_str());
        return 1;
    }
    std::setlocale(LC_CTYPE, "");  // the screen's glyphs follow the locale
    run_signals_install();
    term_input_quiet();
    SimLive live(!options.fast, !options.keys_given);
    sim_reset(options.config);
    sim().observer = &live;
    int status = sim_run_tool(options, tool_args);
    sim().observer = nullptr;
    live.finish();
    bool machine_ok = report_machine();
    run_signals_act();
    return machine_ok ? status : 2;
}

bool wants_live(const SimOptions &options)
{
    TermSize size;
    return !options.screen_given && options.screen_file.empty() && term_is_terminal(&size);
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    SimOptions options;
    std::string error;
    if (!sim_parse_options(args, options, error)) {
        std::fprintf(stderr, "kelvaros-sim: %s\n%s", error.c_str(), sim_usage().c_str());
        return 2;
    }
    std::vector<std::string> tool_args{"KELVAROS"};
    tool_args.insert(tool_args.end(), options.tool_args.begin(), options.tool_args.end());

    if (wants_live(options))
        return run_live(options, tool_args);

    sim_reset(options.config);
    int status = sim_run_tool(options, tool_args);

    const SimMachine &m = sim();
    if (!report_machine())
        return 2;
    std::fwrite(m.pre_clear_text.data(), 1, m.pre_clear_text.size(), stdout);
    // A run that never cleared the screen has shown only its lines of text.
    if (options.screen != "none" && (m.console.cleared_once() || !options.screen_file.empty())) {
        std::string screen = sim_render_screen(options.screen);
        if (options.screen_file.empty()) {
            std::fwrite(screen.data(), 1, screen.size(), stdout);
        } else {
            std::FILE *out = std::fopen(options.screen_file.c_str(), "wb");
            if (out == nullptr || std::fwrite(screen.data(), 1, screen.size(), out) != screen.size() ||
                std::fclose(out) != 0) {
                std::fprintf(stderr, "kelvaros-sim: cannot write %s\n", options.screen_file.c_str());
                return 2;
            }
        }
    }
    std::fflush(stdout);
    return status;
}
