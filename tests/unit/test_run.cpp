// Whole runs on the simulated PC: the three modes, the question, the retry
// loops, the closing sequence and every exit status.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "hostif/ports.h"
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

TEST_F(Run, StalledDumpKeepsTheBytesAndFails)
{
    RunResult r = run({"--fault", "stall=a0:101"}, {"/B", "part.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dir.read("part.bin").size(), 100u);
    EXPECT_NE(r.stdout_text.find("\nDump Task Failed!! "), std::string::npos);
    EXPECT_TRUE(starts_with(label_at(15), "Dumping firmware image to file .........length:00063"))
        << label_at(15);
    EXPECT_EQ(screen_row(23), "         Please reboot the system if the keyboard does not work.");
}

TEST_F(Run, BackupIntoAFullDeviceFails)
{
    RunResult r = run({"--keys", "y"}, {"/B", "../../dev/full"});  // it exists: the question
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.stdout_text.find("\nDump Task Failed!! "), std::string::npos);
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
    const struct {
        const char *chipset;
        const char *usb_line;  // the result on the USB controller row, "" when that row is absent
    } machines[] = {
        {"cx700", "CX700"}, {"ich7", "ICH7"},     {"ich8", "ICH8"},  {"ich9", "ICH9"},
        {"mcp79", "MCP79"}, {"unknown", "FAILED"}, {"no-pci", ""},
    };
    for (const auto &m : machines) {
        // Refused at the question, the identification rows are still on screen.
        RunResult r = run({"--chipset", m.chipset, "--keys", "n"}, {"fw.bin"});
        EXPECT_EQ(r.status, 1) << m.chipset;
        EXPECT_EQ(screen_span(7, 65, 64 + int(std::strlen(*m.usb_line ? "PASS" : "FAILED"))),
                  *m.usb_line ? "PASS" : "FAILED")
            << m.chipset;
        if (*m.usb_line != '\0')
            EXPECT_EQ(screen_span(8, 65, 64 + int(std::strlen(m.usb_line))), m.usb_line)
                << m.chipset;
        else
            EXPECT_TRUE(starts_with(label_at(8), "Loading burner code")) << m.chipset;

        std::remove(dir.file("flash.img").c_str());
        r = run({"--chipset", m.chipset}, {"/V", "fw.bin"});
        EXPECT_EQ(r.status, 0) << m.chipset;
        EXPECT_EQ(flash(), image_text()) << m.chipset;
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

}  // namespace
