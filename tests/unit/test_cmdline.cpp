// Command line, file opening, usage text and the open failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "driver/driver.h"
#include "maps/switches.h"
#include "platform/common/cause.h"
#include "pty_harness.h"
#include "sim_harness.h"
#include "steps/image.h"
#ifdef KELVAROS_BIN
#include "linux/fake_root.h"
#include "platform/linux/linux_host.h"
#endif

namespace {

struct Parsed {
    int status;          // -1: parse_command_line returned
    RunOptions options;
};

Parsed parse(const TempDir &dir, std::vector<std::string> args, const std::string &keys = "")
{
    SimConfig config;
    config.dir = dir.path();
    config.keys = keys;
    sim_reset(config);
    images_start();
    args.insert(args.begin(), "KELVAROS");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    Parsed p{0, 0};
    p.status = sim_call([&] { p.options = parse_command_line(int(args.size()), argv.data()); });
    return p;
}

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir.write("KELVAROS.B02", burner_hex(0xFE00, 0xFFFF));
        dir.write("fw.bin", zero_sum_image(1024));
    }
    TempDir dir;
};

TEST_F(CommandLine, SwitchesGiveTheOptionWord)
{
    struct Case {
        std::vector<std::string> args;
        RunOptions expected;
    };
    const Case cases[] = {
        {{"fw.bin"}, 0x4030},
        {{"/C", "fw.bin"}, 0x4010},
        {{"/V", "fw.bin"}, 0x4020},
        {{"/Verbose", "fw.bin"}, 0x4020},
        {{"/I", "fw.bin"}, 0x4060},
        {{"/B", "/I", "fw.bin"}, 0x4040},   // /B had cleared the checksum bit
        {{"/I", "/B", "new.bin"}, 0x4004},
        {{"/C", "/B", "new.bin"}, 0x4004},
        {{"/B", "/C", "new.bin"}, 0x4004},
        {{"/b", "/v", "new.bin"}, 0x4004},
        {{"/C", "/I", "fw.bin"}, 0x4040},
        {{"/I", "/c", "fw.bin"}, 0x4040},
        {{"/b", "/s16", "new.bin"}, 0x1004},
        {{"/S8", "/Backup", "new.bin"}, 0x0804},
        {{"/S8", "fw.bin"}, 0x0830},
        {{"/B", "/S1", "/S 2", "new.bin"}, 0x0204},  // strtol skips the blank
        {{"/B", "/S0", "new.bin"}, 0x4004},
        {{"/B", "/S", "new.bin"}, 0x4004},
        {{"/B", "/S65", "new.bin"}, 0x4004},
        {{"/B", "/S-5", "new.bin"}, 0x4004},
        {{"/B", "/S70000", "new.bin"}, 0x4004},
        {{"/B", "/S99999999999999999999", "new.bin"}, 0x4004},
        {{"/B", "/S64", "new.bin"}, 0x4004},
        {{"/B", "/S+3x", "new.bin"}, 0x0304},
        // Compare: no question, the checksum bit as /C leaves it.
        {{"/R", "fw.bin"}, 0x4028},
        {{"/reread", "fw.bin"}, 0x4028},
        {{"/C", "/R", "fw.bin"}, 0x4008},
        {{"/R", "/c", "fw.bin"}, 0x4008},
        {{"/V", "/R", "fw.bin"}, 0x4028},
        {{"/R", "/S8", "fw.bin"}, 0x0828},
        // Update: the question and the checksum bit as /V and /C leave them.
        {{"/U", "fw.bin"}, 0x40B0},
        {{"/update", "fw.bin"}, 0x40B0},
        {{"/V", "/U", "fw.bin"}, 0x40A0},
        {{"/u", "/v", "fw.bin"}, 0x40A0},
        {{"/C", "/U", "/V", "fw.bin"}, 0x4080},
        // Glued, as DOS users type them: a '/' starts the next switch.
        {{"/V/B", "new.bin"}, 0x4004},
        {{"/S32/B", "new.bin"}, 0x2004},
        {{"/B/S32", "new.bin"}, 0x2004},
        {{"/b/s16/v", "new.bin"}, 0x1004},
        {{"/C/I", "fw.bin"}, 0x4040},
        {{"/I/V", "fw.bin"}, 0x4060},
        {{"/V/C", "fw.bin"}, 0x4000},
        {{"/Backup/Verbose", "new.bin"}, 0x4004},
        {{"/B/I", "fw.bin"}, 0x4040},
        {{"/S 8/B", "new.bin"}, 0x0804},
    };
    for (const Case &c : cases) {
        std::remove(dir.file("new.bin").c_str());  // a new file each time: no question
        Parsed p = parse(dir, c.args);
        std::string shown;
        for (auto &a : c.args)
            shown += a + " ";
        EXPECT_EQ(p.status, -1) << shown;
        EXPECT_EQ(p.options, c.expected) << shown;
    }
}

