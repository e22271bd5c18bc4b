// The live terminal view, seen from the terminal's side: kelvaros-sim in a
// pseudo-terminal, and the final screen's rendering.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <signal.h>

#include <regex>

#include "platform/common/term_view.h"
#include "pty_harness.h"
#include "sim_harness.h"

namespace {

const char *const ENTER_SCREEN = "\x1b[?1049h";  // xterm's alternate screen
const char *const LEAVE_SCREEN = "\x1b[?1049l";
const char *const HIDE_CURSOR = "\x1b[?25l";
const char *const SHOW_CURSOR = "\x1b[?25h";

// A directory with the burner code and a 64 KB image whose byte sum is zero.
struct FlashFiles {
    TempDir dir;
    FlashFiles()
    {
        dir.write("KELVAROS.B02", burner_hex(0xFE00, 0xFFFF));
        dir.write("FW.BIN", zero_sum_image(0x10000, "$Rev: 7 $"));
    }
};

std::vector<std::string> sim(std::vector<std::string> args)
{
    args.insert(args.begin(), KELVAROS_SIM_BIN);
    return args;
}

bool same_modes(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
           a.c_cflag == b.c_cflag;
}

// What the scrollback holds after the program has given the screen back.
std::string scrollback(const PtyRun &run) { return strip_escapes(after_last(run.output, LEAVE_SCREEN)); }

TEST(LiveView, WholeFlashRunGivesTheTerminalBackAndLeavesTheScreenInTheScrollback)
{
    FlashFiles f;
    PtyRun run = run_in_pty(sim({"--fast", "--dir", f.dir.path(), "--keys", "y", "--", "FW.BIN"}));
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_TRUE(same_modes(run.before, run.after));
    ASSERT_NE(run.output.find(ENTER_SCREEN), std::string::npos) << "the view never started";
    // The cursor hidden during the run is shown again at the end.
    EXPECT_GT(run.output.rfind(SHOW_CURSOR), run.output.rfind(HIDE_CURSOR));
    std::string after = after_last(run.output, LEAVE_SCREEN);
    std::string text = strip_escapes(after);
    EXPECT_NE(text.find("Flash tool for TQ3370 KBC/EC controller ver.1.07"), std::string::npos);
    EXPECT_NE(text.find("Flashing successfully !!!"), std::string::npos);
    EXPECT_NE(text.find("Please reboot the system if the keyboard does not work."), std::string::npos);
    // Results keep their colour: yellow on black.
    EXPECT_NE(after.find("\x1b[0;93;40mPASS"), std::string::npos);
    // The whole 64 KB run, frame to final screen, stays within 64 KB on the wire.
    EXPECT_LE(run.output.size(), 65536u) << "bytes written: " << run.output.size();
}

// The lines of a text that match a pattern.
std::vector<std::string> lines_matching(const std::string &text, const std::string &pattern)
{
    std::vector<std::string> found;
    std::regex re(pattern);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (std::regex_search(line, re))
            found.push_back(line);
        start = end + 1;
    }
    return found;
}

// Far above what a run needs (a few MB), far below what a view that grows
// at every port access takes.
const long PEAK_MEMORY_MAX_KB = 64 * 1024;

// Under valgrind the program the test starts runs under it too, and its
// resident size is mostly valgrind's own (about 80 MB): the bound says
// nothing there, and memcheck's leak check stands in for it.
bool under_valgrind(void)
{
    const char *preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}

