// The live terminal view, seen from the terminal's side: kelvaros-sim in a
// pseudo-terminal, and the final screen's rendering.
#include <gtest/gtest.h>
#include <signal.h>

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

TEST(LiveView, TerminalTooSmallIsRefusedBeforeTheRun)
{
    struct Case {
        int cols, rows;
        const char *says;
    } cases[] = {
        {79, 25, "the terminal is 79 x 25; the screen needs at least 80 x 25"},
        {80, 24, "the terminal is 80 x 24; the screen needs at least 80 x 25"},
        {0, 0, "the terminal does not tell its size"},
    };
    FlashFiles f;
    for (const Case &c : cases) {
        PtyOptions o;
        o.cols = c.cols;
        o.rows = c.rows;
        std::string trace = f.dir.file("trace.txt");
        PtyRun run = run_in_pty(sim({"--trace", trace, "--dir", f.dir.path(), "--keys", "y", "--", "FW.BIN"}), o);
        SCOPED_TRACE(c.says);
        EXPECT_EQ(run.exit_code(), 1);
        EXPECT_NE(run.output.find(std::string("kelvaros-sim: ") + c.says), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find(ENTER_SCREEN), std::string::npos);
        EXPECT_FALSE(f.dir.exists("trace.txt")) << "the simulated PC was started";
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
    // The keyboard is handed back twice: for the question, and once more by
    // the stop (command byte 0x47, then the enable that ends the trace).
    std::string trace = f.dir.read("trace.txt");
    EXPECT_EQ(trace_count(trace, "out 60 47"), 2u) << trace;
    EXPECT_EQ(trace_count(trace, "out 64 ae"), 2u) << trace;
    EXPECT_EQ(after_last(trace, "out 64 ae\n"), "") << trace;
    EXPECT_EQ(trace.find("out 64 b4"), std::string::npos);
}

TEST(LiveView, SignalDuringTheFlashIsHeldUntilTheRunEnds)
{
    FlashFiles f;
    PtyOptions o;
    o.when = "Erasing";  // the burner runs: the download is behind
    o.signal = SIGTERM;
    PtyRun run = run_in_pty(sim({"--dir", f.dir.path(), "--keys", "y", "--", "FW.BIN"}), o);
    ASSERT_TRUE(run.triggered);
    EXPECT_EQ(run.killed_by(), SIGTERM);
    EXPECT_TRUE(same_modes(run.before, run.after));
    std::string text = scrollback(run);
    EXPECT_NE(text.find("Flashing successfully !!!"), std::string::npos) << text;
    EXPECT_NE(text.find("Interrupt ignored while the controller is being flashed"), std::string::npos);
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