TEST_F(CommandLine, BadCommandLinesPrintTheUsageText)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"a", "b", "c", "d", "e"},
        {"/X", "fw.bin"},
        {"fw.bin", "/"},
        {"/V"},
        {"/B", "/S8"},
        {"/R"},
        // A compare with another kind of run, in either order.
        {"/R", "/B", "new.bin"},
        {"/b", "/r", "new.bin"},
        {"/R", "/I", "fw.bin"},
        {"/Info", "/Read", "fw.bin"},
        // An update with another kind of run, in any order.
        {"/U", "/B", "new.bin"},
        {"/i", "/u", "fw.bin"},
        {"/U", "/R", "fw.bin"},
        {"/U"},
        // Glued: every part must be a switch, and a compare stays alone.
        {"/V/", "fw.bin"},
        {"/V//B", "new.bin"},
        {"/V/X", "fw.bin"},
        {"/R/B", "new.bin"},
        {"/B/S8"},
    };
    for (const auto &args : cases) {
        Parsed p = parse(dir, args);
        EXPECT_EQ(p.status, 1);
        const std::string &out = sim_process().stdout_text;
        EXPECT_EQ(out.rfind("Flash tool for TQ3370 KBC/EC controller ver.1.07\n", 0), 0u) << out;
        EXPECT_NE(out.find("\n\n\tUsage: KELVAROS FW-File\n\t       KELVAROS /B [/Snn] FW-File\n"
                           "\t       KELVAROS /R FW-File\n\t       KELVAROS /U [/V] FW-File\n"),
                  std::string::npos);
        EXPECT_NE(out.find("\t       /R   Compare on-chip firmware image with the FW-File\n"),
                  std::string::npos);
        EXPECT_NE(out.find("\t       /C   No byte-sum check of the image, no checks of "
                           "KELVAROS.B02\n"),
                  std::string::npos);
        EXPECT_FALSE(dir.exists("new.bin"));  // refused before any file is opened
        EXPECT_NE(out.find("\t       /U   Update: only if it differs, saving the old image first\n"),
                  std::string::npos);
        EXPECT_NE(out.find("\t       TQ3370 if no /B, /I, /R or /U option is specified.\n"),
                  std::string::npos);
    }
}

// The usage text is written by hand in the DOS program's words; every
// switch of the table must have its line there.
TEST_F(CommandLine, TheUsageTextHasALineForEverySwitch)
{
    Parsed p = parse(dir, {"/X", "fw.bin"});
    ASSERT_EQ(p.status, 1);
    const std::string &out = sim_process().stdout_text;
    for (size_t i = 0; i < SWITCH_COUNT; ++i) {
        std::string name = std::string("/") + SWITCHES[i].letter + SWITCHES[i].value;
        name.resize(5, ' ');
        EXPECT_NE(out.find("\n\t       " + name), std::string::npos) << name << " in\n" << out;
    }
}

TEST_F(CommandLine, FourArgumentsAreAccepted)
{
    EXPECT_EQ(parse(dir, {"/C", "/V", "/S2", "fw.bin"}).status, -1);
}

// What each row of the switch table says of its switch holds for the
// parser: the run it selects, and the runs in which it changes anything
// (the mode byte, the backup size of a backup, the burner file's checks).
TEST_F(CommandLine, EverySwitchActsAsItsTableRowSays)
{
    const struct {
        uint8_t run;
        std::vector<std::string> args;  // the run's own switches and operand
    } runs[] = {
        {MODE_FLASH, {"fw.bin"}},
        {MODE_BACKUP, {"/B", "new.bin"}},
        {MODE_COMPARE, {"/R", "fw.bin"}},
        {MODE_INFO, {"/I", "fw.bin"}},
        {MODE_UPDATE, {"/U", "fw.bin"}},
    };
    for (size_t i = 0; i < SWITCH_COUNT; ++i) {
        const SwitchRow &row = SWITCHES[i];
        std::string sw = std::string("/") + row.letter + (row.value[0] != '\0' ? "8" : "");
        SCOPED_TRACE(sw);
        EXPECT_NE(row.help[0], '\0');
        EXPECT_EQ(switch_row(char(row.letter | 0x20)), &row) << "either case";
        for (const auto &r : runs) {
            if (row.selects != 0 && row.selects != r.run)
                continue;  // it would select another run
            std::remove(dir.file("new.bin").c_str());
            Parsed without = parse(dir, r.args);
            uint8_t checks_without = burner_checks;
            std::vector<std::string> args = r.args;
            args.insert(args.begin(), sw);
            std::remove(dir.file("new.bin").c_str());
            Parsed with = parse(dir, args);
            ASSERT_EQ(with.status, -1);
            // The whole mode byte (every flag a switch may set), and the
            // size where a backup has one.
            auto effect = [&](RunOptions o) {
                return (o & 0xFF) | (r.run == MODE_BACKUP ? o & 0xFF00 : 0);
            };
            EXPECT_EQ(run_mode(with.options), r.run);
            bool changed = effect(with.options) != effect(without.options) || burner_checks != checks_without;
            EXPECT_EQ(changed, (row.runs & r.run) != 0 && row.selects == 0) << "in run " << int(r.run);
        }
        if (row.selects != 0) {
            std::string arg = sw;
            char *argv[] = {nullptr, &arg[0]};
            EXPECT_EQ(switches_run(2, argv), row.selects);
        }
    }
}

