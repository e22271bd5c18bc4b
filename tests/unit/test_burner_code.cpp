// Loading the burner code file: the block's size from the records'
// addresses, the data bytes in file order, and the lines that hold no record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "display/display.h"
#include "driver/driver.h"
#include "maps/ports.h"
#include "steps/image.h"
#include "sim_harness.h"

namespace {

// Strings from screen_row count from 0, so column 10 is index 9. The label is 19 characters and
// six dots, 25 in all, which puts the first character of the figures at index 34.
const size_t LABEL_END = 9 + 25;  // "Loading burner code......" from column 10

// One run's results, all copied out by load(), so a test can compare them after the images are
// freed and the files closed.
struct Load {
    int result;
    std::string line;  // the step line after its label
    std::string next;  // the screen row below it
    std::string out;   // standard output
    uint32_t length;
    std::vector<uint8_t> block;
};

Load load(const std::string &file, uint64_t read_error_after = UINT64_MAX, uint8_t check = 0)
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
    sim_call([&] { l.result = load_burner_code(check); });
    std::string row = screen_row(STEP_FIRST_ROW);
    l.line = row.size() > LABEL_END ? row.substr(LABEL_END) : "";
    l.next = screen_row(STEP_FIRST_ROW + 1);
    l.out = sim_process().stdout_text;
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
    // Each byte is 11 hex plus the low byte of its address: FE00 gives 11, FE20 gives 31, and FEEF
    // wraps round to 00. The loop counter is 32 bits wide because a 16-bit one could never exceed
    // a last address of FFFF and the loop would not end.
    std::vector<uint8_t> bytes;
    for (uint32_t a = first; a <= last; ++a)
        bytes.push_back(uint8_t(0x11 + a));
    return bytes;
}

// Joins expected blocks in the tables below, in the order their records stand in the file. The
// left side is taken by value, so appending to it leaves the caller's vector alone.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Data records alone, without the end-of-file record.
std::string records(uint16_t first, uint16_t last)
{
    // Relies on burner_hex ending with exactly the 12 characters of the end-of-file record, line
    // feed included. Each remaining record keeps its own line feed, so several results can be
    // strung together into one file.
    std::string hex = burner_hex(first, last);
    return hex.substr(0, hex.size() - std::string(":00000001FF\n").size());
}

// The lambda takes unsigned char because tolower is undefined for negative values other than EOF,
// which a plain char can hold. Colons, digits and line ends come through unchanged.
std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Expects text with bare line feeds; a CR that is already there would be doubled.
std::string with_crlf(const std::string &s)
{
    std::string out;
    for (char c : s)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

const char EOF_RECORD[] = ":00000001FF\n";
const char NO_MEMORY[] = "\n\nNo enough memory to load the burner code !!";

// The expected length is the last address minus FE00 plus 1, in 16 bits. FEFF gives 100, and 07FF
// wraps to 0A00. With no data the last address stays 0000, which gives 0201.
TEST(BurnerCode, SizeAndContentsOfTheBlock)
{
    struct Case {
        const char *what;
        std::string file;
        const char *figure;
        std::vector<uint8_t> stored;  // the block's first bytes
    };
    // The figures follow addresses while the stored bytes follow the file. In the row with gaps
    // the last address FF0F makes the length 110, yet the file brings only 20 hex bytes, and these
    // lie side by side at the start of the block. The record at 0 leaves the last address at 0000
    // although it holds four bytes.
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
        // Has to stop the test when the block is too short, because the next comparison builds an
        // iterator stored.size() bytes into it. Only that prefix is compared, since the length can
        // exceed the data in the file.
        ASSERT_GE(l.block.size(), c.stored.size());
        EXPECT_EQ(std::vector<uint8_t>(l.block.begin(), l.block.begin() + long(c.stored.size())),
                  c.stored);
    }
    EXPECT_EQ(load(burner_hex(0xFE00, 0xFFFF)).length, BURNER_WINDOW);
}

