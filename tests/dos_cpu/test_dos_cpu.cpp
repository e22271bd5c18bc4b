// KELVAROS.COM on the emulated CPU: whole runs that must end exactly as
// the native core's do, the program's view of DOS (its PSP, memory and
// files, through the runtime's own checks), and the stop on anything the
// simulated PC does not serve.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dos_agreement.h"
#include "platform/sim/dos_cpu.h"
#include "platform/sim/tq3370.h"
#include "sim_harness.h"

namespace {

// ---------------------------------------------------------------------------
// Whole runs, both ways
// ---------------------------------------------------------------------------

struct Record {
    int status;
    std::string screen, stdout_text, pre_clear, summary, machine_error, flash, target, trace;
};

enum Target { NO_TARGET, OLD_BACKUP };

struct Case {
    const char *name;
    std::vector<std::string> bench;  // kelvaros-sim options besides the files
    std::vector<std::string> tool;   // the tool's arguments
    Target target;                   // backup.bin there before the run
    std::string burner = "";         // KELVAROS.B02, when not the usual one
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const std::vector<std::string> BACKUP_1K = {"/B", "/S1", "backup.bin"};

// What the fault matrix leaves out: the command line and its refusals, the
// question and its answers, and every chipset's USB and PCI BIOS traffic
// (each on a 1 KB backup, the cheapest run that reaches the controller).
const Case CASES[] = {
    {"Usage", {}, {}, NO_TARGET},
    {"UnknownSwitch", {}, {"/X", "fw.bin"}, NO_TARGET},
    {"TooManyArguments", {}, {"/C", "/V", "/C", "/V", "fw.bin"}, NO_TARGET},
    {"ImageInformation", {}, {"/I", "fw.bin"}, NO_TARGET},
    {"FlashRefusedAtTheQuestion", {"--keys", "n"}, {"fw.bin"}, NO_TARGET},
    {"UpdateRefusedAtTheQuestion", {"--keys", "n"}, {"/U", "fw.bin"}, NO_TARGET},
    {"KeysRunOutAtTheQuestion", {}, {"fw.bin"}, NO_TARGET},
    {"OverwriteRefused", {"--keys", "n"}, BACKUP_1K, OLD_BACKUP},
    {"OverwriteAccepted", {"--keys", "y"}, BACKUP_1K, OLD_BACKUP},
    {"BackupOnCx700", {"--chipset", "cx700"}, BACKUP_1K, NO_TARGET},
    {"BackupOnIch7", {"--chipset", "ich7"}, BACKUP_1K, NO_TARGET},
    {"BackupOnIch8", {"--chipset", "ich8"}, BACKUP_1K, NO_TARGET},
    {"BackupOnMcp79", {"--chipset", "mcp79"}, BACKUP_1K, NO_TARGET},
    {"BackupOnUnknownChipset", {"--chipset", "unknown"}, BACKUP_1K, NO_TARGET},
    {"BackupWithoutPciBios", {"--chipset", "no-pci"}, BACKUP_1K, NO_TARGET},
    {"BackupLowerCaseSwitches", {}, {"/b", "/s2", "backup.bin"}, NO_TARGET},
    // Both read the burner file as DOS reads text: it ends at a Ctrl-Z.
    {"BurnerFileWithTextAfterCtrlZ", {}, BACKUP_1K, NO_TARGET,
     burner_hex(0xFE00, 0xFFFF) + "\x1A\nnot part of the file\n"},
    {"BurnerFileWithCtrlZInsideARecord", {}, BACKUP_1K, NO_TARGET,
     burner_hex(0xFE00, 0xFE3F) + ":10FE4000\x1A" + burner_hex(0xFE40, 0xFFFF)},
};

Record run_case(const Case &c, const std::string &program)
{
    TempDir dir;
    dir.write("KELVAROS.B02", c.burner.empty() ? burner_hex(0xFE00, 0xFFFF) : c.burner);
    dir.write("fw.bin", zero_sum_image(0x10000, "$Rev: 4.56 both ways $"));
    if (c.target == OLD_BACKUP)
        dir.write("backup.bin", std::string("an old backup"));
    std::vector<std::string> args{"--dir", dir.path(), "--flash", dir.file("flash.img"),
                                  "--trace", dir.file("trace.txt")};
    if (!program.empty())
        args.insert(args.end(), {"--dos-program", program});
    args.insert(args.end(), c.bench.begin(), c.bench.end());
    args.push_back("--");
    args.insert(args.end(), c.tool.begin(), c.tool.end());
    RunResult r = run_sim(args);
    Record rec{r.status, sim().console.raw(), r.stdout_text, r.pre_clear, "", sim().machine_error,
               dir.read("flash.img"), dir.read("backup.bin"), dir.read("trace.txt")};
    if (const Tq3370 *model = tq3370())
        rec.summary = model->summary();
    return rec;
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
        EXPECT_EQ(r.status, 2) << tool[0];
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
        EXPECT_EQ(r.status, 2) << c.named;
        EXPECT_NE(sim().machine_error.find(c.named), std::string::npos) << sim().machine_error;
    }
    RunResult r = run_sim({"--dos-program", dir.file("NONE.COM"), "--", "fw.bin"});
    EXPECT_EQ(r.status, 2);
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

}  // namespace
