// Loading the burner code file: the block's size from the records'
// addresses, the data bytes in file order, and the lines that hold no record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "display/display.h"
#include "driver/driver.h"
#include "hostif/ports.h"
#include "image/image.h"
#include "sim_harness.h"

namespace {

const size_t LABEL_END = 9 + 25;  // "Loading burner code......" from column 10

struct Load {
    int result;
    std::string line;  // the step line after its label
    std::string out;   // standard output
    uint32_t length;
    std::vector<uint8_t> block;
};

Load load(const std::string &file, uint64_t read_error_after = UINT64_MAX)
{
    TempDir dir;
    dir.write("KELVAROS.B02", file);
    SimConfig config;
    config.dir = dir.path();
    if (read_error_after != UINT64_MAX) {
        config.read_error_file = BURNER_FILE_NAME;
        config.read_error_after = read_error_after;
    }
    sim_reset(config);
    display_start();
    images_start();
    paint_frame();
    burner_file = file_open(BURNER_FILE_NAME, "r");
    Load l{};
    sim_call([&] { l.result = load_burner_code(); });
    std::string row = screen_row(STEP_FIRST_ROW);
    l.line = row.size() > LABEL_END ? row.substr(LABEL_END) : "";
    l.out = sim().stdout_text;
    l.length = burner_image.length;
    if (!far_is_null(burner_image.base))
        l.block.assign(burner_image.base, burner_image.base + burner_image.length);
    free_images();
    close_files();
    return l;
}

// The data bytes that burner_hex(first, last) writes.
std::vector<uint8_t> data(uint16_t first, uint16_t last)
{
    std::vector<uint8_t> bytes;
    for (uint32_t a = first; a <= last; ++a)
        bytes.push_back(uint8_t(0x11 + a));
    return bytes;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Data records alone, without the end-of-file record.
std::string records(uint16_t first, uint16_t last)
{
    std::string hex = burner_hex(first, last);
    return hex.substr(0, hex.size() - std::string(":00000001FF\n").size());
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string with_crlf(const std::string &s)
{
    std::string out;
    for (char c : s)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

const char EOF_RECORD[] = ":00000001FF\n";
const char NO_MEMORY[] = "\n\nNo enough memory to load the burner code !!";

TEST(BurnerCode, SizeAndContentsOfTheBlock)
{
    struct Case {
        const char *what;
        std::string file;
        const char *figure;
        std::vector<uint8_t> stored;  // the block's first bytes
    };
    const Case cases[] = {
        {"whole window", burner_hex(0xFE00, 0xFFFF), "last addr:FFFF,length:00200",
         data(0xFE00, 0xFFFF)},
        {"half window", burner_hex(0xFE00, 0xFEFF), "last addr:FEFF,length:00100",
         data(0xFE00, 0xFEFF)},
        {"below the window wraps", burner_hex(0x0000, 0x07FF), "last addr:07FF,length:00A00",
         data(0x0000, 0x07FF)},
        {"empty file", "", "last addr:0000,length:00201", {}},
        {"one record at 0", ":0400000001020304F2\n", "last addr:0000,length:00201",
         {0x01, 0x02, 0x03, 0x04}},
        {"file order, not address order", records(0xFF00, 0xFFFF) + records(0xFE00, 0xFEFF),
         "last addr:FFFF,length:00200", data(0xFF00, 0xFFFF) + data(0xFE00, 0xFEFF)},
        {"gaps are not filled", records(0xFE00, 0xFE0F) + records(0xFF00, 0xFF0F),
         "last addr:FF0F,length:00110", data(0xFE00, 0xFE0F) + data(0xFF00, 0xFF0F)},
        {"lower case", lower(burner_hex(0xFE00, 0xFFFF)), "last addr:FFFF,length:00200",
         data(0xFE00, 0xFFFF)},
        {"DOS line ends", with_crlf(burner_hex(0xFE00, 0xFFFF)), "last addr:FFFF,length:00200",
         data(0xFE00, 0xFFFF)},
        {"records after the end-of-file record",
         records(0xFE00, 0xFEFF) + EOF_RECORD + records(0xFF00, 0xFFFF),
         "last addr:FFFF,length:00200", data(0xFE00, 0xFFFF)},
        {"no final line feed", records(0xFE00, 0xFFFF).substr(0, records(0xFE00, 0xFFFF).size() - 1),
         "last addr:FFFF,length:00200", data(0xFE00, 0xFFFF)},
        {"empty lines at the end", burner_hex(0xFE00, 0xFFFF) + "\n\n\r\n",
         "last addr:FFFF,length:00200", data(0xFE00, 0xFFFF)},
        {"checksums not compared", ":04FE000001020304FF\n:00000001EE\n",
         "last addr:FE03,length:00004", {0x01, 0x02, 0x03, 0x04}},
        {"address records give no data", ":020000040000FA\n" + burner_hex(0xFE00, 0xFE0F),
         "last addr:FE0F,length:00010", data(0xFE00, 0xFE0F)},
        // Code below the window: the block keeps the first 512 data bytes.
        {"more data than the block", burner_hex(0xF000, 0xFFFF), "last addr:FFFF,length:00200",
         data(0xF000, 0xF1FF)},
        // A record shorter than its count keeps its place in the block.
        {"short record", ":10FE00000102030405060708\n" + records(0xFE10, 0xFE1F),
         "last addr:FE1F,length:00020",
         std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8} + std::vector<uint8_t>(8, 0xFF) +
             data(0xFE10, 0xFE1F)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Load l = load(c.file);
        EXPECT_EQ(l.result, 0);
        EXPECT_EQ(l.line, std::string(c.figure) + ".. PASS");
        ASSERT_GE(l.block.size(), c.stored.size());
        EXPECT_EQ(std::vector<uint8_t>(l.block.begin(), l.block.begin() + long(c.stored.size())),
                  c.stored);
    }
    EXPECT_EQ(load(burner_hex(0xFE00, 0xFFFF)).length, BURNER_WINDOW);
}

TEST(BurnerCode, LastAddressBelowTheWindowStartGivesNoBlock)
{
    Load l = load(burner_hex(0xFDF0, 0xFDFF));
    EXPECT_EQ(l.result, 0xFF);
    EXPECT_EQ(l.line, "last addr:FDFF,length:00000..");  // no result word
    EXPECT_EQ(l.out.substr(l.out.size() - std::string(NO_MEMORY).size()), NO_MEMORY);
    EXPECT_TRUE(l.block.empty());
}

// A line without a whole record header is dropped as a whole; the record
// on the next line loads as if the bad line were not there.
TEST(BurnerCode, LineWithoutARecordHeaderIsSkippedWhole)
{
    const char *bad_lines[] = {
        "\n",                                     // empty
        "\r\n",                                   // empty, DOS
        "   \t\n",                                // blanks only
        "  :10FF00000102030405060708090A0B0C0D0E0F1011\n",  // leading blanks
        ":\n",                                    // the mark alone
        ":10\n",                                  // count only
        ":10FF00\n",                              // no record type
        ":1GFF0000\n",                            // a non-hexadecimal count
        ":10FFZZ00\n",                            // a non-hexadecimal address
        ":10FF00-\n",                             // a sign without a digit
    };
    std::string good = records(0xFE00, 0xFE0F);
    std::string next = records(0xFE10, 0xFE1F);
    for (const char *bad : bad_lines) {
        SCOPED_TRACE(::testing::PrintToString(std::string(bad)));
        Load l = load(good + bad + next + EOF_RECORD);
        EXPECT_EQ(l.result, 0);
        EXPECT_EQ(l.line, "last addr:FE1F,length:00020.. PASS");
        EXPECT_EQ(l.block, data(0xFE00, 0xFE1F));
    }
}

TEST(BurnerCode, ReadErrorIsReportedInEitherPass)
{
    std::string file = burner_hex(0xFE00, 0xFFFF);
    struct Case {
        const char *what;
        uint64_t after;      // bytes read before the medium fails
        const char *line;    // what the step line keeps
    };
    const Case cases[] = {
        {"sizing pass", 100, ""},
        {"storing pass", file.size() + 100,
         "last addr:FFFF,length:00200.."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Load l = load(file, c.after);
        EXPECT_EQ(l.result, 0xFF);
        EXPECT_EQ(l.line, c.line);  // no result word
        const std::string message = "\n\nBurner code file read error !!";
        ASSERT_GE(l.out.size(), message.size());
        EXPECT_EQ(l.out.substr(l.out.size() - message.size()), message);
    }
}

}  // namespace
