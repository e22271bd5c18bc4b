// kelvaros-sim: KELVAROS on a simulated PC.
#include <cstdio>
#include <string>
#include <vector>

#include "sim_options.h"
#include "tq3370.h"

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

    sim_reset(options.config);
    int status = sim_run(tool_args);

    const SimMachine &m = sim();
    if (const Tq3370 *model = tq3370())
        std::fprintf(stderr, "%s\n", model->summary().c_str());
    if (!m.bench_error.empty()) {
        std::fprintf(stderr, "kelvaros-sim: %s\n", m.bench_error.c_str());
        return 2;
    }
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