TEST_F(CommandLine, TheLastOperandIsTheFwFile)
{
    // The first operand does not exist: it must never be opened.
    Parsed p = parse(dir, {"missing.bin", "fw.bin"});
    EXPECT_EQ(p.status, -1);
    ASSERT_NE(fw_file, nullptr);
    EXPECT_EQ(file_size(fw_file), 1024u);
}

TEST_F(CommandLine, OpenFailures)
{
    Parsed p = parse(dir, {"nothere.bin"});
    EXPECT_EQ(p.status, 1);
    EXPECT_NE(sim_process().stdout_text.find("ver.1.07\n"), std::string::npos);
    EXPECT_NE(sim_process().stdout_text.find("\nFirmware image file open failure !\n"), std::string::npos);

    std::remove(dir.file("KELVAROS.B02").c_str());
    p = parse(dir, {"/I", "fw.bin"});  // /I never reads the burner file, yet needs it
    EXPECT_EQ(p.status, 1);
    EXPECT_NE(sim_process().stdout_text.find("\nFirmware burner code (KELVAROS.B02) open failure !\n"),
              std::string::npos);

    // The backup's temporary file is made before the burner file is looked
    // for, and goes with the failure: no file under either name.
    p = parse(dir, {"/B", "made.bin"});
    EXPECT_EQ(p.status, 1);
    EXPECT_FALSE(dir.exists("made.bin"));
    EXPECT_FALSE(dir.exists("KELVAROS.$00"));
}

TEST_F(CommandLine, OverwriteQuestion)
{
    dir.write("old.bin", std::string("precious"));
    Parsed p = parse(dir, {"/B", "old.bin"}, "n");
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(sim_process().stdout_text, "\nOverwrite old.bin?(Y/N)\nExiting ...\n");
    EXPECT_EQ(dir.read("old.bin"), "precious");
    EXPECT_EQ(sim().console.row_text(2), "Overwrite old.bin?(Y/N)n");

    p = parse(dir, {"/B", "old.bin"}, "N");
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(dir.read("old.bin"), "precious");

    // Another key is passed over; Y overwrites, with its echo and the line
    // ended: the new backup goes to a temporary file beside it, and the old
    // one stays until it is complete.
    p = parse(dir, {"/B", "old.bin"}, "xy");
    EXPECT_EQ(p.status, -1);
    EXPECT_EQ(sim_process().stdout_text, "\nOverwrite old.bin?(Y/N)\n");
    EXPECT_EQ(sim().console.row_text(2), "Overwrite old.bin?(Y/N)y");
    EXPECT_EQ(dir.read("old.bin"), "precious");
    EXPECT_EQ(dir.read("KELVAROS.$00"), "");

    // No question for a new file, which is written under a temporary name
    // too.
    std::remove(dir.file("KELVAROS.$00").c_str());
    p = parse(dir, {"/B", "fresh.bin"});
    EXPECT_EQ(p.status, -1);
    EXPECT_EQ(sim_process().stdout_text, "");
    EXPECT_FALSE(dir.exists("fresh.bin"));
    EXPECT_TRUE(dir.exists("KELVAROS.$00"));
}