// FDFF minus FE00 plus 1 is exactly 0, so the size comes out as nothing to allocate. The loader
// then gives up with the out-of-memory message, after the figures are already on the step line.
TEST(BurnerCode, LastAddressBelowTheWindowStartGivesNoBlock)
{
    Load l = load(burner_hex(0xFDF0, 0xFDFF));
    EXPECT_EQ(l.result, 0xFF);
    EXPECT_EQ(l.line, "last addr:FDFF,length:00000..");  // no result word
    // Only the tail of standard output is compared, so whatever was printed before the message
    // does not matter.
    EXPECT_EQ(l.out.substr(l.out.size() - std::string(NO_MEMORY).size()), NO_MEMORY);
    EXPECT_TRUE(l.block.empty());
}

// A line without a whole record header is dropped as a whole; the record
// on the next line loads as if the bad line were not there.
TEST(BurnerCode, LineWithoutARecordHeaderIsSkippedWhole)
{
    // Each of these goes between two good records. The one with leading blanks shows what a
    // wrongly accepted line would do: its address FF00 and count 10 would move the last address to
    // FF0F and the length to 110, instead of FE1F and 20.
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
        // PrintToString writes line ends and tabs as escapes, so a failing case can be told apart
        // in the output even when it is nothing but blanks.
        SCOPED_TRACE(::testing::PrintToString(std::string(bad)));
        Load l = load(good + bad + next + EOF_RECORD);
        EXPECT_EQ(l.result, 0);
        EXPECT_EQ(l.line, "last addr:FE1F,length:00020.. PASS");
        EXPECT_EQ(l.block, data(0xFE00, 0xFE1F));
    }
}

// The loader reads the file twice, first for the size and then for the data, and the figures are
// printed in between. What is left on the step line therefore tells which pass failed.
TEST(BurnerCode, ReadErrorIsReportedInEitherPass)
{
    std::string file = burner_hex(0xFE00, 0xFFFF);
    struct Case {
        const char *what;
        uint64_t after;      // bytes read before the medium fails
        const char *line;    // what the step line keeps
    };
    // The limit counts bytes over both passes. The file has 32 records of 44 characters and an end
    // record of 12, 1420 in all, so 100 falls in the first pass and 1520 lies 100 bytes into the
    // second.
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
        // Without this check a shorter output would make the subtraction below wrap round, and
        // substr would throw instead of reporting a failed comparison.
        ASSERT_GE(l.out.size(), message.size());
        EXPECT_EQ(l.out.substr(l.out.size() - message.size()), message);
    }
}

// ---------------------------------------------------------------------------
// The checks of a well-formed file
// ---------------------------------------------------------------------------

// One well-formed record.
std::string record(uint16_t address, uint8_t type, const std::vector<uint8_t> &bytes)
{
    // The longest piece built here is the header: a colon and eight digits, plus the terminating
    // zero, 10 bytes. That holds as long as the data is at most 255 bytes, the most a two-digit
    // count can express.
    char text[16];
    std::snprintf(text, sizeof text, ":%02X%04X%02X", unsigned(bytes.size()), unsigned(address),
                  unsigned(type));
    std::string line = text;
    // The sum runs over count, both address bytes, type and data, modulo 256. The unshifted
    // address adds its low byte, since the cast drops everything above it.
    uint8_t sum = uint8_t(bytes.size() + (address >> 8) + address + type);
    for (uint8_t b : bytes) {
        std::snprintf(text, sizeof text, "%02X", unsigned(b));
        line += text;
        sum = uint8_t(sum + b);
    }
    // The checksum is the negated sum, so that all bytes of the record add up to 0. A type 04
    // record holding 00 01 sums to 2 + 4 + 1 = 7 and ends in F9.
    std::snprintf(text, sizeof text, "%02X\n", unsigned(uint8_t(-sum)));
    return line + text;
}

// The first n lines of a text.
std::string first_lines(const std::string &text, size_t n)
{
    // After each step end stands just past a line feed, so the result keeps its last line end. The
    // text must have at least n lines; two lines of a burner_hex file come to 88 characters.
    size_t end = 0;
    for (; n > 0 && end != std::string::npos; --n)
        end = text.find('\n', end) + 1;
    return text.substr(0, end);
}

