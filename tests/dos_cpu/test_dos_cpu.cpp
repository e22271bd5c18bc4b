// KELVAROS.COM on the emulated CPU: whole runs that must end exactly as
// the native core's do, the program's view of DOS (its PSP, memory and
// files, through the runtime's own checks), and the stop on anything the
// simulated PC does not serve.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ways_agreement.h"
#include "machines.h"
#include "platform/dos_cpu/dos_cpu.h"
#include "platform/machine/chipset_model.h"
#include "platform/machine/tq3370.h"
#include "sim_harness.h"

namespace {

// ---------------------------------------------------------------------------
// Whole runs, both ways
// ---------------------------------------------------------------------------

using Case = WholeRunCase;
using Record = WholeRun;

// What the fault matrix leaves out: the command line and its refusals, the
// question and its answers, and every machine's USB and PCI BIOS traffic
// (each on a 1 KB backup, the cheapest run that reaches the controller;
// these rows are made from every_machine() below).
const Case FIXED_CASES[] = {
    {"Usage", {}, {}, NO_TARGET},
    {"UnknownSwitch", {}, {"/X", "fw.bin"}, NO_TARGET},
    {"TooManyArguments", {}, {"/C", "/V", "/C", "/V", "fw.bin"}, NO_TARGET},
    {"ImageInformation", {}, {"/I", "fw.bin"}, NO_TARGET},
    {"FlashRefusedAtTheQuestion", {"--keys", "n"}, {"fw.bin"}, NO_TARGET},
    {"UpdateRefusedAtTheQuestion", {"--keys", "n"}, {"/U", "fw.bin"}, NO_TARGET},
    {"KeysRunOutAtTheQuestion", {}, {"fw.bin"}, NO_TARGET},
    {"OverwriteRefused", {"--keys", "n"}, BACKUP_1K, OLD_BACKUP},
    {"OverwriteAccepted", {"--keys", "y"}, BACKUP_1K, OLD_BACKUP},
    {"BackupLowerCaseSwitches", {}, {"/b", "/s2", "backup.bin"}, NO_TARGET},
    {"WildcardTargetRefused", {}, {"/B", "/S1", "back?.bin"}, NO_TARGET},
    // Glued as DOS users type them: a backup, never a flash.
    {"GluedSwitches", {}, {"/V/b/s2", "backup.bin"}, NO_TARGET},
    // Both read the burner file as DOS reads text: it ends at a Ctrl-Z.
    {"BurnerFileWithTextAfterCtrlZ", {}, BACKUP_1K, NO_TARGET,
     burner_hex(0xFE00, 0xFFFF) + "\x1A\nnot part of the file\n"},
    {"BurnerFileWithCtrlZInsideARecord", {}, BACKUP_1K, NO_TARGET,
     burner_hex(0xFE00, 0xFE3F) + ":10FE4000\x1A" + burner_hex(0xFE40, 0xFFFF)},
};

const std::vector<Case> CASES = with_every_machine(FIXED_CASES, std::size(FIXED_CASES));

Record run_case(const Case &c, const std::string &program)
{
    return run_whole(c, program.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--dos-program", program});
}

class BothWays : public ::testing::TestWithParam<Case> {};

TEST_P(BothWays, Agree)
{
    Record native = run_case(GetParam(), "");
    Record dos = run_case(GetParam(), KELVAROS_COM);
    EXPECT_EQ(dos.machine_error, "");
    EXPECT_EQ(dos.status, native.status);
    EXPECT_TRUE(dos.screen == native.screen) << "the final screens differ";
    EXPECT_EQ(dos.stdout_text, native.stdout_text);
    EXPECT_EQ(dos.pre_clear, native.pre_clear);
    EXPECT_EQ(dos.summary, native.summary);
    EXPECT_TRUE(dos.flash == native.flash) << "the controllers' flash differs";
    EXPECT_TRUE(dos.target == native.target) << "the backup files differ";
    EXPECT_EQ(bus_difference(bus_lines(native.trace), bus_lines(dos.trace)), "");
}

std::string case_name(const ::testing::TestParamInfo<Case> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Runs, BothWays, ::testing::ValuesIn(CASES), case_name);

// Keys as a person types them, through the shipped program: the answer let
// go 15 ms after it was read (a delay whose break code the download once
// took for its reply), an N typed ahead of the question (dropped with the
// BIOS's buffer, INT 16h), Enter in the burner phase. The program flashes
// as the native core does, and as without the keys.
TEST(DosProgramKeys, KeysAtAnyMomentFlashAsWithout)
{
    const Case keys{"Keys",
                    {"--keys", "y", "--timing", "key-codes=15000", "--key-at", "n@100", "--key-at",
                     "enter@1000000"},
                    {"fw.bin"},
                    NO_TARGET};
    Record native = run_case(keys, "");
    Record dos = run_case(keys, KELVAROS_COM);
    std::vector<uint8_t> image = zero_sum_image(0x10000, "$Rev: 4.56 both ways $");
    for (const Record *r : {&native, &dos}) {
        EXPECT_EQ(r->status, 0) << r->stdout_text;
        EXPECT_TRUE(r->flash == std::string(image.begin(), image.end()));
    }
    EXPECT_EQ(dos.summary, native.summary);
    EXPECT_EQ(bus_difference(bus_lines(native.trace), bus_lines(dos.trace)), "");
}

// ---------------------------------------------------------------------------
// Small programs of the test's own
// ---------------------------------------------------------------------------

class DosCpu : public ::testing::Test {
protected:
    // Runs the machine code as a .COM program with the given arguments.
    RunResult run_code(const std::vector<uint8_t> &code, const std::vector<std::string> &tool = {})
    {
        dir.write("TEST.COM", code);
        std::vector<std::string> args{"--dir", dir.path(), "--dos-program", dir.file("TEST.COM"),
                                      "--"};
        args.insert(args.end(), tool.begin(), tool.end());
        return run_sim(args);
    }

    TempDir dir;
};

// Writes the command tail (PSP:0081, PSP:0080 bytes) to standard output and
// ends with ERRORLEVEL 7:
//   mov ah,40h / mov bx,1 / mov cl,[80h] / xor ch,ch / mov dx,81h / int 21h
//   mov ax,4C07h / int 21h
const std::vector<uint8_t> SHOW_TAIL = {0xB4, 0x40, 0xBB, 0x01, 0x00, 0x8A, 0x0E, 0x80, 0x00,
                                        0x30, 0xED, 0xBA, 0x81, 0x00, 0xCD, 0x21, 0xB8, 0x07,
                                        0x4C, 0xCD, 0x21};

// Every machine's USB and PCI BIOS traffic both ways: the default one in
// the cases without --chipset.
TEST_F(DosCpu, CommandTailAndErrorlevelAsCommandComGivesThem)
{
    RunResult r = run_code(SHOW_TAIL, {"/B", "/s8", "fw.bin"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.stdout_text, " /B /s8 fw.bin");
    EXPECT_EQ(run_code(SHOW_TAIL).stdout_text, "");
}

TEST_F(DosCpu, CommandLinesDosCannotCarryAreRefused)
{
    for (const std::vector<std::string> &tool :
         {std::vector<std::string>{std::string(126, 'a')}, {"a", "b>c"}, {"x|y"}}) {
        RunResult r = run_code(SHOW_TAIL, tool);
        EXPECT_EQ(r.status, SIM_EXIT_OWN_ERROR) << tool[0];
        EXPECT_NE(sim().machine_error.find("DOS command line"), std::string::npos) << tool[0];
        EXPECT_EQ(r.stdout_text, "") << "the program must not run";
    }
    EXPECT_EQ(run_code(SHOW_TAIL, {std::string(125, 'a')}).status, 7);  // 126 with its blank
}

// Anything the simulated PC does not serve stops the run by name, never
// with a made-up answer.
TEST_F(DosCpu, UnservedServicesAndFaultsStopTheRunByName)
{
    const struct {
        std::vector<uint8_t> code;
        const char *named;
    } cases[] = {
        {{0xB4, 0x5F, 0xCD, 0x21}, "INT 21h AH=5Fh"},                 // mov ah,5Fh / int 21h
        {{0xB4, 0x0E, 0xCD, 0x10}, "INT 10h AH=0Eh"},                 // teletype output
        {{0xB8, 0x01, 0xB1, 0xCD, 0x1B}, "INT 1Bh AX=B101h"},         // an unknown vector
        {{0xB4, 0x00, 0xCD, 0x15}, "INT 15h AH=00h"},
        {{0x31, 0xDB, 0xF7, 0xF3}, "CPU exception 0"},                // xor bx,bx / div bx
        {{0xB4, 0x02, 0xB7, 0x01, 0xCD, 0x10}, "INT 10h AH=02h on page 1"},
    };
    for (const auto &c : cases) {
        RunResult r = run_code(c.code);
        EXPECT_EQ(r.status, SIM_EXIT_OWN_ERROR) << c.named;
        EXPECT_NE(sim().machine_error.find(c.named), std::string::npos) << sim().machine_error;
    }
    RunResult r = run_sim({"--dos-program", dir.file("NONE.COM"), "--", "fw.bin"});
    EXPECT_EQ(r.status, SIM_EXIT_OWN_ERROR);
    EXPECT_NE(sim().machine_error.find("cannot read the DOS program"), std::string::npos);
}

// The counts that make bench judges the DOS build by: a turn of a wait loop
// is a poll, the delay read and the next poll of the same port, and its
// instructions and stores are those from one poll to the next. Five polls
// of port 64h, each followed by a read of port 80h (and a push and pop in
// the second program), then one INT 10h:
//   mov cx,5 / L: in al,64h / in al,80h / [push ax / pop ax] / loop L
//   mov ah,3 / mov bh,0 / int 10h / int 20h
TEST_F(DosCpu, CountsTellTheWaitLoopsTurns)
{
    const struct {
        std::vector<uint8_t> code;
        uint64_t instructions, stores;  // a turn's, and the loop body's
    } cases[] = {
        {{0xB9, 0x05, 0x00, 0xE4, 0x64, 0xE4, 0x80, 0xE2, 0xFA, 0xB4, 0x03, 0xB7, 0x00, 0xCD, 0x10,
          0xCD, 0x20},
         3, 0},
        {{0xB9, 0x05, 0x00, 0xE4, 0x64, 0xE4, 0x80, 0x50, 0x58, 0xE2, 0xF8, 0xB4, 0x03, 0xB7, 0x00,
          0xCD, 0x10, 0xCD, 0x20},
         5, 1},
    };
    DosCpuCounts &counts = dos_cpu_counts();
    for (const auto &c : cases) {
        counts.count_instructions = true;
        RunResult r = run_code(c.code);
        counts.count_instructions = false;
        ASSERT_EQ(r.status, 0) << sim().machine_error;
        EXPECT_EQ(counts.wait_turns, 4u);
        EXPECT_EQ(counts.wait_instructions, 4 * c.instructions);
        EXPECT_EQ(counts.wait_stores, 4 * c.stores);
        EXPECT_EQ(counts.video_calls, 1u);
        EXPECT_EQ(counts.services, 2u);  // and INT 20h
        // The whole run: five turns' worth, and the five instructions
        // around the loop (a served INT stores nothing).
        EXPECT_EQ(counts.instructions, 5 + 5 * c.instructions);
        EXPECT_EQ(counts.stores, 5 * c.stores);
    }
    // Without being asked, a run counts its services only.
    RunResult r = run_code(cases[0].code);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(counts.instructions, 0u);
    EXPECT_EQ(counts.wait_turns, 0u);
    EXPECT_EQ(counts.services, 2u);
}

// One INT 21h call on DS:DX and ES:DI names, and ERRORLEVEL its DOS error
// code (0 without carry):
//   mov ah,FN / mov dx,NAME1 / mov di,NAME2 / int 21h / jc E / xor ax,ax
//   E: mov ah,4Ch / int 21h / NAME1 0 NAME2 0
std::vector<uint8_t> file_call(uint8_t function, const std::string &name1,
                               const std::string &name2 = "")
{
    const uint16_t first = 0x112, second = uint16_t(first + name1.size() + 1);
    std::vector<uint8_t> code = {0xB4, function, 0xBA, uint8_t(first), uint8_t(first >> 8),
                                 0xBF, uint8_t(second), uint8_t(second >> 8), 0xCD, 0x21,
                                 0x72, 0x02, 0x31, 0xC0, 0xB4, 0x4C, 0xCD, 0x21};
    code.insert(code.end(), name1.begin(), name1.end());
    code.push_back(0);
    code.insert(code.end(), name2.begin(), name2.end());
    code.push_back(0);
    return code;
}

// The file calls that KELVAROS.COM's runtime makes or may make, with DOS's
// names (any case, backslashes, 8.3) and error codes.
TEST_F(DosCpu, FileCallsFollowDosRules)
{
    const struct {
        const char *what;
        std::vector<uint8_t> code;
        int status;
        const char *gone, *there;  // files that must be absent, present after it
    } cases[] = {
        {"open in another case", file_call(0x3D, "A.TXT"), 0, "", "a.txt"},
        {"open through a directory", file_call(0x3D, "sub\\inner.txt"), 0, "", ""},
        {"open a long name as its 8.3 one", file_call(0x3D, "LongNameMore.txtx"), 0, "", ""},
        {"open a missing file", file_call(0x3D, "none.txt"), 2, "", ""},
        {"open in a missing directory", file_call(0x3D, "nodir\\a.txt"), 3, "", ""},
        {"open a directory", file_call(0x3D, "sub"), 5, "", ""},
        {"create over a read-only file", file_call(0x3C, "ro.txt"), 5, "", "ro.txt"},
        {"rename", file_call(0x56, "a.txt", "c.txt"), 0, "a.txt", "c.txt"},
        {"rename onto a file", file_call(0x56, "a.txt", "ro.txt"), 5, "", "a.txt"},
        {"rename a missing file", file_call(0x56, "none.txt", "d.txt"), 2, "d.txt", ""},
        {"delete", file_call(0x41, "a.txt"), 0, "a.txt", ""},
        {"delete a missing file", file_call(0x41, "none.txt"), 2, "", ""},
        {"delete a read-only file", file_call(0x41, "ro.txt"), 5, "", "ro.txt"},
        {"delete a directory", file_call(0x41, "sub"), 5, "", "sub"},
    };
    for (const auto &c : cases) {
        TempDir files;
        files.write("a.txt", std::string("a"));
        files.write("longname.txt", std::string("l"));
        files.write("ro.txt", std::string("r"));
        chmod(files.file("ro.txt").c_str(), 0444);
        mkdir(files.file("sub").c_str(), 0755);
        files.write("sub/inner.txt", std::string("i"));
        files.write("TEST.COM", c.code);
        RunResult r = run_sim({"--dir", files.path(), "--dos-program", files.file("TEST.COM")});
        EXPECT_EQ(r.status, c.status) << c.what << ": " << sim().machine_error;
        if (*c.gone != '\0') {
            EXPECT_FALSE(files.exists(c.gone)) << c.what;
        }
        if (*c.there != '\0') {
            EXPECT_TRUE(files.exists(c.there)) << c.what;
        }
    }
}

// RTCHECK.COM checks the runtime's console moves and scrolls against video
// memory, its text-mode reads, formatted reads, file sizes and far blocks:
// on the emulated CPU they all go through the services here.
TEST_F(DosCpu, RuntimeChecksPass)
{
    std::vector<std::string> args{"--dir", dir.path(), "--dos-program", RTCHECK_COM, "--"};
    RunResult r = run_sim(args);
    EXPECT_EQ(sim().machine_error, "");
    EXPECT_EQ(r.status, 0) << sim().console.text();
    EXPECT_EQ(screen_row(1), "0 failure(s)");
}

// A Ctrl-C typed ahead reaches DOS's check on console output; the tool's
// own INT 23h handler lets the run go on, where DOS's would end it.
TEST_F(DosCpu, CtrlCTypedAheadDoesNotEndTheTool)
{
    dir.write("KELVAROS.B02", burner_hex(0xFE00, 0xFFFF));
    dir.write("backup.bin", std::string("old"));
    RunResult r = run_sim({"--dir", dir.path(), "--keys", "\x03y", "--dos-program", KELVAROS_COM,
                           "--", "/B", "/S1", "backup.bin"});
    EXPECT_EQ(r.status, 0) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find("^C"), std::string::npos);
    EXPECT_EQ(dir.read("backup.bin").size(), 1024u);

    // INT 21h AH=09h with DOS's own INT 23h handler in place ends the run.
    std::vector<uint8_t> say = {0xB4, 0x09, 0xBA, 0x0B, 0x01, 0xCD, 0x21, 0xB4, 0x4C, 0xCD, 0x21,
                                'h', 'i', '$'};
    dir.write("TEST.COM", say);
    r = run_sim({"--dir", dir.path(), "--keys", "\x03", "--dos-program", dir.file("TEST.COM")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.stdout_text, "^C\n");
    r = run_sim({"--dir", dir.path(), "--dos-program", dir.file("TEST.COM")});
    EXPECT_EQ(r.stdout_text, "hi");
}

// ---------------------------------------------------------------------------
// KELVAROS.COM as DOS users run it
// ---------------------------------------------------------------------------

// What a set-up must leave of the backup target.
enum Left { UNTOUCHED, OLD_KEPT, BYTES_1K };

struct DosSetup {
    const char *name;
    std::vector<std::string> bench;  // kelvaros-sim's options: the set-up
    std::vector<std::string> tool;
    int status;
    const char *screen;  // a line of the final screen that must be there
    const char *log;     // what --stdout log.txt must hold ("" when none)
    Left left;           // of old.bin, or new.bin when the run names it
    bool controller_used;  // false: no port was touched
};

void PrintTo(const DosSetup &s, std::ostream *os) { *os << s.name; }

const char *const DEVICE_LINE = "FW-File PRN is a device, not a file !";

const DosSetup SETUPS[] = {
    {"EndOfInputAtTheFlashQuestion", {"--stdin", "empty.txt"}, {"fw.bin"}, 1, "Exiting ...", "",
     UNTOUCHED, true},
    {"EndOfInputAtTheOverwriteQuestion", {"--stdin", "empty.txt"}, {"/B", "/S1", "old.bin"}, 1,
     "Exiting ...", "", OLD_KEPT, false},
    {"NulAsInputAnswersNo", {"--stdin", "NUL"}, {"/B", "/S1", "old.bin"}, 1, "Exiting ...", "",
     OLD_KEPT, false},
    {"FlashAnsweredFromRedirectedInput", {"--stdin", "yes.txt"}, {"fw.bin"}, 0,
     "Flashing successfully !!!", "", UNTOUCHED, true},
    {"YesFromRedirectedInput", {"--stdin", "yes.txt"}, {"/B", "/S1", "old.bin"}, 0,
     "Please reboot the system if the keyboard does not work.", "", BYTES_1K, true},
    {"QuestionOnTheScreenWithOutputRedirected", {"--stdout", "log.txt", "--keys", "n"},
     {"/B", "/S1", "old.bin"}, 1, "Overwrite old.bin?(Y/N)n", "\r\nOverwrite old.bin?(Y/N)\r\nExiting ...\r\n",
     OLD_KEPT, false},
    {"FailureOnTheScreenWithOutputRedirected",
     {"--stdout", "log.txt", "--fault", "burner-refuse"}, {"/V", "fw.bin"}, 1, "General failure !",
     "General failure !", UNTOUCHED, true},
    {"DeviceAsBackupTarget", {}, {"/B", "PRN"}, 1, DEVICE_LINE, "", UNTOUCHED, false},
    {"DeviceWithExtension", {}, {"/B", "/S1", "nul.bin"}, 1, "FW-File nul.bin is a device, not a file !",
     "", UNTOUCHED, false},
    {"DeviceInADirectory", {}, {"/I", "C:\\FW\\COM1"}, 1,
     "FW-File C:\\FW\\COM1 is a device, not a file !", "", UNTOUCHED, false},
    {"ConsoleAsImage", {}, {"/I", "con"}, 1, "FW-File con is a device, not a file !", "", UNTOUCHED,
     false},
    {"WildcardAsBackupTarget", {}, {"/B", "/S1", "?.BIN"}, 1,
     "FW-File ?.BIN is a wildcard, not a file name !", "", UNTOUCHED, false},
    {"WildcardAsImage", {}, {"/I", "*.XYZ"}, 1, "FW-File *.XYZ is a wildcard, not a file name !",
     "", UNTOUCHED, false},
    {"ImageFromTheDriveRoot", {}, {"/I", "C:\\FW\\A.BIN"}, 0, "Rev: 7.89 root", "", UNTOUCHED,
     false},
    // A new backup's name is tried, then the backup made under its
    // temporary name.
    {"WriteProtectedAtTheCreate", {"--disk-fault", "write-protect:new.bin"}, {"/B", "/S1", "new.bin"},
     1, "Firmware image file open failure !", "", UNTOUCHED, false},
    {"WriteProtectedAtTheTemporaryFile", {"--disk-fault", "write-protect:KELVAROS.$00"},
     {"/B", "/S1", "new.bin"}, 1,
     "Backup refused: no temporary file can be made in the current directory", "", UNTOUCHED, false},
    {"NotReadyAtTheSecondWrite", {"--disk-fault", "not-ready:KELVAROS.$00:2"}, {"/B", "/S2", "new.bin"},
     1, "Dump Task Failed!!", "", UNTOUCHED, true},
    {"WriteProtectedOverAnOldBackup", {"--keys", "y", "--disk-fault", "write-protect:KELVAROS.$00:2"},
     {"/B", "/S2", "old.bin"}, 1, "Dump Task Failed!!", "", OLD_KEPT, true},
    {"Video40x25", {"--video", "40x25"}, {"/B", "/S1", "new.bin"}, 0,
     "Please reboot the system if the keyboard does not work.", "", BYTES_1K, true},
    {"Video80x50", {"--video", "80x50"}, {"/B", "/S1", "new.bin"}, 0,
     "Please reboot the system if the keyboard does not work.", "", BYTES_1K, true},
    {"Monochrome", {"--video", "mono"}, {"/B", "/S1", "new.bin"}, 0,
     "Please reboot the system if the keyboard does not work.", "", BYTES_1K, true},
    {"BiosWithoutItsWait", {"--no-bios-wait"}, {"/B", "/S1", "new.bin"}, 0,
     "Please reboot the system if the keyboard does not work.", "", BYTES_1K, true},
};

// Devices: DOS is asked about every name (AX=4400h after the open), so the
// names that installed drivers answer to are refused as DOS's own devices
// are, and so is a host's device node that a link puts in the directory.
const DosSetup DEVICE_SETUPS[] = {
    {"InstalledDriverAsImage", {}, {"/I", "EMMXXXX0"}, 1,
     "FW-File EMMXXXX0 is a device, not a file !", "", UNTOUCHED, false},
    {"InstalledDriverAsBackupTarget", {}, {"/B", "/S1", "CONFIG$"}, 1,
     "FW-File CONFIG$ is a device, not a file !", "", UNTOUCHED, false},
    {"InstalledDriverWithExtensionInADirectory", {}, {"/I", "C:\\FW\\XMSXXXX0.BIN"}, 1,
     "FW-File C:\\FW\\XMSXXXX0.BIN is a device, not a file !", "", UNTOUCHED, false},
    {"CdRomDriverAsUpdateImage", {}, {"/U", "MSCD001"}, 1, "FW-File MSCD001 is a device, not a file !",
     "", UNTOUCHED, false},
    {"HostDeviceThroughALinkAsBackupTarget", {}, {"/B", "/S1", "full.bin"}, 1,
     "FW-File full.bin is a device, not a file !", "", UNTOUCHED, false},
};

class DosSetups : public ::testing::TestWithParam<DosSetup> {};

bool on_screen(const std::string &line)
{
    for (int row = 1; row <= ConsoleModel::ROWS; ++row)
        if (screen_row(row).find(line) != std::string::npos)
            return true;
    return false;
}

TEST_P(DosSetups, EndAsADosUserExpects)
{
    const DosSetup &c = GetParam();
    TempDir dir;
    dir.write("KELVAROS.B02", burner_hex(0xFE00, 0xFFFF));
    dir.write("fw.bin", zero_sum_image(0x10000, "$Rev: 4.56 $"));
    dir.write("old.bin", std::string("an old backup"));
    dir.write("empty.txt", std::string());
    dir.write("yes.txt", std::string("y\r\n"));
    mkdir(dir.file("FW").c_str(), 0755);
    dir.write("FW/A.BIN", zero_sum_image(0x100, "$Rev: 7.89 root $"));
    (void)!symlink("/dev/full", dir.file("full.bin").c_str());  // the host's device, never written
    std::vector<std::string> args{"--dir", dir.path(), "--flash", dir.file("flash.img"),
                                  "--dos-program", KELVAROS_COM};
    args.insert(args.end(), c.bench.begin(), c.bench.end());
    args.push_back("--");
    args.insert(args.end(), c.tool.begin(), c.tool.end());
    RunResult r = run_sim(args);
    EXPECT_EQ(sim().machine_error, "") << "the run must end by itself";
    EXPECT_EQ(r.status, c.status) << sim().console.text();
    if (*c.screen != '\0') {
        EXPECT_TRUE(on_screen(c.screen)) << sim().console.text();
    }
    if (*c.log != '\0') {
        EXPECT_NE(dir.read("log.txt").find(c.log), std::string::npos) << dir.read("log.txt");
    }
    bool new_target = std::find(c.tool.begin(), c.tool.end(), "new.bin") != c.tool.end();
    std::string target = dir.exists(new_target ? "new.bin" : "old.bin")
                             ? dir.read(new_target ? "new.bin" : "old.bin") : "(none)";
    switch (c.left) {
    case UNTOUCHED:
        EXPECT_TRUE(new_target ? target == "(none)" : target == "an old backup");
        break;
    case OLD_KEPT: EXPECT_EQ(target, "an old backup"); break;
    case BYTES_1K: EXPECT_EQ(target.size(), 1024u); break;
    }
    if (c.tool == std::vector<std::string>{"fw.bin"} && c.status == 0) {
        EXPECT_TRUE(dir.read("flash.img") == dir.read("fw.bin")) << "the flash is not the image";
    }
    // Nothing but the files of the set-up and the run's target: no device
    // or wildcard became a file, no temporary file stayed.
    for (const char *stray : {"PRN", "nul.bin", "?.BIN", "KELVAROS.$00"})
        EXPECT_FALSE(dir.exists(stray)) << stray;
    const Tq3370 *model = tq3370();
    ASSERT_NE(model, nullptr);
    if (!c.controller_used) {
        EXPECT_EQ(model->s.accesses, 0u);
    } else {
        // Handed back: no burner left running, the keyboard interrupt and
        // the keyboard itself enabled, once the controller has taken the
        // last command (0xAE) it was given.
        sim().st->clock += 1000;
        tq3370()->catch_up(sim().st->clock);
        EXPECT_NE(model->s.mode, Tq3370Mode::burner) << model->summary();
        EXPECT_EQ(model->s.command_byte & 0x11, 0x01) << model->summary();
    }
    EXPECT_TRUE(dos_cpu_vectors_left_changed().empty()) << "a vector was left changed";
    // The mode is set only where the frame would not fit.
    bool mode_set = std::find(sim().bios_calls.begin(), sim().bios_calls.end(), "video mode 3") !=
                    sim().bios_calls.end();
    EXPECT_EQ(mode_set, c.bench.size() == 2 && c.bench[0] == "--video" && c.bench[1] != "mono");
}

std::string setup_name(const ::testing::TestParamInfo<DosSetup> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Dos, DosSetups, ::testing::ValuesIn(SETUPS), setup_name);
INSTANTIATE_TEST_SUITE_P(Devices, DosSetups, ::testing::ValuesIn(DEVICE_SETUPS), setup_name);

// ---------------------------------------------------------------------------
// The emulated PC's DOS and BIOS, each through a small program
// ---------------------------------------------------------------------------

// opens NUL, writes 5 bytes (AX must be 5), reads (AX must be 0); ERRORLEVEL 0 else 1:
//   mov $0x3d02, %ax / mov $name, %dx / int $0x21 / jc bad / mov %ax, %bx / mov $0x40, %ah / mov
//   $5, %cx / mov $name, %dx / int $0x21 / jc bad / cmp $5, %ax / jne bad / mov $0x3f, %ah / int
//   $0x21 / jc bad / test %ax, %ax / jne bad / mov $0x4c00, %ax / int $0x21 / bad: mov $0x4c01, %ax
//   / int $0x21 / name: .asciz "C:\\DIR\\NUL.TXT"
const std::vector<uint8_t> NUL_WRITE_READ = {
    0xB8, 0x02, 0x3D, 0xBA, 0x31, 0x01, 0xCD, 0x21, 0x72, 0x22, 0x89, 0xC3, 0xB4, 0x40, 0xB9,
    0x05, 0x00, 0xBA, 0x31, 0x01, 0xCD, 0x21, 0x72, 0x14, 0x83, 0xF8, 0x05, 0x75, 0x0F, 0xB4,
    0x3F, 0xCD, 0x21, 0x72, 0x09, 0x85, 0xC0, 0x75, 0x05, 0xB8, 0x00, 0x4C, 0xCD, 0x21, 0xB8,
    0x01, 0x4C, 0xCD, 0x21, 0x43, 0x3A, 0x5C, 0x44, 0x49, 0x52, 0x5C, 0x4E, 0x55, 0x4C, 0x2E,
    0x54, 0x58, 0x54, 0x00};

// writes one byte to handle 4 (PRN); ERRORLEVEL: the error code, 0 without carry:
//   mov $0x40, %ah / mov $4, %bx / mov $1, %cx / xor %dx, %dx / int $0x21 / jc out / xor %ax, %ax /
//   out: mov $0x4c, %ah / int $0x21
const std::vector<uint8_t> PRN_WRITE = {
    0xB4, 0x40, 0xBB, 0x04, 0x00, 0xB9, 0x01, 0x00, 0x31, 0xD2, 0xCD, 0x21, 0x72, 0x02, 0x31,
    0xC0, 0xB4, 0x4C, 0xCD, 0x21};

// sets INT 24h to a handler that keeps AH in [0200h] and answers Fail, then writes to PRN;
// ERRORLEVEL: the error code when the handler saw a device (AH bit 7), 0EEh when it did not, 0EFh
// when the write did not fail:
//   mov $0x2524, %ax / mov $handler, %dx / int $0x21 / mov $0x40, %ah / mov $4, %bx / mov $1, %cx /
//   xor %dx, %dx / int $0x21 / jnc nocarry / mov %al, %dl / mov $0xEE, %al / testb $0x80, (0x200) /
//   jz out / mov %dl, %al / jmp out / nocarry: mov $0xEF, %al / out: mov $0x4c, %ah / int $0x21 /
//   handler: / mov %ah, %cs:(0x200) / mov $3, %al / iret
const std::vector<uint8_t> PRN_WRITE_OWN_HANDLER = {
    0xB8, 0x24, 0x25, 0xBA, 0x2B, 0x01, 0xCD, 0x21, 0xB4, 0x40, 0xBB, 0x04, 0x00, 0xB9, 0x01,
    0x00, 0x31, 0xD2, 0xCD, 0x21, 0x73, 0x0F, 0x88, 0xC2, 0xB0, 0xEE, 0xF6, 0x06, 0x00, 0x02,
    0x80, 0x74, 0x06, 0x88, 0xD0, 0xEB, 0x02, 0xB0, 0xEF, 0xB4, 0x4C, 0xCD, 0x21, 0x2E, 0x88,
    0x26, 0x00, 0x02, 0xB0, 0x03, 0xCF};

// AH=07h twice: both keys to standard output with AH=02h, then "$"-text with AH=09h; ERRORLEVEL:
// bit 7 of handle 0's device word:
//   mov $0x07, %ah / int $0x21 / mov %al, %dl / mov $0x02, %ah / int $0x21 / mov $0x07, %ah / int
//   $0x21 / mov %al, %dl / mov $0x02, %ah / int $0x21 / mov $0x09, %ah / mov $text, %dx / int $0x21
//   / mov $0x4400, %ax / xor %bx, %bx / int $0x21 / mov %dl, %al / and $0x80, %al / mov $0x4c, %ah
//   / int $0x21 / text: .ascii "!$"
const std::vector<uint8_t> KEYS_AND_TEXT = {
    0xB4, 0x07, 0xCD, 0x21, 0x88, 0xC2, 0xB4, 0x02, 0xCD, 0x21, 0xB4, 0x07, 0xCD, 0x21, 0x88,
    0xC2, 0xB4, 0x02, 0xCD, 0x21, 0xB4, 0x09, 0xBA, 0x2A, 0x01, 0xCD, 0x21, 0xB8, 0x00, 0x44,
    0x31, 0xDB, 0xCD, 0x21, 0x88, 0xD0, 0x24, 0x80, 0xB4, 0x4C, 0xCD, 0x21, 0x21, 0x24};

// AH=0Fh: ERRORLEVEL AL (the mode) when AH is 40 and after AH=00h AL=3 AH=0Fh gives 3 and 80; else
// 0xEE:
//   mov $0x0f, %ah / int $0x10 / cmp $40, %ah / jne bad / mov %al, %bl / mov $0x0003, %ax / int
//   $0x10 / mov $0x0f, %ah / int $0x10 / cmp $0x5003, %ax / jne bad / mov %bl, %al / mov $0x4c, %ah
//   / int $0x21 / bad: mov $0x4cee, %ax / int $0x21
const std::vector<uint8_t> VIDEO_MODE = {
    0xB4, 0x0F, 0xCD, 0x10, 0x80, 0xFC, 0x28, 0x75, 0x16, 0x88, 0xC3, 0xB8, 0x03, 0x00, 0xCD,
    0x10, 0xB4, 0x0F, 0xCD, 0x10, 0x3D, 0x03, 0x50, 0x75, 0x06, 0x88, 0xD8, 0xB4, 0x4C, 0xCD,
    0x21, 0xB8, 0xEE, 0x4C, 0xCD, 0x21};

// waits for five changes of the tick count's low byte; ERRORLEVEL 0:
//   mov $0x40, %ax / mov %ax, %es / mov $5, %cx / mov %es:(0x6c), %bl / wait: cmp %es:(0x6c), %bl /
//   je wait / mov %es:(0x6c), %bl / loop wait / mov $0x4c00, %ax / int $0x21
const std::vector<uint8_t> TICK_WAIT = {
    0xB8, 0x40, 0x00, 0x8E, 0xC0, 0xB9, 0x05, 0x00, 0x26, 0x8A, 0x1E, 0x6C, 0x00, 0x26, 0x3A,
    0x1E, 0x6C, 0x00, 0x74, 0xF9, 0x26, 0x8A, 0x1E, 0x6C, 0x00, 0xE2, 0xF2, 0xB8, 0x00, 0x4C,
    0xCD, 0x21};

// INT 00h to a handler that ends with ERRORLEVEL 9, then a division by zero:
//   mov $0x2500, %ax / mov $handler, %dx / int $0x21 / xor %bx, %bx / div %bx / mov $0x4c01, %ax /
//   int $0x21 / handler: / mov $0x4c09, %ax / int $0x21
const std::vector<uint8_t> DIVIDE_HANDLER = {
    0xB8, 0x00, 0x25, 0xBA, 0x11, 0x01, 0xCD, 0x21, 0x31, 0xDB, 0xF7, 0xF3, 0xB8, 0x01, 0x4C,
    0xCD, 0x21, 0xB8, 0x09, 0x4C, 0xCD, 0x21};

// runs "mov al,1" at patch once, then reads CODE.BIN (B0 07: mov al,7) over it and runs it again;
// ERRORLEVEL: what AL holds then:
//   mov $2, %si / again: / patch: mov $1, %al / dec %si / jz out / mov $0x3d00, %ax / mov $name,
//   %dx / int $0x21 / mov %ax, %bx / mov $0x3f, %ah / mov $2, %cx / mov $patch, %dx / int $0x21 /
//   jmp again / out: mov $0x4c, %ah / int $0x21 / name: .asciz "CODE.BIN"
const std::vector<uint8_t> CODE_READ_OVER_ITSELF = {
    0xBE, 0x02, 0x00, 0xB0, 0x01, 0x4E, 0x74, 0x16, 0xB8, 0x00, 0x3D, 0xBA, 0x22, 0x01, 0xCD,
    0x21, 0x89, 0xC3, 0xB4, 0x3F, 0xB9, 0x02, 0x00, 0xBA, 0x03, 0x01, 0xCD, 0x21, 0xEB, 0xE5,
    0xB4, 0x4C, 0xCD, 0x21, 0x43, 0x4F, 0x44, 0x45, 0x2E, 0x42, 0x49, 0x4E, 0x00};

// hooks INT 1Ch with a handler that counts, waits in a loop without any call until it has counted
// three ticks (or gives up after half a million rounds), puts the vector back; ERRORLEVEL 0, or 1
// when it gave up:
//   mov $0x351c, %ax / int $0x21 / mov %bx, old / mov %es, old+2 / push %cs / pop %es / mov
//   $0x251c, %ax / mov $handler, %dx / int $0x21 / mov $8, %si / xor %cx, %cx / mov $0x4c01, %di /
//   wait: cmpw $3, count / jae done / loop wait / dec %si / jnz wait / jmp back / done: mov
//   $0x4c00, %di / back: push %ds / lds old, %dx / mov $0x251c, %ax / int $0x21 / pop %ds / mov
//   %di, %ax / int $0x21 / handler: incw %cs:count / iret / count: .word 0 / old: .word 0, 0
const std::vector<uint8_t> TIMER_HANDLER = {
    0xB8, 0x1C, 0x35, 0xCD, 0x21, 0x89, 0x1E, 0x47, 0x01, 0x8C, 0x06, 0x49, 0x01, 0x0E, 0x07,
    0xB8, 0x1C, 0x25, 0xBA, 0x3F, 0x01, 0xCD, 0x21, 0xBE, 0x08, 0x00, 0x31, 0xC9, 0xBF, 0x01,
    0x4C, 0x83, 0x3E, 0x45, 0x01, 0x03, 0x73, 0x07, 0xE2, 0xF7, 0x4E, 0x75, 0xF4, 0xEB, 0x03,
    0xBF, 0x00, 0x4C, 0x1E, 0xC5, 0x16, 0x47, 0x01, 0xB8, 0x1C, 0x25, 0xCD, 0x21, 0x1F, 0x89,
    0xF8, 0xCD, 0x21, 0x2E, 0xFF, 0x06, 0x45, 0x01, 0xCF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// reads a line from the console (handle 0, AH=3Fh) and writes what it got to standard output
// (handle 1); ERRORLEVEL 0:
//   mov $0x3f, %ah / xor %bx, %bx / mov $10, %cx / mov $buf, %dx / int $0x21 / mov %ax, %cx / mov
//   $0x40, %ah / mov $1, %bx / mov $buf, %dx / int $0x21 / mov $0x4c00, %ax / int $0x21 / buf:
const std::vector<uint8_t> CON_READ = {
    0xB4, 0x3F, 0x31, 0xDB, 0xB9, 0x0A, 0x00, 0xBA, 0x1D, 0x01, 0xCD, 0x21, 0x89, 0xC1, 0xB4,
    0x40, 0xBB, 0x01, 0x00, 0xBA, 0x1D, 0x01, 0xCD, 0x21, 0xB8, 0x00, 0x4C, 0xCD, 0x21};

// opens the name (3Dh AL=0), reads its device information (AX=4400h); ERRORLEVEL DL, 0FFh when
// either call failed:
//   mov $0x3d00, %ax / mov $name, %dx / int $0x21 / jc bad / mov %ax, %bx / mov $0x4400, %ax / int
//   $0x21 / jc bad / mov %dl, %al / mov $0x4c, %ah / int $0x21 / bad: mov $0x4cff, %ax / int $0x21 /
//   name: .asciz NAME
std::vector<uint8_t> device_info(const std::string &name)
{
    std::vector<uint8_t> code = {0xB8, 0x00, 0x3D, 0xBA, 0x1E, 0x01, 0xCD, 0x21, 0x72, 0x0F,
                                 0x89, 0xC3, 0xB8, 0x00, 0x44, 0xCD, 0x21, 0x72, 0x06, 0x88,
                                 0xD0, 0xB4, 0x4C, 0xCD, 0x21, 0xB8, 0xFF, 0x4C, 0xCD, 0x21};
    code.insert(code.end(), name.begin(), name.end());
    code.push_back(0);
    return code;
}

// AX=4400h as DOS answers it: an installed driver's name is a character
// device (bit 7, and bit 6: not at its end), found in any directory and
// under any extension; a file gives its drive (C: = 2) and bit 6 until
// the handle has written.
TEST_F(DosCpu, DeviceInformationAsDosGivesIt)
{
    const struct {
        const char *name;
        int info;
    } cases[] = {
        {"EMMXXXX0", 0xC0},
        {"C:\\DIR\\CONFIG$.SYS", 0xC0},
        {"mscd001", 0xC0},
        {"one.txt", 0x42},
    };
    dir.write("one.txt", std::string("1"));
    mkdir(dir.file("DIR").c_str(), 0755);
    for (const auto &c : cases) {
        RunResult r = run_code(device_info(c.name));
        EXPECT_EQ(r.status, c.info) << c.name << ": " << sim().machine_error;
    }
}

TEST_F(DosCpu, ServicesAsDosAndTheBiosGiveThem)
{
    const struct {
        const char *what;
        const std::vector<uint8_t> &code;
        std::vector<std::string> bench;
        int status;
        const char *shown;  // on the screen, or "" for nothing to look at
    } cases[] = {
        {"NUL swallows and reads empty", NUL_WRITE_READ, {}, 0, ""},
        {"PRN is absent: DOS's prompt, answered Fail", PRN_WRITE, {"--keys", "xf"}, 0x53,
         "Not ready error writing device PRN"},
        {"DOS's prompt waits for a key", PRN_WRITE, {}, SIM_EXIT_NO_KEY, "Abort, Retry, Fail?"},
        {"Abort at DOS's prompt ends the program", PRN_WRITE, {"--keys", "a"}, 0, ""},
        {"the program's own INT 24h handler", PRN_WRITE_OWN_HANDLER, {}, 0x53, ""},
        {"keys from a redirected input, then Ctrl-Z", KEYS_AND_TEXT,
         {"--stdin", "one.txt", "--stdout", "out.txt"}, 0, ""},
        {"keys from the console", KEYS_AND_TEXT, {"--keys", "ab"}, 0x80, "ab!"},
        {"a 40-column mode, then mode 3", VIDEO_MODE, {"--video", "40x25"}, 1, ""},
        {"the tick count moves with simulated time", TICK_WAIT, {}, 0, ""},
        {"IRQ 0 reaches the program's INT 1Ch", TIMER_HANDLER, {}, 0, ""},
        {"a division by zero to the program's INT 00h", DIVIDE_HANDLER, {}, 9, ""},
        {"code read over itself runs as read", CODE_READ_OVER_ITSELF, {}, 7, ""},
    };
    dir.write("one.txt", std::string("1"));
    dir.write("CODE.BIN", std::vector<uint8_t>{0xB0, 0x07});
    mkdir(dir.file("DIR").c_str(), 0755);
    for (const auto &c : cases) {
        dir.write("TEST.COM", c.code);
        std::vector<std::string> args{"--dir", dir.path()};
        args.insert(args.end(), c.bench.begin(), c.bench.end());
        args.insert(args.end(), {"--dos-program", dir.file("TEST.COM")});
        RunResult r = run_sim(args);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << sim().machine_error;
        if (*c.shown != '\0') {
            EXPECT_TRUE(on_screen(c.shown)) << c.what << ":\n" << sim().console.text();
        }
    }
    EXPECT_EQ(dir.read("out.txt"), "1\x1a!") << "the keys and the text went to the redirection";

    // A line from the console: typed with its echo, a backspace taken back,
    // handed over with CR LF.
    dir.write("TEST.COM", CON_READ);
    RunResult r = run_sim({"--dir", dir.path(), "--keys", "abx\bc\r", "--dos-program",
                           dir.file("TEST.COM")});
    EXPECT_EQ(r.status, 0) << sim().machine_error;
    EXPECT_EQ(r.stdout_text, "abx\b \bc\nabc\n");
}

}  // namespace