TEST(PlainView, TerminalsThatCannotShowTheScreenGetAWholeRunAsPlainLines)
{
    struct Case {
        int cols, rows;
        const char *term;
        const char *says;  // the line on standard error
    } cases[] = {
        {80, 24, "xterm-256color", "the terminal is 80 x 24, smaller than the 80 x 25 screen"},
        {0, 0, "vt100", "the terminal does not tell its size"},
        {80, 25, "xterm-nosuch", "the terminal type xterm-nosuch is unknown here"},
        {132, 43, "dumb", "the terminal type dumb cannot place the cursor"},
    };
    FlashFiles f;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        PtyOptions o;
        o.cols = c.cols;
        o.rows = c.rows;
        o.term = c.term;
        // Paced as a person would watch it; the harness kills a run that hangs.
        PtyRun run = run_in_pty(sim({"--dir", f.dir.path(), "--keys", "y", "--", "FW.BIN"}), o);
        EXPECT_EQ(run.exit_code(), 0);
        if (!under_valgrind()) {
            EXPECT_LE(run.peak_rss_kb, PEAK_MEMORY_MAX_KB);
        }
        const std::string &out = run.output;
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << "cursor control in the plain output";
        EXPECT_NE(out.find(std::string("kelvaros-sim: ") + c.says + ": plain output"), std::string::npos) << out;
        // Each step once, with its result, in the order of the run.
        const char *steps[] = {
            "         Loading FW file ........................length:10000.. PASS\r\n",
            "         FW version (FW file): Rev: 7 ",
            "         Do you want to flash the controller? (Y/N)\r\n",
            "         Downloading burner code into the controller .......... PASS\r\n",
            "         Erasing ..... ........................................ PASS\r\n",
            "         Blanking check ....................................... PASS\r\n",
            "         Programming .......................................... PASS\r\n",
            "         Verifying ............................................ PASS\r\n",
            "         Flashing successfully !!!\r\n",
            "         Please reboot the system if the keyboard does not work.\r\n",
        };
        size_t at = 0;
        for (const char *step : steps) {
            size_t found = out.find(step, at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << step << out;
            EXPECT_EQ(out.find(step, found + 1), std::string::npos) << "twice: " << step;
            at = found == std::string::npos ? at : found;
        }
        // Progress: at most one line per 10 %, each under its step.
        std::vector<std::string> programming = lines_matching(out, "Programming \\.+ [0-9]+%");
        EXPECT_GE(programming.size(), 5u) << out;
        EXPECT_LE(programming.size(), 9u) << out;
        EXPECT_EQ(lines_matching(out, "^[0-9]+%").size(), 0u) << "a figure without its step";
        EXPECT_EQ(lines_matching(out, "Verifying \\.+ [0-9]+%").size(), programming.size());
    }
}

