// The frame, the scrolling step area, dot leaders, counters and the bar,
// checked on the cells of the console model.
#include <gtest/gtest.h>

#include "display/display.h"
#include "sim_harness.h"

namespace {

class Display : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_reset(SimConfig());
        display_start();
        paint_frame();
    }
    // A step line as every step writes it: label, dots, result.
    void step(const char *label, const char *result)
    {
        begin_step(label);
        fill_dots();
        end_step(result);
    }
};

TEST_F(Display, FramePaintsRowsOneToFourAndLeavesTheCursorOnRowSeven)
{
    EXPECT_EQ(screen_row(1), std::string(80, '*'));
    EXPECT_EQ(screen_row(2), "Flash tool for TQ3370 KBC/EC controller ver.1.07");
    EXPECT_EQ(screen_row(3), "Copyright (C) 2007-2026 KELVAROS project");
    EXPECT_EQ(screen_row(4), std::string(80, '*'));
    EXPECT_EQ(screen_row(5), "");
    EXPECT_EQ(screen_row(6), "");
    EXPECT_EQ(con_col(), 1);
    EXPECT_EQ(con_row(), 7);
    EXPECT_FALSE(sim().console.cursor_visible());
    EXPECT_EQ(step_cursor.row, 6);
    end_display();
    EXPECT_TRUE(sim().console.cursor_visible());
    EXPECT_EQ(sim().console.attr(), ATTR_LABEL);
}

TEST_F(Display, StepLineHasLabelDotsAndResult)
{
    step("Erasing ..... ", "PASS");  // leaves the cursor on column 24: 40 dots
    std::string row = screen_row(7);
    EXPECT_EQ(row, "         Erasing ..... " + std::string(40, '.') + " PASS");
    EXPECT_EQ(screen_attr(10, 7), ATTR_LABEL);
    EXPECT_EQ(screen_attr(65, 7), ATTR_RESULT);
    EXPECT_EQ(screen_attr(68, 7), ATTR_RESULT);
}

TEST_F(Display, NoDotsFromColumnSixtyFour)
{
    begin_step("");
    con_goto(64, 7);
    fill_dots();
    EXPECT_EQ(con_col(), 64);
    EXPECT_EQ(screen_row(7), "");
}

