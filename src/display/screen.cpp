// Screen frame, step lines and the scrolling step area.
#include "display.h"

StepCursor step_cursor;

namespace {

const char TITLE[] = "Flash tool for TQ3370 KBC/EC controller ver." KELVAROS_VERSION;
const char NOTICE[] = KELVAROS_COPYRIGHT;

const uint8_t LABEL_COL = 10;
const uint8_t STEP_ROW_AT_START = 6;  // before the first step: each adds 1 before its label
const uint8_t RESULT_COL = 65;

// INT 10h function 01h cursor shapes (start and end scan line).
const uint16_t CURSOR_HIDDEN = 0x1000;  // start 16 after end 0: no cursor
const uint16_t CURSOR_NORMAL = 0x0607;  // the underline of lines 6 to 7

bool painted;

void set_cursor_shape(uint16_t shape)
{
    BiosRegs regs = {};
    regs.ax = 0x0100;
    regs.cx = shape;
    bios_int(BIOS_INT_VIDEO, &regs);
}

void frame_line(void)
{
    for (uint8_t i = 0; i < CON_COLS; ++i)
        out_putc('*');
}

}  // namespace

// ---------------------------------------------------------------------------
// Frame and cursor
// ---------------------------------------------------------------------------

void hide_cursor(void) { set_cursor_shape(CURSOR_HIDDEN); }
void show_cursor(void) { set_cursor_shape(CURSOR_NORMAL); }

void end_display(void)
{
    show_cursor();
    con_set_attr(ATTR_LABEL);
}

void show_banner(void)
{
    out_puts(TITLE);
    out_puts("\n");
    out_puts(NOTICE);
    out_puts("\n");
}

void paint_frame(void)
{
    con_clear();
    progress_forget();
    hide_cursor();
    painted = true;
    frame_line();
    show_banner();
    frame_line();
    out_puts("\n\n");
    init_step_layout();
}

bool frame_painted(void) { return painted; }

void init_step_layout(void)
{
    step_cursor.label_col = LABEL_COL;
    step_cursor.row = STEP_ROW_AT_START;
    step_cursor.result_col = RESULT_COL;
}

// ---------------------------------------------------------------------------
// Step lines
// ---------------------------------------------------------------------------

uint8_t step_screen_row(uint8_t row) { return row >= STEP_LAST_ROW ? STEP_LAST_ROW : row; }

void show_message(uint8_t new_line, const char *text)
{
    if (new_line == 1)
        out_puts("\n");
    if (con_row() > STEP_LAST_ROW) {
        con_move(1, STEP_FIRST_ROW + 1, CON_COLS, STEP_LAST_ROW, 1, STEP_FIRST_ROW);
        con_goto(1, STEP_LAST_ROW);
        con_clear_eol();
    }
    out_puts(text);
}

void show_step(uint8_t col, uint8_t row, uint8_t attr, const char *text)
{
    progress_forget();
    con_set_attr(attr);
    if (attr == ATTR_LABEL) {
        // Rows past 25 cannot take the cursor, yet a label there must scroll
        // the area like any label below row 17, so those go by row 18.
        con_goto(1, row > STEP_LAST_ROW ? STEP_LAST_ROW + 1 : row);
        show_message(0, "");
    }
    con_goto(col, step_screen_row(row));
    con_puts(text);
}

void begin_step(const char *label)
{
    ++step_cursor.row;
    show_step(step_cursor.label_col, step_cursor.row, ATTR_LABEL, label);
}

void show_step_label(const char *label)
{
    show_step(step_cursor.label_col, step_cursor.row, ATTR_LABEL, label);
    ++step_cursor.row;
}

void skip_step_row(void) { ++step_cursor.row; }

void end_step(const char *result)
{
    show_step(step_cursor.result_col, step_cursor.row, ATTR_RESULT, result);
}

void goto_fail_text(void) { con_goto(FAIL_TEXT_COL, step_screen_row(step_cursor.row)); }

void display_start(void)
{
    painted = false;
    step_cursor = StepCursor{0, 0, 0};
    progress_start();
}
