// Whole runs on the simulated PC: the three modes, the question, the retry
// loops, the closing sequence and every exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "display/display.h"
#include "maps/ports.h"
#include "platform/machine/tq3370.h"
#include "name_tables.h"
#include "machines.h"
#include "platform/machine/chipset_model.h"
#include "sim_harness.h"

namespace {

const std::string TAG = "$Rev: 2.31 $";

class Run : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir.write("KELVAROS.B02", burner_hex(0xFE00, 0xFFFF));
        image = zero_sum_image(FLASH_SIZE, TAG);
        dir.write("fw.bin", image);
    }

    // kelvaros-sim's own options first, then the tool's arguments.
    RunResult run(std::vector<std::string> sim_args, const std::vector<std::string> &tool)
    {
        sim_args.insert(sim_args.begin(), {"--dir", dir.path(), "--flash", dir.file("flash.img"),
                                           "--trace", dir.file("trace.txt")});
        sim_args.push_back("--");
        sim_args.insert(sim_args.end(), tool.begin(), tool.end());
        return run_sim(sim_args);
    }

    std::string flash() const { return dir.read("flash.img"); }
    std::string trace() const { return dir.read("trace.txt"); }
    std::string image_text() const { return std::string(image.begin(), image.end()); }

    TempDir dir;
    std::vector<uint8_t> image;
};

// The command byte once the controller has taken what it was last given.
uint8_t settled_command_byte()
{
    sim().st->clock += 1000;
    tq3370()->catch_up(sim().st->clock);
    return tq3370()->s.command_byte;
}

bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The label at column 10 of a screen row.
std::string label_at(int row)
{
    std::string r = screen_row(row);
    return r.size() > 9 ? r.substr(9) : "";
}

TEST_F(Run, WholeFlashWithConfirmation)
{
    RunResult r = run({"--keys", "y"}, {"fw.bin"});
    EXPECT_EQ(r.status, 0) << r.stdout_text;
    EXPECT_EQ(flash(), image_text());

    // Step rows 11 to 21 after four scrolls: rows 7 to 17.
    EXPECT_EQ(label_at(7), "");
    EXPECT_TRUE(starts_with(label_at(8), "FW version (FW file): Rev: 2.31 ")) << label_at(8);
    EXPECT_TRUE(starts_with(label_at(9), "FW version (on-chip): Revision:   ")) << label_at(9);
    EXPECT_EQ(label_at(10), "Do you want to flash the controller? (Y/N)");
    EXPECT_EQ(label_at(11), "");
    EXPECT_EQ(label_at(12), "Downloading burner code into the controller .......... PASS");
    EXPECT_EQ(label_at(13), "Erasing ..... " + std::string(40, '.') + " PASS");
    EXPECT_EQ(label_at(14), "Blanking check ....." + std::string(34, '.') + " PASS");
    EXPECT_EQ(label_at(15), "Programming ....." + std::string(37, '.') + " PASS");
    EXPECT_EQ(label_at(16), "Verifying ....." + std::string(39, '.') + " PASS");
    EXPECT_EQ(label_at(17), "Flashing successfully !!!");
    EXPECT_EQ(screen_row(23), "         Please reboot the system if the keyboard does not work.");

    // The verify bar over the whole track, the figure at 100 %.
    EXPECT_EQ(screen_span(20, 12, 13), "√√");
    EXPECT_EQ(screen_attr(12, 20), 36);
    EXPECT_EQ(screen_attr(61, 20), 36);
    EXPECT_EQ(screen_span(20, 66, 69), "100%");
    EXPECT_EQ(screen_attr(10, 19), 17);
    EXPECT_TRUE(sim().console.cursor_visible());
    EXPECT_NE(trace().find("out 66 a5"), std::string::npos);  // finish command sent
}

