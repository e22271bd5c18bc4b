// Dot leaders, running counters, the percentage bar and its box.
#include "display.h"

char text_buffer[TEXT_BUFFER_SIZE];

namespace {

const uint8_t BAR_ROW = 20;
const uint8_t BAR_FIRST_COL = 12;   // 50 cells, one per 2 per cent
const uint8_t BAR_CELLS = 50;
const uint8_t PERCENT_COL = 66;
const uint8_t PERCENT_END_COL = PERCENT_COL + 4;  // where writing the figure leaves the cursor
const uint8_t BOX_TOP = 19, BOX_BOTTOM = 21, BOX_LEFT = 10, BOX_WIDTH = 54;

uint8_t bar_length;  // cells already drawn on the current bar

// The figure last written. A 64 KB pass shows each figure some 650 times
// in a row; writing it again would cost more than the byte's own bus
// traffic on a slow console, and changes nothing on the screen as long as
// nobody has written since: then the cursor is still where the figure left it.
bool figure_written;
uint8_t figure_percent;

bool figure_still_shown(uint8_t percent)
{
    return figure_written && percent == figure_percent && con_row() == BAR_ROW &&
           con_col() == PERCENT_END_COL;
}

// The count last shown and where its update left the cursor. The next
// update writes only the digits that differ, over the same cells, as long
// as nobody has written since: the cursor has not moved, and no step line
// came in between (a new step's label may end where the last one's did).
const uint8_t COUNTER_DIGITS = 5;
const uint32_t COUNTER_MAX = 0xFFFFF;  // the counts in use all fit in five digits
const char HEX_DIGITS[] = "0123456789ABCDEF";

bool counter_written;
uint32_t counter_count;
uint8_t counter_col, counter_row;

bool counter_still_shown(uint32_t count)
{
    return counter_written && count <= COUNTER_MAX && counter_count <= COUNTER_MAX &&
           con_col() == counter_col && con_row() == counter_row;
}

// A character of the text buffer, stored only if it differs: most updates
// change one digit and leave the backspace before it and the end after it
// as the last update left them, and on the 16-bit build a store costs
// several loads.
void put_text(uint8_t at, char c)
{
    if (text_buffer[at] != c)
        text_buffer[at] = c;
}

// Back over the trailing digits that differ between the count last shown
// and this one, and those digits again.
void update_counter_digits(uint32_t count, uint32_t last)
{
    uint32_t changed = count ^ last;  // both within five digits
    uint8_t digits = 0;
    while (digits < COUNTER_DIGITS && (changed >> (4 * digits)) != 0)
        ++digits;
    uint8_t at = 0;
    for (uint8_t i = 0; i < digits; ++i)
        put_text(at++, '\b');
    for (uint8_t i = digits; i > 0; --i)
        put_text(at++, HEX_DIGITS[(count >> (4 * (i - 1))) & 0xF]);
    put_text(at, '\0');
    con_puts(text_buffer);
}

// The percentage as it was drawn in full: the new cells of the bar, the
// reset at 0 and 100, and the figure unless it is still shown (drawing
// cells moves the cursor off it). Out of line: inlined, its frame would be
// paid on every call of show_percent, nearly all of which draw nothing.
__attribute__((noinline)) void draw_percent(uint8_t percent, uint8_t bar_char, bool shown)
{
    uint8_t target = percent / 2;
    if (bar_length < target) {
        con_goto(BAR_FIRST_COL + bar_length, BAR_ROW);
        while (bar_length < target) {
            con_putc(char(bar_char));
            ++bar_length;
        }
        shown = false;
    }
    if (percent == 100 || percent == 0)
        bar_length = 0;
    if (shown)
        return;
    con_goto(PERCENT_COL, BAR_ROW);
    out_printf("%3d%%", percent);
    figure_written = true;
    figure_percent = percent;
}

}  // namespace

void progress_start(void)
{
    bar_length = 0;
    progress_forget();
}

void progress_forget(void)
{
    figure_written = false;
    counter_written = false;
}

void fill_dots(void)
{
    for (uint8_t x = con_col(); x < step_cursor.result_col - 1; ++x)
        out_putc('.');
}

// A pass calls this once a byte. The usual update (the count shown, the
// cursor where it left it) is stored before the digits go out, so that
// nothing needs keeping across the write.
void show_counter(uint32_t count)
{
    uint32_t last = counter_count;
    bool shown = counter_still_shown(count);
    counter_count = count;
    if (shown) {
        update_counter_digits(count, last);  // the cursor ends where it was
        return;
    }
    text_format(text_buffer, TEXT_BUFFER_SIZE, "\b\b\b\b\b%05lX", (unsigned long)count);
    con_puts(text_buffer);
    counter_col = con_col();
    counter_row = con_row();
    counter_written = true;
}

void clear_counter(void)
{
    counter_written = false;
    text_format(text_buffer, TEXT_BUFFER_SIZE, "\b\b\b\b\b.....");
    con_puts(text_buffer);
}

// A pass calls this once a byte, and nearly always nothing on the screen
// changes: no cell to draw, no reset, the figure still shown.
void show_percent(uint8_t percent, uint8_t bar_char, uint8_t attr)
{
    con_set_attr(attr);
    bool shown = figure_still_shown(percent);
    bool resets = percent == 0 || percent == 100;
    if (shown && !resets && percent / 2 <= bar_length)
        return;
    draw_percent(percent, bar_char, shown);
}

void clear_progress_area(void)
{
    con_set_attr(ATTR_BOX);
    for (uint8_t row = BOX_TOP; row <= BOX_BOTTOM; ++row) {
        con_goto(BOX_LEFT, row);
        for (uint8_t i = 0; i < BOX_WIDTH; ++i)
            con_putc(' ');
    }
    con_set_attr(ATTR_TRACK);
    con_goto(BAR_FIRST_COL, BAR_ROW);
    for (uint8_t i = 0; i < BAR_CELLS; ++i)
        con_putc(' ');
}
