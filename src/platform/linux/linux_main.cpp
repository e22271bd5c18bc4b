// kelvaros: the tool on Linux.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../maps/switches.h"
#include "../../seam/platform.h"
#include "../common/cause.h"
#include "../common/run_report.h"
#include "../common/run_signals.h"
#include "../common/switch_help.h"
#include "../common/term_view.h"
#include "linux_backend.h"

namespace {

const char HELP_HEAD[] =
    "Usage: kelvaros [OPTION]... [SWITCH]... [--] FW-File\n"
    "Flash FW-File into the TQ3370 keyboard/embedded controller, back its flash up\n"
    "into FW-File (/B), compare its flash with FW-File (/R), update it to FW-File\n"
    "(/U), or show FW-File's version (/I). Needs root for the ports, except for\n"
    "/I. The burner code is read from KELVAROS.B02 in the current directory:\n"
    "it comes with the firmware (the sample in share/kelvaros is for /I only).\n"
    "\n"
    "Switches (either case; /V/B is /V /B):\n";

const char HELP_TAIL[] =
    "\n"
    "Options of the Linux tool, anywhere before --:\n"
    "  --plain   plain lines, one per step, instead of the live screen\n"
    "            (chosen by itself below 80 x 25 and on unusable terminals)\n"
    "  --accept-risk\n"
    "            start the burner although the kernel's ACPI EC driver owns\n"
    "            its ports, and flash on battery power\n"
    "  --report FILE\n"
    "            append one JSON line about the run to FILE (a plain file of\n"
    "            this user; a link is refused)\n"
    "  --        ends the options and switches: what follows is FW-File, even\n"
    "            if it begins with / (an absolute path) or -\n"
    "  -h, --help  show this help and exit (the whole first argument)\n"
    "  --version show the version and exit (the same)\n"
    "\n"
    "A name that begins with / is a switch, one that begins with - an option:\n"
    "give such a FW-File as a relative path (./fw.bin) or after --. Of two\n"
    "file names the last is FW-File.\n"
    "\n"
    "Exit status: 0 after a completed run, 1 after a failure, a usage error, a\n"
    "refusal or a failed backup, 255 when FW-File fails to close at the end;\n"
    "a compare: 0 identical, 2 different, 1 failed; an update: 0 updated or\n"
    "already there, 1 failed; 4 in place of 0 when the output (standard\n"
    "output or error, or the --report line) could not be written.\n"
    "The manual page kelvaros(1) tells the rest.\n";

std::string help_text() { return HELP_HEAD + switch_help_lines(2) + HELP_TAIL; }

const char VERSION[] = "kelvaros (KELVAROS) " KELVAROS_VERSION "\n" KELVAROS_COPYRIGHT "\n";

// An absolute path as one relative to the current directory, so that the
// tool's own switch rule (a leading / makes a switch) never sees its slash.
bool relative_name(const std::string &path, std::string &relative)
{
    std::vector<char> cwd(4096);
    while (getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (cwd.size() > (1u << 20))
            return false;
        cwd.resize(cwd.size() * 2);
    }
    size_t start = path.find_first_not_of('/');
    if (start == std::string::npos)
        return false;  // the root directory is no file
    relative = "./";
    for (const char *p = cwd.data(); *p != '\0'; ++p)
        if (*p == '/' && p[1] != '\0')
            relative += "../";
    relative += path.substr(start);
    return true;
}

// A switch looks like /B, /S32 or /V/B; /home/me/fw.bin was meant as a
// file: it has a part that is no switch.
bool looks_like_path(const char *arg)
{
    if (arg[0] != '/' || std::strchr(arg + 1, '/') == nullptr)
        return false;
    const char *text;
    char letter;
    while (switch_next(&arg, &letter, &text))
        if (switch_row(letter) == nullptr)
            return true;
    return false;
}

bool is_help(const char *arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

// An argument before "--" that begins with '-' and is not an option of
// the Linux tool: a usage error that names it, not a file to open.
int unknown_option(const std::string &arg)
{
    if (is_help(arg.c_str()) || arg == "--version")
        std::fprintf(stderr, "kelvaros: %s only as the whole first argument\n", arg.c_str());
    else
        std::fprintf(stderr,
                     "kelvaros: unknown option %s (kelvaros --help lists them; a FW-File whose name "
                     "begins with - goes after --)\n",
                     arg.c_str());
    return 1;
}

// Where a burner code file comes from, for the line of one that does not
// open. The sample is no burner for a real controller: its bytes are ours.
std::string burner_hint()
{
    std::string sample = cause_installed_sample("KELVAROS.B02");
    return " (the burner code is read from the current directory: copy in the one that comes with the "
           "firmware; " +
           (sample.empty() ? std::string("the sample that make install puts in share/kelvaros")
                           : "the sample " + sample) +
           " is for /I runs only)";
}

// Standard input, output and error opened on /dev/null where they are
// closed, before any file is opened: a closed one's number would go to the
// lock or the report, and the screen or an error line into that file. A
// closed output still counts as one that could not be written (closed[]).
// False when /dev/null itself cannot be opened.
bool standard_streams_valid(bool closed[3])
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number: this one, as those below it are open.
        int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd) {
            if (opened >= 0)
                close(opened);
            return false;
        }
        closed[fd] = true;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    bool closed[3] = {false, false, false};
    if (!standard_streams_valid(closed)) {
        // Standard error may be the one that is closed: said where it can be.
        const char line[] = "kelvaros: standard input, output or error is closed and /dev/null cannot be "
                            "opened in its place\n";
        (void)!write(STDERR_FILENO, line, sizeof line - 1);
        return 1;
    }
    linux_watch_output(closed[STDOUT_FILENO], closed[STDERR_FILENO]);
    // Recognised only as the whole first argument: every other command line
    // goes to the tool as it always has.
    if (argc >= 2 && is_help(argv[1])) {
        std::fputs(help_text().c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs(VERSION, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    bool plain = false, accept_risk = false;
    const char *report = nullptr;
    // The tool's command line: its name, the switches, and after "--" the
    // names, made relative when absolute. The Linux tool's own options may
    // stand anywhere before "--".
    std::vector<std::string> args{argv[0]};
    bool names = false;
    std::string misread;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!names && arg == "--") {
            names = true;
            continue;
        }
        if (!names && arg == "--plain") {
            plain = true;
            continue;
        }
        if (!names && arg == "--accept-risk") {
            accept_risk = true;
            continue;
        }
        if (!names && arg == "--report") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kelvaros: --report takes a FILE\n");
                return 1;
            }
            report = argv[++i];
            continue;
        }
        if (!names && arg.size() > 1 && arg[0] == '-')
            return unknown_option(arg);
        if (names && !arg.empty() && arg[0] == '/') {
            std::string relative;
            if (!relative_name(arg, relative)) {
                std::fprintf(stderr, "kelvaros: cannot name %s from the current directory\n", argv[i]);
                return 1;
            }
            arg = relative;
        } else if (!names && misread.empty() && looks_like_path(argv[i])) {
            misread = arg;
        }
        args.push_back(arg);
    }
    // Refused before anything else happens: a run that cannot be reported
    // does not start.
    std::string report_error;
    if (report != nullptr && !report_open(report, report_error)) {
        std::fprintf(stderr, "kelvaros: %s\n", report_error.c_str());
        return 1;
    }
    if (!misread.empty())
        linux_set_failure_hint(misread + " was read as switches: put -- before an absolute FW-File");

    cause_set_burner_hint(burner_hint());
    cause_set_notice_sink([](const std::string &line) {
        std::fprintf(stderr, "kelvaros: %s\n", line.c_str());
        report_note("kelvaros: " + line);
    });

    TermSize size;
    bool terminal = term_is_terminal(&size);
    plain = term_plain_chosen("kelvaros", plain, terminal, size);
    // The glyphs of the screen follow the locale's character set.
    std::setlocale(LC_CTYPE, "");
    run_signals_install();
    term_input_quiet();
    linux_start(terminal || plain, plain);
    std::vector<char *> tool_argv;
    for (std::string &a : args)
        tool_argv.push_back(&a[0]);
    std::fputs(fw_operands_note("kelvaros", int(tool_argv.size()), tool_argv.data()).c_str(), stderr);
    // A flash or an update may write the flash; /I never reaches the burner.
    uint8_t mode = switches_run(int(tool_argv.size()), tool_argv.data());
    run_signals_set_mode(mode);
    linux_set_run(mode == MODE_FLASH || mode == MODE_UPDATE, accept_risk, mode != MODE_INFO);
    linux_ports_needed(mode != MODE_INFO);
    linux_watch_for_report(std::vector<std::string>(args.begin() + 1, args.end()));
    linux_check_instance();
    linux_start_guard();
    tool_argv.push_back(nullptr);
    int status = kelvaros_main(int(args.size()), tool_argv.data()) & 0xFF;
    linux_finish(status);
}
