// The real tool on Linux, run on the build machine only through portless:
// ioperm and iopl denied by a seccomp filter, and as the user nobody where
// a run would go for the ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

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

// The backup over an existing file began under a temporary name; the
// refused port access ends the run, and only the old file is left.
TEST(LinuxTool, BackupEndedByTheRefusalLeavesTheOldFileAlone)
{
    ToolFiles f;
    f.dir.write("OLD.BIN", std::string("earlier backup"));
    chmod(f.dir.file("OLD.BIN").c_str(), 0666);
    PtyOptions o;
    o.dir = f.dir.path();
    o.when = "(Y/N)";
    o.type = "y";
    PtyRun run = run_in_pty(tool("--user", {"/B", "OLD.BIN"}), o);
    EXPECT_TRUE(run.triggered);
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_NE(strip_escapes(run.output).find("no access to I/O ports"), std::string::npos);
    EXPECT_EQ(f.dir.read("OLD.BIN"), "earlier backup");
    EXPECT_FALSE(f.dir.exists("KELVAROS.$00"));
}

TEST(LinuxTool, TerminalTooSmallIsRefusedBeforeAnything)
{
    ToolFiles f;
    PtyOptions o;
    o.dir = f.dir.path();
    o.cols = 70;
    o.rows = 20;
    PtyRun run = run_in_pty(tool("--kill", {"/V", "FW.BIN"}), o);
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_EQ(strip_escapes(run.output), "kelvaros: the terminal is 70 x 20; the screen needs at least 80 x 25\n");
}

}  // namespace

#endif
