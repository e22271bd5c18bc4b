// Loading the firmware image: the capped length, the block's contents, and
// the byte sum and CRC-32 over the whole file.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <iterator>

#include "display/display.h"
#include "maps/ports.h"
#include "steps/files.h"
#include "steps/image.h"
#include "sim_harness.h"

namespace {

// Nine blank columns plus a 40-character label, so the text under test starts at index 49 of the
// row.
const size_t LABEL_END = 9 + 40;  // "Loading FW file ......" from column 10

struct Load {
    int result;
    std::string line;  // the step line after its label
    std::string out;
    uint32_t length;
    std::vector<uint8_t> block;
    uint32_t crc;
};

Load load(const std::vector<uint8_t> &file, uint8_t check_sum,
          uint64_t read_error_after = UINT64_MAX)
{
    TempDir dir;
    dir.write("fw.bin", file);
    SimConfig config;
    config.dir = dir.path();
    config.read_error_file = "fw.bin";
    config.read_error_after = read_error_after;
    sim_reset(config);
    display_start();
    images_start();
    paint_frame();
    fw_file = file_open("fw.bin", "rb");
    Load l{};
    sim_call([&] { l.result = load_fw_image(check_sum, true); });
    std::string row = screen_row(STEP_FIRST_ROW);
    l.line = row.size() > LABEL_END ? row.substr(LABEL_END) : "";
    l.out = sim_process().stdout_text;
    l.length = fw_image.length;
    l.crc = fw_file_crc;
    if (!far_is_null(fw_image.base))
        l.block.assign(fw_image.base, fw_image.base + fw_image.length);
    free_images();
    file_close(fw_file);
    return l;
}

bool ends_with(const std::string &s, const std::string &end)
{
    // The size test comes first because the unsigned subtraction would wrap for a string shorter
    // than its ending.
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Takes its vector by value, so the caller's image can be used again in other cases.
std::vector<uint8_t> with(std::vector<uint8_t> bytes, uint8_t last)
{
    bytes.push_back(last);
    return bytes;
}

// zlib's own figure, the one the tool's must equal.
uint32_t zlib_crc(const std::vector<uint8_t> &bytes)
{
    return uint32_t(crc32(0L, bytes.data(), uInt(bytes.size())));
}

const char BAD_SUM[] = "\n\nChecksum byte is incorrect !!";
const char NO_MEMORY[] = "\n\nNo enough memory to load FW file !!";

TEST(FwImage, LengthContentsAndSum)
{
    const std::vector<uint8_t> full = zero_sum_image(FLASH_SIZE);
    std::vector<uint8_t> sums_to_ff = full;
    // One less in a single byte takes the sum from 0x00 to 0xFF modulo 256, and an appended 0x01
    // brings it back to 0x00.
    sums_to_ff[0] = uint8_t(sums_to_ff[0] - 1);
    struct Case {
        const char *what;
        std::vector<uint8_t> file;
        uint8_t check_sum;
        int result;
        const char *line;
        const char *message;  // the end of standard output, on failure
    };
    // Lengths are printed in hex and stop at 10000 (64 KB), while the sum runs on over the extra
    // byte. 256 bytes of 0xFF add up to 0xFF00, whose low byte is zero, so that file passes at its
    // full length.
    const Case cases[] = {
        {"64 KB", full, 1, 0, "length:10000.. PASS", nullptr},
        {"one byte more spoils the sum", with(full, 0x01), 1, 0xFF, "length:10000..", BAD_SUM},
        {"one byte more mends the sum", with(sums_to_ff, 0x01), 1, 0, "length:10000.. PASS",
         nullptr},
        {"one zero byte", {0x00}, 1, 0, "length:00001.. PASS", nullptr},
        {"empty file", {}, 1, 0xFF, "length:00000..", NO_MEMORY},
        {"0xFF bytes to the end", std::vector<uint8_t>(256, 0xFF), 1, 0, "length:00100.. PASS",
         nullptr},
        {"bad sum, checked", {0x01, 0x02}, 1, 0xFF, "length:00002..", BAD_SUM},
        {"bad sum, not checked", {0x01, 0x02}, 0, 0, "length:00002.. PASS", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Load l = load(c.file, c.check_sum);
        EXPECT_EQ(l.result, c.result);
        EXPECT_EQ(l.line, c.line);
        if (c.message != nullptr) {
            EXPECT_TRUE(ends_with(l.out, c.message)) << l.out;
        }
        if (c.result == 0) {
            // The block holds the file's first 64 KB, byte for byte.
            size_t n = std::min<size_t>(c.file.size(), FLASH_SIZE);
            EXPECT_EQ(l.length, n);
            EXPECT_EQ(l.block, std::vector<uint8_t>(c.file.begin(), c.file.begin() + long(n)));
            // The fingerprint is of the file, its bytes past 64 KB included.
            EXPECT_EQ(l.crc, zlib_crc(c.file));
        }
    }
}

TEST(FwImage, ReadErrorIsNotSilent)
{
    for (uint8_t check_sum : {0, 1}) {
        // The 01000 expected below is hex for the whole 4096-byte file, not the 1000 bytes that
        // can be read before the error.
        Load l = load(zero_sum_image(4096), check_sum, 1000);
        EXPECT_EQ(l.result, 0xFF);
        EXPECT_EQ(l.line, "length:01000..");  // no result word
        EXPECT_TRUE(ends_with(l.out, "\n\nFW file read error !!")) << l.out;
    }
}

TEST(Crc32, KnownValuesAndTheDemoImage)
{
    // The value returned for one byte is passed in unchanged with the next, starting from 0, so
    // each intermediate result is already a finished CRC.
    auto crc_of = [](const std::string &text) {
        uint32_t crc = 0;
        for (char c : text)
            crc = crc32_byte(crc, uint8_t(c));
        return crc;
    };
    EXPECT_EQ(crc_of(""), 0x00000000u);
    EXPECT_EQ(crc_of("123456789"), 0xCBF43926u);  // the check value of this CRC
    EXPECT_EQ(crc_of(std::string(1, '\0')), 0xD202EF8Du);
    EXPECT_EQ(crc_of(std::string(4, '\xFF')), 0xFFFFFFFFu);

    std::ifstream in(KELVAROS_SOURCE_DIR "/examples/demo.bin", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> demo((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened gives an empty vector, and the test stops here.
    ASSERT_EQ(demo.size(), FLASH_SIZE);
    Load l = load(demo, 1);
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.crc, zlib_crc(demo));
}

}  // namespace
