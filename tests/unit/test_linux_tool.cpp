// The real tool on Linux, run on the build machine only through portless:
// ioperm and iopl denied by a seccomp filter, and as the user nobody where
// a run would go for the ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>

#include "pty_harness.h"
#include "sim_harness.h"

#ifdef KELVAROS_BIN

namespace {

const char *const REFUSAL = "kelvaros: no access to I/O ports: Operation not permitted (run as root)\n";

// A directory that the user nobody can read (and write, for a backup).
struct ToolFiles {
    TempDir dir;
    ToolFiles()
    {
        chmod(dir.path().c_str(), 0777);
        dir.write("KELVAROS.B02", burner_hex(0xFE00, 0xFFFF));
        dir.write("FW.BIN", zero_sum_image(0x8000, "$Rev: 12 $"));
    }
};

// --user: as nobody, refused port access; --kill: ioperm or iopl would end
// the process at once.
std::vector<std::string> tool(const char *mode, std::vector<std::string> args)
{
    args.insert(args.begin(), {KELVAROS_PORTLESS_BIN, mode, KELVAROS_BIN});
    return args;
}

TEST(LinuxTool, WithoutPortAccessAFlashRunEndsWithTheRefusalLineAfterItsScreen)
{
    ToolFiles f;
    PipeRun run = run_piped(tool("--user", {"/V", "FW.BIN"}), f.dir.path());
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_EQ(run.err, REFUSAL);
    // The steps before the first port access ran; the refusal is no step failure.
    EXPECT_NE(run.out.find("Loading FW file"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("General failure"), std::string::npos);
}

TEST(LinuxTool, UsageTextComesBeforeTheRefusalLine)
{
    ToolFiles f;
    PipeRun run = run_piped(tool("--user", {}), f.dir.path());
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_NE(run.out.find("\tUsage: KELVAROS FW-File\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\t       TQ3370 if no /B option is specified.\n"), std::string::npos);
    EXPECT_EQ(run.err, REFUSAL);
}

TEST(LinuxTool, ImageInformationRunNeverAsksForPortAccess)
{
    ToolFiles f;
    PipeRun run = run_piped(tool("--kill", {"/I", "FW.BIN"}), f.dir.path());
    EXPECT_EQ(run.exit_code(), 0) << run.err;  // SIGSYS had ioperm been called
    EXPECT_EQ(run.err, "");
    // Without a terminal the final screen is printed as plain text.
    EXPECT_NE(run.out.find("FW version (FW file): Rev: 12 "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
}

TEST(LinuxTool, InATerminalTheScreenIsLiveAndStaysInTheScrollback)
{
    ToolFiles f;
    PtyOptions o;
    o.dir = f.dir.path();
    PtyRun run = run_in_pty(tool("--kill", {"/I", "FW.BIN"}), o);
    EXPECT_EQ(run.exit_code(), 0);
    ASSERT_NE(run.output.find("\x1b[?1049h"), std::string::npos);
    EXPECT_EQ(run.before.c_lflag, run.after.c_lflag);
    std::string text = strip_escapes(after_last(run.output, "\x1b[?1049l"));
    EXPECT_NE(text.find("FW version (FW file): Rev: 12 "), std::string::npos) << text;
}

TEST(LinuxTool, TerminalTooSmallOrPlainAskedForGetsPlainLines)
{
    ToolFiles f;
    PtyOptions o;
    o.dir = f.dir.path();
    o.cols = 70;
    o.rows = 20;
    PtyRun run = run_in_pty(tool("--kill", {"/I", "FW.BIN"}), o);
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(run.output.find('\x1b'), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("kelvaros: the terminal is 70 x 20, smaller than the 80 x 25 screen: plain output\r\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("\r\n         FW version (FW file): Rev: 12 "), std::string::npos) << run.output;

    // Asked for in a terminal that could show the screen: no note.
    PtyOptions full;
    full.dir = f.dir.path();
    PtyRun asked = run_in_pty(tool("--kill", {"--plain", "/I", "FW.BIN"}), full);
    EXPECT_EQ(asked.exit_code(), 0);
    EXPECT_EQ(asked.output.find('\x1b'), std::string::npos) << asked.output;
    EXPECT_EQ(asked.output.find("plain output"), std::string::npos) << asked.output;
    EXPECT_NE(asked.output.find("\r\n         FW version (FW file): Rev: 12 "), std::string::npos) << asked.output;
}

TEST(LinuxTool, HelpAndVersionOnlyAsTheWholeFirstArgument)
{
    ToolFiles f;
    struct Case {
        const char *mode;
        std::vector<std::string> args;
        int status;
        const char *out_begins, *err;
    } cases[] = {
        // --kill: SIGSYS had a port been asked for.
        {"--kill", {"--help"}, 0, "Usage: kelvaros [--plain] [SWITCH]... [--] FW-File\n", ""},
        {"--kill", {"--version"}, 0, "kelvaros (KELVAROS) 1.07\nCopyright (C) 2007-2026 KELVAROS project\n", ""},
        // Elsewhere they are names, as a DOS command line has them: no such
        // file (the failure's restore asks for the ports).
        {"--user", {"/I", "--help"}, 1, "Flash tool for TQ3370", REFUSAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        PipeRun run = run_piped(tool(c.mode, c.args), f.dir.path());
        EXPECT_EQ(run.exit_code(), c.status) << run.err;
        EXPECT_EQ(run.out.compare(0, std::strlen(c.out_begins), c.out_begins), 0) << run.out;
        EXPECT_EQ(run.err, c.err);
    }
}

TEST(LinuxTool, AbsoluteFwFileAfterDoubleDash)
{
    ToolFiles f;
    TempDir elsewhere;
    elsewhere.write("IMAGE.BIN", zero_sum_image(0x8000, "$Rev: 34 $"));
    std::string image = elsewhere.file("IMAGE.BIN");
    ASSERT_EQ(image[0], '/');

    PipeRun run = run_piped(tool("--kill", {"/I", "--", image}), f.dir.path());
    EXPECT_EQ(run.exit_code(), 0) << run.err;
    EXPECT_NE(run.out.find("FW version (FW file): Rev: 34 "), std::string::npos) << run.out;

    // Without it the path is a switch: the usage text, and a line saying why
    // (after the refusal of the ports that the usage exit's restore asks for).
    PipeRun misread = run_piped(tool("--user", {"/I", image}), f.dir.path());
    EXPECT_EQ(misread.exit_code(), 1);
    EXPECT_NE(misread.out.find("\tUsage: KELVAROS FW-File\n"), std::string::npos);
    EXPECT_EQ(misread.err, REFUSAL + ("kelvaros: " + image +
                                      " was read as a switch; put -- before an absolute FW-File\n"));
}

}  // namespace

#endif