TEST_F(Display, StepAreaScrollsBelowRowSeventeenKeepingColours)
{
    const char *labels[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K"};
    for (const char *l : labels)  // step rows 7..17: no scroll yet
        step(l, "PASS");
    EXPECT_EQ(screen_row(7).substr(9, 1), "A");
    EXPECT_EQ(screen_row(17).substr(9, 1), "K");
    EXPECT_EQ(step_cursor.row, 17);

    step("L", "FAILED");  // step row 18: rows 8-17 move up
    EXPECT_EQ(screen_row(7).substr(9, 1), "B");
    EXPECT_EQ(screen_row(16).substr(9, 1), "K");
    EXPECT_EQ(screen_attr(65, 16), ATTR_RESULT);  // "PASS" moved up, still yellow
    EXPECT_EQ(screen_row(17).substr(9, 1), "L");
    EXPECT_EQ(screen_span(17, 65, 70), "FAILED");
    EXPECT_EQ(screen_attr(10, 17), ATTR_LABEL);
    EXPECT_EQ(screen_row(18), "");

    // Step rows beyond 25 (long retry runs) keep scrolling the same way.
    for (int i = 0; i < 10; ++i)
        step(i % 2 ? "odd" : "even", "PASS");
    EXPECT_EQ(step_cursor.row, 28);
    EXPECT_EQ(screen_row(17).substr(9, 3), "odd");
    EXPECT_EQ(screen_row(16).substr(9, 4), "even");
    EXPECT_EQ(screen_row(18), "");
    EXPECT_EQ(screen_row(25), "");
}

TEST_F(Display, ScrolledRowIsClearedBeforeTheLabel)
{
    for (int i = 0; i < 11; ++i)
        step("a fairly long label that reaches far", "PASS");
    begin_step("short");
    EXPECT_EQ(screen_row(17), "         short");
}

TEST_F(Display, CounterOverwritesTheLastFiveColumns)
{
    const struct {
        uint32_t count;
        const char *text;
    } cases[] = {{0, "00000"}, {65535, "0FFFF"}, {65536, "10000"}, {0x1FE, "001FE"}};
    for (const auto &c : cases) {
        begin_step("Count .....    ");  // ends at column 24
        show_counter(c.count);
        EXPECT_EQ(screen_span(step_screen_row(step_cursor.row), 20, 24), c.text);
        EXPECT_EQ(con_col(), 25);
    }
    clear_counter();
    EXPECT_EQ(screen_span(step_screen_row(step_cursor.row), 16, 24), ".........");
}

TEST_F(Display, PercentBar)
{
    clear_progress_area();
    EXPECT_EQ(screen_attr(10, 19), ATTR_BOX);
    EXPECT_EQ(screen_attr(63, 21), ATTR_BOX);
    EXPECT_EQ(screen_attr(64, 21), 0x07);
    EXPECT_EQ(screen_attr(11, 20), ATTR_BOX);
    EXPECT_EQ(screen_attr(12, 20), ATTR_TRACK);
    EXPECT_EQ(screen_attr(61, 20), ATTR_TRACK);
    EXPECT_EQ(screen_attr(62, 20), ATTR_BOX);

    show_percent(0, BAR_PROGRAM, ATTR_PROGRAM_BAR);
    EXPECT_EQ(screen_span(20, 66, 69), "  0%");
    EXPECT_EQ(screen_attr(12, 20), ATTR_TRACK);

    show_percent(51, BAR_PROGRAM, ATTR_PROGRAM_BAR);
    EXPECT_EQ(screen_span(20, 12, 36), std::string(25 * 3, ' ').replace(0, 75, [] {
        std::string s;
        for (int i = 0; i < 25; ++i)
            s += "░";
        return s;
    }()));
    EXPECT_EQ(screen_attr(36, 20), ATTR_PROGRAM_BAR);
    EXPECT_EQ(screen_attr(37, 20), ATTR_TRACK);
    EXPECT_EQ(screen_span(20, 66, 69), " 51%");

    show_percent(40, BAR_PROGRAM, ATTR_PROGRAM_BAR);  // lower: nothing drawn, figure rewritten
    EXPECT_EQ(screen_attr(37, 20), ATTR_TRACK);
    EXPECT_EQ(screen_span(20, 66, 69), " 40%");

    show_percent(100, BAR_PROGRAM, ATTR_PROGRAM_BAR);
    EXPECT_EQ(screen_attr(61, 20), ATTR_PROGRAM_BAR);
    EXPECT_EQ(screen_attr(62, 20), ATTR_BOX);
    EXPECT_EQ(screen_span(20, 66, 69), "100%");

    // The next bar starts again at column 12, over the first.
    show_percent(0, BAR_VERIFY, ATTR_VERIFY_BAR);
    show_percent(4, BAR_VERIFY, ATTR_VERIFY_BAR);
    EXPECT_EQ(screen_span(20, 12, 14), "√√░");
    EXPECT_EQ(screen_attr(13, 20), ATTR_VERIFY_BAR);
    EXPECT_EQ(screen_attr(14, 20), ATTR_PROGRAM_BAR);
}

// ---------------------------------------------------------------------------
// The figure written only when it changes: the same screens as writing it
// on every call
// ---------------------------------------------------------------------------

// The bar and its figure written out in full on every call.
uint8_t plain_bar_length;
void plain_show_percent(uint8_t percent, uint8_t bar_char, uint8_t attr)
{
    uint8_t target = percent / 2;
    con_set_attr(attr);
    con_goto(uint8_t(12 + plain_bar_length), 20);
    while (plain_bar_length < target) {
        con_putc(char(bar_char));
        ++plain_bar_length;
    }
    if (percent == 100 || percent == 0)
        plain_bar_length = 0;
    con_goto(66, 20);
    out_printf("%3d%%", percent);
}

struct Shot {
    std::string cells;  // characters and attributes, as in video memory
    int col, row;
    uint8_t attr;
    bool operator==(const Shot &o) const
    {
        return cells == o.cells && col == o.col && row == o.row && attr == o.attr;
    }
};

// Bars as the passes draw them, each figure repeated, with other writes in
// between: a step label, the figure's own cells overwritten, a cleared box.
std::vector<Shot> bar_scenario(void (*percent)(uint8_t, uint8_t, uint8_t), size_t *stdout_bytes)
{
    sim_reset(SimConfig());
    display_start();
    paint_frame();
    plain_bar_length = 0;
    std::vector<Shot> shots;
    auto call = [&](uint8_t p, uint8_t ch, uint8_t attr) {
        percent(p, ch, attr);
        const ConsoleModel &c = sim().console;
        shots.push_back(Shot{c.raw(), c.col(), c.row(), c.attr()});
    };
    clear_progress_area();
    begin_step("Programming .....");
    for (uint32_t i = 0; i < 300; ++i)
        call(uint8_t(i * 100 / 300), BAR_PROGRAM, ATTR_PROGRAM_BAR);
    call(100, BAR_PROGRAM, ATTR_PROGRAM_BAR);
    call(100, BAR_PROGRAM, ATTR_PROGRAM_BAR);
    begin_step("Verifying .....");
    for (uint32_t i = 0; i < 120; ++i)  // stops at 39 per cent
        call(uint8_t(i * 100 / 300), BAR_VERIFY, ATTR_VERIFY_BAR);
    begin_step("Erasing ..... ");
    call(39, BAR_VERIFY, ATTR_VERIFY_BAR);
    con_goto(66, 20);
    out_puts("xy");
    call(39, BAR_VERIFY, ATTR_VERIFY_BAR);
    clear_progress_area();
    call(0, BAR_PROGRAM, ATTR_PROGRAM_BAR);
    call(0, BAR_PROGRAM, ATTR_PROGRAM_BAR);
    call(2, BAR_PROGRAM, ATTR_PROGRAM_BAR);
    *stdout_bytes = sim_process().stdout_text.size();
    return shots;
}

TEST(PercentFigure, WrittenOnlyWhenItChangesYetEveryScreenAndCursorAsWrittenEveryTime)
{
    size_t plain_bytes, fast_bytes;
    std::vector<Shot> plain = bar_scenario(plain_show_percent, &plain_bytes);
    std::vector<Shot> fast = bar_scenario(show_percent, &fast_bytes);
    ASSERT_EQ(fast.size(), plain.size());
    for (size_t i = 0; i < fast.size(); ++i) {
        ASSERT_TRUE(fast[i] == plain[i]) << "call " << i << ": cursor " << fast[i].col << ","
                                         << fast[i].row << " against " << plain[i].col << ","
                                         << plain[i].row;
    }
    // The repeats really were left out: 200 of the programming bar, 80 of
    // the verify bar, the second 0 per cent (a second 100 draws the whole
    // bar again, and so its figure).
    EXPECT_EQ((plain_bytes - fast_bytes) / 4, 281u);
}

// The counter written whole on every update.
void plain_show_counter(uint32_t count)
{
    text_format(text_buffer, TEXT_BUFFER_SIZE, "\b\b\b\b\b%05lX", (unsigned long)count);
    con_puts(text_buffer);
}

// Counts across digit carries and past five digits, and two steps with the
// same label on row 17, where the second label ends just where the first
// one's counter left the cursor.
std::vector<Shot> counter_scenario(void (*counter)(uint32_t), uint64_t *changes)
{
    sim_reset(SimConfig());
    display_start();
    paint_frame();
    std::vector<Shot> shots;
    auto call = [&](uint32_t count) {
        counter(count);
        const ConsoleModel &c = sim().console;
        shots.push_back(Shot{c.raw(), c.col(), c.row(), c.attr()});
    };
    begin_step("Downloading burner code into the controller .....    ");
    for (uint32_t count = 0; count < 0x120; ++count)
        call(count);
    clear_counter();
    fill_dots();
    end_step("PASS");
    while (step_cursor.row < STEP_LAST_ROW)
        begin_step("filler");
    for (int step = 0; step < 2; ++step) {
        begin_step("Dumping firmware image to file .........length:.....");
        for (uint32_t count = 0; count < 0x20; ++count)
            call(count);
    }
    for (uint32_t count = 0xFFFF0; count < 0x100004; ++count)
        call(count);
    *changes = sim().console.generation();
    return shots;
}

TEST(RunningCounter, OnlyChangedDigitsWrittenYetEveryScreenAndCursorAsWrittenWhole)
{
    uint64_t plain_changes, fast_changes;
    std::vector<Shot> plain = counter_scenario(plain_show_counter, &plain_changes);
    std::vector<Shot> fast = counter_scenario(show_counter, &fast_changes);
    ASSERT_EQ(fast.size(), plain.size());
    for (size_t i = 0; i < fast.size(); ++i) {
        ASSERT_TRUE(fast[i] == plain[i]) << "update " << i << ": cursor " << fast[i].col << ","
                                         << fast[i].row << " against " << plain[i].col << ","
                                         << plain[i].row;
    }
    // Most updates changed one digit: a backspace and the digit.
    EXPECT_LT(fast_changes * 3, plain_changes);
}

}  // namespace