TEST(PlainView, OptionGivesPlainLinesInAFullTerminalAndInALog)
{
    FlashFiles f;
    PtyRun run = run_in_pty(sim({"--plain", "--fast", "--dir", f.dir.path(), "--keys", "y", "--", "FW.BIN"}));
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(run.output.find('\x1b'), std::string::npos);
    EXPECT_NE(run.output.find("         Verifying ............................................ PASS\r\n"),
              std::string::npos);
    EXPECT_EQ(run.output.find("plain output"), std::string::npos) << "asked for: no note";

    PipeRun log = run_piped(sim({"--plain", "--dir", f.dir.path(), "--keys", "y", "--", "FW.BIN"}));
    EXPECT_EQ(log.exit_code(), 0);
    EXPECT_NE(log.out.find("         Programming .......................................... 50%\n"),
              std::string::npos)
        << log.out;
    EXPECT_NE(log.out.find("         Flashing successfully !!!\n"), std::string::npos);
    // The lines only: no final screen after them.
    EXPECT_EQ(lines_matching(log.out, "Flashing successfully").size(), 1u);

    // The flash question's answer is not shown, as the screen does not show
    // it: a piped one (an ignored key too) as one from --keys. The overwrite
    // question's answer ends its own line before the screen.
    const std::string refused = "         Do you want to flash the controller? (Y/N)\n         Exiting ...\n";
    PipeRun asked = run_piped_input(sim({"--plain", "--dir", f.dir.path(), "--", "FW.BIN"}), "xn");
    EXPECT_EQ(asked.exit_code(), 1) << asked.err;
    EXPECT_NE(asked.out.find(refused), std::string::npos) << asked.out;
    PipeRun scripted = run_piped(sim({"--plain", "--dir", f.dir.path(), "--keys", "xn", "--", "FW.BIN"}));
    EXPECT_EQ(scripted.exit_code(), 1) << scripted.err;
    EXPECT_NE(scripted.out.find(refused), std::string::npos) << scripted.out;
    f.dir.write("OLD.BIN", std::string("an old backup"));
    PipeRun over = run_piped_input(sim({"--plain", "--dir", f.dir.path(), "--", "/B", "/S1", "OLD.BIN"}), "y");
    EXPECT_EQ(over.exit_code(), 0) << over.err;
    EXPECT_EQ(over.out.rfind("\nOverwrite OLD.BIN?(Y/N)y\n*****", 0), 0u) << over.out;

    // A run that never waits nor touches a port gets them too.
    PipeRun info = run_piped(sim({"--plain", "--dir", f.dir.path(), "--", "/I", "FW.BIN"}));
    EXPECT_EQ(info.exit_code(), 0);
    EXPECT_EQ(info.out.find('\x1b'), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\n         FW version (FW file): Rev: 7 "), std::string::npos) << info.out;
}

TEST(PlainView, FailureTextsAndTheScrolledStepAreaComeOnceEach)
{
    // A byte that takes its third program fails the first two verifies: the
    // step area scrolls through three cycles, and the verify failures
    // carry their texts.
    FlashFiles f;
    PipeRun run = run_piped(
        sim({"--plain", "--fault", "weak=1234:2", "--dir", f.dir.path(), "--keys", "y", "--", "FW.BIN"}));
    EXPECT_EQ(run.exit_code(), 0) << run.out;
    std::vector<std::string> fails = lines_matching(run.out, "Verifying \\.+1234 exp:[0-9A-F]{2} ret:[0-9A-F]{2} FAIL$");
    EXPECT_EQ(fails.size(), 2u) << run.out;
    EXPECT_EQ(lines_matching(run.out, "Erasing [. ]+ PASS$").size(), 3u) << run.out;
    EXPECT_EQ(lines_matching(run.out, "Verifying \\.+ PASS$").size(), 1u);
    EXPECT_EQ(lines_matching(run.out, "Finding PCI BIOS").size(), 1u);
}

TEST(PlainView, AFailureComesAfterTheStepItCutShortInScreenOrder)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;  // after the files
        const char *file, *bytes;       // one file replaced (null: none)
        std::vector<const char *> lines;  // in this order, each once
    } cases[] = {
        {"bad byte sum", {"/I", "FW.BIN"}, "FW.BIN", "\x01\x02\x03",
         {"Loading FW file ........................length:00003..\n", "\nChecksum byte is incorrect !!\n",
          "\nGeneral failure !\n"}},
        {"empty image", {"/I", "FW.BIN"}, "FW.BIN", "",
         {"Loading FW file ........................length:00000..\n", "\nNo enough memory to load FW file !!\n",
          "\nGeneral failure !\n"}},
        {"bad burner file", {"/V", "FW.BIN"}, "KELVAROS.B02", ":10FE000001\n",
         {"Loading burner code......", "\nKELVAROS.B02 line 1: ", "\nGeneral failure !\n"}},
        {"download refused", {"--fault", "burner-refuse", "--", "/V", "FW.BIN"}, nullptr, nullptr,
         {"Downloading burner code into the controller .........\n", "\nGeneral failure !\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlashFiles f;
        if (c.file != nullptr)
            f.dir.write(c.file, c.bytes);
        std::vector<std::string> args{"--plain", "--dir", f.dir.path()};
        if (c.args[0] != "--fault")
            args.push_back("--");
        args.insert(args.end(), c.args.begin(), c.args.end());
        PipeRun run = run_piped(sim(args));
        EXPECT_EQ(run.exit_code(), 1) << run.err;
        size_t at = 0;
        for (const char *line : c.lines) {
            size_t found = run.out.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << run.out;
            EXPECT_EQ(run.out.find(line, found + 1), std::string::npos) << "twice: " << line;
            at = found + 1;
        }
    }
}

// ---------------------------------------------------------------------------
// The command line around a run: help, version, keys from a pipe
// ---------------------------------------------------------------------------

TEST(SimCommandLine, HelpAndVersionOnlyAsTheWholeFirstArgument)
{
    PipeRun help = run_piped(sim({"--help"}));
    EXPECT_EQ(help.exit_code(), 0);
    EXPECT_EQ(help.err, "") << "no run, no summary line";
    EXPECT_EQ(help.out.rfind("usage: kelvaros-sim [OPTIONS] [--] KELVAROS-ARGUMENTS...\n", 0), 0u) << help.out;
    for (const char *option : {"--keys TEXT", "--plain", "--fault FAULT", "-h, --help", "--version"})
        EXPECT_NE(help.out.find(std::string("\n  ") + option), std::string::npos) << option;

    PipeRun version = run_piped(sim({"--version"}));
    EXPECT_EQ(version.exit_code(), 0);
    EXPECT_EQ(version.out, "kelvaros-sim (KELVAROS) 1.07\nCopyright (C) 2007-2026 KELVAROS project\n");

    // Elsewhere, and an option the simulated PC does not know, is its own
    // usage error, with a status that no run of the tool gives: one line,
    // as GNU tools give it, not the usage text.
    TempDir dir;
    const std::string see = " (see kelvaros-sim --help)\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } errors[] = {
        {{"--fast", "--help"}, "kelvaros-sim: --help only as the whole first argument" + see},
        {{"--hepl"}, "kelvaros-sim: unknown option --hepl" + see},
        {{"-x", "fw.bin"}, "kelvaros-sim: unknown option -x: a tool argument that begins with - goes after --" + see},
        {{"--chipset", "ich99", "--", "fw.bin"},
         "kelvaros-sim: --chipset takes cx700, ich7, ich8, ich9, mcp79, unknown or no-pci" + see},
        {{"--dir", dir.file("none"), "--", "fw.bin"}, "kelvaros-sim: --dir " + dir.file("none") + ": no such directory" + see},
        {{"--flash", dir.file("none/flash.bin"), "--", "fw.bin"},
         "kelvaros-sim: --flash " + dir.file("none/flash.bin") + ": cannot be made in " + dir.file("none") + see},
    };
    for (const Case &c : errors) {
        SCOPED_TRACE(c.args[0]);
        PipeRun late = run_piped(sim(c.args));
        EXPECT_EQ(late.exit_code(), SIM_EXIT_OWN_ERROR);
        EXPECT_EQ(late.err, c.err) << "checked before the run: no summary line";
        EXPECT_EQ(late.out, "");
    }
}

