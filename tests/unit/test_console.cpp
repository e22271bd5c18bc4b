// The console model behaves as the DOS console and the BIOS teletype do.
#include <gtest/gtest.h>

#include "platform/common/console_model.h"

namespace {

void out(ConsoleModel &c, const std::string &s)
{
    for (char ch : s)
        c.out_put(uint8_t(ch));
}

void con(ConsoleModel &c, const std::string &s)
{
    for (char ch : s)
        c.con_put(uint8_t(ch));
}

TEST(Console, StdoutKeepsCellColoursAndConsoleWritesItsAttribute)
{
    ConsoleModel c;
    c.set_attr(0x4E);
    c.clear();
    c.set_attr(0x0E);
    con(c, "ab");
    out(c, "cd");
    EXPECT_EQ(c.cell(1, 1).attr, 0x0E);
    EXPECT_EQ(c.cell(3, 1).attr, 0x4E);
    EXPECT_EQ(c.cell(3, 1).ch, 'c');
}

TEST(Console, ControlCharacters)
{
    ConsoleModel c;
    out(c, "abc\rX\nY");
    EXPECT_EQ(c.row_text(1), "Xbc");
    EXPECT_EQ(c.row_text(2), "Y");
    con(c, "\b\b\bZ");  // not past column 1, nothing erased
    EXPECT_EQ(c.row_text(2), "Z");
    out(c, "\tT");      // tabs stop at every eighth column
    EXPECT_EQ(c.row_text(2), "Z       T");
    EXPECT_EQ(c.col(), 10);
}

TEST(Console, ColumnEightyWrapsAndRowTwentyFiveScrolls)
{
    ConsoleModel c;
    c.go_to(80, 24);
    con(c, "x");
    EXPECT_EQ(c.col(), 1);
    EXPECT_EQ(c.row(), 25);
    out(c, "last");
    out(c, "\n");
    EXPECT_EQ(c.row(), 25);
    EXPECT_EQ(c.row_text(24), "last");
    EXPECT_EQ(c.cell(80, 23).ch, 'x');
}

TEST(Console, OutsideGotoIsIgnoredAndMoveCopiesAttributes)
{
    ConsoleModel c;
    c.go_to(5, 5);
    c.go_to(81, 1);
    c.go_to(1, 26);
    c.go_to(0, 3);
    EXPECT_EQ(c.col(), 5);
    EXPECT_EQ(c.row(), 5);
    c.set_attr(0x1F);
    con(c, "moved");
    c.move(1, 5, 80, 5, 1, 4);
    EXPECT_EQ(c.row_text(4), "    moved");
    EXPECT_EQ(c.cell(5, 4).attr, 0x1F);
}

// A viewer that writes each line once must tell a moved line from a new one.
TEST(Console, LineIdsMoveWithTheirTextAndAreNewForRowsThatGetOtherText)
{
    ConsoleModel c;
    c.clear();
    uint32_t before[ConsoleModel::ROWS + 1];
    for (int r = 1; r <= ConsoleModel::ROWS; ++r)
        before[r] = c.line_id(r);
    // The step area's scroll: rows 8-17 up to 7-16.
    c.move(1, 8, 80, 17, 1, 7);
    for (int r = 7; r <= 16; ++r)
        EXPECT_EQ(c.line_id(r), before[r + 1]) << r;
    EXPECT_NE(c.line_id(17), before[17]);
    EXPECT_NE(c.line_id(17), c.line_id(16)) << "the copy left behind is a line of its own";
    EXPECT_EQ(c.line_id(18), before[18]);
    // Part of a row moved: a new line there, the source keeps its own.
    c.move(1, 20, 40, 20, 1, 21);
    EXPECT_NE(c.line_id(21), before[21]);
    EXPECT_EQ(c.line_id(20), before[20]);
    // The teletype's scroll at row 25, and a clear.
    uint32_t row25 = c.line_id(25);
    c.go_to(1, 25);
    out(c, "\n");
    EXPECT_EQ(c.line_id(24), row25);
    EXPECT_NE(c.line_id(25), row25);
    uint32_t row1 = c.line_id(1);
    c.clear();
    EXPECT_NE(c.line_id(1), row1);
}

TEST(Console, RenderingsNeverCarryRawControlBytes)
{
    ConsoleModel c;
    for (int i = 0; i < 256; ++i) {
        c.go_to(i % 80 + 1, i / 80 + 1);
        c.con_put(uint8_t(i == '\b' || i == '\r' || i == '\n' || i == '\a' ? 'x' : i));
    }
    for (const std::string &s : {c.text(), c.ansi()})
        for (unsigned char ch : s)
            EXPECT_TRUE(ch >= 0x20 || ch == '\n' || ch == 0x1B) << int(ch);
    c.go_to(1, 10);
    c.con_put(0xB0);
    c.con_put(0xFB);
    EXPECT_EQ(c.row_text(10), "░√");
    EXPECT_EQ(c.raw().size(), 4000u);
}

}  // namespace
