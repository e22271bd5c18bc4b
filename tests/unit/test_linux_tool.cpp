// The real tool on Linux, run on the build machine only through portless:
// ioperm and iopl denied by a seccomp filter, and as the user nobody where
// a run would go for the ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "pty_harness.h"
#include "linux/fake_root.h"
#include "platform/linux/linux_host.h"
#include "sim_harness.h"

#ifdef KELVAROS_BIN

namespace {

const char *const REFUSAL = "kelvaros: no access to I/O ports: Operation not permitted (run as root)\n";
// As root with ioperm denied by the filter alone.
const char *const ROOT_REFUSAL =
    "kelvaros: no access to I/O ports: Operation not permitted (the process lacks CAP_SYS_RAWIO: run "
    "outside the container or sandbox)\n";
const char *const I8042 = "sys/bus/platform/drivers/i8042/";
const char *const GPE = "sys/firmware/acpi/interrupts/gpe10";

// A directory that the user nobody can read (and write, for a backup),
// and the fake tree the tool reads the kernel's files from.
struct ToolFiles {
    TempDir dir;
    FakeRoot root;
    ToolFiles()
    {
        chmod(dir.path().c_str(), 0777);
        chmod(root.path().c_str(), 0777);
        dir.write("KELVAROS.B02", burner_hex(0xFE00, 0xFFFF));
        dir.write("FW.BIN", zero_sum_image(0x8000, "$Rev: 12 $"));
    }
};

// --user: as nobody, refused port access; --kill: ioperm or iopl would end
// the process at once; "": as root, ioperm and iopl fail. The tool never
// sees this machine's /sys, /proc or /run.
std::vector<std::string> tool(const ToolFiles &f, const char *mode, std::vector<std::string> args)
{
    std::vector<std::string> head{"/usr/bin/env", std::string(HOST_ROOT_VARIABLE) + "=" + f.root.path(),
                                  KELVAROS_PORTLESS_BIN};
    if (mode[0] != '\0')
        head.push_back(mode);
    head.push_back(KELVAROS_BIN);
    args.insert(args.begin(), head.begin(), head.end());
    return args;
}

TEST(LinuxTool, WithoutPortAccessAFlashOrCompareRunEndsWithTheRefusalLineAfterItsScreen)
{
    const struct {
        const char *mode;
        const char *last_step;  // the last step line before the first port access
    } runs[] = {{"/V", "Loading FW file"}, {"/R", "FW file CRC-32"}};
    for (const auto &r : runs) {
        ToolFiles f;
        PipeRun run = run_piped(tool(f, "--user", {r.mode, "FW.BIN"}), f.dir.path());
        EXPECT_EQ(run.exit_code(), 1) << r.mode;
        EXPECT_EQ(run.err, REFUSAL) << r.mode;
        // The steps before the first port access ran; the refusal is no step failure.
        EXPECT_NE(run.out.find(r.last_step), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("General failure"), std::string::npos) << r.mode;
    }
}

// A run that fails still writes its report line, with the refusal that
// standard error got among its notes.
TEST(LinuxTool, ARunRefusedThePortsStillWritesItsReportLine)
{
    ToolFiles f;
    PipeRun run = run_piped(tool(f, "--user", {"--report", f.dir.file("runs.jsonl"), "/V", "FW.BIN"}),
                            f.dir.path());
    EXPECT_EQ(run.exit_code(), 1) << run.err;
    std::string text = f.dir.read("runs.jsonl");
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    nlohmann::json line = nlohmann::json::parse(text);
    EXPECT_EQ(line["program"], "kelvaros");
    EXPECT_EQ(line["mode"], "flash");
    EXPECT_EQ(line["exit_status"], 1);
    EXPECT_EQ(line["steps"].back()["label"], "Loading FW file");
    EXPECT_EQ(line["notes"], nlohmann::json::array({std::string(REFUSAL, std::strlen(REFUSAL) - 1)}));
}

TEST(LinuxTool, ImageInformationRunNeverAsksForPortAccess)
{
    ToolFiles f;
    PipeRun run = run_piped(tool(f, "--kill", {"/I", "FW.BIN"}), f.dir.path());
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
    PtyRun run = run_in_pty(tool(f, "--kill", {"/I", "FW.BIN"}), o);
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
    PtyRun run = run_in_pty(tool(f, "--user", {"/B", "OLD.BIN"}), o);
    EXPECT_TRUE(run.triggered);
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_NE(strip_escapes(run.output).find("no access to I/O ports"), std::string::npos);
    EXPECT_EQ(f.dir.read("OLD.BIN"), "earlier backup");
    EXPECT_FALSE(f.dir.exists("KELVAROS.$00"));
}

TEST(LinuxTool, TerminalTooSmallOrPlainAskedForGetsPlainLines)
{
    ToolFiles f;
    PtyOptions o;
    o.dir = f.dir.path();
    o.cols = 70;
    o.rows = 20;
    PtyRun run = run_in_pty(tool(f, "--kill", {"/I", "FW.BIN"}), o);
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(run.output.find('\x1b'), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("kelvaros: the terminal is 70 x 20, smaller than the 80 x 25 screen: plain output\r\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("\r\n         FW version (FW file): Rev: 12 "), std::string::npos) << run.output;

    // Asked for in a terminal that could show the screen: no note.
    PtyOptions full;
    full.dir = f.dir.path();
    PtyRun asked = run_in_pty(tool(f, "--kill", {"--plain", "/I", "FW.BIN"}), full);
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
        {"--kill", {"--help"}, 0,
         "Usage: kelvaros [--plain] [--accept-risk] [--report FILE] [SWITCH]... [--] FW-File\n", ""},
        {"--kill", {"--version"}, 0, "kelvaros (KELVAROS) 1.07\nCopyright (C) 2007-2026 KELVAROS project\n", ""},
        // Elsewhere they are names, as a DOS command line has them: no such
        // file (an exit before any port access: nothing asked for).
        {"--kill", {"/I", "--help"}, 1, "Flash tool for TQ3370", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        PipeRun run = run_piped(tool(f, c.mode, c.args), f.dir.path());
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

    PipeRun run = run_piped(tool(f, "--kill", {"/I", "--", image}), f.dir.path());
    EXPECT_EQ(run.exit_code(), 0) << run.err;
    EXPECT_NE(run.out.find("FW version (FW file): Rev: 34 "), std::string::npos) << run.out;

    // Without it the path is a switch: the usage text, and a line saying why
    // (no port was asked for: the usage exit touches none).
    PipeRun misread = run_piped(tool(f, "--kill", {"/I", image}), f.dir.path());
    EXPECT_EQ(misread.exit_code(), 1);
    EXPECT_NE(misread.out.find("\tUsage: KELVAROS FW-File\n"), std::string::npos);
    EXPECT_EQ(misread.err, "kelvaros: " + image + " was read as a switch; put -- before an absolute FW-File\n");
}

// ---------------------------------------------------------------------------
// Sharing the machine with the kernel
// ---------------------------------------------------------------------------

// Every kernel driver there is, and a laptop on its battery: exits that
// come before the first port access touch none of it.
void whole_laptop(const FakeRoot &r)
{
    r.i8042_bound();
    r.ec_owned();
    r.power("Discharging", "0");
}

TEST(LinuxTool, ExitsBeforeTheFirstPortAccessAskForNoPermissionAndTouchNoDriver)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *says;  // on standard output
    } cases[] = {
        {"usage", {}, "\tUsage: KELVAROS FW-File\n"},
        {"bad switch", {"/X", "FW.BIN"}, "\tUsage: KELVAROS FW-File\n"},
        {"image missing", {"NONE.BIN"}, "Firmware image file open failure !"},
        {"image sum", {"/V", "FW.BIN"}, "General failure !"},
        {"overwrite refused", {"/B", "FW.BIN"}, "Overwrite FW.BIN?(Y/N)"},
    };
    for (const Case &c : cases) {
        ToolFiles f;
        whole_laptop(f.root);
        if (std::string(c.what) == "image sum")
            f.dir.write("FW.BIN", std::string("no zero sum"));
        PipeRun run = run_piped(tool(f, "--kill", c.args), f.dir.path());
        EXPECT_EQ(run.exit_code(), 1) << c.what << ": " << run.err;  // SIGSYS had ioperm been called
        EXPECT_EQ(run.err, "") << c.what;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << c.what << ": " << run.out;
        EXPECT_EQ(f.root.get(std::string(I8042) + "unbind"), "") << c.what;
        EXPECT_EQ(f.root.get(GPE), "       3  EN     enabled      unmasked\n") << c.what;
    }
}

TEST(LinuxTool, TheI8042DriverIsTakenJustBeforeTheFirstAccessAndGivenBackOnTheWayOut)
{
    ToolFiles f;
    f.root.i8042_bound();
    PipeRun run = run_piped(tool(f, "", {"/V", "FW.BIN"}), f.dir.path());
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_EQ(run.err, ROOT_REFUSAL);
    EXPECT_EQ(f.root.get(std::string(I8042) + "unbind"), "i8042");
    EXPECT_EQ(f.root.get(std::string(I8042) + "bind"), "i8042");
}

TEST(LinuxTool, AnI8042DriverThatCannotBeTakenIsRefusedBeforeAnyPortAccess)
{
    ToolFiles f;
    f.root.put(std::string(I8042) + "i8042/modalias", "platform:i8042\n");  // no unbind file
    PipeRun run = run_piped(tool(f, "--kill", {"/V", "FW.BIN"}), f.dir.path());
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_EQ(run.err, "kelvaros: cannot take the keyboard controller from the kernel's i8042 driver: No such "
                       "file or directory (boot with initcall_blacklist=i8042_init)\n");
}

TEST(LinuxTool, UnderTheAcpiEcDriverFlashBackupAndCompareAreRefusedBeforeAnyPortAccessButNotImageInformation)
{
    const std::string refusal =
        "kelvaros: the kernel's ACPI EC driver owns ports 0x62/0x66 (\"EC data\"/\"EC cmd\" in /proc/ioports); "
        "a byte it writes there while the burner runs lands in the burner's commands and can corrupt the "
        "flash, so the burner is not started.\n"
        "kelvaros: remedies: run KELVAROS.COM from a DOS boot disk, or boot Linux with acpi=off (no ACPI EC "
        "driver); --accept-risk starts the burner all the same\n";
    for (std::vector<std::string> args :
         {std::vector<std::string>{"/V", "FW.BIN"}, {"/B", "NEW.BIN"}, {"/R", "FW.BIN"}}) {
        ToolFiles f;
        f.root.i8042_bound();
        f.root.ec_owned();
        PipeRun run = run_piped(tool(f, "--kill", args), f.dir.path());
        EXPECT_EQ(run.exit_code(), 1) << args[0];
        EXPECT_EQ(run.err, refusal) << args[0];
        EXPECT_NE(run.out.find("Loading burner code"), std::string::npos) << run.out;
        EXPECT_EQ(f.root.get(std::string(I8042) + "unbind"), "") << args[0];
    }
    ToolFiles f;
    f.root.ec_owned();
    PipeRun run = run_piped(tool(f, "--kill", {"/I", "FW.BIN"}), f.dir.path());
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(run.err, "");
}

TEST(LinuxTool, WithAcceptRiskTheEcsGpeIsMaskedForTheRunAndUnmaskedOnTheWayOut)
{
    ToolFiles f;
    f.root.i8042_bound();
    f.root.ec_owned();
    PipeRun run = run_piped(tool(f, "", {"--accept-risk", "/V", "FW.BIN"}), f.dir.path());
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_EQ(run.err, std::string("kelvaros: the ACPI EC driver's ports taken by --accept-risk; its GPE 0x10 "
                                   "was masked for the run\n") +
                           ROOT_REFUSAL);
    EXPECT_EQ(f.root.get(GPE), "unmask\n");
    EXPECT_EQ(f.root.get(std::string(I8042) + "bind"), "i8042");
}

TEST(LinuxTool, OnBatteryPowerOnlyAFlashIsRefusedUnlessTheRiskIsAccepted)
{
    const char *const refusal = "kelvaros: the machine runs on its battery (no power adapter is online): "
                                "connect the power adapter before flashing (--accept-risk flashes all the same)\n";
    struct Case {
        std::vector<std::string> args;
        const char *mode;
        std::string err;
    } cases[] = {
        {{"/V", "FW.BIN"}, "--kill", refusal},
        {{"/B", "NEW.BIN"}, "", ROOT_REFUSAL},
        {{"/R", "FW.BIN"}, "", ROOT_REFUSAL},  // a compare writes nothing
        {{"--plain", "--accept-risk", "/V", "FW.BIN"}, "",
         std::string("kelvaros: on battery power, taken by --accept-risk\n") + ROOT_REFUSAL},
    };
    for (const Case &c : cases) {
        ToolFiles f;
        f.root.power("Discharging", "0");
        PipeRun run = run_piped(tool(f, c.mode, c.args), f.dir.path());
        EXPECT_EQ(run.exit_code(), 1) << c.args[0];
        EXPECT_EQ(run.err, c.err) << c.args[0];
    }
}

TEST(LinuxTool, ASecondInstanceIsRefusedAtOnce)
{
    ToolFiles f;
    f.root.put("run/kelvaros.lock", "4242\n");
    int holder = open(f.root.dir.file("run/kelvaros.lock").c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    PipeRun run = run_piped(tool(f, "--kill", {"/I", "FW.BIN"}), f.dir.path());
    close(holder);
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_EQ(run.err, "kelvaros: another kelvaros is running (process 4242); wait for it to end\n");
    EXPECT_EQ(run.out, "");
    // Once it has gone, the lock is the next one's.
    run = run_piped(tool(f, "--kill", {"/I", "FW.BIN"}), f.dir.path());
    EXPECT_EQ(run.exit_code(), 0) << run.err;
}

}  // namespace

#endif