TEST_F(Run, RowsOfTheRunWithoutScrolling)
{
    // Refused at the question: the rows up to there stand unscrolled.
    RunResult r = run({"--keys", "xqn"}, {"fw.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(label_at(7), "Finding PCI BIOS ......." + std::string(30, '.') + " PASS");
    EXPECT_EQ(label_at(8), "Finding USB controller ....." + std::string(26, '.') + " ICH9");
    EXPECT_EQ(label_at(9), "Loading burner code......last addr:FFFF,length:00200.. PASS");
    EXPECT_EQ(label_at(10), "Loading FW file ........................length:10000.. PASS");
    EXPECT_EQ(label_at(11), "");
    EXPECT_TRUE(starts_with(label_at(12), "FW version (FW file): Rev: 2.31 "));
    EXPECT_TRUE(starts_with(label_at(13), "FW version (on-chip): "));
    EXPECT_EQ(label_at(14), "Do you want to flash the controller? (Y/N)");
    EXPECT_EQ(label_at(15), "");
    EXPECT_EQ(label_at(16), "Exiting ...");
    EXPECT_EQ(screen_row(17), "");
    EXPECT_EQ(trace().find("out 64 b4"), std::string::npos);  // nothing downloaded
    EXPECT_TRUE(sim().console.cursor_visible());
}

TEST_F(Run, WithoutConfirmationTheDownloadTakesStepRowFifteen)
{
    RunResult r = run({}, {"/V", "fw.bin"});
    EXPECT_EQ(r.status, 0);
    // Step rows 15..20 end on screen rows 12..17 after three scrolls.
    EXPECT_TRUE(starts_with(label_at(12), "Downloading burner code")) << label_at(12);
    EXPECT_EQ(label_at(17), "Flashing successfully !!!");
    EXPECT_EQ(flash(), image_text());
}

TEST_F(Run, BackupOfTheWholeFlashAndOfOneKilobyte)
{
    run({"--keys", "y"}, {"fw.bin"});  // something worth backing up
    RunResult r = run({}, {"/B", "backup.bin"});
    EXPECT_EQ(r.status, 0) << r.stdout_text;
    EXPECT_EQ(dir.read("backup.bin"), image_text());
    EXPECT_EQ(label_at(11), "FW version (FW file): N/A");
    EXPECT_TRUE(starts_with(label_at(12), "FW version (on-chip): "));
    EXPECT_TRUE(starts_with(label_at(14), "Downloading burner code"));
    EXPECT_EQ(label_at(15), "Dumping firmware image to file .........length:10000.. PASS");
    EXPECT_EQ(screen_row(23), "         Please reboot the system if the keyboard does not work.");
    EXPECT_TRUE(sim().console.cursor_visible());
    EXPECT_EQ(trace().find("out 66 a2"), std::string::npos);  // never erases

    r = run({}, {"/b", "/s1", "small.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.read("small.bin"), image_text().substr(0, 1024));
    EXPECT_EQ(label_at(15), "Dumping firmware image to file .........length:00400.. PASS");
}

TEST_F(Run, StalledDumpIntoANewNameLeavesNoFileAndFails)
{
    RunResult r = run({"--fault", "stall=a0:101"}, {"/B", "part.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(dir.exists("part.bin"));
    EXPECT_FALSE(dir.exists("KELVAROS.$00"));
    EXPECT_NE(r.stdout_text.find("\nDump Task Failed!! "), std::string::npos);
    EXPECT_TRUE(starts_with(label_at(15), "Dumping firmware image to file .........length:00063"))
        << label_at(15);
    EXPECT_EQ(screen_row(23), "         Please reboot the system if the keyboard does not work.");
}

// The host's own device nodes are reached only through a link in the
// test's directory, and are checked after the run: a build that renamed
// over the target would otherwise turn /dev/full into a file.
void expect_dev_full_untouched()
{
    struct stat st;
    ASSERT_EQ(lstat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_NE(lstat("/dev/KELVAROS.$00", &st), 0);
}

TEST_F(Run, BackupIntoAFullDeviceFails)
{
    ASSERT_EQ(symlink("/dev/full", dir.file("full").c_str()), 0);
    RunResult r = run({"--keys", "y"}, {"/B", "full"});  // it exists: the question
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.stdout_text.find("\nDump Task Failed!! "), std::string::npos);
    // A device is written as it is, never replaced by a file of its own.
    struct stat st;
    ASSERT_EQ(lstat(dir.file("full").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_FALSE(dir.exists("KELVAROS.$00"));
    expect_dev_full_untouched();
}

// A backup over an existing file takes its place only once it is complete:
// a run that ends early leaves the old file as it was and no other behind.
TEST_F(Run, FailedBackupLeavesTheOldFileAsItWas)
{
    const std::string old = "the operator's last good backup";
    dir.write("KELVAROS.$00", std::string("not ours"));  // a name in use is passed over
    const struct {
        const char *what;
        std::vector<std::string> bench;
        bool burner_file;
        const char *message;
    } cases[] = {
        {"dump cut short", {"--fault", "stall=a0:101"}, true, "\nDump Task Failed!! "},
        {"download refused", {"--fault", "burner-refuse"}, true, "\nGeneral failure !\n"},
        {"no burner file", {}, false, "open failure !"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("keep.bin", old);
        if (!c.burner_file)
            std::remove(dir.file("KELVAROS.B02").c_str());
        std::vector<std::string> bench = c.bench;
        bench.insert(bench.end(), {"--keys", "y"});
        RunResult r = run(bench, {"/B", "keep.bin"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.stdout_text.find(c.message), std::string::npos) << r.stdout_text;
        EXPECT_EQ(dir.read("keep.bin"), old);
        EXPECT_FALSE(dir.exists("KELVAROS.$01"));
        EXPECT_EQ(dir.read("KELVAROS.$00"), "not ours");
        dir.write("KELVAROS.B02", burner_hex(0xFE00, 0xFFFF));
    }

    run({"--keys", "y"}, {"fw.bin"});
    RunResult r = run({"--keys", "y"}, {"/B", "keep.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.read("keep.bin"), image_text());
    EXPECT_FALSE(dir.exists("KELVAROS.$01"));
    EXPECT_EQ(dir.read("KELVAROS.$00"), "not ours");
}

TEST_F(Run, BlankCheckFailingEveryTry)
{
    RunResult r = run({"--keys", "y", "--fault", "stuck=1234:7f"}, {"fw.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.stdout_text.find("1234 ret:7F FAIL\nGeneral failure !\n"), std::string::npos);
    // Step rows 16..22 end on rows 11..17: download, then erase/blank three times.
    EXPECT_TRUE(starts_with(label_at(11), "Downloading"));
    for (int row = 12; row <= 16; row += 2) {
        EXPECT_TRUE(starts_with(label_at(row), "Erasing")) << row;
        EXPECT_TRUE(starts_with(label_at(row + 1), "Blanking check")) << row;
    }
    EXPECT_EQ(screen_span(17, 55, 70), "1234 ret:7F FAIL");
    EXPECT_EQ(trace().find("out 66 a1"), std::string::npos);  // nothing programmed
    EXPECT_EQ(trace().find("out 66 a5"), std::string::npos);  // no finish after a failure
}

TEST_F(Run, VerifyFailingOnceThenPassing)
{
    RunResult r = run({"--keys", "y", "--fault", "weak=8000:1"}, {"fw.bin"});
    EXPECT_EQ(r.status, 0) << r.stdout_text;
    EXPECT_EQ(flash(), image_text());
    EXPECT_NE(r.stdout_text.find("8000 exp:"), std::string::npos);
    EXPECT_EQ(label_at(17), "Flashing successfully !!!");
    EXPECT_TRUE(starts_with(label_at(12), "Verifying"));  // the failed one, scrolled up
    EXPECT_EQ(screen_span(12, 55, 63).substr(0, 9), "8000 exp:");
}

TEST_F(Run, VerifyFailingThreeTimesLeavesTheFlashErased)
{
    RunResult r = run({"--keys", "y", "--fault", "weak=0:3"}, {"fw.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(flash(), std::string(FLASH_SIZE, '\xFF'));
    EXPECT_TRUE(starts_with(label_at(16), "Erasing"));
    EXPECT_TRUE(starts_with(label_at(17), "Blanking check"));
    EXPECT_EQ(screen_span(17, 65, 68), "PASS");
    EXPECT_EQ(r.stdout_text.substr(r.stdout_text.size() - 19), "\nGeneral failure !\n");
}

TEST_F(Run, ProgramOrEraseTimeOutEndsAtOnceWithoutFinish)
{
    for (const char *fault : {"stall=a1:5", "stall=a2:1"}) {
        RunResult r = run({"--keys", "y", "--fault", fault}, {"fw.bin"});
        EXPECT_EQ(r.status, 1) << fault;
        EXPECT_NE(r.stdout_text.find("\nGeneral failure !\n"), std::string::npos) << fault;
        std::string t = trace();
        EXPECT_EQ(t.find("out 66 a5"), std::string::npos) << fault;
        // Never retried: nothing more goes to the burner after the stalled command.
        size_t stalled = t.rfind(std::string("out 66 ") + std::string(fault + 6, 2));
        ASSERT_NE(stalled, std::string::npos) << fault;
        EXPECT_EQ(t.find("out 66", stalled + 1), std::string::npos) << fault;
        EXPECT_EQ(t.find("out 62", stalled + 1), std::string::npos) << fault;
    }
}

// The keys read at the question, and the answer's make and break codes
// after it, reach the BIOS: the keyboard works at the question and in the
// pause after the answer, and nothing of them is left for the download.
TEST_F(Run, KeysOfTheQuestionGoToTheBios)
{
    RunResult r = run({"--keys", "xqy"}, {"fw.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(flash(), image_text());
    const Tq3370State &s = tq3370()->s;
    EXPECT_EQ(s.keyboard_to_bios, 6u);  // x, q and y, each pressed and let go
    EXPECT_EQ(s.keyboard_to_host, 0u);
    EXPECT_EQ(s.violations(), 0u);
    std::string t = trace();
    EXPECT_LT(t.find("keyboard: 95 taken by the BIOS"), t.find("out 64 b4"));
}

struct KeyTimingCase {
    const char *name;
    std::vector<std::string> bench;  // --key-at and the like
};

// Keys pressed at every moment of a run (its timeline with --keys y and
// the default timing, in ticks: the controller taken over 0-116, version
// reads to 272, the question's hand-back to 386, the answer read at 50386,
// the mask at 350388, the download from 360484, the burner phase from
// 372796, the finish at 3687512, the hand-back from 3887516). Each run ends
// as without them, the command byte as found (0x45) with its interrupt bits
// and the system flag set, and the keyboard answers afterwards.
TEST_F(Run, KeysTypedAtAnyMomentLeaveTheRunAndTheKeyboardAsWithout)
{
    const KeyTimingCase cases[] = {
        {"before the version reads", {"--key-at", "a@0+50"}},
        {"during the version reads", {"--key-at", "a@120+30"}},
        {"N typed ahead of the question", {"--key-at", "n@100"}},
        {"at the question", {"--key-at", "a@20000"}},
        // In the pause after the question's hand-back (its polls for the
        // held keys end near tick 41000, the answer is read near 91000):
        // still type-ahead, dropped once the pause is over, not the answer.
        {"N in the pause after the question's hand-back", {"--key-at", "n@60000"}},
        {"held over the answer", {"--key-at", "a@40000+400000"}},
        {"during the download", {"--key-at", "a@361000+5000"}},
        {"Enter three times in the burner phase",
         {"--key-at", "enter@1000000", "--key-at", "enter@1500000", "--key-at", "enter@2000000"}},
        {"while the firmware restarts", {"--key-at", "a@3700000"}},
        {"during the hand-back", {"--key-at", "a@3887545+30"}},
        // A controller that ignores 0xAD lets the codes into the conversation:
        // they are not taken for its answers.
        {"download's reply, 0xAD ignored", {"--fault", "kbc-silent=ad", "--key-at", "a@361000+5000"}},
        {"hand-back, 0xAD ignored", {"--fault", "kbc-silent=ad", "--key-at", "a@3887545+30"}},
    };
    for (const KeyTimingCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> bench{"--keys", "y"};
        bench.insert(bench.end(), c.bench.begin(), c.bench.end());
        RunResult r = run(bench, {"fw.bin"});
        EXPECT_EQ(r.status, 0) << r.stdout_text;
        EXPECT_EQ(flash(), image_text());
        Tq3370 &model = *tq3370();
        EXPECT_EQ(settled_command_byte(), 0x47);
        EXPECT_EQ(model.s.violations(), 0u);
        EXPECT_TRUE(model.s.keyboard.empty()) << "codes still held by the keyboard";

        uint32_t taken = model.s.keyboard_to_bios;
        model.key_pressed('k', sim().st->clock + 1, 10);
        sim().st->clock += 100;
        model.catch_up(sim().st->clock);
        EXPECT_EQ(model.s.keyboard_to_bios, taken + 2);
        ASSERT_FALSE(sim().bios_keys.empty());
        EXPECT_EQ(sim().bios_keys.back(), 'k');
    }
}

// The answer's release at any time a person may take (make code TICKS
// after the read, break code as long again): every run flashes.
TEST_F(Run, KeyReleaseAtAnyDelayAfterTheAnswer)
{
    for (uint32_t ticks : {1000u, 2000u, 5000u, 10000u, 15000u, 20000u, 30000u, 50000u, 100000u,
                           200000u}) {
        SCOPED_TRACE(ticks);
        RunResult r = run({"--keys", "y", "--timing", "key-codes=" + std::to_string(ticks)},
                          {"fw.bin"});
        EXPECT_EQ(r.status, 0) << r.stdout_text;
        EXPECT_EQ(flash(), image_text());
        EXPECT_EQ(settled_command_byte(), 0x47);
    }
}

// The firmware loses what is written while it restarts after the burner:
// the closing pause must let it come up before the command byte is restored.
TEST_F(Run, ClosingPauseOutlastsTheControllersRestart)
{
    RunResult r = run({}, {"/V", "fw.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(settled_command_byte(), 0x47);  // interrupts and system flag restored
    EXPECT_EQ(tq3370()->s.violations(), 0u);

    // A restart longer than the pause: what is written meanwhile is lost,
    // and the hand-back's next read of the command byte gets its answer.
    r = run({"--timing", "restart=300000"}, {"/V", "fw.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(settled_command_byte(), 0x47);
    EXPECT_GT(tq3370()->s.lost_writes, 0u);
    EXPECT_NE(trace().find("write while the firmware restarts"), std::string::npos);
}

// Every failure exit of a run that changed the controller gives the
// keyboard back: the last command it sends is 0xAE, and a controller whose
// firmware still runs and that powered on with its keyboard interface
// disabled ends with it enabled and its interrupts on. One that came
// before any change (the usage text) touches no port: the controller stays
// as it was found.
TEST_F(Run, FailureExitsEnableTheKeyboardOnceTheRunChangedIt)
{
    const struct {
        const char *what;
        std::vector<std::string> bench, tool;
        bool changed;        // the run had begun with the controller
        bool firmware_runs;  // else the burner holds 0x60/0x64
    } cases[] = {
        {"usage", {}, {"/X", "fw.bin"}, false, true},
        {"download refused", {"--fault", "burner-refuse"}, {"/V", "fw.bin"}, true, true},
        {"programming stalled", {"--fault", "stall=a1:5"}, {"/V", "fw.bin"}, true, false},
        {"verify failing", {"--fault", "weak=0:3"}, {"/V", "fw.bin"}, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // No USB legacy traps, which would swallow what comes before the run clears them.
        std::vector<std::string> args{"--dir", dir.path(), "--trace", dir.file("trace.txt"),
                                      "--chipset", "no-pci"};
        args.insert(args.end(), c.bench.begin(), c.bench.end());
        args.push_back("--");
        args.insert(args.end(), c.tool.begin(), c.tool.end());
        SimOptions options;
        std::string error;
        ASSERT_TRUE(sim_parse_options(args, options, error)) << error;
        options.config.tq3370.command_byte = 0x55;  // keyboard interface disabled
        sim_reset(options.config);
        std::vector<std::string> tool{"KELVAROS"};
        tool.insert(tool.end(), options.tool_args.begin(), options.tool_args.end());
        EXPECT_EQ(sim_run(tool), 1);
        std::string t = trace();
        if (!c.changed) {
            EXPECT_EQ(sim().st->port_accesses, 0u) << t;
            EXPECT_EQ(tq3370()->s.command_byte, 0x55);
            continue;
        }
        size_t last = t.rfind("out 64 ");
        ASSERT_NE(last, std::string::npos);
        EXPECT_EQ(t.substr(last, 9), "out 64 ae");
        sim().st->clock += 1000000;  // the controller takes what it was last given
        (void)port_in(KBC_STATUS);
        if (c.firmware_runs) {
            EXPECT_EQ(tq3370()->s.command_byte, 0x47);
        }
    }
}

// Runs that return close what they opened; only a process exit leaves
// that to the end of the process.
TEST_F(Run, NoFileLeftOpenWhenTheRunReturns)
{
    dir.write("old.bin", std::string("old"));
    ASSERT_EQ(symlink("/dev/full", dir.file("full").c_str()), 0);
    const std::vector<std::string> runs[] = {
        {"/V", "fw.bin"}, {"/I", "fw.bin"}, {"/B", "new.bin"}, {"/B", "old.bin"},
        {"/B", "/S1", "full"},
    };
    for (const auto &tool : runs) {
        SCOPED_TRACE(tool.back());
        RunResult r = run({"--keys", "y"}, tool);
        EXPECT_NE(r.status, 3);
        EXPECT_EQ(sim_process().files_left_open, 0u);
    }
    expect_dev_full_untouched();
}

// A burner file with one bad digit is refused before anything reaches the
// controller; /C loads it as it is.
TEST_F(Run, DamagedBurnerFileIsRefusedUnlessChecksAreOff)
{
    std::string hex = burner_hex(0xFE00, 0xFFFF);
    hex[hex.find('\n') + 12] ^= 0x01;  // line 2: a data digit, 2 becomes 3
    dir.write("KELVAROS.B02", hex);
    RunResult r = run({}, {"/V", "fw.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(label_at(9), "Loading burner code......last addr:FFFF,length:00200..");
    EXPECT_EQ(screen_row(10), "KELVAROS.B02 line 2: record checksum 5A, should be 4A");
    EXPECT_EQ(screen_row(11), "General failure !");
    EXPECT_EQ(trace().find("out 64 b4"), std::string::npos);
    EXPECT_EQ(trace().find("out 66"), std::string::npos);
    EXPECT_NE(flash(), image_text());

    for (const char *c : {"/C", "/c"}) {
        r = run({}, {"/V", c, "fw.bin"});
        EXPECT_EQ(r.status, 0) << c;
        EXPECT_EQ(flash(), image_text()) << c;
    }
    // In a backup, /C turns the checks off too, before or after /B.
    EXPECT_EQ(run({}, {"/B", "b1.bin"}).status, 1);
    EXPECT_FALSE(dir.exists("b1.bin") && dir.read("b1.bin").size() == 0x10000);
    EXPECT_EQ(run({}, {"/C", "/B", "b2.bin"}).status, 0);
    EXPECT_EQ(run({}, {"/B", "/C", "b3.bin"}).status, 0);
    EXPECT_EQ(dir.read("b3.bin"), image_text());
}

// Programming cut at the image's last byte: the bar stops one cell short
// at 99 %, and the failure text that lands in the progress box is legible
// while the rest of the box keeps its colours.
TEST_F(Run, ProgrammingCutAtTheLastByte)
{
    RunResult r = run({"--fault", "stall=a1:65536"}, {"/V", "fw.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(screen_span(20, 66, 69), " 99%");
    for (int col = 12; col <= 60; ++col) {
        EXPECT_EQ(sim().console.cell(col, 20).ch, 0xB0) << col;
        EXPECT_EQ(screen_attr(col, 20), 0x41) << col;
    }
    EXPECT_EQ(screen_span(20, 61, 61), " ");
    EXPECT_EQ(screen_attr(61, 20), 119);

    EXPECT_EQ(screen_row(21), "General failure !");
    for (int col = 1; col <= 17; ++col)
        EXPECT_EQ(screen_attr(col, 21), 7) << col;
    for (int col = 18; col <= 63; ++col)
        EXPECT_EQ(screen_attr(col, 21), 17) << col;
    EXPECT_EQ(screen_attr(10, 19), 17);
    EXPECT_EQ(r.stdout_text.substr(r.stdout_text.size() - 19), "\nGeneral failure !\n");
}

TEST_F(Run, ImageInformationTouchesNoPort)
{
    RunResult r = run({}, {"/I", "fw.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(label_at(8), "Loading FW file ........................length:10000.. PASS");
    EXPECT_TRUE(starts_with(label_at(9), "FW version (FW file): Rev: 2.31 "));
    EXPECT_EQ(trace().find("in "), std::string::npos);
    EXPECT_EQ(trace().find("out "), std::string::npos);
    EXPECT_EQ(trace().find("int 1a"), std::string::npos);
    EXPECT_TRUE(sim().console.cursor_visible());
    EXPECT_EQ(r.stdout_text.substr(r.stdout_text.size() - 3), "\n\n\r");
}

// The tool's files in the run's directory, the bench's own left out: a
// compare must leave every byte and every modification time as it was,
// and make no file.
std::map<std::string, std::pair<std::string, long long>> tool_files(const TempDir &dir)
{
    std::map<std::string, std::pair<std::string, long long>> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
        std::string name = entry.path().filename().string();
        if (name == "flash.img" || name == "trace.txt")
            continue;
        struct stat st;
        stat(entry.path().c_str(), &st);
        files[name] = {TempDir::read_path(entry.path()), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    }
    return files;
}

std::string hex8(uint32_t value)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

TEST_F(Run, CompareOfAControllerThatHoldsTheImage)
{
    dir.write("flash.img", image);
    auto files_before = tool_files(dir);
    RunResult r = run({}, {"/R", "fw.bin"});
    EXPECT_EQ(r.status, 0) << r.stdout_text;

    // The rows of a flash run, the CRC-32 line below the image's, no question.
    EXPECT_EQ(label_at(9), "Loading burner code......last addr:FFFF,length:00200.. PASS");
    EXPECT_EQ(label_at(10), "Loading FW file ........................length:10000.. PASS");
    EXPECT_EQ(label_at(11), "FW file CRC-32 " + std::string(39, '.') + " " +
                                hex8(uint32_t(crc32(0L, image.data(), uInt(image.size())))));
    EXPECT_EQ(screen_attr(65, 11), 14);
    EXPECT_EQ(label_at(12), "");
    EXPECT_TRUE(starts_with(label_at(13), "FW version (FW file): Rev: 2.31 ")) << label_at(13);
    EXPECT_TRUE(starts_with(label_at(14), "FW version (on-chip): ")) << label_at(14);
    EXPECT_EQ(label_at(15), "");
    EXPECT_EQ(label_at(16), "Downloading burner code into the controller .......... PASS");
    EXPECT_EQ(label_at(17), "Comparing with FW file .................length:10000.. PASS");
    EXPECT_EQ(screen_row(23), "         Please reboot the system if the keyboard does not work.");
    EXPECT_TRUE(sim().console.cursor_visible());

    // Reads only: the address once, a read per byte, and the finish.
    std::map<std::string, uint64_t> expected{
        {"66 a4", 1}, {"62 00", 2}, {"66 a0", 0x10000}, {"66 a5", 1}};
    EXPECT_EQ(burner_writes(trace()), expected);
    EXPECT_EQ(flash(), image_text());
    EXPECT_EQ(tool_files(dir), files_before);
}

// A difference is the answer of a compare (FAIL, exit status 2); in an
// update it is the reason to go on, and gets its own word (DIFFERS), which
// ends at column 79 all the same.
TEST_F(Run, CompareReadsOnPastTheFirstDifference)
{
    std::vector<uint8_t> held = image;
    for (uint32_t a : {0x0100u, 0x8000u, 0xFFFFu})
        held[a] = uint8_t(~held[a]);
    const struct {
        std::vector<std::string> tool;
        int status;
        const char *word;
        uint8_t dots;  // of the leader before the first difference
    } runs[] = {{{"/r", "fw.bin"}, 2, "FAIL", 13}, {{"/U", "/V", "fw.bin"}, 0, "DIFFERS", 10}};
    for (const auto &c : runs) {
        SCOPED_TRACE(c.word);
        dir.write("flash.img", held);
        std::remove(dir.file("KVOLD000.BIN").c_str());
        RunResult r = run({}, c.tool);
        EXPECT_EQ(r.status, c.status) << r.stdout_text;
        int row = 7;
        while (row < 17 && label_at(row).rfind("Comparing with FW file", 0) != 0)
            ++row;
        char text[80];
        std::snprintf(text, sizeof text, "0100 exp:%02X ret:%02X diff:00003 %s", image[0x100], held[0x100],
                      c.word);
        EXPECT_EQ(label_at(row), "Comparing with FW file " + std::string(c.dots, '.') + text);
        // The word in the results' colour, as PASS is; the figures as the label.
        int word_col = 80 - int(std::strlen(c.word));
        EXPECT_EQ(screen_attr(word_col, row), ATTR_RESULT);
        EXPECT_EQ(screen_attr(79, row), ATTR_RESULT);
        EXPECT_EQ(screen_attr(word_col - 30, row), ATTR_LABEL);
        EXPECT_EQ(screen_span(row, word_col - 30, 80), std::string(text) + " ");
        EXPECT_EQ(screen_row(23), "         Please reboot the system if the keyboard does not work.");
    }
    // The compare read on to the end, and changed nothing.
    dir.write("flash.img", held);
    run({}, {"/R", "fw.bin"});
    EXPECT_EQ(burner_writes(trace())["66 a0"], 0x10000u);
    EXPECT_EQ(flash(), std::string(held.begin(), held.end()));
}

TEST_F(Run, CompareOfAShortImageWithoutTheSumCheck)
{
    dir.write("flash.img", image);
    dir.write("short.bin", std::vector<uint8_t>(image.begin(), image.begin() + 1024));
    RunResult r = run({}, {"/C", "/R", "short.bin"});
    EXPECT_EQ(r.status, 0) << r.stdout_text;
    EXPECT_EQ(label_at(10), "Loading FW file ........................length:00400.. PASS");
    EXPECT_EQ(label_at(17), "Comparing with FW file .................length:00400.. PASS");
    EXPECT_EQ(burner_writes(trace())["66 a0"], 1024u);

    // Without /C its byte sum stops the run before the controller is read.
    r = run({}, {"/R", "short.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.stdout_text.find("Checksum byte is incorrect !!"), std::string::npos);
    EXPECT_EQ(burner_writes(trace()).count("66 a0"), 0u);
}

TEST_F(Run, StalledCompareEndsLikeAFailedBackup)
{
    dir.write("flash.img", image);
    RunResult r = run({"--fault", "stall=a0:101"}, {"/R", "fw.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.stdout_text.find("\nCompare Task Failed!! "), std::string::npos);
    EXPECT_EQ(label_at(17), "Comparing with FW file .................length:00063");
    EXPECT_EQ(screen_row(23), "         Please reboot the system if the keyboard does not work.");
    EXPECT_TRUE(sim().console.cursor_visible());
}

// ---------------------------------------------------------------------------
// Update runs (/U)
// ---------------------------------------------------------------------------

// What the controller's flash holds before an update run, and what stands
// in the directory beside the tool's files.
enum UpdateStart { HOLDS_IMAGE, HOLDS_OLD, OLD_AND_NAME_TAKEN, OLD_AND_ALL_NAMES_TAKEN };

struct UpdateCase {
    const char *name;
    UpdateStart start;
    std::vector<std::string> sim_args;
    std::vector<std::string> tool;  // switches and operand
    int status;
    const char *saved;       // the file that must hold the old flash at the end; "" none made
    bool erased;             // an erase command reached the burner
    std::vector<std::string> shows;  // texts some step row must show
    std::string cause = "";          // the cause line of standard error, where judged
};

const std::string OLD_AT = "Old firmware is in KVOLD000.BIN: flash it back";
const std::string NOT_SAVED = "Flash not saved: nothing erased, update stopped";
const std::string SAVED_PASS = "Saving flash to KVOLD000.BIN ...........length:10000.. PASS";

// The step area's rows 7 to 17, from the label column.
std::string step_area()
{
    std::string rows;
    for (int row = 7; row <= 17; ++row)
        rows += label_at(row) + "\n";
    return rows;
}

TEST_F(Run, UpdateRuns)
{
    const UpdateCase cases[] = {
        {"already there", HOLDS_IMAGE, {}, {"/U", "/V", "fw.bin"}, 0, "", false,
         {"Comparing with FW file .................length:10000.. PASS",
          "The controller already holds this firmware"}},
        {"different, asked", HOLDS_OLD, {"--keys", "y"}, {"/U", "fw.bin"}, 0, "KVOLD000.BIN", true,
         {SAVED_PASS, "Flashing successfully !!!"}},
        {"different, /V", HOLDS_OLD, {}, {"/V", "/u", "fw.bin"}, 0, "KVOLD000.BIN", true,
         {SAVED_PASS, "Flashing successfully !!!"}},
        {"refused at the question", HOLDS_OLD, {"--keys", "n"}, {"/U", "fw.bin"}, 1, "", false,
         {"Exiting ..."}},
        {"the first name taken", OLD_AND_NAME_TAKEN, {}, {"/U", "/V", "fw.bin"}, 0, "KVOLD001.BIN",
         true, {"Saving flash to KVOLD001.BIN ...........length:10000.. PASS"}},
        {"save refused", OLD_AND_ALL_NAMES_TAKEN, {}, {"/U", "/V", "fw.bin"}, 1, "", false,
         {"Saving flash to a new file " + std::string(27, '.') + " FAILED", NOT_SAVED},
         "saving the old flash: no free name from KVOLD000.BIN to KVOLD999.BIN"},
        {"save fails on a full disk", HOLDS_OLD, {"--write-error", "KELVAROS.$00:40000"},
         {"/U", "/V", "fw.bin"}, 1, "", false,
         {"Saving flash to KVOLD000.BIN ...........length:09DFF", NOT_SAVED},
         "saving the old flash: KVOLD000.BIN: the disk took no more of it"},
        {"compare stalls", HOLDS_OLD, {"--fault", "stall=a0:101"}, {"/U", "/V", "fw.bin"}, 1, "",
         false, {"Comparing with FW file .................length:00063"}},
        {"save stalls", HOLDS_OLD, {"--fault", "stall=a0:65637"}, {"/U", "/V", "fw.bin"}, 1, "",
         false, {"Saving flash to KVOLD000.BIN ...........length:00063", NOT_SAVED}},
        {"program stalls after the erase", HOLDS_OLD, {"--fault", "stall=a1:100"},
         {"/U", "/V", "fw.bin"}, 1, "KVOLD000.BIN", true, {OLD_AT}},
        {"verify fails thrice after the erase", HOLDS_OLD, {"--fault", "weak=8000:3"},
         {"/U", "/V", "fw.bin"}, 1, "KVOLD000.BIN", true, {OLD_AT}},
    };
    std::vector<uint8_t> old_flash = zero_sum_image(FLASH_SIZE, "$Rev: 2.30 $");
    for (const UpdateCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
            std::filesystem::remove_all(entry.path());
        dir.write("KELVAROS.B02", burner_hex(0xFE00, 0xFFFF));
        dir.write("fw.bin", image);
        dir.write("flash.img", c.start == HOLDS_IMAGE ? image : old_flash);
        if (c.start == OLD_AND_NAME_TAKEN)
            dir.write("KVOLD000.BIN", std::string("someone's file"));
        for (int n = 0; c.start == OLD_AND_ALL_NAMES_TAKEN && n < 1000; ++n) {
            char name[16];
            std::snprintf(name, sizeof name, "KVOLD%03d.BIN", n);
            dir.write(name, std::string());
        }
        RunResult r = run(c.sim_args, c.tool);
        EXPECT_EQ(r.status, c.status) << r.stdout_text;
        std::string area = step_area();
        for (const std::string &text : c.shows)
            EXPECT_NE(area.find(text), std::string::npos) << text << "\n" << area;
        EXPECT_EQ(trace().find("out 66 a2") != std::string::npos, c.erased);
        if (!c.cause.empty()) {
            EXPECT_EQ(sim_process().cause_line, c.cause);
        }

        // What the flash holds: the image after a success, the old flash
        // wherever nothing was erased; the copy holds the old flash.
        const std::string old_text(old_flash.begin(), old_flash.end());
        if (c.status == 0) {
            EXPECT_TRUE(flash() == image_text());
        }
        if (!c.erased && c.start != HOLDS_IMAGE) {
            EXPECT_TRUE(flash() == old_text);
        }
        if (*c.saved != '\0') {
            EXPECT_TRUE(dir.read(c.saved) == old_text);
        } else if (c.start == HOLDS_OLD) {
            EXPECT_FALSE(dir.exists("KVOLD000.BIN"));  // a partial copy does not stay
        }
        if (c.start == OLD_AND_NAME_TAKEN) {
            EXPECT_EQ(dir.read("KVOLD000.BIN"), "someone's file");
        }
    }
}

// A name taken by a link that points nowhere is passed over: the copy is
// never written through it.
TEST_F(Run, UpdateNeverWritesThroughALink)
{
    dir.write("flash.img", zero_sum_image(FLASH_SIZE, "$Rev: 2.30 $"));
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("KVOLD000.BIN").c_str()), 0);
    RunResult r = run({}, {"/U", "/V", "fw.bin"});
    EXPECT_EQ(r.status, 0) << r.stdout_text;
    EXPECT_FALSE(dir.exists("elsewhere"));
    EXPECT_EQ(dir.read("KVOLD001.BIN").size(), FLASH_SIZE);
}

TEST_F(Run, KeyScriptEndingAtTheQuestion)
{
    RunResult r = run({}, {"fw.bin"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(flash().size(), 0x10000u);  // the factory flash, written back untouched
    EXPECT_NE(flash(), image_text());
}

}  // namespace

namespace {

TEST_F(Run, FlashRunSucceedsOnEveryMachine)
{
    for (const MachineCase &m : every_machine()) {
        SCOPED_TRACE(m.name);
        // Refused at the question, the identification rows are still on screen.
        RunResult r = run({"--chipset", m.name, "--keys", "n"}, {"fw.bin"});
        EXPECT_EQ(r.status, 1);
        std::string pci_result = m.usb_line.empty() ? "FAILED" : "PASS";
        EXPECT_EQ(screen_span(7, 65, 64 + int(pci_result.size())), pci_result);
        if (!m.usb_line.empty())
            EXPECT_EQ(screen_span(8, 65, 64 + int(m.usb_line.size())), m.usb_line);
        else
            EXPECT_TRUE(starts_with(label_at(8), "Loading burner code"));

        std::remove(dir.file("flash.img").c_str());
        r = run({"--chipset", m.name}, {"/V", "fw.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(flash(), image_text());
    }
}

TEST_F(Run, UsbTrapThatStaysArmedFailsAtTheController)
{
    RunResult r = run({"--fault", "usb-trap-stays"}, {"/V", "fw.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.stdout_text.find("\nGeneral failure !\n"), std::string::npos);
    EXPECT_NE(flash(), image_text());
    EXPECT_EQ(trace().find("out 66 a2"), std::string::npos);  // nothing erased
}

// A host that its operating system preempts in the middle of the download
// stream: past the loader's 1 ms of quiet the stream has ended for the
// controller, which refuses it. A shorter gap does no harm.
TEST_F(Run, PreemptionInTheDownloadStreamIsARefusedDownloadAndNothingIsErased)
{
    std::string before(0x10000, '\x5A');
    dir.write("flash.img", before);
    RunResult r = run({"--fault", "host-stall=b4:256:2000"}, {"/V", "fw.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(label_at(15), "Downloading burner code into the controller .........");
    EXPECT_EQ(r.stdout_text.substr(r.stdout_text.size() - 19), "\nGeneral failure !\n");
    EXPECT_EQ(flash(), before);
    std::string t = trace();
    EXPECT_NE(t.find("in 60 fe"), std::string::npos);     // the refusal
    EXPECT_EQ(t.find("out 66"), std::string::npos);       // no burner command at all

    r = run({"--fault", "host-stall=b4:256:900"}, {"/V", "fw.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(flash(), image_text());
}

// A failure exit keeps its screen text and adds one line for standard
// error: the file and the system's reason, or what the run was doing and
// what the controller did.
TEST_F(Run, FailureExitsSayWhatFailedAndWhy)
{
    dir.write("bad.bin", std::string("\x01\x02\x03"));
    dir.write("empty.bin", std::string());
    dir.write("ro.bin", std::string("old"));
    chmod(dir.file("ro.bin").c_str(), 0444);
    struct Case {
        std::vector<std::string> sim_args, tool;
        int status;
        const char *cause;  // a regular expression for the whole line; "" none
    } cases[] = {
        {{}, {"/I", "none.bin"}, 1, "none\\.bin: No such file or directory"},
        {{}, {"/I", "."}, 1, "\\.: Is a directory"},
        {{"--keys", "y"}, {"/B", "ro.bin"}, 1, "ro\\.bin: read-only"},
        {{}, {"/I", "bad.bin"}, 1,
         "loading the FW-File failed: the FW-File's bytes sum to 06, not 00 \\(kelvaros-checksum .*"},
        {{}, {"/I", "empty.bin"}, 1, "loading the FW-File failed: the FW-File is empty"},
        {{"--read-error", "fw.bin:100"}, {"/V", "fw.bin"}, 1,
         "loading the FW-File failed: the FW-File could not be read to its end"},
        {{"--fault", "burner-refuse"}, {"/V", "fw.bin"}, 1,
         "downloading the burner code failed: the controller refused the burner code: it answered FE, not FA"},
        {{"--fault", "stall=b4:1"}, {"/V", "fw.bin"}, 1,
         "downloading the burner code failed: the controller took no byte: port 64 kept its input buffer "
         "full for 1000000 polls"},
        // The keyboard interface's disable is the first command: nothing
        // takes it, and the run ends before the version lines.
        {{"--fault", "kbc-dead"}, {"/V", "fw.bin"}, 1,
         "quieting the keyboard controller failed: the controller took no byte: port 64 kept its "
         "input buffer full for 1000000 polls"},
        {{"--fault", "kbc-silent=20"}, {"/V", "fw.bin"}, 1,
         "quieting the keyboard controller failed: the controller did not answer: port 64 showed no "
         "byte for 1000000 polls"},
        {{"--fault", "stuck=8000:7f"}, {"/V", "fw.bin"}, 1,
         "the blank check failed three times: byte 8000 reads 7F, not blank \\(FF\\)"},
        {{"--fault", "weak=1234:9"}, {"/V", "fw.bin"}, 1,
         "the verify failed in three cycles, the flash left erased: byte 1234 reads [0-9A-F]{2}, not "
         "[0-9A-F]{2} as in the FW-File"},
        {{"--fault", "stall=a2:1"}, {"/V", "fw.bin"}, 1,
         "erasing failed: the controller took no byte: port 66 kept its input buffer full for 1000000 polls"},
        {{}, {"/V", "fw.bin"}, 0, ""},
        {{"--fault", "stuck=8000:7f"}, {"/R", "fw.bin"}, 2, ""},  // a verdict, not a failure
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tool[1] + (c.sim_args.empty() ? "" : " " + c.sim_args.back()));
        RunResult r = run(c.sim_args, c.tool);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(std::regex_match(sim_process().cause_line, std::regex(c.cause))) << sim_process().cause_line;
    }
    // A burner file the checks refuse: its line, as on the screen.
    dir.write("KELVAROS.B02", std::string(":10FE000001\n"));
    EXPECT_EQ(run({}, {"/V", "fw.bin"}).status, 1);
    EXPECT_TRUE(std::regex_match(sim_process().cause_line,
                                 std::regex("loading KELVAROS\\.B02 failed: KELVAROS\\.B02 line 1: .* \\(/C loads "
                                            "it unchecked\\)")))
        << sim_process().cause_line;
    // The burner file, too, by name.
    std::remove(dir.file("KELVAROS.B02").c_str());
    EXPECT_EQ(run({}, {"/I", "fw.bin"}).status, 1);
    EXPECT_EQ(sim_process().cause_line, "KELVAROS.B02: No such file or directory");
}

}  // namespace