TEST_F(CommandLine, ReadOnlyBackupTargetFailsAfterTheQuestion)
{
    // Read-only to DOS also when the simulated PC runs as root, whose own fopen
    // would truncate the file.
    dir.write("ro.bin", std::string("old"));
    chmod(dir.file("ro.bin").c_str(), 0444);
    Parsed p = parse(dir, {"/B", "ro.bin"}, "y");
    EXPECT_EQ(p.status, 1);
    const std::string &out = sim_process().stdout_text;
    EXPECT_NE(out.find("?(Y/N)\nFlash tool for TQ3370"), std::string::npos) << out;
    EXPECT_NE(out.find("\nFirmware image file open failure !\n"), std::string::npos) << out;
    EXPECT_EQ(dir.read("ro.bin"), "old");
    EXPECT_FALSE(dir.exists("KELVAROS.$00"));

    // Open for update neither: the simulated PC refuses what DOS refuses.
    EXPECT_EQ(file_open("ro.bin", "r+b"), nullptr);
    FileHandle readable = file_open("ro.bin", "rb");
    EXPECT_NE(readable, nullptr);
    file_close(readable);
}

// ---------------------------------------------------------------------------
// What a hosted build says on standard error beside the screen
// ---------------------------------------------------------------------------

const std::string SUMMARY_BEFORE_THE_RUN = "tq3370: accesses 0, violations 0 (lost 0, stale 0), running firmware\n";

// kelvaros-sim's own arguments, then the tool's.
std::vector<std::string> sim_program(const TempDir &dir, std::vector<std::string> tool)
{
    std::vector<std::string> args{KELVAROS_SIM_BIN, "--dir", dir.path(), "--screen", "none", "--"};
    args.insert(args.end(), tool.begin(), tool.end());
    return args;
}

#ifdef KELVAROS_BIN
// The real tool, its ports denied (--kill: asking for them ends it at
// once; "": refused them, as root), on a fake tree of the kernel's files.
std::vector<std::string> linux_program(const FakeRoot &root, const char *mode, std::vector<std::string> tool)
{
    std::vector<std::string> args{"/usr/bin/env", std::string(HOST_ROOT_VARIABLE) + "=" + root.path(),
                                  KELVAROS_PORTLESS_BIN};
    if (*mode != '\0')
        args.push_back(mode);
    args.push_back(KELVAROS_BIN);
    args.insert(args.end(), tool.begin(), tool.end());
    return args;
}
#endif

// One line names what was wrong, from the parser itself: the same on
// Linux and on the simulated PC (DOS has only its screen, the usage text).
// (Glued switches with a part that is none, /V/X, get the Linux tool's
// guess at an absolute path on the same line: LinuxTool tests it.)
TEST_F(CommandLine, UsageErrorsSayWhatWasWrong)
{
    const struct {
        std::vector<std::string> args;
        const char *cause;
    } cases[] = {
        {{}, "no FW-File given"},
        {{"/V"}, "no FW-File given"},
        {{"/B", "/S8"}, "no FW-File given"},
        {{"/X", "fw.bin"}, "unknown switch /X"},
        {{"/Xyz", "fw.bin"}, "unknown switch /Xyz"},
        {{"fw.bin", "/"}, "/ without a switch letter"},
        {{"/R", "/B", "fw.bin"}, "/R and /B cannot go together"},
        {{"/i", "/u", "fw.bin"}, "/i and /u cannot go together"},
        {{"/R/Backup", "fw.bin"}, "/R and /Backup cannot go together"},
        {{"/B", "/I", "/R", "fw.bin"}, "/B and /R cannot go together"},  // /B and /I alone are no usage error
        {{"/U", "/R", "fw.bin"}, "/U and /R cannot go together"},
        {{"/C", "/V", "/S2", "/B", "new.bin"}, "5 arguments: at most 4 are taken"},
    };
#ifdef KELVAROS_BIN
    FakeRoot root;
#endif
    for (const auto &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        const std::string line = std::string("kelvaros: ") + c.cause + "\n";
        Parsed p = parse(dir, c.args);
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(cause_take_line(), c.cause);

        PipeRun simulated = run_piped(sim_program(dir, c.args));
        EXPECT_EQ(simulated.exit_code(), 1);
        EXPECT_NE(simulated.out.find("\tUsage: KELVAROS FW-File\n"), std::string::npos) << simulated.out;
        EXPECT_EQ(simulated.err, line + SUMMARY_BEFORE_THE_RUN);
#ifdef KELVAROS_BIN
        PipeRun real = run_piped(linux_program(root, "--kill", c.args), dir.path());
        EXPECT_EQ(real.exit_code(), 1);  // SIGSYS had it asked for a port
        EXPECT_NE(real.out.find("\tUsage: KELVAROS FW-File\n"), std::string::npos) << real.out;
        EXPECT_EQ(real.err, line);
#endif
        EXPECT_FALSE(dir.exists("new.bin"));
    }
}