TEST(SimCommandLine, OfTwoFileNamesTheLastIsUsedAndSaidSo)
{
    FlashFiles f;
    // "/S 32" is two arguments: 32 is a name, and the backup goes there.
    PipeRun run = run_piped(sim({"--dir", f.dir.path(), "--", "/B", "NEW.BIN", "/S", "32"}));
    EXPECT_EQ(run.exit_code(), 0) << run.err;
    EXPECT_EQ(run.err.rfind("kelvaros: 32 is the FW-File; NEW.BIN is not used (the last file name counts)\n", 0),
              0u)
        << run.err;
    EXPECT_EQ(TempDir::read_path(f.dir.file("32")).size(), 0x10000u);
    EXPECT_FALSE(f.dir.exists("NEW.BIN"));
}

TEST(SimCommandLine, KeysComeFromStandardInputWhenItIsNoTerminal)
{
    struct Case {
        const char *input;
        std::vector<std::string> options;
        int status;
        const char *shows;
    } cases[] = {
        {"y", {}, 0, "Flashing successfully !!!"},
        {"xn", {}, 1, "Exiting ..."},  // a key other than Y or N is passed over
        {"", {}, 3, "Do you want to flash the controller? (Y/N)"},  // input ended
        {"y", {"--keys", "n"}, 1, "Exiting ..."},  // a key script wins
    };
    FlashFiles f;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("input ") + c.input);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--dir", f.dir.path(), "--", "FW.BIN"});
        PipeRun run = run_piped_input(sim(args), c.input);
        EXPECT_EQ(run.exit_code(), c.status) << run.err;
        EXPECT_NE(run.out.find(c.shows), std::string::npos) << run.out;
    }
}

