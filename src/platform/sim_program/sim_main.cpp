// kelvaros-sim: KELVAROS on a simulated PC.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../../maps/switches.h"
#include "../../seam/platform.h"
#include "../common/cause.h"
#include "../common/run_report.h"
#include "../common/run_signals.h"
#include "../common/switch_help.h"
#include "../common/term_view.h"
#include "../machine/tq3370.h"
#include "../sim/sim_process.h"
#include "sim_live.h"
#include "sim_options.h"

namespace {

// The model's summary line; false when the simulated PC itself failed.
bool report_machine()
{
    const SimMachine &m = sim();
    const std::string &cause_line = sim_process().cause_line;
    if (!cause_line.empty())
        std::fprintf(stderr, "kelvaros: %s\n", cause_line.c_str());
    if (const Tq3370 *model = tq3370())
        std::fprintf(stderr, "%s\n", model->summary().c_str());
    if (!m.machine_error.empty()) {
        std::fprintf(stderr, "kelvaros-sim: %s\n", m.machine_error.c_str());
        return false;
    }
    return true;
}

// --report: the screen watched from the machine's power-on, at every port
// access, on the simulated PC's own clock (a tick is about a microsecond).
void watch_for_report(const SimOptions &options, const std::vector<std::string> &tool_args)
{
    if (!report_active())
        return;
    std::vector<std::string> args(tool_args.begin() + 1, tool_args.end());
    report_watch(&sim().console, [] { return sim().st->clock; },
                 ReportRun{"kelvaros-sim", args, options.config.dir});
    sim().watch = report_look;
}

// The run's line; one that cannot be written gives the run the status
// kelvaros gives it.
int finish_report(int status)
{
    if (!sim_process().cause_line.empty())
        report_note("kelvaros: " + sim_process().cause_line);  // as standard error has it
    std::string error;
    if (report_finish(status, error))
        return status;
    std::fprintf(stderr, "kelvaros-sim: %s\n", error.c_str());
    return report_status(status, false);
}

// The line the tool waits at: the question on the screen, or before the
// screen is cleared the last line of text (an overwrite question).
std::string waiting_line()
{
    const SimMachine &m = sim();
    if (m.console.cleared_once())
        return m.console.row_text(m.console.row());
    const std::string &text = m.pre_clear_text;
    size_t end = text.find_last_not_of("\r\n");
    if (end == std::string::npos)
        return "";
    size_t start = text.find_last_of("\r\n", end);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, end + 1 - start);
}

// Without the live view: signals end the run as the live view's do (the
// controller given back, a backup's temporary file removed, the output as
// at the end of a run), and held from the download on. Without --keys the
// keys come from standard input, one byte at each key wait: from a pipe, so
// that `echo y | kelvaros-sim ...` answers the question and an endless
// source (yes) is read only as far as needed; or from the terminal when
// only the output goes elsewhere (a log, less, a screen file), with the
// line waited at shown on standard error, which still reaches the operator.
class SimBatch : public SimObserver {
public:
    SimBatch(bool stdin_keys, bool terminal, std::function<void()> output)
        : stdin_keys_(stdin_keys), terminal_(terminal), output_(std::move(output))
    {
    }
    void bus_access() override { poll(); }
    void download_begins() override { run_signals_hold(); }
    void delayed() override { poll(); }
    // The end of the input is as a key script that ran out.
    bool key(uint8_t *key) override
    {
        poll();
        if (!stdin_keys_)
            return false;
        if (terminal_)
            std::fprintf(stderr, "kelvaros-sim: a key for: %s\n", waiting_line().c_str());
        return term_wait_key(key, [this] { poll(); });
    }
    bool keys_of_its_own() const override { return stdin_keys_; }

private:
    void poll()
    {
        if (ending_)
            return;
        int sig = run_signals_take_end();
        if (sig != 0) {
            ending_ = true;
            kelvaros_stop();
            sim().trace_flush();
            output_();
            (void)finish_report(128 + sig);  // the signal ends the run all the same
            run_signals_die(sig);
        }
        if (run_signals_take_held())
            run_signals_show_notice(sim().console);
    }

