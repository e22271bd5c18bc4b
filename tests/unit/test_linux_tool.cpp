// The real tool on Linux, run on the build machine only through portless:
// ioperm and iopl denied by a seccomp filter, and as the user nobody where
// a run would go for the ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// A directory that the user nobody can read (and write, for a backup;
// sticky, so that root still takes the burner file from it), and the fake
// tree the tool reads the kernel's files from.
struct ToolFiles {
    TempDir dir;
    FakeRoot root;
    ToolFiles()
    {
        chmod(dir.path().c_str(), 01777);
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

// A run that goes to the controller and is sure to be refused the ports
// says so before its screen is drawn, from what the kernel shows of the
// process (here the fake tree's /proc/self and lockdown file), without
// asking for them: --kill ends it at once if it does. An /I run goes on.
TEST(LinuxTool, ARunSureToBeRefusedThePortsSaysSoBeforeItsScreen)
{
    const std::string status_with = "Name:\tkelvaros\nCapInh:\t0000000000000000\nCapEff:\t000001ffffffffff\n";
    const std::string status_without = "Name:\tkelvaros\nCapInh:\t0000000000000000\nCapEff:\t000001fffffdffff\n";
    const std::string whole_map = "         0          0 4294967295\n";
    const std::string lacks = "kelvaros: no access to I/O ports: Operation not permitted (the process lacks "
                              "CAP_SYS_RAWIO: run outside the container or sandbox)\n";
    const struct {
        const char *what;
        const char *mode;  // --user: as nobody; --kill: as the test's user, root in CI
        std::string status, uid_map, lockdown, err;
    } cases[] = {
        {"as nobody", "--user", "Name:\tkelvaros\nCapEff:\t0000000000000000\n", whole_map, "", REFUSAL},
        {"without CAP_SYS_RAWIO", "--kill", status_without, whole_map, "", lacks},
        {"in a user namespace", "--kill", status_with, "         0       1000          1\n", "", lacks},
        {"locked down", "--kill", status_with, whole_map, "none [integrity] confidentiality\n",
         "kelvaros: no access to I/O ports: Operation not permitted (the kernel is locked down: boot with "
         "lockdown=none)\n"},
    };
    if (geteuid() != 0)
        GTEST_SKIP() << "the refusals' remedies are those of root";
    auto run_refused = [](const auto &c, std::vector<std::string> args) {
        ToolFiles f;
        f.root.i8042_bound();
        f.root.put("proc/self/status", c.status);
        f.root.put("proc/self/uid_map", c.uid_map);
        if (!c.lockdown.empty())
            f.root.put("sys/kernel/security/lockdown", c.lockdown);
        f.dir.write("OLD.BIN", std::string("earlier backup"));
        chmod(f.dir.file("OLD.BIN").c_str(), 0666);
        PipeRun refused = run_piped_input(tool(f, c.mode, args), "y", f.dir.path());
        EXPECT_EQ(refused.exit_code(), 1) << args[0];
        EXPECT_EQ(refused.err, c.err) << args[0];
        // Nothing of the run's screen: only a backup's question and its answer, asked before it.
        EXPECT_EQ(refused.out, args[0] == "/B" ? "\nOverwrite OLD.BIN?(Y/N)y\n" : "") << args[0];
        EXPECT_EQ(f.root.get(std::string(I8042) + "unbind"), "");
        EXPECT_EQ(f.dir.read("OLD.BIN"), "earlier backup");
        EXPECT_FALSE(f.dir.exists("KELVAROS.$00"));
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run_refused(c, {"/V", "FW.BIN"});
    }
    // Every run that goes to the controller, a backup's temporary file
    // removed again; /I goes on.
    SCOPED_TRACE(cases[1].what);
    for (std::vector<std::string> args : {std::vector<std::string>{"/R", "FW.BIN"}, {"/U", "FW.BIN"}, {"/B", "OLD.BIN"}})
        run_refused(cases[1], args);
    ToolFiles f;
    f.root.put("proc/self/status", cases[1].status);
    PipeRun info = run_piped(tool(f, "--kill", {"/I", "FW.BIN"}), f.dir.path());
    EXPECT_EQ(info.exit_code(), 0) << info.err;
}

// What the kernel shows cannot tell (here: nothing shown; in life a seccomp
// filter, a kernel without ioperm): the refusal comes at the first port.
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

// Run as root, the tool sends no burner code that another user could have
// changed, also with /C: refused before any port access, with one line.
TEST(LinuxTool, AsRootABurnerFileAnotherUserMayChangeIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the tool as root";
    const struct {
        const char *what;
        uid_t owner;
        mode_t mode, dir_mode;
        const char *line;
    } cases[] = {
        {"another user's", 65534, 0644, 01777, "\nKELVAROS.B02 refused: owner nobody, mode 0644\n"},
        {"group-writable", 0, 0664, 01777, "\nKELVAROS.B02 refused: owner root, mode 0664\n"},
        {"in an open directory", 0, 0644, 0777,
         "\nKELVAROS.B02 refused: owner root, mode 0644, directory writable by others\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *checks : {"/V", "/C"}) {
            ToolFiles f;
            ASSERT_EQ(chown(f.dir.file("KELVAROS.B02").c_str(), c.owner, 0), 0);
            chmod(f.dir.file("KELVAROS.B02").c_str(), c.mode);
            chmod(f.dir.path().c_str(), c.dir_mode);
            PipeRun run = run_piped(tool(f, "", {checks, "FW.BIN"}), f.dir.path());
            EXPECT_EQ(run.exit_code(), 1);
            EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("General failure"), std::string::npos) << run.out;
            EXPECT_EQ(run.err.find("no access to I/O ports"), std::string::npos) << run.err;
        }
    }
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

TEST(LinuxTool, OptionsAreKnownOrRefusedByNameAndNeverOpenedAsFiles)
{
    ToolFiles f;
    const std::string unknown = " (kelvaros --help lists them; a FW-File whose name begins with - goes after --)\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out_has;
        std::string err;
    } cases[] = {
        // --kill: SIGSYS had a port been asked for.
        {{"--help"}, 0, "Usage: kelvaros [OPTION]... [SWITCH]... [--] FW-File\n", ""},
        {{"-h"}, 0, "Usage: kelvaros [OPTION]... [SWITCH]... [--] FW-File\n", ""},
        {{"--version"}, 0, "kelvaros (KELVAROS) 1.07\nCopyright (C) 2007-2026 KELVAROS project\n", ""},
        {{"/I", "--help"}, 1, "", "kelvaros: --help only as the whole first argument\n"},
        {{"--hepl"}, 1, "", "kelvaros: unknown option --hepl" + unknown},
        {{"/I", "-x", "FW.BIN"}, 1, "", "kelvaros: unknown option -x" + unknown},
        // A late option of the tool's own acts wherever it stands before --.
        {{"/I", "FW.BIN", "--plain"}, 0, "Flash tool for TQ3370", ""},
        // After -- a name is a name.
        {{"/I", "--", "-h"}, 1, "Flash tool for TQ3370", "kelvaros: -h: No such file or directory\n"},
        // Two names: the last is the FW-File, and the tool says so.
        {{"/I", "NEW.BIN", "FW.BIN"}, 0, "Flash tool for TQ3370",
         "kelvaros: FW.BIN is the FW-File; NEW.BIN is not used (the last file name counts)\n"},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        PipeRun run = run_piped(tool(f, "--kill", c.args), f.dir.path());
        EXPECT_EQ(run.exit_code(), c.status) << run.err;
        if (*c.out_has == '\0')
            EXPECT_EQ(run.out, "") << "nothing opened, no screen";
        else
            EXPECT_NE(run.out.find(c.out_has), std::string::npos) << run.out;
        EXPECT_EQ(run.err, c.err);
    }
}

TEST(LinuxTool, PlainLinesPutAFailureAfterTheStepItCutShort)
{
    ToolFiles f;
    f.dir.write("BAD.BIN", std::string("\x01\x02\x03"));
    PipeRun run = run_piped(tool(f, "--kill", {"--plain", "/I", "BAD.BIN"}), f.dir.path());
    EXPECT_EQ(run.exit_code(), 1);
    size_t step = run.out.find("         Loading FW file ........................length:00003..\n");
    size_t text = run.out.find("\nChecksum byte is incorrect !!\n");
    size_t general = run.out.find("\nGeneral failure !\n");
    EXPECT_NE(step, std::string::npos) << run.out;
    EXPECT_LT(step, text) << run.out;
    EXPECT_LT(text, general) << run.out;
    EXPECT_EQ(run.err, "kelvaros: loading the FW-File failed: the FW-File's bytes sum to 06, not 00 "
                       "(kelvaros-checksum makes it zero; /C skips the check)\n");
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

    // Without it the path is a switch: the usage text, and a line saying
    // what was wrong and why (no port was asked for: the usage exit touches
    // none).
    PipeRun misread = run_piped(tool(f, "--kill", {"/I", image}), f.dir.path());
    EXPECT_EQ(misread.exit_code(), 1);
    EXPECT_NE(misread.out.find("\tUsage: KELVAROS FW-File\n"), std::string::npos);
    const std::string why = " (" + image + " was read as switches: put -- before an absolute FW-File)\n";
    EXPECT_EQ(misread.err.rfind("kelvaros: unknown switch /", 0), 0u) << misread.err;
    ASSERT_GT(misread.err.size(), why.size());
    EXPECT_EQ(misread.err.substr(misread.err.size() - why.size()), why);
    EXPECT_EQ(std::count(misread.err.begin(), misread.err.end(), '\n'), 1) << misread.err;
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
        const char *err;   // the cause line on standard error
    } cases[] = {
        {"usage", {}, "\tUsage: KELVAROS FW-File\n", "kelvaros: no FW-File given\n"},
        {"bad switch", {"/X", "FW.BIN"}, "\tUsage: KELVAROS FW-File\n", "kelvaros: unknown switch /X\n"},
        {"image missing", {"NONE.BIN"}, "Firmware image file open failure !",
         "kelvaros: NONE.BIN: No such file or directory\n"},
        {"image sum", {"/V", "FW.BIN"}, "General failure !",
         "kelvaros: loading the FW-File failed: the FW-File's bytes sum to 32, not 00 (kelvaros-checksum "
         "makes it zero; /C skips the check)\n"},
        {"overwrite refused", {"/B", "FW.BIN"}, "Overwrite FW.BIN?(Y/N)", ""},
    };
    for (const Case &c : cases) {
        ToolFiles f;
        whole_laptop(f.root);
        if (std::string(c.what) == "image sum")
            f.dir.write("FW.BIN", std::string("no zero sum"));
        PipeRun run = run_piped(tool(f, "--kill", c.args), f.dir.path());
        EXPECT_EQ(run.exit_code(), 1) << c.what << ": " << run.err;  // SIGSYS had ioperm been called
        EXPECT_EQ(run.err, c.err) << c.what;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << c.what << ": " << run.out;
        EXPECT_EQ(f.root.get(std::string(I8042) + "unbind"), "") << c.what;
        EXPECT_EQ(f.root.get(GPE), "       3  EN     enabled      unmasked\n") << c.what;
    }
}