// A backup size that is none (0, past 64, not a number) gives the 64 KB
// that DOS users expect, and says so; the last /S is the one that counts,
// and only a backup has a size.
TEST_F(CommandLine, ABackupSizeOutside1To64IsTakenAs64AndSaidSo)
{
    const struct {
        std::vector<std::string> args;
        const char *notice;  // "": none
        uint8_t kb;
    } cases[] = {
        {{"/B", "/S99", "new.bin"}, "/S99 is not 1 to 64: backing up 64 KB", 64},
        {{"/B", "/S0", "new.bin"}, "/S0 is not 1 to 64: backing up 64 KB", 64},
        {{"/B", "/Sx", "new.bin"}, "/Sx is not 1 to 64: backing up 64 KB", 64},
        {{"/b", "/s", "new.bin"}, "/s is not 1 to 64: backing up 64 KB", 64},
        {{"/S-5/B", "new.bin"}, "/S-5 is not 1 to 64: backing up 64 KB", 64},
        {{"/B", "/S8", "/S99", "new.bin"}, "/S99 is not 1 to 64: backing up 64 KB", 64},
        {{"/B", "/S99", "/S8", "new.bin"}, "", 8},
        {{"/B", "/S64", "new.bin"}, "", 64},
        {{"/R", "/S99", "fw.bin"}, "", 64},  // changes nothing in a compare
        {{"/S99", "fw.bin"}, "", 64},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::remove(dir.file("new.bin").c_str());
        Parsed p = parse(dir, c.args);
        EXPECT_EQ(p.status, -1);
        EXPECT_EQ(option_backup_kb(p.options), c.kb);
        EXPECT_EQ(cause_take_notices(), *c.notice != '\0' ? std::string(c.notice) + "\n" : "");
    }

    // Said on standard error by the programs, at once, before the run.
    std::remove(dir.file("new.bin").c_str());
    PipeRun simulated = run_piped(sim_program(dir, {"/B", "/S99", "new.bin"}));
    EXPECT_EQ(simulated.exit_code(), 0) << simulated.err;
    EXPECT_EQ(simulated.err.rfind("kelvaros: /S99 is not 1 to 64: backing up 64 KB\ntq3370: ", 0), 0u)
        << simulated.err;
    EXPECT_EQ(dir.read("new.bin").size(), 0x10000u);
#ifdef KELVAROS_BIN
    FakeRoot root;
    std::remove(dir.file("new.bin").c_str());
    PipeRun real = run_piped(linux_program(root, "", {"/B", "/S99", "new.bin"}), dir.path());
    EXPECT_EQ(real.exit_code(), 1);  // the ports denied
    EXPECT_EQ(real.err.rfind("kelvaros: /S99 is not 1 to 64: backing up 64 KB\nkelvaros: no access to I/O ports", 0),
              0u)
        << real.err;
#endif
}

// The first wall after an install: the burner file is read from the current
// directory, and the line says so and where the sample lies (make install's
// own is checked by tests/docs, against an installed tree).
TEST_F(CommandLine, AMissingBurnerFileSaysWhereItIsReadFrom)
{
    std::remove(dir.file("KELVAROS.B02").c_str());
    PipeRun simulated = run_piped(sim_program(dir, {"/I", "fw.bin"}));
    EXPECT_EQ(simulated.exit_code(), 1);
    EXPECT_NE(simulated.out.find("\nFirmware burner code (KELVAROS.B02) open failure !\n"), std::string::npos);
    EXPECT_EQ(simulated.err,
              "kelvaros: KELVAROS.B02: No such file or directory (the burner code is read from the simulated PC's "
              "current directory, --dir; a sample: examples/KELVAROS.B02 of the source, share/kelvaros once "
              "installed)\n" + SUMMARY_BEFORE_THE_RUN);
#ifdef KELVAROS_BIN
    FakeRoot root;
    PipeRun real = run_piped(linux_program(root, "--kill", {"/I", "fw.bin"}), dir.path());
    EXPECT_EQ(real.exit_code(), 1);
    EXPECT_NE(real.out.find("\nFirmware burner code (KELVAROS.B02) open failure !\n"), std::string::npos);
    // The sample's bytes are ours: no burner for a real controller.
    EXPECT_EQ(real.err, "kelvaros: KELVAROS.B02: No such file or directory (the burner code is read from the current "
                        "directory: copy in the one that comes with the firmware; the sample that make install puts "
                        "in share/kelvaros is for /I runs only)\n");
#endif
}

}  // namespace