    bool stdin_keys_;
    bool terminal_;  // standard input is the terminal
    std::function<void()> output_;
    bool ending_ = false;
};

// What a run without the live view leaves on standard output (or in
// --screen-file): its lines of text, then the screen; false when the
// screen file cannot be written.
// The reason of the first write to standard output that failed (0: none).
int stdout_error = 0;

void put_out(const void *bytes, size_t size)
{
    if (size != 0 && std::fwrite(bytes, 1, size, stdout) != size && stdout_error == 0)
        stdout_error = errno != 0 ? errno : EIO;
}

bool write_output(const SimOptions &options)
{
    const SimMachine &m = sim();
    put_out(m.pre_clear_text.data(), m.pre_clear_text.size());
    // Text left without its line end ends its line before the screen that
    // follows it.
    if (m.console.cleared_once() && !m.pre_clear_text.empty() && m.pre_clear_text.back() != '\n')
        put_out("\n", 1);
    // A run that never cleared the screen has shown only its lines of text.
    if (options.screen != "none" && (m.console.cleared_once() || !options.screen_file.empty())) {
        std::string screen = sim_render_screen(options.screen);
        if (options.screen_file.empty()) {
            put_out(screen.data(), screen.size());
        } else {
            std::FILE *out = std::fopen(options.screen_file.c_str(), "wb");
            if (out == nullptr || std::fwrite(screen.data(), 1, screen.size(), out) != screen.size() ||
                std::fclose(out) != 0) {
                std::fprintf(stderr, "kelvaros-sim: cannot write %s\n", options.screen_file.c_str());
                return false;
            }
        }
    }
    errno = 0;
    if (std::fflush(stdout) != 0 && stdout_error == 0)
        stdout_error = errno != 0 ? errno : EIO;
    return true;
}

// The run's status once its output is out: 4 in place of 0 when standard
// output did not take it all (a full disk, a closed descriptor), said on
// standard error, as kelvaros does.
int with_output_checked(int status)
{
    errno = 0;
    if (std::fflush(stdout) != 0 && stdout_error == 0)
        stdout_error = errno != 0 ? errno : EIO;
    if (stdout_error == 0 && std::ferror(stdout))
        stdout_error = EIO;  // a write of the view's, whose reason stdio did not keep
    if (stdout_error == 0)
        return status;
    std::fprintf(stderr, "kelvaros-sim: the screen could not be written to standard output (%s)\n",
                 std::strerror(stdout_error));
    return report_status(status, false);
}

// The screen shown as the run goes: live in a terminal that can hold it,
// otherwise (or with --plain) as plain lines.
int run_view(const SimOptions &options, const std::vector<std::string> &tool_args, bool terminal,
             const TermSize &size)
{
    bool plain = term_plain_chosen("kelvaros-sim", options.plain, terminal, size);
    std::setlocale(LC_CTYPE, "");  // the screen's glyphs follow the locale
    run_signals_install();
    term_input_quiet();
    // A log is not watched: only a terminal gets the bus paced to real time.
    SimLive live(!options.fast && terminal, !options.keys_given, plain);
    sim_reset(options.config);
    watch_for_report(options, tool_args);
    sim().observer = &live;
    int status = sim_run_tool(options, tool_args);
    sim().observer = nullptr;
    live.finish();
    // A signal held during the flash leaves the exit status the run's own.
    return with_output_checked(finish_report(report_machine() ? status : SIM_EXIT_OWN_ERROR));
}

// Where the simulated PC's burner code file comes from, for the line of one
// that does not open.
std::string burner_hint()
{
    std::string sample = cause_installed_sample("KELVAROS.B02");
    return " (the burner code is read from the simulated PC's current directory, --dir; a sample: " +
           (sample.empty() ? std::string("examples/KELVAROS.B02 of the source, share/kelvaros once installed")
                           : sample) +
           ")";
}

