// The image-information run (/I) from the command line to the exit status.
#include <gtest/gtest.h>

#include "sim_harness.h"

namespace {

const std::string EXAMPLES = KELVAROS_SOURCE_DIR "/examples";
// BadChecksumEndsTheRunBeforeTheVersion expects this same row without its closing " PASS", so a
// change to the text has to be made in both places.
const char LOADING_ROW[] = "         Loading FW file ........................length:10000.. PASS";

bool ends_with(const std::string &s, const std::string &end)
{
    // The length test has to come first: with s shorter than end the subtraction would wrap around
    // and compare would throw std::out_of_range.
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

bool called_pci_bios()
{
    // Matches on the first six characters, so a call counts whatever follows "int 1a" in its
    // entry.
    for (const std::string &call : sim().bios_calls)
        if (call.compare(0, 6, "int 1a") == 0)
            return true;
    return false;
}

TEST(ImageInfoRun, ShowsTheSampleImageAndTouchesNoPort)
{
    RunResult r = run_sim({"--dir", EXAMPLES, "--", "/I", "demo.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(screen_row(7), "");
    EXPECT_EQ(screen_row(8), LOADING_ROW);
    EXPECT_EQ(screen_row(9), "         FW version (FW file): Rev: 1.00 KELVAROS demo image 01 00 00");
    EXPECT_EQ(screen_row(10), "");
    EXPECT_TRUE(ends_with(r.stdout_text, "\n\n\r"));
    EXPECT_EQ(sim().st->port_accesses, 0u);
    EXPECT_FALSE(called_pci_bios());
    EXPECT_TRUE(sim().console.cursor_visible());
}

class ImageInfoOnCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir.write("KELVAROS.B02", burner_hex(0xFE00, 0xFFFF));
        std::string image = TempDir::read_path(EXAMPLES + "/demo.bin");
        // Only the copy in memory changes. A byte of FF would wrap to 00, which still raises the
        // sum modulo 256 by one.
        image[0x1000] = char(image[0x1000] + 1);  // the sum is now 1
        dir.write("bad.bin", image);
    }
    TempDir dir;
};

TEST_F(ImageInfoOnCopy, BadChecksumEndsTheRunBeforeTheVersion)
{
    RunResult r = run_sim({"--dir", dir.path(), "--", "/I", "bad.bin"});
    EXPECT_EQ(r.status, 1);
    // The first newline ends the cut step row, the second leaves row 9 blank, so the messages land
    // on rows 10 and 11.
    EXPECT_TRUE(ends_with(r.stdout_text, "\n\nChecksum byte is incorrect !!\nGeneral failure !\n"))
        << r.stdout_text;
    EXPECT_EQ(screen_row(8), "         Loading FW file ........................length:10000..");
    EXPECT_EQ(screen_row(9), "");
    EXPECT_EQ(screen_row(10), "Checksum byte is incorrect !!");
    EXPECT_EQ(screen_row(11), "General failure !");
    EXPECT_TRUE(sim().console.cursor_visible());
}

TEST_F(ImageInfoOnCopy, NoChecksumTestWithC)
{
    RunResult r = run_sim({"--dir", dir.path(), "--", "/I", "/C", "bad.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(screen_row(8), LOADING_ROW);
    // 35 characters are the 9 blanks and the 26 up to "Rev:"; the revision text itself is not
    // compared.
    EXPECT_EQ(screen_row(9).substr(0, 35), "         FW version (FW file): Rev:");
}

TEST_F(ImageInfoOnCopy, TagCutByTheImageEndStillEndsNormally)
{
    // 19 is 2 leading bytes, 16 of tag text and the literal's final NUL, with no closing $. The
    // bytes sum to DB, not 00, hence /C below.
    dir.write("cut.bin", std::string("\x01\x02$Rev: unfinished", 19));
    RunResult r = run_sim({"--dir", dir.path(), "--", "/I", "/C", "cut.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(screen_row(9), "         FW version (FW file):");
    EXPECT_TRUE(ends_with(r.stdout_text, "\n\n\r"));
}

}  // namespace