// Each refusal comes before any change to the machine: the legacy traps of
// the chipset are not cleared, the i8042 driver is not unbound, the GPE
// not masked. --grant: ioperm "succeeds" without granting anything, so a
// port access after the refusal would end the tool by SIGSEGV.
TEST(LinuxTool, EveryRefusalComesBeforeAnyChangeToTheMachine)
{
    struct Case {
        const char *what;
        const char *mode;
        std::string err;
    } cases[] = {
        {"battery", "--kill",
         "kelvaros: the machine runs on its battery (no power adapter is online): connect the power adapter "
         "before flashing (--accept-risk flashes all the same)\n"},
        {"ACPI EC", "--kill", "kelvaros: the kernel's ACPI EC driver owns ports 0x62/0x66 ("},
        {"port permission", "", ROOT_REFUSAL},
        {"i8042 driver", "--grant",
         "kelvaros: cannot take the keyboard controller from the kernel's i8042 driver: No such file or directory "
         "(boot with initcall_blacklist=i8042_init)\n"},
        // What a read-only or a full /run gives, here by a directory in the way.
        {"no lock", "--grant",
         "kelvaros: no instance lock (/run/kelvaros.lock: Is a directory): a second run could not be kept out, "
         "so this one does not start\n"},
        {"no record", "--grant",
         "kelvaros: the state record /run/kelvaros.state cannot be written (Is a directory): nothing is taken "
         "without it, so the run does not start\n"},
    };
    for (const Case &c : cases) {
        ToolFiles f;
        f.root.ich9_uhci(0x8FBF);
        f.root.put("run/.keep", "");
        std::string what = c.what;
        if (what == "battery")
            f.root.power("Discharging", "0");
        if (what == "ACPI EC")
            f.root.ec_owned();
        if (what == "no lock")
            f.root.put("run/kelvaros.lock/.keep", "");
        if (what == "no record")
            f.root.put("run/kelvaros.state.new/.keep", "");
        if (what == "i8042 driver")
            f.root.put(std::string(I8042) + "i8042/modalias", "platform:i8042\n");  // no unbind file
        else
            f.root.i8042_bound();
        PipeRun run = run_piped(tool(f, c.mode, {"/V", "FW.BIN"}), f.dir.path());
        EXPECT_EQ(run.exit_code(), 1) << c.what << ": " << run.err;  // SIGSYS or SIGSEGV at a port
        EXPECT_EQ(run.err.compare(0, c.err.size(), c.err), 0) << c.what << ": " << run.err;
        EXPECT_NE(run.out.find("Finding USB controller ............................... ICH9"), std::string::npos)
            << run.out;
        EXPECT_EQ(f.root.legacy(), 0x8FBF) << c.what;
        if (what != "i8042 driver") {
            EXPECT_EQ(f.root.get(std::string(I8042) + "unbind"), "") << c.what;
        }
        EXPECT_EQ(f.root.get("run/kelvaros.state"), "(none)") << c.what;
    }
}

