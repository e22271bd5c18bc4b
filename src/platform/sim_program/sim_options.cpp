// Option table of kelvaros-sim.
#include "sim_options.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "../../maps/ports.h"
#include "../common/switch_help.h"
#include "../dos_cpu/dos_cpu.h"
#include "../machine/chipset_model.h"
#include "../sim/sim_process.h"

namespace {

// Turns the command line into a SimOptions, builds the help text, and starts the tool in one of
// three ways. One table of option rows drives both sim_parse_options and sim_usage. The parser
// finds the row and passes the value to its handler, which fills in options and returns true, or
// leaves a reason in error and returns false to stop parsing. Handlers that belong to the DOS or
// Linux way also set a given flag, which ways_agree checks once all arguments are read.
// sim_run_tool then picks the way from the program names in options, and sim_render_screen turns
// the resulting console into bytes.
typedef bool (*OptionHandler)(const std::string &value, SimOptions &options, std::string &error);

// One row describes an option to the parser and to the help alike. A null value_name makes the
// parser leave the next argument alone and makes the help print the bare name.
struct OptionRow {
    const char *name;
    const char *value_name;  // null: the option takes no value
    const char *help;        // "{}" stands for what list gives
    OptionHandler handle;
    // A function rather than a string, so that the values are fetched when sim_usage builds the
    // help. Rows that leave it out get null, and their help is printed as written.
    std::string (*list)() = nullptr;  // the values, from their own table
};

// Checked now: a run in a directory that is not there would fail at its
// first file with the tool's own open failure, as if the tool were wrong.
bool opt_dir(const std::string &v, SimOptions &o, std::string &error)
{
    // stat follows symbolic links, so a link to a directory is accepted as one.
    struct stat st;
    if (stat(v.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "--dir " + v + ": no such directory";
        return false;
    }
    o.config.dir = v;
    return true;
}

bool opt_keys(const std::string &v, SimOptions &o, std::string &)
{
    o.config.keys = v;
    // Kept apart from the text itself, so that an empty key script still counts as a script: with
    // the flag set, keys no longer come from standard input.
    o.keys_given = true;
    return true;
}

// KEY@TICKS[+HOLD]: one character, or enter, space or esc; decimal ticks.
bool opt_key_at(const std::string &v, SimOptions &o, std::string &error)
{
    const uint64_t PRESS_TICKS = 100000;  // a person's key press, about 100 ms
    static const struct {
        const char *name;
        uint8_t key;
    } NAMED[] = {{"enter", '\r'}, {"space", ' '}, {"esc", 0x1B}};
    // The last @ splits the value, so the @ key itself can be given: @@500 is the key @ at tick
    // 500. Without any @ both parts stay empty and the checks below refuse the value.
    size_t at = v.rfind('@');
    std::string key = v.substr(0, at == std::string::npos ? 0 : at);
    std::string when = at == std::string::npos ? "" : v.substr(at + 1);
    // Key 0 stands for a key not recognised yet, and the hold starts at the default, so a value
    // without +HOLD needs no further step.
    SimTimedKey k{0, 0, PRESS_TICKS};
    for (const auto &n : NAMED)
        if (key == n.name)
            k.key = n.key;
    if (key.size() == 1)
        k.key = uint8_t(key[0]);
    size_t plus = when.find('+');
    char *end = nullptr;
    // The first character must be a digit because strtoull by itself would also take leading
    // spaces and a sign.
    bool ok = k.key != 0 && !when.empty() && std::isdigit(uint8_t(when[0]));
    if (ok)
        k.at = std::strtoull(when.c_str(), &end, 10);
    // With a +, the tick number must end exactly at it, and a digit must follow. For a@2000+50,
    // the first number stops at the +, at becomes 2000 and hold becomes 50. If the + is the last
    // character, when[plus + 1] reads the string's terminating null, which is no digit.
    if (ok && plus != std::string::npos) {
        ok = end == when.c_str() + plus && std::isdigit(uint8_t(when[plus + 1]));
        if (ok)
            k.hold = std::strtoull(when.c_str() + plus + 1, &end, 10);
    }
    // end is set whenever ok is still true, so testing ok first keeps a null end from being read.
    // Whatever is left after the last number refuses the value.
    if (!ok || *end != '\0') {
        error = "--key-at takes KEY@TICKS[+HOLD] (KEY one character, enter, space or esc), not " + v;
        return false;
    }
    // An equality test is enough, as a call adds one key at most. The table is checked before the
    // push, so the limit itself can be reached.
    if (o.config.timed_keys.size() == SIM_TIMED_KEYS_MAX) {
        error = "--key-at: more than " + std::to_string(SIM_TIMED_KEYS_MAX) + " keys";
        return false;
    }
    o.config.timed_keys.push_back(k);
    return true;
}

bool opt_screen(const std::string &v, SimOptions &o, std::string &error)
{
    // The accepted names must stay in step with sim_render_screen, which returns an empty string
    // for a format it does not know, with no error.
    if (v != "text" && v != "ansi" && v != "raw" && v != "svg" && v != "none") {
        error = "--screen takes text, ansi, raw, svg or none";
        return false;
    }
    o.screen = v;
    // Recorded even when the format named is the default: main takes the view that shows the
    // screen as the run goes only when no format was asked for, so naming one also selects the
    // printed final screen.
    o.screen_given = true;
    return true;
}

// Like --screen, a file name here turns the running view off. The file is opened by write_output
// after the run, so a path that cannot be written is reported then.
bool opt_screen_file(const std::string &v, SimOptions &o, std::string &)
{
    o.screen_file = v;
    return true;
}

bool opt_trace(const std::string &v, SimOptions &o, std::string &)
{
    o.config.trace_file = v;
    return true;
}

bool opt_fast(const std::string &, SimOptions &o, std::string &)
{
    o.fast = true;
    return true;
}

// Does more than change the look: without a terminal on the output, it is what makes main choose
// the running view over the final screen. With --linux-program it is handed on to the program.
bool opt_plain(const std::string &, SimOptions &o, std::string &)
{
    o.plain = true;
    return true;
}

// An existing flash file must be a plain file that fits the flash; an
// absent one is made at the end of the run from the factory image. Either
// must be writable now: found out only after the run, the run was wasted.
bool opt_flash(const std::string &v, SimOptions &o, std::string &error)
{
    struct stat st;
    if (stat(v.c_str(), &st) == 0) {
        // A smaller file passes, as the size is checked against the upper bound alone.
        if (!S_ISREG(st.st_mode) || st.st_size > FLASH_SIZE) {
            error = "--flash " + v + ": not a file of at most " + std::to_string(FLASH_SIZE) + " bytes";
            return false;
        }
        if (access(v.c_str(), W_OK) != 0) {
            error = "--flash " + v + ": cannot be written";
            return false;
        }
    } else {
        // Finds the directory the new file would go into: x.bin gives ., /x.bin gives /, and
        // a/b/x.bin gives a/b. The root needs its own case because cutting at slash 0 would leave
        // an empty name.
        size_t slash = v.rfind('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : v.substr(0, slash);
        // Making a file needs write permission on its directory, so that is what is tested. st is
        // used again here, its first contents being of no use after the failed stat.
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(dir.c_str(), W_OK) != 0) {
            error = "--flash " + v + ": cannot be made in " + dir;
            return false;
        }
    }
    o.config.tq3370.flash_file = v;
    return true;
}

bool opt_ec_version(const std::string &v, SimOptions &o, std::string &error)
{
    return tq3370_parse_version(v, o.config.tq3370, error);
}

bool opt_fault(const std::string &v, SimOptions &o, std::string &error)
{
    return sim_parse_fault(v, o.config, error);
}

bool opt_timing(const std::string &v, SimOptions &o, std::string &error)
{
    return tq3370_parse_timing(v, o.config.tq3370, error);
}

// NAME:COUNT, split at the last colon.
bool name_count(const std::string &v, const char *option, std::string &name, uint64_t &count,
                std::string &error)
{
    // Splitting at the last colon lets the name contain colons. Base 0 takes the number in
    // decimal, in hexadecimal with 0x or in octal with a leading 0, so A:B:0x10 gives the name A:B
    // and the count 16.
    size_t colon = v.rfind(':');
    char *end = nullptr;
    unsigned long long n =
        colon == std::string::npos ? 0 : std::strtoull(v.c_str() + colon + 1, &end, 0);
    // The order matters: without a colon end is still null, and the first test stops the others
    // from using it. An empty name, a missing number and trailing characters are refused too. name
    // and count are written after these checks, so a refused value leaves both as they were.
    if (colon == std::string::npos || colon == 0 || end == v.c_str() + colon + 1 || *end != '\0') {
        error = std::string(option) + " takes NAME:COUNT";
        return false;
    }
    name = v.substr(0, colon);
    count = n;
    return true;
}

bool opt_read_error(const std::string &v, SimOptions &o, std::string &error)
{
    return name_count(v, "--read-error", o.config.read_error_file, o.config.read_error_after, error);
}

bool opt_write_error(const std::string &v, SimOptions &o, std::string &error)
{
    return name_count(v, "--write-error", o.config.write_error_file, o.config.write_error_after,
                      error);
}

bool opt_chipset(const std::string &v, SimOptions &o, std::string &error)
{
    if (!sim_chipset_known(v)) {
        error = "--chipset takes " + sim_chipset_names();
        return false;
    }
    o.config.chipset = v;
    return true;
}

// Only the name is kept here. main opens the file before the run for the native and DOS ways,
// while for --linux-program the name is passed to the program, which writes its own report.
bool opt_report(const std::string &v, SimOptions &o, std::string &)
{
    o.report_file = v;
    return true;
}

bool opt_dos_program(const std::string &v, SimOptions &o, std::string &)
{
    o.dos_program = v;
    return true;
}

bool opt_stdin(const std::string &v, SimOptions &o, std::string &)
{
    o.dos.stdin_name = v;
    // Marks that an option of the DOS way was used, so that ways_agree can refuse it when no
    // --dos-program came with it. The test waits until then because the two may be given in either
    // order.
    o.dos.given = true;
    return true;
}

bool opt_stdout(const std::string &v, SimOptions &o, std::string &)
{
    o.dos.stdout_name = v;
    o.dos.given = true;
    return true;
}

bool opt_video(const std::string &v, SimOptions &o, std::string &error)
{
    if (v != "40x25" && v != "80x25" && v != "80x50" && v != "mono") {
        error = "--video takes 40x25, 80x25, 80x50 or mono";
        return false;
    }
    o.dos.video = v;
    o.dos.given = true;
    return true;
}

// KIND:NAME or KIND:NAME:N, NAME a name in the PC's current directory.
bool opt_disk_fault(const std::string &v, SimOptions &o, std::string &error)
{
    std::vector<std::string> parts;
    // Cuts the value at each colon. At the last part colon is npos, so the length colon - start is
    // far larger than what remains and substr stops at the end of the string. not-ready:A.BIN:3
    // gives three parts, and an empty value gives one empty part.
    for (size_t start = 0;;) {
        size_t colon = v.find(':', start);
        parts.push_back(v.substr(start, colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    SimDosSetup::DiskFault f;
    char *end = nullptr;
    // Without a third part at_write keeps the default of DiskFault, and end is not looked at.
    if (parts.size() == 3)
        f.at_write = std::strtoull(parts[2].c_str(), &end, 10);
    // A given N must be a whole decimal number above 0. An empty third part converts to 0 and is
    // refused by the same test.
    bool count_ok = parts.size() == 2 || (f.at_write > 0 && *end == '\0');
    if ((parts[0] != "write-protect" && parts[0] != "not-ready") || parts.size() < 2 ||
        parts.size() > 3 || parts[1].empty() || !count_ok) {
        error = "--disk-fault takes write-protect:NAME[:N] or not-ready:NAME[:N]";
        return false;
    }
    f.not_ready = parts[0] == "not-ready";
    f.name = parts[1];
    o.dos.disk_faults.push_back(f);
    o.dos.given = true;
    return true;
}

bool opt_no_bios_wait(const std::string &, SimOptions &o, std::string &)
{
    o.dos.no_bios_wait = true;
    o.dos.given = true;
    return true;
}

bool opt_linux_program(const std::string &v, SimOptions &o, std::string &)
{
    o.linux_program = v;
    return true;
}

bool opt_battery(const std::string &, SimOptions &o, std::string &)
{
    // Sets the fact for the simulated PC and, in the same assignment, the mark that ways_agree
    // uses to insist on --linux-program.
    o.trap.battery = o.trap_given = true;
    return true;
}

bool opt_acpi_ec(const std::string &, SimOptions &o, std::string &)
{
    o.trap.acpi_ec = o.trap_given = true;
    return true;
}

bool opt_other_instance(const std::string &, SimOptions &o, std::string &)
{
    o.trap.other_instance = o.trap_given = true;
    return true;
}

bool opt_no_port_access(const std::string &, SimOptions &o, std::string &)
{
    o.trap.no_port_access = o.trap_given = true;
    return true;
}

bool opt_machine(const std::string &v, SimOptions &o, std::string &)
{
    o.trap.machine_file = v;
    o.trap_given = true;
    return true;
}

bool opt_root(const std::string &v, SimOptions &o, std::string &)
{
    o.trap.root = v;
    o.trap_given = true;
    return true;
}

// A port access's number: decimal from 1.
bool access_number(const std::string &text, uint64_t &n)
{
    // strtoull alone would accept spaces and a sign, hence the digit test first. 12 gives 12; 0
    // and 12x are refused, though n has been written by then, so callers must go by the return
    // value.
    char *end = nullptr;
    if (text.empty() || !std::isdigit(uint8_t(text[0])))
        return false;
    n = std::strtoull(text.c_str(), &end, 10);
    return *end == '\0' && n >= 1;
}

// SIGNAL@N: a signal by name (KILL, TERM, SIGINT ...) or number.
bool opt_signal_at(const std::string &v, SimOptions &o, std::string &error)
{
    static const struct {
        const char *name;
        int number;
    } NAMES[] = {{"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL},
                 {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"ALRM", SIGALRM}, {"TERM", SIGTERM},
                 {"TSTP", SIGTSTP}, {"SEGV", SIGSEGV}, {"BUS", SIGBUS},   {"PIPE", SIGPIPE}};
    size_t at = v.find('@');
    std::string name = v.substr(0, at == std::string::npos ? 0 : at);
    // The SIG prefix is optional, so SIGTERM and TERM find the same row. compare copes with names
    // shorter than three characters.
    if (name.compare(0, 3, "SIG") == 0)
        name = name.substr(3);
    TrapSetup::SignalAt s{0, 0};
    for (const auto &n : NAMES)
        if (name == n.name)
            s.signal = n.number;
    // Numbers are tried only when no name matched, which also reaches signals that are not in the
    // table.
    if (s.signal == 0 && !name.empty() && std::isdigit(uint8_t(name[0])))
        s.signal = std::atoi(name.c_str());
    // Testing for the missing @ first matters, since at + 1 would wrap round to 0 and the whole
    // value would be read as the access number. The signal must lie between 1 and NSIG - 1.
    // TERM@40 is stored as SIGTERM before access 40.
    if (at == std::string::npos || s.signal <= 0 || s.signal >= NSIG ||
        !access_number(v.substr(at + 1), s.access)) {
        error = "--signal-at takes SIGNAL@N (a name such as KILL or TERM, or a number; N the port "
                "access from 1), not " + v;
        return false;
    }
    o.trap.signals.push_back(s);
    o.trap_given = true;
    return true;
}

bool opt_kill_guard_at(const std::string &v, SimOptions &o, std::string &error)
{
    if (!access_number(v, o.trap.kill_guard_at)) {
        error = "--kill-guard-at takes a port access's number from 1, not " + v;
        return false;
    }
    o.trap_given = true;
    return true;
}

// The chipsets with the default marked.
std::string chipset_list() { return sim_chipset_names(SimConfig().chipset); }

// The order of the rows is the order of the help. A new option needs a handler and a row here, and
// both the parser and the help pick it up; one that belongs to the DOS or Linux way must also set
// its given flag and be named in the message of ways_agree.
const OptionRow OPTIONS[] = {
    {"--dir", "DIR", "current directory of the simulated PC", opt_dir},
    {"--keys", "TEXT", "key codes the operator types, in order", opt_keys},
    {"--key-at", "KEY@TICKS[+HOLD]", "repeatable: KEY pressed on the keyboard at TICKS, let go HOLD "
                                     "(100000) later", opt_key_at},
    {"--screen", "FORMAT", "final screen: text, ansi, raw, svg or none", opt_screen},
    {"--screen-file", "FILE", "write the final screen to FILE", opt_screen_file},
    {"--trace", "FILE", "every port access and BIOS call to FILE, one line each", opt_trace},
    {"--flash", "FILE", "the controller's flash, loaded from FILE and written back at the end",
     opt_flash},
    {"--ec-version", "MAJOR.MINOR:B1,B2,B3", "answers to 0xD5 (decimal) and 0xD7 (hexadecimal bytes)",
     opt_ec_version},
    {"--fault", "FAULT", "repeatable: {}", opt_fault, sim_fault_forms},
    {"--timing", "NAME=TICKS", "repeatable: {} (1 tick = 1 port access)", opt_timing,
     tq3370_timing_names},
    {"--report", "FILE", "append the run's report, one JSON line, to FILE", opt_report},
    {"--read-error", "NAME:COUNT", "reads of file NAME fail after COUNT bytes", opt_read_error},
    {"--write-error", "NAME:COUNT", "a file made as NAME fills its disk after COUNT bytes",
     opt_write_error},
    {"--chipset", "NAME", "{}", opt_chipset, chipset_list},
    {"--fast", nullptr, "live view in a terminal: do not pace the bus to real time", opt_fast},
    {"--plain", nullptr, "the screen as plain lines, one per step, as the run goes", opt_plain},
    {"--dos-program", "FILE", "run the real-mode program FILE (KELVAROS.COM) on an emulated CPU "
                              "in place of the native core", opt_dos_program},
    {"--stdin", "NAME", "with --dos-program: the program's standard input from NAME, as < does",
     opt_stdin},
    {"--stdout", "NAME", "with --dos-program: the program's standard output into NAME, as > does",
     opt_stdout},
    {"--video", "MODE", "with --dos-program: the starting video mode, 40x25, 80x25, 80x50 or mono",
     opt_video},
    {"--disk-fault", "KIND:NAME[:N]", "with --dos-program, repeatable: writes to NAME meet a "
                                      "critical error (write-protect or not-ready) at its create "
                                      "or from its Nth write on", opt_disk_fault},
    {"--no-bios-wait", nullptr, "with --dos-program: the BIOS refuses INT 15h AH=86h",
     opt_no_bios_wait},
    {"--linux-program", "FILE", "run the installed Linux program FILE (kelvaros) with its port "
                                "instructions trapped, in place of the native core", opt_linux_program},
    {"--battery", nullptr, "with --linux-program: the PC runs on its battery", opt_battery},
    {"--acpi-ec", nullptr, "with --linux-program: the kernel's ACPI EC driver owns 0x62/0x66",
     opt_acpi_ec},
    {"--other-instance", nullptr, "with --linux-program: another kelvaros holds the lock",
     opt_other_instance},
    {"--no-port-access", nullptr, "with --linux-program: ioperm and iopl are refused",
     opt_no_port_access},
    {"--root", "DIR", "with --linux-program: lay the kernel's files out in DIR and keep them",
     opt_root},
    {"--machine", "FILE", "with --linux-program: keep the machine in FILE (its kernel's files in "
                          "FILE.root) from run to run", opt_machine},
    {"--signal-at", "SIGNAL@N", "with --linux-program, repeatable: the program gets SIGNAL just "
                                "before port access N", opt_signal_at},
    {"--kill-guard-at", "N", "with --linux-program: its guard process is killed just before port "
                             "access N", opt_kill_guard_at},
};

// The options of one way in need that way.
bool ways_agree(const SimOptions &options, std::string &error)
{
    // The first conflict found is the one reported.
    if (options.dos.given && options.dos_program.empty())
        error = "--stdin, --stdout, --video, --disk-fault and --no-bios-wait need --dos-program";
    else if (options.trap_given && options.linux_program.empty())
        error = "--battery, --acpi-ec, --other-instance, --no-port-access, --root, --machine, "
                "--signal-at and --kill-guard-at need --linux-program";
    else if (!options.linux_program.empty() && !options.dos_program.empty())
        error = "--linux-program and --dos-program are two ways to run a program: one at a time";
    // The result is read from error itself, so the caller must pass in an empty string: text left
    // from before would count as a refusal.
    return error.empty();
}

}  // namespace

// Walks the arguments once, with i on the next one not yet used. A repeated option runs its
// handler again, so a single setting such as --dir takes the last value, while --key-at,
// --signal-at and --disk-fault add to their lists. On failure options may be partly filled in and
// error holds the reason; printing it is left to the caller.
bool sim_parse_options(const std::vector<std::string> &args, SimOptions &options,
                       std::string &error)
{
    // Its own options anywhere before "--"; every other argument is the
    // tool's, in order, and everything after "--" as it stands.
    size_t i = 0;
    while (i < args.size()) {
        const std::string &arg = args[i];
        if (arg == "--") {
            // The -- itself is dropped and the rest is copied without a look, which is how a tool
            // argument that begins with - gets through.
            options.tool_args.insert(options.tool_args.end(), args.begin() + long(i) + 1, args.end());
            break;
        }
        // Switches such as /V, file names, an empty argument and a lone - all go to the tool.
        if (arg.size() < 2 || arg[0] != '-') {
            options.tool_args.push_back(arg);
            ++i;
            continue;
        }
        // Refused rather than passed on, so that a mistyped option is not taken for an argument of
        // the tool.
        if (arg[1] != '-') {
            error = "unknown option " + arg + ": a tool argument that begins with - goes after --";
            return false;
        }
        std::string name = arg, value;
        // A flag of its own, because an empty value does not tell the two forms apart: --keys= has
        // a value, the empty one, and must not take the next argument as well.
        bool inline_value = false;
        // The first = splits, so the value may hold more of them: --timing=NAME=5 gives the name
        // --timing and the value NAME=5.
        size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inline_value = true;
        }
        const OptionRow *row = nullptr;
        for (const OptionRow &r : OPTIONS)
            if (name == r.name)
                row = &r;
        if (row == nullptr) {
            error = "unknown option " + name;
            // main answers these two when they come first, so reaching this point means that
            // something stood before them or was attached to them.
            if (name == "--help" || name == "--version")
                error = name + " only as the whole first argument";
            return false;
        }
        if (row->value_name != nullptr && !inline_value) {
            if (i + 1 >= args.size()) {
                error = name + " needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like, even -- or another option's name.
            // This step and the one at the end of the loop move past both: in --keys y /I, i goes
            // from 0 to 2, where /I is read next.
            value = args[++i];
        }
        if (!row->handle(value, options, error))
            return false;
        ++i;
    }
    return ways_agree(options, error);
}

// Built from the same table that the parser searches, so an option cannot be accepted and yet be
// absent from the help.
std::string sim_usage()
{
    std::string text = "usage: kelvaros-sim [OPTIONS] [--] KELVAROS-ARGUMENTS...\n"
                       "Runs KELVAROS on a simulated PC and exits with its exit status.\n\n";
    for (const OptionRow &r : OPTIONS) {
        std::string left = std::string("  ") + r.name;
        if (r.value_name != nullptr)
            left += std::string(" ") + r.value_name;
        // The help texts start in column 26, counted from 0. "  --dir DIR" is 11 characters and is
        // padded to 26; "  --key-at KEY@TICKS[+HOLD]" is 27 and gets two spaces instead, so that
        // its help does not run into it.
        if (left.size() < 26)
            left.resize(26, ' ');
        else
            left += "  ";
        std::string help = r.help;
        // Replaces the first {} with the row's list. A row without a list keeps its text
        // unchanged.
        size_t at = help.find("{}");
        if (r.list != nullptr && at != std::string::npos)
            help.replace(at, 2, r.list());
        text += left + help + "\n";
    }
    // These two have no row in the table, as main handles them before parsing. Their text is
    // padded by hand to the same column 26.
    text += "  -h, --help              show this help and exit (the whole first argument)\n"
            "  --version               show the version and exit (the same)\n"
            "\n"
            "Its options may stand anywhere before --; every other argument is the\n"
            "tool's, and so is everything after --. The tool's switches (either case;\n"
            "/V/B is /V /B):\n";
    text += switch_help_lines(2);
    text += "\n"
            "Exit status: the tool's (0, 1, 2, 4 or 255); " + std::to_string(SIM_EXIT_NO_KEY) +
            " when a key was wanted and none\n"
            "was left; " + std::to_string(SIM_EXIT_OWN_ERROR) +
            " when the simulated PC itself failed (a bad option, a --dir or\n"
            "--flash it cannot use, a DOS or Linux program it cannot run); 128 + N\n"
            "when signal N ended the run.\n";
    return text;
}

namespace {

// The outcome of the latest --linux-program run, kept here because sim_run_tool returns only a
// status, while main also needs the error text and the signal that ended the program.
TrapResult last_trapped;

}  // namespace

// Gives a reference to the one stored result, so a later trapped run changes what an earlier
// caller sees. It is meaningful after sim_run_tool has taken the Linux way.
const TrapResult &sim_last_trapped() { return last_trapped; }

// tool_args must hold the program's name as its first element, followed by the tool's arguments.
// For the native and DOS ways the caller resets the simulated PC with options.config and sets the
// observer beforehand; the Linux way gets the configuration passed in directly.
int sim_run_tool(const SimOptions &options, const std::vector<std::string> &tool_args)
{
    if (!options.linux_program.empty()) {
        // The program's own --report and --plain; keys from standard input
        // without --keys, one at each wait.
        TrapSetup setup = options.trap;
        // These settings are parsed as options common to all ways, so they are copied into the
        // trap's own setup here. setup is a copy because options is const.
        setup.plain = options.plain;
        setup.report_file = options.report_file;
        setup.stdin_keys = !options.keys_given;
        setup.stdin_terminal = isatty(STDIN_FILENO) != 0;
        // Drops the program's name, which is passed separately as linux_program.
        std::vector<std::string> args(tool_args.begin() + 1, tool_args.end());
        // Stored before the error is looked at, so that the caller can still read it through
        // sim_last_trapped.
        last_trapped = linux_trap_run(options.linux_program, options.config, setup, args);
        if (!last_trapped.error.empty()) {
            // Put where report_machine looks, which prints it and reports the failure. The screen
            // and the lines of text are not taken over in this case.
            sim().machine_error = last_trapped.error;
            return SIM_EXIT_OWN_ERROR;
        }
        // The results are copied into the simulated PC, so that the code that prints the screen
        // and the summary reads the same places whichever way the run went.
        sim().console = last_trapped.screen;
        sim().pre_clear_text = last_trapped.lines;
        sim_process().stdout_text = last_trapped.lines;
        sim_run_ended();
        // Running out of keys takes precedence over the status the program ended with.
        return last_trapped.keys_ran_out ? SIM_EXIT_NO_KEY : last_trapped.status;
    }
    // The native core is the default way. ways_agree has already refused a command line that names
    // both kinds of program.
    if (options.dos_program.empty())
        return sim_run(tool_args);
    return dos_cpu_run(options.dos_program, tool_args, options.dos);
}

// Renders the console as it stands, so it is called after the run. none is not handled here:
// write_output tests for it before calling.
std::string sim_render_screen(const std::string &format)
{
    const ConsoleModel &c = sim().console;
    if (format == "text")
        return c.text();
    if (format == "ansi")
        return c.ansi();
    if (format == "raw")
        return c.raw();
    if (format == "svg")
        return c.svg();
    return "";
}