// With only the output sent elsewhere, the operator still answers at the
// terminal, and standard error (still the terminal) shows what is asked.
TEST(SimCommandLine, KeysComeFromTheTerminalWhenTheOutputGoesElsewhere)
{
    struct Case {
        const char *command;  // after kelvaros-sim, for sh
        const char *asks, *type;
        int status;
        const char *log;  // the file the output went to
    } cases[] = {
        {"--fast -- FW.BIN > out.log", "a key for:          Do you want to flash the controller? (Y/N)", "n", 1,
         "out.log"},
        {"--fast -- FW.BIN | cat > out.log", "(Y/N)", "n", 1, "out.log"},
        {"--fast --screen-file screen.txt -- /B /S1 FW.BIN", "a key for: Overwrite FW.BIN?(Y/N)", "y", 0,
         "screen.txt"},
        {"--fast -- /B FW.BIN > out.log", "a key for: Overwrite FW.BIN?(Y/N)", "n", 1, "out.log"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        FlashFiles f;
        PtyOptions o;
        o.dir = f.dir.path();
        o.when = c.asks;
        o.type = c.type;
        // A pipeline's status is its last command's: cat's 0 would hide the
        // tool's, so that case asks the shell for the first one.
        std::string line = std::string(KELVAROS_SIM_BIN) + " " + c.command;
        if (std::strchr(c.command, '|') != nullptr)
            line = "set -o pipefail 2>/dev/null; " + line;
        PtyRun run = run_in_pty({"/bin/bash", "-c", line}, o);
        EXPECT_TRUE(run.triggered) << run.output;
        EXPECT_EQ(run.exit_code(), c.status) << run.output;
        EXPECT_TRUE(same_modes(run.before, run.after));
        std::string log = f.dir.read(c.log);
        EXPECT_NE(log.find(c.status == 0 ? "Please reboot the system" : "Exiting ..."), std::string::npos) << log;
    }
}

// Every line of a trace that is exactly `line`.
size_t trace_count(const std::string &trace, const std::string &line)
{
    size_t count = 0;
    for (size_t at = 0; (at = trace.find(line + "\n", at)) != std::string::npos; at += line.size())
        if (at == 0 || trace[at - 1] == '\n')
            ++count;
    return count;
}

TEST(LiveView, SignalBeforeTheDownloadEndsTheRunAndRestoresTheTerminalAndTheController)
{
    FlashFiles f;
    PtyOptions o;
    o.dir = f.dir.path();
    o.when = "(Y/N)";
    o.type = "\x03";  // Ctrl-C at the question
    PtyRun run = run_in_pty(sim({"--fast", "--trace", "trace.txt", "--", "FW.BIN"}), o);
    ASSERT_TRUE(run.triggered) << strip_escapes(run.output);
    EXPECT_EQ(run.killed_by(), SIGINT);
    EXPECT_TRUE(same_modes(run.before, run.after));
    std::string text = scrollback(run);
    EXPECT_NE(text.find("Do you want to flash the controller? (Y/N)"), std::string::npos) << text;
    EXPECT_EQ(text.find("Downloading"), std::string::npos);
    // The keyboard is handed back for the question and once more by the
    // stop (each time the keyboard's held keys let out, then command byte
    // 0x57 with the interface disabled again, then the enable that ends the
    // trace). A slow build may draw the question, and so take the Ctrl-C,
    // while the question's own hand-back still runs: the stop's then stands
    // for both.
    std::string trace = f.dir.read("trace.txt");
    EXPECT_GE(trace_count(trace, "out 60 57"), 1u) << trace;
    EXPECT_LE(trace_count(trace, "out 60 57"), 2u) << trace;
    size_t last_restore = trace.rfind("out 60 57");
    ASSERT_NE(last_restore, std::string::npos);
    EXPECT_NE(trace.find("out 64 ae", last_restore), std::string::npos) << trace;
    EXPECT_EQ(after_last(trace, "out 64 ae\n"), "") << trace;
    EXPECT_EQ(trace.find("out 64 b4"), std::string::npos);
    // Ctrl-Z ends it the same way: no run is left stopped halfway. (This
    // group has no shell to stop it for: the end comes as exit 128 + 20.)
    o.type = "\x1a";
    PtyRun stopped = run_in_pty(sim({"--fast", "--", "FW.BIN"}), o);
    ASSERT_TRUE(stopped.triggered);
    EXPECT_EQ(stopped.exit_code(), 128 + SIGTSTP);
    EXPECT_TRUE(same_modes(stopped.before, stopped.after));
    EXPECT_NE(scrollback(stopped).find("Do you want to flash the controller? (Y/N)"), std::string::npos);
}

TEST(LiveView, SignalDuringTheFlashIsHeldAndTheRunEndsWithItsOwnStatus)
{
    // SIGTSTP is Ctrl-Z: without its handler the run would stop (or, in
    // this orphaned group, drop it without the notice). SIGUSR1 and SIGPIPE
    // end a process by default too; the notice also comes as a plain line.
    const struct {
        int sig;
        bool plain;
    } cases[] = {{SIGTERM, false}, {SIGTSTP, false}, {SIGUSR1, true}, {SIGPIPE, true}};
    for (const auto &c : cases) {
        FlashFiles f;
        PtyOptions o;
        o.when = "Erasing";  // the burner runs: the download is behind
        o.signal = c.sig;
        std::vector<std::string> args{"--dir", f.dir.path(), "--keys", "y", "--", "FW.BIN"};
        if (c.plain)
            args.insert(args.begin(), "--plain");
        PtyRun run = run_in_pty(sim(args), o);
        ASSERT_TRUE(run.triggered);
        EXPECT_EQ(run.exit_code(), 0) << "signal " << c.sig;
        EXPECT_TRUE(same_modes(run.before, run.after));
        std::string text = c.plain ? strip_escapes(run.output) : scrollback(run);
        EXPECT_NE(text.find("Flashing successfully !!!"), std::string::npos) << text;
        // SIGPIPE is ignored outright: nothing to tell.
        EXPECT_EQ(text.find("Interrupt ignored while the controller is being flashed") != std::string::npos,
                  c.sig != SIGPIPE)
            << "signal " << c.sig << "\n" << text;
    }
}

// A screen that standard output did not take is lost output: status 4 in
// place of 0, said on standard error; a failed run keeps its own status.
TEST(PlainView, AScreenStandardOutputDidNotTakeIsStatus4)
{
    FlashFiles f;
    std::string err = f.dir.file("err");
    std::string sim_cmd = std::string(KELVAROS_SIM_BIN) + " --dir " + f.dir.path() + " --keys y -- ";
    int flashed = std::system((sim_cmd + "FW.BIN >&- 2>" + err).c_str());
    EXPECT_EQ(WEXITSTATUS(flashed), 4);
    EXPECT_NE(f.dir.read("err").find("kelvaros-sim: the screen could not be written to standard output (Bad "
                                     "file descriptor)"),
              std::string::npos)
        << f.dir.read("err");
    int refused = std::system((sim_cmd + "/X FW.BIN >&- 2>/dev/null").c_str());
    EXPECT_EQ(WEXITSTATUS(refused), 1);
}

// The notice says what the run does: a backup is no flash.
TEST(PlainView, ASignalHeldDuringABackupSaysSo)
{
    FlashFiles f;
    PtyOptions o;
    o.when = "Dumping";
    o.signal = SIGUSR1;
    PtyRun run = run_in_pty(sim({"--plain", "--dir", f.dir.path(), "--", "/B", "/S4", "NEW.BIN"}), o);
    ASSERT_TRUE(run.triggered);
    EXPECT_EQ(run.exit_code(), 0);
    std::string text = strip_escapes(run.output);
    EXPECT_NE(text.find("Interrupt ignored while the controller's flash is being backed up"), std::string::npos)
        << text;
}

TEST(LiveView, KeysTypedDuringTheRunDoNotReachTheShellAfterIt)
{
    FlashFiles f;
    PtyOptions o;
    o.dir = f.dir.path();
    o.when = "Erasing";
    o.type = "xyz\r";
    std::string command = std::string(KELVAROS_SIM_BIN) +
                          " --keys y -- FW.BIN; read -t 1 line; echo \"left:[$line]\"";
    PtyRun run = run_in_pty({"/bin/bash", "-c", command}, o);
    ASSERT_TRUE(run.triggered);
    std::string text = strip_escapes(run.output);
    EXPECT_NE(text.find("Flashing successfully !!!"), std::string::npos) << text;
    EXPECT_NE(text.find("left:[]"), std::string::npos) << text;
}

TEST(LiveView, KeysComeFromTheTerminalWithoutEcho)
{
    FlashFiles f;
    f.dir.write("OLD.BIN", std::string("keep"));
    PtyOptions o;
    o.dir = f.dir.path();
    o.when = "?(Y/N)";
    o.type = "n";
    PtyRun run = run_in_pty(sim({"--fast", "--", "/B", "OLD.BIN"}), o);
    EXPECT_EQ(run.exit_code(), 1);
    // The tool echoes the answer itself, once; the terminal does not.
    std::string text = strip_escapes(run.output);
    EXPECT_NE(text.find("Overwrite OLD.BIN?(Y/N)n\nExiting ..."), std::string::npos) << text;
    EXPECT_EQ(f.dir.read("OLD.BIN"), "keep");
    EXPECT_TRUE(same_modes(run.before, run.after));
}

// ---------------------------------------------------------------------------
// The final screen as text
// ---------------------------------------------------------------------------

TEST(ScreenText, CarriesPcColoursAsSgrAndGlyphsAsUtf8OrAscii)
{
    ConsoleModel m;
    m.set_attr(0x41);  // the programming bar: blue on red
    m.con_put(0xB0);
    m.set_attr(0x8E);  // blinking yellow on black
    m.con_put('Y');
    m.set_attr(0x24);  // the verify bar: red on green
    m.con_put(0xFB);
    std::string coloured = term_screen_text(m, true, true);
    EXPECT_EQ(coloured.substr(0, coloured.find('\n')),
              "\x1b[0;34;41m\u2591\x1b[0;93;40;5mY\x1b[0;31;42m\u221a\x1b[0m");
    std::string plain = term_screen_text(m, false, false);
    EXPECT_EQ(plain.substr(0, plain.find('\n')), "#Yv");
    EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 25);
}

}  // namespace
