// The "$Rev" tag of a loaded image on its step line.
#include <gtest/gtest.h>

#include "display/display.h"
#include "steps/image.h"
#include "sim_harness.h"

namespace {

const int TEXT_COL = 10 + 22;  // after "FW version (FW file): "
const int ROW = STEP_FIRST_ROW;

struct Shown {
    int result;
    std::string text;  // the cells written after the label
    uint32_t taken;    // image bytes the scan took
};

// Shows the version of an image held in memory, as the loader leaves it.
Shown show(const std::string &image, uint8_t image_only = 1)
{
    sim_reset(SimConfig());
    display_start();
    images_start();
    paint_frame();
    if (!image.empty()) {
        fw_image.base = far_alloc(uint32_t(image.size()));
        std::copy(image.begin(), image.end(), fw_image.base);
        fw_image.length = uint32_t(image.size());
    }
    Shown s{};
    sim_call([&] { s.result = show_fw_version(image_only); });
    // Everything written since the label: up to the cursor.
    size_t written = size_t((con_row() - ROW) * 80 + con_col() - TEXT_COL);
    s.text = screen_cells(TEXT_COL, ROW, written);
    uint32_t taken = 0;
    for (FarPtr p = fw_image.base; p != fw_image.pos; ++p)
        ++taken;
    s.taken = taken;
    free_images();
    return s;
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

TEST(VersionTag, ScanCases)
{
    const std::string text76 = repeat('a', 76);
    struct Case {
        const char *what;
        std::string image;
        int result;
        std::string text;
    };
    const Case cases[] = {
        {"the example", std::string("xx$Rev: 15 $\x01\x02\x03more", 19), 0, "Rev: 15 01 02 03 "},
        {"no tag", "no version in here", 0, "N/A"},
        {"empty image", "", 0, "N/A"},
        {"$$Rev", "$$Rev: 7 $abcd", 0, "Rev: 7 61 62 63 "},
        {"$R$Rev", "$R$Rev: 7 $abcd", 0, "Rev: 7 61 62 63 "},
        {"$Re$Rev", "$Re$Rev:8$abc", 0, "Rev:861 62 63 "},
        {"case matters", "$REV: 1 $abc $rev: 2 $abc", 0, "N/A"},
        {"two bytes after the tag", "$Rev: 9 $\x01\x02", 0, "Rev: 9 01 02 "},
        {"nothing after the tag", "$Rev: 9 $", 0, "Rev: 9 "},
        {"76 characters", "$Rev" + text76 + "$\x01\x02\x03\x04", 0, "Rev" + text76 + "01 02 03 "},
        {"77 characters: the 77th is dropped", "$Rev" + text76 + "b\x01\x02\x03\x04", 0,
         "Rev" + text76 + "01 02 03 "},
        {"77 characters to the end", "$Rev" + text76 + "b", 0, "Rev" + text76},
        {"a zero byte ends the text", std::string("$Rev: 1\0zz$\x0A\x0B\x0C", 14), 0,
         "Rev: 10A 0B 0C "},
        {"first tag wins", "$Rev:A$123$Rev:B$456", 0, "Rev:A31 32 33 "},
        {"marker at the very end", "abc$Rev", 0, "N/A"},
        {"image ends in the text", "abc$Rev: 3", 0xFF, ""},
        {"image ends after 76 characters", "$Rev" + text76, 0xFF, ""},
        // Every byte of a tag shows as its glyph: none acts on the screen.
        {"control bytes", std::string("$Rev:\n\b\t\r\a\x1b\x1a$\x01\x02\x03", 16), 0,
         std::string("Rev:\n\b\t\r\a\x1b\x1a") + "01 02 03 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Shown s = show(c.image);
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(s.text, c.text);
    }
}

TEST(VersionTag, ScanWithoutTagTakesTheWholeImage)
{
    EXPECT_EQ(show(repeat('$', 5000)).taken, 5000u);
    EXPECT_EQ(show("abc$Rev").taken, 7u);
}

// Outside the image-information run the controller's line follows; an image
// that ends inside its tag leaves the controller alone.
TEST(VersionTag, ControllerLineFollowsUnlessTheTagIsCut)
{
    Shown s = show("$Rev: 1 $abc", 0);
    EXPECT_EQ(screen_row(ROW + 1), "         FW version (on-chip):");
    EXPECT_GT(sim().st->port_accesses, 0u);
    EXPECT_EQ(s.result, 1);  // nothing answers on this bus: the wait ran out
    EXPECT_EQ(step_cursor.row, ROW + 2);

    s = show("$Rev: 1 ", 0);
    EXPECT_EQ(s.result, 0xFF);
    EXPECT_EQ(screen_row(ROW + 1), "");
    EXPECT_EQ(sim().st->port_accesses, 0u);
}

}  // namespace
