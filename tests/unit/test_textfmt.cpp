// The formatter and the formatted read that every backend shares.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "platform/common/textfmt.h"

namespace {

// The text comes back as a std::string built up to the NUL, before the local buffer goes away. The
// buffer holds 127 characters and the NUL, so an expected text has to be shorter than 128; the
// length fmt_vbuffer returns is not looked at here.
std::string fmt(const char *format, ...)
{
    char buffer[128];
    va_list args;
    va_start(args, format);
    fmt_vbuffer(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

TEST(TextFormat, Conversions)
{
    EXPECT_EQ(fmt("\b\b\b\b\b%05lX", 0x1FEUL), "\b\b\b\b\b001FE");
    EXPECT_EQ(fmt("%05lX", 0x10000UL), "10000");
    EXPECT_EQ(fmt("last addr:%04X,length:%05lX", 0xFFFFu, 0x200UL), "last addr:FFFF,length:00200");
    EXPECT_EQ(fmt("%3d%%", 0), "  0%");
    EXPECT_EQ(fmt("%3d%%", 100), "100%");
    EXPECT_EQ(fmt("%02X ", 0x0A), "0A ");
    EXPECT_EQ(fmt("Revision:   %d.%d  ", 1, 7), "Revision:   1.7  ");
    // A minus sign counts against the width: -3 in %04d gives "-003", four characters in all, with
    // the zeros after the sign.
    EXPECT_EQ(fmt("%d|%-4d|%04d", -12, 5, -3), "-12|5   |-003");
    EXPECT_EQ(fmt("%s=%c", "k", 'v'), "k=v");
}

TEST(TextFormat, BufferIsNeverOverrun)
{
    char small[6] = "zzzzz";
    char guard = 'G';
    auto call = [&](const char *format, ...) {
        va_list args;
        va_start(args, format);
        // The size passed is 4 while the array has 6, so small[4] still belongs to the test and
        // shows a write past the limit. For "abcdefgh" three characters and the NUL are stored,
        // yet the result is 8, the length of the whole text.
        size_t n = fmt_vbuffer(small, 4, format, args);
        va_end(args);
        return n;
    };
    EXPECT_EQ(call("%s", "abcdefgh"), 8u);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(small[4], 'z');
    EXPECT_EQ(guard, 'G');
}

struct StringSource {
    std::string text;
    size_t pos = 0;
    static int16_t get(void *c)
    {
        auto *s = static_cast<StringSource *>(c);
        // The unsigned char cast keeps a 0xFF byte (255) apart from the end mark -1. At the end
        // pos does not move, so an unget after -1 would give back a real character that was
        // already consumed.
        return s->pos < s->text.size() ? int16_t((unsigned char)s->text[s->pos++]) : int16_t(-1);
    }
    static void unget(void *c, int16_t) { --static_cast<StringSource *>(c)->pos; }
};

int16_t scan(StringSource &s, const char *format, ...)
{
    ScanSource src{StringSource::get, StringSource::unget, &s};
    va_list args;
    va_start(args, format);
    int16_t n = scan_vformat(&src, format, args);
    va_end(args);
    return n;
}

TEST(TextScan, RecordHeaders)
{
    struct Case {
        const char *input;
        int16_t converted;
        uint16_t count, address, type;
        const char *rest;
    };
    const Case cases[] = {
        {":10FE0000ABCD", 4, 0x10, 0xFE00, 0x00, "ABCD"},
        {":10fe00 01", 4, 0x10, 0xFE00, 0x01, ""},
        {"\r\n  :0200", 1, 0xFFFF, 0xFFFF, 0xFFFF, ":0200"},  // %c takes the CR
        {":1G", 2, 0x01, 0xFFFF, 0xFFFF, "G"},              // fails at G, leaves it
        {":", 1, 0xFFFF, 0xFFFF, 0xFFFF, ""},
        {"", -1, 0xFFFF, 0xFFFF, 0xFFFF, ""},
        {"   \n", 1, 0xFFFF, 0xFFFF, 0xFFFF, ""},
        {":Z1", 1, 0xFFFF, 0xFFFF, 0xFFFF, "Z1"},
    };
    // 0xFFFF marks a field the scan never stored. In ":1G" the two-digit field stops at G and
    // stores 0x01, then the address field fails on the same G: two conversions, with G still
    // unread.
    for (const Case &c : cases) {
        StringSource s{c.input};
        char mark = 0;
        uint16_t count = 0xFFFF, address = 0xFFFF, type = 0xFFFF;
        EXPECT_EQ(scan(s, "%c %2x %4x %2x", &mark, &count, &address, &type), c.converted)
            << c.input;
        EXPECT_EQ(count, c.count) << c.input;
        EXPECT_EQ(address, c.address) << c.input;
        EXPECT_EQ(type, c.type) << c.input;
        EXPECT_EQ(s.text.substr(s.pos), c.rest) << c.input;
    }
}

// A hexadecimal field is what strtoul takes in base 16, cut at the width:
// sign and 0x prefix count against it, and the character after the field
// stays unread.
TEST(TextScan, HexFieldsAsTheCLibraryReadsThem)
{
    struct Case {
        const char *input;
        int16_t converted;
        uint16_t first, second;
        const char *rest;
    };
    // 0xFFFF cannot mark an untouched field here, since "-1" really stores it.
    const uint16_t U = 0xAAAA;  // untouched
    const Case cases[] = {
        {"ABCDEF", 2, 0xAB, 0xCDEF, ""},
        {"-1", 1, 0xFFFF, U, ""},        // modulo 2^16
        {"+F", 1, 0x0F, U, ""},
        {" -5", 1, 0xFFFB, U, ""},
        {"-FFFFFF", 2, 0xFFF1, 0xFFFF, "F"},
        {"0x12", 0, U, U, "12"},         // "0x" fills the width: no digit, no number
        {"1 0x12z", 2, 0x01, 0x12, "z"},
        {"7 0X1FG", 2, 0x07, 0x1F, "G"},
        {"00x1", 1, 0x00, U, "x1"},
        {"-g", 0, U, U, "g"},            // the sign is used up
        {"- 1", 0, U, U, " 1"},
        {"x1", 0, U, U, "x1"},
        {"+-1", 0, U, U, "-1"},
    };
    // "-FFFFFF" shows the width at work: %2x takes "-F", which is -15 or 0xFFF1, %4x takes "FFFF",
    // and the last F remains.
    for (const Case &c : cases) {
        StringSource s{c.input};
        uint16_t first = U, second = U;
        EXPECT_EQ(scan(s, "%2x%4x", &first, &second), c.converted) << c.input;
        EXPECT_EQ(first, c.first) << c.input;
        EXPECT_EQ(second, c.second) << c.input;
        EXPECT_EQ(s.text.substr(s.pos), c.rest) << c.input;
    }
}

}  // namespace