// The installed Linux program with its port instructions trapped: its
// terminal is read back into the screen, its own --report and --plain do
// what kelvaros-sim's do for the other ways, a signal for the run goes on
// to it, and one that ended it ends kelvaros-sim as it would have ended
// the run.
int run_linux_program(const SimOptions &options, const std::vector<std::string> &tool_args, bool terminal)
{
    SimOptions shown = options;
    // Without a screen to print, the program's terminal is shown as it draws.
    shown.trap.live = !options.screen_given && options.screen_file.empty() && (terminal || options.plain);
    if (!options.keys_given)
        term_input_quiet();
    int status = sim_run_tool(shown, tool_args);
    const TrapResult &r = sim_last_trapped();
    bool machine_ok = report_machine();
    if (status == SIM_EXIT_OWN_ERROR && !r.error.empty())
        return SIM_EXIT_OWN_ERROR;
    bool output_ok = shown.trap.live || write_output(options);
    if (!machine_ok || !output_ok)
        return SIM_EXIT_OWN_ERROR;
    // A signal that ended the program ends kelvaros-sim as it would have
    // ended the run (a SIGKILL at an access is the run's own end).
    if (status != SIM_EXIT_NO_KEY && r.killed_by != 0 && r.killed_by != SIGKILL)
        run_signals_die(r.killed_by);
    return with_output_checked(status);
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Recognised only as the whole first argument, as by kelvaros.
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "--version")) {
        std::fputs(args[0] != "--version" ? sim_usage().c_str()
                                       : "kelvaros-sim (KELVAROS) " KELVAROS_VERSION "\n" KELVAROS_COPYRIGHT "\n",
                   stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    SimOptions options;
    std::string error;
    if (!sim_parse_options(args, options, error)) {
        std::fprintf(stderr, "kelvaros-sim: %s (see kelvaros-sim --help)\n", error.c_str());
        return SIM_EXIT_OWN_ERROR;
    }
    TermSize size;
    bool terminal = term_is_terminal(&size);
    if (!options.linux_program.empty()) {
        std::vector<std::string> tool_args{options.linux_program};
        tool_args.insert(tool_args.end(), options.tool_args.begin(), options.tool_args.end());
        return run_linux_program(options, tool_args, terminal);
    }
    if (!options.report_file.empty() && !report_open(options.report_file, error)) {
        std::fprintf(stderr, "kelvaros-sim: %s\n", error.c_str());
        return SIM_EXIT_OWN_ERROR;
    }
    cause_set_burner_hint(burner_hint());
    cause_set_notice_sink([](const std::string &line) {
        std::fprintf(stderr, "kelvaros: %s\n", line.c_str());
        report_note("kelvaros: " + line);
    });
    std::vector<std::string> tool_args{"KELVAROS"};
    tool_args.insert(tool_args.end(), options.tool_args.begin(), options.tool_args.end());
    std::vector<char *> tool_argv;
    for (std::string &a : tool_args)
        tool_argv.push_back(&a[0]);
    std::fputs(fw_operands_note("kelvaros", int(tool_argv.size()), tool_argv.data()).c_str(), stderr);
    // A held signal's notice says what the run does, as kelvaros's does.
    run_signals_set_mode(switches_run(int(tool_argv.size()), tool_argv.data()));

    if (!options.screen_given && options.screen_file.empty() && (terminal || options.plain))
        return run_view(options, tool_args, terminal, size);

    run_signals_install();
    term_input_quiet();  // keys typed at the terminal ahead of a wait do not echo
    SimBatch batch(!options.keys_given, isatty(STDIN_FILENO) != 0, [&options] { (void)write_output(options); });
    sim_reset(options.config);
    watch_for_report(options, tool_args);
    sim().observer = &batch;
    int status = sim_run_tool(options, tool_args);
    sim().observer = nullptr;
    if (!report_machine() || !write_output(options))
        return finish_report(SIM_EXIT_OWN_ERROR);
    return with_output_checked(finish_report(status));
}
