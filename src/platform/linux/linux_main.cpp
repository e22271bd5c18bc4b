// kelvaros: the tool on Linux.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../common/run_report.h"
#include "../common/run_signals.h"
#include "../common/term_view.h"
#include "../platform.h"
#include "linux_backend.h"

namespace {

const char HELP[] =
    "Usage: kelvaros [--plain] [--accept-risk] [--report FILE] [SWITCH]... [--] FW-File\n"
    "Flash FW-File into the TQ3370 keyboard/embedded controller, back its flash up\n"
    "into FW-File (/B), compare its flash with FW-File (/R), update it to FW-File\n"
    "(/U), or show FW-File's version (/I). Needs root for the ports, except for\n"
    "/I. The burner code is read from KELVAROS.B02 in the current directory.\n"
    "\n"
    "Switches (either case):\n"
    "  /B        back the flash up into FW-File (an existing file is replaced\n"
    "            only by a complete backup, never written over)\n"
    "  /Snn      backup size in KB, 1 to 64 (default 64)\n"
    "  /R        compare the flash with FW-File, reading only (not with /B, /I)\n"
    "  /U        update: flash FW-File only where the flash differs, after\n"
    "            saving the old flash into a new KVOLDnnn.BIN (not with /B, /I, /R)\n"
    "  /C        no byte-sum check of the image\n"
    "  /I        show the image's version only\n"
    "  /V        no confirmation question\n"
    "\n"
    "Options of the Linux tool, before the switches:\n"
    "  --plain   plain lines, one per step, instead of the live screen\n"
    "            (chosen by itself below 80 x 25 and on unusable terminals)\n"
    "  --accept-risk\n"
    "            start the burner although the kernel's ACPI EC driver owns\n"
    "            its ports, and flash on battery power\n"
    "  --report FILE\n"
    "            append one JSON line about the run to FILE (a plain file of\n"
    "            this user; a link is refused)\n"
    "  --        ends the switches: what follows is FW-File, even if it\n"
    "            begins with / (an absolute path)\n"
    "  --help    show this help and exit\n"
    "  --version show the version and exit\n"
    "\n"
    "A name that begins with / is a switch: give FW-File as a relative path\n"
    "(./fw.bin) or after --.\n"
    "\n"
    "Exit status: 0 after a completed run, 1 after a failure, a usage error, a\n"
    "refusal or a failed backup, 255 when FW-File fails to close at the end;\n"
    "a compare: 0 identical, 2 different, 1 failed; an update: 0 updated or\n"
    "already there, 1 failed.\n"
    "The manual page kelvaros(1) tells the rest.\n";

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

// A switch looks like /B or /S32; /home/me/fw.bin was meant as a file.
bool looks_like_path(const char *arg) { return arg[0] == '/' && std::strchr(arg + 1, '/') != nullptr; }

// What the run does to the flash: a backup with /B anywhere on the command
// line, a compare with /R; /I only reads the image and never reaches the
// burner, so it counts with the compare: neither writes the flash.
RunActivity run_activity(const std::vector<char *> &args)
{
    RunActivity what = RUN_FLASH;
    for (size_t i = 1; i < args.size(); ++i) {
        const char *a = args[i];
        if (a[0] != '/' || a[1] == '\0')
            continue;
        if (a[1] == 'B' || a[1] == 'b')
            what = RUN_BACKUP;
        else if (std::strchr("IiRr", a[1]) != nullptr && what == RUN_FLASH)
            what = RUN_COMPARE;
    }
    return what;
}

}  // namespace

int main(int argc, char **argv)
{
    // Recognised only as the whole first argument: every other command line
    // goes to the tool as it always has.
    if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(HELP, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs(VERSION, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    int first = 1;
    bool plain = false, accept_risk = false;
    const char *report = nullptr;
    for (; first < argc; ++first) {
        if (std::strcmp(argv[first], "--plain") == 0)
            plain = true;
        else if (std::strcmp(argv[first], "--accept-risk") == 0)
            accept_risk = true;
        else if (std::strcmp(argv[first], "--report") == 0 && first + 1 < argc)
            report = argv[++first];
        else
            break;
    }
    // Refused before anything else happens: a run that cannot be reported
    // does not start.
    std::string report_error;
    if (report != nullptr && !report_open(report, report_error)) {
        std::fprintf(stderr, "kelvaros: %s\n", report_error.c_str());
        return 1;
    }
    // The tool's command line: its name, the switches, and after "--" the
    // names, made relative when absolute.
    std::vector<std::string> args{argv[0]};
    bool names = false;
    std::string misread;
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        if (!names && arg == "--") {
            names = true;
            continue;
        }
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
    if (!misread.empty())
        linux_set_failure_hint("kelvaros: " + misread +
                               " was read as a switch; put -- before an absolute FW-File");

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
    RunActivity activity = run_activity(tool_argv);
    run_signals_set_activity(activity);
    linux_set_run(activity == RUN_FLASH, accept_risk);
    linux_watch_for_report(std::vector<std::string>(args.begin() + 1, args.end()));
    linux_check_instance();
    tool_argv.push_back(nullptr);
    int status = kelvaros_main(int(args.size()), tool_argv.data()) & 0xFF;
    linux_finish(status);
}