// Line 3 (the record at FE20) with one data digit changed.
std::string corrupted_digit()
{
    std::string hex = burner_hex(0xFE00, 0xFFFF);
    // Nine characters of colon, count, address and type come before the data, so this is the first
    // data digit. The byte there is 31 and becomes 01, which lowers the sum by 30: the record
    // still says 4A while the new data calls for 7A.
    size_t at = first_lines(hex, 2).size() + 9;
    hex[at] = hex[at] == '0' ? '1' : '0';
    return hex;
}

TEST(BurnerCodeChecks, FileThatIsNotWhatTheLoaderTakesItForIsRefused)
{
    const std::string whole = burner_hex(0xFE00, 0xFFFF);  // 32 data records
    struct Case {
        const char *what;
        std::string file;
        const char *problem;  // after "KELVAROS.B02 line "
    };
    const Case cases[] = {
        // What third-party files can hold.
        {"a corrupted data digit", corrupted_digit(), "3: record checksum 4A, should be 7A"},
        {"truncated", first_lines(whole, 17), "18: no end-of-file record"},
        {"a gap", records(0xFE00, 0xFF2B) + records(0xFFF0, 0xFFFF) + EOF_RECORD,
         "20: data at FFF0 leaves a gap (or is out of order)"},
        {"the whole 64 KB", burner_hex(0x0000, 0xFFFF), "1: data at 0000 lies below FE00"},
        // Coverage of the window.
        {"out of order", records(0xFF00, 0xFFFF) + records(0xFE00, 0xFEFF) + EOF_RECORD,
         "1: data at FF00 leaves a gap (or is out of order)"},
        {"overlap", records(0xFE00, 0xFE1F) + records(0xFE10, 0xFFFF) + EOF_RECORD,
         "3: data at FE10 is given a second time"},
        {"past FFFF", records(0xFE00, 0xFFF7) + record(0xFFF8, 0, std::vector<uint8_t>(9, 1)) +
                          EOF_RECORD,
         "33: data at FFF8 runs past FFFF"},
        {"no data", EOF_RECORD, "1: no data before the end-of-file record"},
        {"empty", "", "1: no end-of-file record"},
        {"records after the end-of-file record",
         records(0xFE00, 0xFEFF) + EOF_RECORD + records(0xFF00, 0xFFFF),
         "18: text after the end-of-file record"},
        // The file ends at a Ctrl-Z, as DOS reads text, on every build.
        {"Ctrl-Z inside a record", whole.substr(0, 88 + 21) + "\x1A" + whole.substr(88 + 21),
         "3: byte count 10, but 5 data bytes"},
        // Records that are not well formed.
        {"leading blanks", " " + whole, "1: the line does not begin with ':'"},
        {"no mark", "10FE00" + whole, "1: the line does not begin with ':'"},
        {"a non-hexadecimal digit", ":10FE00G0" + whole.substr(9),
         "1: column 8: 'G' is not a hexadecimal digit"},
        {"a stray character after an odd number of digits", ":10FE5G0" + whole.substr(8),
         "1: column 7: 'G' is not a hexadecimal digit"},
        {"a stray byte", ":10FE00001112\xFF" + whole.substr(14),
         "1: column 14: byte FF is not a hexadecimal digit"},
        {"a blank inside", ":10 FE00" + whole.substr(7), "1: column 4: blank inside the record"},
        {"text after the record", records(0xFE00, 0xFE0F) + ":00000001FF  ;end\n",
         "2: column 14: text after the record"},
        {"odd digits", ":10FE0000010\n", "1: odd number of hexadecimal digits"},
        {"too short", ":00000001\n", "1: record too short"},
        {"count against length", ":10FE0000" + std::string(30, '1') + "00\n",
         "1: byte count 10, but 15 data bytes"},
        {"unknown type", record(0, 6, {}), "1: unknown record type 06"},
        {"end record with data", record(0, 1, {0}), "1: a type 01 record must hold 0 data bytes"},
        {"end record with an address", whole.substr(0, whole.size() - 12) + record(0xFFFF, 1, {}),
         "33: a type 01 record's address must be 0000"},
        {"address above 64 KB", record(0, 4, {0x00, 0x01}) + whole,
         "1: address record 0001: data outside FE00-FFFF"},
        {"segment address above 0", record(0, 2, {0x10, 0x00}) + whole,
         "1: address record 1000: data outside FE00-FFFF"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Load l = load(c.file, UINT64_MAX, 1);
        EXPECT_EQ(l.result, 0xFF);
        // A line shorter than two characters is compared whole, because size() - 2 would wrap
        // round.
        EXPECT_EQ(l.line.substr(l.line.size() < 2 ? 0 : l.line.size() - 2), "..");  // no PASS
        EXPECT_EQ(l.next, std::string("KELVAROS.B02 line ") + c.problem);
        EXPECT_TRUE(l.block.empty());  // nothing loaded that could be sent
    }
}

// Everything the checks let pass loads exactly as without them.
TEST(BurnerCodeChecks, WellFormedFilesLoadAsWithoutChecks)
{
    const std::string whole = burner_hex(0xFE00, 0xFFFF);
    const std::string body = whole.substr(0, whole.size() - 12);  // without the end record
    // A file may stop before FFFF as long as its data runs on from FE00 without a break. Address
    // records with base 0 and start address records are accepted too. In the trailing blanks case,
    // 43 is the first record without its line feed and 44 is where the second begins.
    const std::string cases[] = {
        whole,
        burner_hex(0xFE00, 0xFEFF),
        lower(whole),
        with_crlf(whole),
        records(0xFE00, 0xFEFF) + "\n  \t\n" + records(0xFF00, 0xFFFF) + "\n" + EOF_RECORD + "\n\n",
        first_lines(whole, 1).substr(0, 43) + "  \t\r\n" + whole.substr(44),  // trailing blanks
        whole + "\x1A",
        whole.substr(0, whole.size() - 1) + "\x1A",
        whole + "\x1A\n\x1A \n",
        whole + "\x1A\n" + record(0xFE00, 0, {1}) + "any text",  // nothing after Ctrl-Z is read
        body + ":00000001FF",  // no final line feed
        record(0, 4, {0, 0}) + record(0, 2, {0, 0}) + body + record(0, 5, {0, 0, 0xFE, 0}) +
            record(0, 3, {0, 0, 0, 0}) + EOF_RECORD,
    };
    for (const std::string &file : cases) {
        SCOPED_TRACE(::testing::PrintToString(file.substr(0, 60)));
        // The same text is loaded without and with the checks, each time on a fresh simulator, so
        // the unchecked run supplies the expected values.
        Load as_is = load(file);
        Load checked = load(file, UINT64_MAX, 1);
        EXPECT_EQ(checked.result, 0);
        EXPECT_EQ(checked.line.substr(checked.line.size() - 7), ".. PASS");
        EXPECT_EQ(checked.line, as_is.line);
        // The row below the step line is where a refusal is written, so equal rows mean the checks
        // left no message there.
        EXPECT_EQ(checked.next, as_is.next);
        EXPECT_EQ(checked.out, as_is.out);
        EXPECT_EQ(checked.block, as_is.block);
        EXPECT_EQ(checked.block.size(), checked.length);
    }
}

TEST(BurnerCodeChecks, ReadErrorWhileCheckingIsAReadError)
{
    std::string file = burner_hex(0xFE00, 0xFFFF);
    // The error comes 100 bytes after one whole reading of the file, when the figures already
    // stand on the step line.
    Load l = load(file, file.size() + 100, 1);
    EXPECT_EQ(l.result, 0xFF);
    EXPECT_EQ(l.line, "last addr:FFFF,length:00200..");
    // The text that was cut off must not be taken for a malformed file, for example one without an
    // end-of-file record. That would put a message on this row.
    EXPECT_EQ(l.next, "");
    const std::string message = "\n\nBurner code file read error !!";
    EXPECT_EQ(l.out.substr(l.out.size() - message.size()), message);
}

}  // namespace