// A run that dies without giving back (here by SIGSEGV at its first port
// access, which --grant leaves unpermitted; SIGKILL is the same to the
// guard): the traps were cleared, the driver unbound; its guard binds the
// driver again and says so on standard error, on the terminal and in the
// kernel's log.
TEST(LinuxTool, KilledBeforeTheDownloadItsGuardBindsTheDriverAgain)
{
    ToolFiles f;
    f.root.ich9_uhci(0x8FBF);
    f.root.i8042_bound();
    f.root.ec_owned();
    f.root.kmsg();
    f.root.put("dev/tty", "");  // the terminal it was started from, standard error being a pipe
    f.root.put("run/.keep", "");
    PipeRun run = run_piped(tool(f, "--grant", {"--accept-risk", "/V", "FW.BIN"}), f.dir.path());
    // Under AddressSanitizer its report ends the process with status 1.
    EXPECT_TRUE(WIFSIGNALED(run.wait_status) ? WTERMSIG(run.wait_status) == SIGSEGV : run.exit_code() == 1);
    EXPECT_EQ(f.root.legacy(), 0x8FA0);
    EXPECT_EQ(f.root.get(std::string(I8042) + "unbind"), "i8042");
    EXPECT_EQ(f.root.get(std::string(I8042) + "bind"), "i8042");
    // The GPE is masked only from the download on.
    EXPECT_EQ(f.root.get(GPE), "       3  EN     enabled      unmasked\n");
    const std::string line = " was killed before the burner download: the controller runs its own firmware; "
                             "given back by its guard: the i8042 driver bound again";
    EXPECT_NE(run.err.find(line + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(f.root.get("dev/tty").find("\rkelvaros: process "), 0u) << f.root.get("dev/tty");
    EXPECT_NE(f.root.get("dev/tty").find(line + "\r\n"), std::string::npos);
    EXPECT_NE(f.root.get("dev/kmsg").find("<4>kelvaros: process "), std::string::npos);
    EXPECT_NE(f.root.get("dev/kmsg").find(line), std::string::npos) << f.root.get("dev/kmsg");
    EXPECT_EQ(f.root.get("run/kelvaros.state"), "(none)");
}

// The terminal is given back by the guard as well: the live view left,
// the modes as they were. The shell waits for the guard's line on the
// terminal the tool was started from (a file here), its last act.
TEST(LinuxTool, KilledInTheLiveViewItsGuardGivesTheTerminalBack)
{
    ToolFiles f;
    f.root.i8042_bound();
    f.root.put("dev/tty", "");
    f.root.put("run/.keep", "");
    std::string command;
    for (const std::string &a : tool(f, "--grant", {"/V", "FW.BIN"}))
        command += "'" + a + "' ";
    command += "; i=0; until grep -q killed '" + f.root.dir.file("dev/tty") +
               "' || [ $i -ge 300 ]; do sleep 0.1; i=$((i + 1)); done";
    PtyOptions o;
    o.dir = f.dir.path();
    PtyRun run = run_in_pty({"/bin/sh", "-c", command}, o);
    ASSERT_NE(f.root.get("dev/tty").find(" was killed before the burner download"), std::string::npos);
    EXPECT_EQ(run.before.c_lflag, run.after.c_lflag);
    EXPECT_EQ(run.before.c_oflag, run.after.c_oflag);
    std::string after_view = after_last(run.output, "\x1b[?1049h");
    ASSERT_NE(after_view.size(), run.output.size()) << "no live view";
    size_t left = after_view.find("\x1b[?1049l");
    ASSERT_NE(left, std::string::npos) << "the alternate screen not left";
    EXPECT_NE(after_view.find("\rkelvaros: process ", left), std::string::npos);
}

// A record in /run of a run that died, and that its guard could not give
// back (killed too, or the burner still ran): the next run gives it back
// first, and says so, instead of taking it for someone else's choice. Its
// owner is looked at first: a process of that pid and start time that
// still runs is no dead run (its lock broken, say), and refuses this one.
// --grant: the drain before the bind faults, and the bind goes ahead.
TEST(LinuxTool, TheNextRunGivesBackWhatAKilledRunLeft)
{
    // A live process, its start time, and the same pid with another start:
    // the pid of a process that has gone, taken by another since. The dead
    // runs' records name a start of one tick after boot, which no process
    // that holds their pid on a busy machine now has.
    pid_t sleeper = fork();
    if (sleeper == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    unsigned long long start = 0;
    for (int i = 0; i < 200 && (start = process_start(long(sleeper))) == 0; ++i)
        usleep(5000);
    const std::string live = "pid " + std::to_string(sleeper) + "\nstart " + std::to_string(start);
    const std::string reused = "pid " + std::to_string(sleeper) + "\nstart " + std::to_string(start + 1);
    const char *const MASKED = "       3  EN     enabled        masked\n";
    struct Case {
        std::string record;
        std::string err;
        const char *gpe;   // the GPE file afterwards
        const char *bind;  // the bind file afterwards
        int status;
        bool bind_fails;   // the kernel refuses the bind
        bool record_kept;
    } cases[] = {
        {"pid 4242\nstart 1\nrun flash\nphase before-download\ni8042 taken\ngpe 16\n",
         "kelvaros: process 4242 was killed before the burner download: the controller runs its own firmware; "
         "given back now: the EC's GPE 0x10 unmasked, the i8042 driver bound again\n",
         "unmask\n", "i8042", 0, false, false},
        // While the burner may still run the driver's start would talk into
        // it, and a run that flashes can still finish through it: an /I
        // run leaves the driver unbound and the record as it was. (A record
        // of an earlier version, which does not say how far its burner
        // phase got: a flash's is taken to have erased.)
        {"pid 4243\nstart 1\nrun flash\nphase burner\ni8042 taken\ngpe -1\n",
         "kelvaros: process 4243 was killed while the burner ran, its erase sent: the flash holds no whole "
         "firmware; the record is kept for a run that finishes through the burner (kelvaros FW-File)\n",
         MASKED, "", 0, false, true},
        {live + "\nrun flash\nphase burner\ni8042 taken\ngpe 16\n",
         "kelvaros: another kelvaros is running (process " + std::to_string(sleeper) +
             ", named in /run/kelvaros.state); wait for it to end\n",
         MASKED, "", 1, false, true},
        {reused + "\nrun flash\nphase finished\ni8042 taken\ngpe -1\n",
         "kelvaros: process " + std::to_string(sleeper) +
             " was killed after the burner had finished: the controller runs its own firmware; given back now: "
             "the i8042 driver bound again\n",
         MASKED, "i8042", 0, false, false},
        // The kernel refuses the bind, also after a second drain: the record
        // keeps the driver, this run tries again at its end, and says so;
        // the driver is never forgotten.
        {"pid 4244\nstart 1\nrun read\nphase before-download\ni8042 taken\ngpe -1\n",
         "kelvaros: process 4244 was killed before the burner download: the controller runs its own firmware; "
         "given back now: the i8042 driver could not be bound again (Is a directory; the next kelvaros run tries "
         "again, or echo i8042 > /sys/bus/platform/drivers/i8042/bind as root); the i8042 driver it left unbound "
         "is bound again at the end of this run\n"
         "kelvaros: the kernel's i8042 driver was not bound again: Is a directory (echo i8042 > "
         "/sys/bus/platform/drivers/i8042/bind as root, or reboot); the record is kept, and the next kelvaros run "
         "tries again\n",
         MASKED, nullptr, 0, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.record);
        ToolFiles f;
        f.root.i8042_unbound();
        if (c.bind_fails) {
            std::filesystem::remove(f.root.dir.file(std::string(I8042) + "bind"));
            f.root.put(std::string(I8042) + "bind/.keep", "");
        }
        f.root.ec_owned(MASKED);
        f.root.kmsg();
        f.root.put("run/kelvaros.state", c.record);
        PipeRun run = run_piped(tool(f, "--grant", {"/I", "FW.BIN"}), f.dir.path());
        EXPECT_EQ(run.exit_code(), c.status) << run.err;
        EXPECT_EQ(run.err, c.err);
        if (c.bind != nullptr) {
            EXPECT_EQ(f.root.get(std::string(I8042) + "bind"), c.bind);
        }
        EXPECT_EQ(f.root.get(GPE), c.gpe);
        if (c.status == 0) {
            EXPECT_EQ(f.root.get("dev/kmsg"), "<4>" + c.err.substr(0, c.err.find('\n') + 1));
        }
        std::string left = f.root.get("run/kelvaros.state");
        EXPECT_EQ(left != "(none)", c.record_kept) << left;
        if (c.record_kept && c.status == 0 && !c.bind_fails) {
            EXPECT_EQ(left.find("pid 4243\n"), 0u) << left;  // the dead run's, not this one's
            EXPECT_NE(left.find("\nphase burner\ni8042 taken\n"), std::string::npos) << left;
        }
        if (c.bind_fails) {
            // The record now names this run (dead by now) with the driver
            // taken: the run after it, the kernel willing, binds it.
            EXPECT_NE(left.find("\ni8042 taken\n"), std::string::npos) << left;
            std::filesystem::remove_all(f.root.dir.file(std::string(I8042) + "bind"));
            f.root.put(std::string(I8042) + "bind", "");
            PipeRun again = run_piped(tool(f, "--grant", {"/I", "FW.BIN"}), f.dir.path());
            EXPECT_EQ(again.exit_code(), 0) << again.err;
            EXPECT_NE(again.err.find("given back now: the i8042 driver bound again\n"), std::string::npos)
                << again.err;
            EXPECT_EQ(f.root.get(std::string(I8042) + "bind"), "i8042");
            EXPECT_EQ(f.root.get("run/kelvaros.state"), "(none)");
        }
    }
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
}

// ---------------------------------------------------------------------------
// A run held where it unbinds the i8042 driver
// ---------------------------------------------------------------------------

// The driver's unbind file a FIFO: the tool's write of it waits there until
// the test reads it, with the record already saying that the driver is
// being taken. The run is started in a process group of its own, its
// standard output and error into out.txt.
struct HeldRun {
    ToolFiles &f;
    pid_t pid = -1;
    explicit HeldRun(ToolFiles &files, std::vector<std::string> args) : f(files)
    {
        f.root.i8042_bound();
        std::filesystem::remove(f.root.dir.file(std::string(I8042) + "unbind"));
        mkfifo(f.root.dir.file(std::string(I8042) + "unbind").c_str(), 0600);
        std::vector<std::string> argv = tool(f, "--grant", args);
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            int out = open(f.dir.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int none = open("/dev/null", O_RDONLY);
            dup2(none, 0);
            dup2(out, 1);
            dup2(out, 2);
            exec_in(f.dir.path(), argv);
        }
    }
    // Until the record says the driver is being taken (15 s: valgrind).
    bool at_unbind() const
    {
        for (int i = 0; i < 1500; ++i) {
            if (f.root.get("run/kelvaros.state").find("\ni8042 taken\n") != std::string::npos)
                return true;
            usleep(10000);
        }
        return false;
    }
    // The unbind let through: the run goes on to its first port access,
    // where --grant ends it by SIGSEGV.
    int go_on()
    {
        int fd = open(f.root.dir.file(std::string(I8042) + "unbind").c_str(), O_RDONLY);
        char buffer[16];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
        close(fd);
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }
    // Until the file holds text, as a guard's line or write comes (15 s).
    static bool wait_for(const FakeRoot &r, const std::string &name, const std::string &text)
    {
        for (int i = 0; i < 1500; ++i) {
            if (r.get(name).find(text) != std::string::npos)
                return true;
            usleep(10000);
        }
        return false;
    }
};

// The lock stays the run's when its file is removed, and an update counts
// as a flashing run in its record.
TEST(LinuxTool, ARemovedLockFileLetsNoSecondRunInAndAnUpdateIsRecordedAsAFlash)
{
    ToolFiles f;
    f.root.put("run/.keep", "");
    HeldRun first(f, {"/U", "/V", "FW.BIN"});
    ASSERT_TRUE(first.at_unbind()) << f.dir.read("out.txt");
    std::string record = f.root.get("run/kelvaros.state");
    EXPECT_EQ(record.find("pid " + std::to_string(first.pid) + "\n"), 0u) << record;
    EXPECT_NE(record.find("\nrun flash\n"), std::string::npos) << record;
    std::filesystem::remove(f.root.dir.file("run/kelvaros.lock"));
    for (const char *mode : {"/V", "/I"}) {
        PipeRun second = run_piped(tool(f, "--kill", {mode, "FW.BIN"}), f.dir.path());
        EXPECT_EQ(second.exit_code(), 1) << mode;
        EXPECT_EQ(second.err, "kelvaros: another kelvaros is running (process " + std::to_string(first.pid) +
                                  "); wait for it to end\n")
            << mode;
    }
    first.go_on();
    ASSERT_TRUE(HeldRun::wait_for(f.root, std::string(I8042) + "bind", "i8042"));
}

// The guard has a session of its own: a kill of the tool's whole process
// group (or a hang-up of its terminal) leaves it to give back.
TEST(LinuxTool, AKillOfTheToolsProcessGroupLeavesItsGuardToGiveBack)
{
    ToolFiles f;
    f.root.put("run/.keep", "");
    f.root.kmsg();
    HeldRun run(f, {"/V", "FW.BIN"});
    ASSERT_TRUE(run.at_unbind()) << f.dir.read("out.txt");
    ASSERT_EQ(kill(-run.pid, SIGKILL), 0);
    waitpid(run.pid, nullptr, 0);
    EXPECT_TRUE(HeldRun::wait_for(f.root, std::string(I8042) + "bind", "i8042")) << f.dir.read("out.txt");
    EXPECT_TRUE(HeldRun::wait_for(f.root, "dev/kmsg", " was killed before the burner download"));
    EXPECT_NE(f.dir.read("out.txt").find("; given back by its guard: the i8042 driver bound again\n"),
              std::string::npos)
        << f.dir.read("out.txt");
    EXPECT_TRUE(HeldRun::wait_for(f.root, "run/kelvaros.state", "(none)"));
}

// ---------------------------------------------------------------------------
// Standard input, output and error
// ---------------------------------------------------------------------------

// A tool run with its standard descriptors as given (-1: closed), its
// standard error into err.txt unless closed, waited for.
int run_with_fds(const ToolFiles &f, std::vector<std::string> argv, int out, bool err_open)
{
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(f.dir.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0)
            dup2(out, 1);
        else
            close(1);
        if (err_open)
            dup2(err, 2);
        else
            close(2);
        close(err);
        close(0);
        exec_in(f.dir.path(), argv);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Closed ones are opened on /dev/null first: the lock and the report never
// get descriptor 0, 1 or 2, and so never the screen or an error line. A
// closed output is output that could not be written: status 4 in place of
// 0, with a line saying so where standard error is open.
TEST(LinuxTool, ClosedStandardStreamsGetNoFileOfTheToolAndAClosedOutputIsLostOutput)
{
    // Under valgrind (which the started tool then runs under too) its own
    // files take the closed descriptors' numbers before the tool starts.
    const char *preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, "vgpreload") != nullptr)
        GTEST_SKIP() << "valgrind holds the closed descriptors' numbers";
    struct Case {
        const char *what;
        bool out_open, err_open;
        std::vector<std::string> args;
        int status;
        const char *err;
    } cases[] = {
        {"all closed", false, false, {"/I", "FW.BIN"}, 4, nullptr},
        {"standard output closed", false, true, {"/I", "FW.BIN"}, 4,
         "kelvaros: the screen could not be written to standard output (Bad file descriptor); the run itself "
         "completed\n"},
        {"standard error closed, a failure to say", true, false, {"/I", "NONE.BIN"}, 1, nullptr},
        {"standard error closed, nothing to say", true, false, {"/I", "FW.BIN"}, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ToolFiles f;
        f.root.put("run/.keep", "");
        int out = open(f.dir.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> args{"--report", f.dir.file("runs.jsonl")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        int status = run_with_fds(f, tool(f, "--kill", args), c.out_open ? out : -1, c.err_open);
        close(out);
        EXPECT_EQ(status, c.status);
        // The lock holds its holder's pid alone; the report its one line.
        std::string lock = f.root.get("run/kelvaros.lock");
        EXPECT_TRUE(!lock.empty() && lock.find_first_not_of("0123456789\n") == std::string::npos) << lock;
        std::string report = f.dir.read("runs.jsonl");
        ASSERT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
        EXPECT_EQ(nlohmann::json::parse(report)["exit_status"], c.status);
        if (c.err != nullptr) {
            EXPECT_EQ(f.dir.read("err.txt"), c.err);
        }
        if (c.out_open) {
            EXPECT_NE(f.dir.read("out.txt").find("Flash tool for TQ3370"), std::string::npos);
        }
    }
}

// A reader that went away, with SIGPIPE ignored: the run goes on to its
// end, and the lost output shows in the status once the machine is given
// back (4 in place of 0), with a line on standard error.
TEST(LinuxTool, OutputToAClosedPipeIsAFailureTheStatusShows)
{
    ToolFiles f;
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    close(pipe_fds[0]);
    int status = run_with_fds(f, tool(f, "--kill", {"/I", "FW.BIN"}), pipe_fds[1], true);
    close(pipe_fds[1]);
    EXPECT_EQ(status, 4);
    EXPECT_EQ(f.dir.read("err.txt"),
              "kelvaros: the screen could not be written to standard output (Broken pipe); the run itself "
              "completed\n");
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

// Masked from the download on only: a run that ends before it (here
// refused the ports) leaves the GPE as it was, and says what the option took.
TEST(LinuxTool, WithAcceptRiskTheEcsGpeIsLeftAloneUntilTheDownload)
{
    ToolFiles f;
    f.root.i8042_bound();
    f.root.ec_owned();
    PipeRun run = run_piped(tool(f, "", {"--accept-risk", "/V", "FW.BIN"}), f.dir.path());
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_EQ(run.err, std::string("kelvaros: the ACPI EC driver's ports taken by --accept-risk\n") + ROOT_REFUSAL);
    EXPECT_EQ(f.root.get(GPE), "       3  EN     enabled      unmasked\n");
    EXPECT_EQ(f.root.get(std::string(I8042) + "unbind"), "");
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
        {{"/U", "/V", "FW.BIN"}, "--kill", refusal},  // an update may flash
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

// Two kelvaros against each other: the first holds the lock while its
// overwrite question waits (its standard input stays open); a lock taken
// shared by both would let the second run.
TEST(LinuxTool, ASecondInstanceIsRefusedAtOnce)
{
    ToolFiles f;
    f.root.put("run/.keep", "");
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    std::vector<std::string> first_argv = tool(f, "--kill", {"/B", "FW.BIN"});
    pid_t first = fork();
    if (first == 0) {
        dup2(keys[0], 0);
        close(keys[1]);
        int out = open(f.dir.file("first.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        exec_in(f.dir.path(), first_argv);
    }
    close(keys[0]);
    const std::string holder = std::to_string(first) + "\n";
    // Up to 15 s: under valgrind the tool starts slowly.
    for (int i = 0; i < 1500 && f.root.get("run/kelvaros.lock") != holder; ++i)
        usleep(10000);
    ASSERT_EQ(f.root.get("run/kelvaros.lock"), holder);
    PipeRun second = run_piped(tool(f, "--kill", {"/I", "FW.BIN"}), f.dir.path());
    EXPECT_EQ(second.exit_code(), 1);
    EXPECT_EQ(second.err, "kelvaros: another kelvaros is running (process " + std::to_string(first) +
                              "); wait for it to end\n");
    EXPECT_EQ(second.out, "");
    close(keys[1]);  // no key: the question's answer is N
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << f.dir.read("first.out");
    // Once it has gone, the lock is the next one's.
    PipeRun third = run_piped(tool(f, "--kill", {"/I", "FW.BIN"}), f.dir.path());
    EXPECT_EQ(third.exit_code(), 0) << third.err;
}

}  // namespace

#endif
