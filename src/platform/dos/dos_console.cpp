// The text-mode console through the BIOS (INT 10h) and the standard output
// through DOS (INT 21h AH=40h on handle 1), so that the DOS console's own
// teletype behaviour and redirection apply to it.
#include <cstdarg>

#include "../common/textfmt.h"
#include "dos_runtime.h"
#include "real_int.h"

DosConsole dos_console;

namespace {

uint8_t page;  // the active display page, read once at start
bool stdout_elsewhere;  // redirected: the screen gets the texts from here

struct Cursor {
    uint8_t col, row;  // 0-based, as the BIOS counts
};

// ---------------------------------------------------------------------------
// INT 10h
// ---------------------------------------------------------------------------

void video(RealRegs &r) { real_int<BIOS_INT_VIDEO>(r); }

// The cursor is kept in dos_console, not asked of the BIOS at every
// character: a BIOS call each time cost more than the byte on the bus. Our
// own moves all go through set_cursor; only the DOS console's teletype (the
// standard output) moves it behind our back, and read_cursor follows it.
void read_cursor(void)
{
    RealRegs r = regs_ax(0x0300);
    r.ebx = uint32_t(page) << 8;
    video(r);
    dos_console.col = uint8_t(r.edx);
    dos_console.row = uint8_t(r.edx >> 8);
}

Cursor get_cursor(void) { return Cursor{dos_console.col, dos_console.row}; }

__attribute__((noinline)) void move_cursor(Cursor at)
{
    RealRegs r = regs_ax(0x0200);
    r.ebx = uint32_t(page) << 8;
    r.edx = uint32_t(at.row) << 8 | at.col;
    video(r);
    dos_console.col = at.col;
    dos_console.row = at.row;
}

// A move to where the cursor already is changes nothing on the screen,
// and most writes end where they began (a counter's digits).
inline void set_cursor(Cursor at)
{
    if (at.col != dos_console.col || at.row != dos_console.row)
        move_cursor(at);
}

// AH=09h: count copies of one character at the cursor; the cursor stays.
void write_cells(uint8_t c, uint8_t attr, uint16_t count)
{
    RealRegs r = regs_ax(uint16_t(0x0900 | c));
    r.ebx = uint32_t(page) << 8 | attr;
    r.ecx = count;
    video(r);
}

// AH=13h AL=0: a run of characters in one attribute from the given place,
// the cursor left where it was. One call for a whole run keeps counters
// and labels cheap; runs never hold a control code nor reach column 80,
// so the BIOS never interprets or wraps anything in them.
void write_run(const char *text, uint16_t count, Cursor at)
{
    uint32_t ax = 0x1300, bx = uint32_t(page) << 8 | dos_console.attribute, cx = count;
    uint32_t dx = uint32_t(at.row) << 8 | at.col, si = near_offset(text);
    __asm__ __volatile__("pushl %%ebp\n\t"
                         "movl %%esi, %%ebp\n\t"
                         "int $0x10\n\t"
                         "popl %%ebp"
                         : "+a"(ax), "+b"(bx), "+c"(cx), "+d"(dx), "+S"(si)
                         :
                         : "memory", "cc");
}

// AH=0Ah: a character at the cursor; the cell keeps its attribute.
void write_glyph(uint8_t c)
{
    RealRegs r = regs_ax(uint16_t(0x0A00 | c));
    r.ebx = uint32_t(page) << 8;
    r.ecx = 1;
    video(r);
}

// AH=08h: the character and attribute at the cursor.
uint16_t read_cell(Cursor at)
{
    set_cursor(at);
    RealRegs r = regs_ax(0x0800);
    r.ebx = uint32_t(page) << 8;
    video(r);
    return r.ax();
}

void put_cell(Cursor at, uint16_t cell)
{
    set_cursor(at);
    write_cells(uint8_t(cell), uint8_t(cell >> 8), 1);
}

// AH=06h (up) or 07h (down): scroll a window by lines, blanks coming in.
void scroll_window(bool up, uint8_t lines, Cursor top_left, Cursor bottom_right)
{
    RealRegs r = regs_ax(uint16_t((up ? 0x0600 : 0x0700) | lines));
    r.ebx = uint32_t(dos_console.attribute) << 8;
    r.ecx = uint32_t(top_left.row) << 8 | top_left.col;
    r.edx = uint32_t(bottom_right.row) << 8 | bottom_right.col;
    video(r);
}

// ---------------------------------------------------------------------------
// Console writes
// ---------------------------------------------------------------------------

const uint8_t LAST_COL = CON_COLS - 1;
const uint8_t LAST_ROW = CON_ROWS - 1;

void line_feed(Cursor &at)
{
    if (at.row < LAST_ROW) {
        ++at.row;
        return;
    }
    scroll_window(true, 1, Cursor{0, 0}, Cursor{LAST_COL, LAST_ROW});
}

bool is_control(char c) { return uint8_t(c) < 0x20; }

// A running counter's update (as many backspaces as the digits that change,
// then those digits: the cells just left of the cursor, which stays) is
// held back and merged with the next ones. The cells reach the BIOS with
// an update that changes more than its last digit (a count's every 16th),
// and before anything else writes to the screen or the program waits or
// ends: a BIOS call per byte cost more than the byte on the bus, and no eye
// follows a count that moves faster.
struct Held {
    bool any;                 // cells held since the last flush
    uint8_t row, first, end;  // cells first to end - 1 of the row
    uint8_t attribute;
    char cells[CON_COLS];
} held;

__attribute__((noinline)) void flush_held(void)
{
    if (!held.any)
        return;
    held.any = false;
    uint8_t attribute = dos_console.attribute;
    dos_console.attribute = held.attribute;
    write_run(held.cells + held.first, uint16_t(held.end - held.first),
              Cursor{held.first, held.row});
    dos_console.attribute = attribute;
}

// The digits of an update into the held cells, first to the cursor.
void hold_digits(const char *digits, uint8_t first)
{
    for (char *cell = held.cells + first; cell != held.cells + dos_console.col;)
        *cell++ = *digits++;
    if (first + 1 != dos_console.col)
        flush_held();
}

// An update that starts a hold: whatever another hold kept goes out first.
// Out of line, so that the usual update, which goes on with the hold, keeps
// nothing across a call.
__attribute__((noinline)) void hold_anew(const char *digits, uint8_t first)
{
    flush_held();
    held.row = dos_console.row;
    held.first = first;
    held.end = dos_console.col;
    held.attribute = dos_console.attribute;
    held.any = true;
    hold_digits(digits, first);
}

// True when text is such an update, and it is held.
bool hold_update(const char *text, size_t length)
{
    size_t digits = length / 2;
    if (length == 0 || length % 2 != 0 || digits > dos_console.col)
        return false;
    for (size_t i = 0; i < digits; ++i)
        if (text[i] != '\b')
            return false;
    for (size_t i = digits; i < length; ++i)
        if (is_control(text[i]))
            return false;
    uint8_t first = uint8_t(dos_console.col - digits);
    if (!held.any || held.row != dos_console.row || held.end != dos_console.col ||
        held.attribute != dos_console.attribute) {
        hold_anew(text + digits, first);
        return true;
    }
    if (first < held.first)
        held.first = first;
    hold_digits(text + digits, first);
    return true;
}

// Writes length characters; a zero byte among them is a glyph like any.
void con_write(const char *text, size_t length)
{
    if (hold_update(text, length))
        return;
    flush_held();
    Cursor at = get_cursor();
    const char *end = text + length;
    while (text != end) {
        char c = *text;
        if (c == '\b') {
            if (at.col > 0)
                --at.col;
        } else if (c == '\r') {
            at.col = 0;
        } else if (c == '\n') {
            line_feed(at);
        } else if (c == '\a') {
            // no bell from the console channel
        } else if (is_control(c) || at.col >= LAST_COL) {
            // Other control codes show as their glyphs; the last column
            // wraps, which a run must not do inside the BIOS.
            put_cell(at, uint16_t(dos_console.attribute << 8 | uint8_t(c)));
            if (++at.col > LAST_COL) {
                at.col = 0;
                line_feed(at);
            }
        } else {
            uint16_t n = 0;
            while (text + n != end && !is_control(text[n]) && at.col + n < LAST_COL)
                ++n;
            write_run(text, n, at);
            at.col = uint8_t(at.col + n);
            text += n;
            continue;
        }
        ++text;
    }
    set_cursor(at);
}

// Copies rows in the order that never reads a cell already overwritten.
void copy_cells(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t dest_left,
                uint8_t dest_top)
{
    int width = right - left + 1, height = bottom - top + 1;
    bool backwards = dest_top > top || (dest_top == top && dest_left > left);
    for (int i = 0; i < height; ++i) {
        int r = backwards ? height - 1 - i : i;
        for (int j = 0; j < width; ++j) {
            int c = backwards ? width - 1 - j : j;
            uint16_t cell = read_cell(Cursor{uint8_t(left + c), uint8_t(top + r)});
            put_cell(Cursor{uint8_t(dest_left + c), uint8_t(dest_top + r)}, cell);
        }
    }
}

}  // namespace

void console_flush(void) { flush_held(); }

namespace {

// What the BIOS data area says of the screen.
const uint16_t BIOS_DATA_SEGMENT = 0x0040;
const uint16_t BIOS_EQUIPMENT = 0x0010;  // bits 4-5: 11 for a monochrome adapter
const uint16_t BIOS_ROWS_MINUS_1 = 0x0084;  // EGA and later; 0 before them

const uint8_t MODE_COLOUR_TEXT = 0x03, MODE_MONO_TEXT = 0x07;

uint8_t bios_data(uint16_t offset) { return *FarPtr::at(BIOS_DATA_SEGMENT, offset); }

// The frame needs 80 columns of text and exactly 25 rows: in any other mode
// (40 columns, graphics, 43 or 50 rows) the standard text mode of the
// adapter is set, which also clears the screen.
void ensure_text_mode(void)
{
    RealRegs r = regs_ax(0x0F00);  // AL the mode (bit 7: kept memory), AH the columns
    video(r);
    uint8_t mode = uint8_t(r.al() & 0x7F), columns = r.ah();
    uint8_t rows = uint8_t(bios_data(BIOS_ROWS_MINUS_1) + 1);
    if (rows == 1)
        rows = CON_ROWS;  // an older BIOS keeps no count: 25 rows
    bool text = mode == 0x02 || mode == MODE_COLOUR_TEXT || mode == MODE_MONO_TEXT;
    if (text && columns == CON_COLS && rows == CON_ROWS)
        return;
    bool mono = mode == MODE_MONO_TEXT || (bios_data(BIOS_EQUIPMENT) & 0x30) == 0x30;
    RealRegs set = regs_ax(mono ? MODE_MONO_TEXT : MODE_COLOUR_TEXT);  // AH=00h
    video(set);
}

}  // namespace

void console_start(void)
{
    RealRegs r = regs_ax(0x0F00);  // current video mode and active page
    video(r);
    page = uint8_t(r.ebx >> 8);
    dos_console.attribute = 0x07;
    read_cursor();
    stdout_elsewhere = !stdout_is_console();
}

void console_text_mode(void)
{
    ensure_text_mode();
    console_start();  // a mode set makes page 0 the active one, the cursor 0,0
}

void con_clear(void)
{
    flush_held();
    scroll_window(true, 0, Cursor{0, 0}, Cursor{LAST_COL, LAST_ROW});
    set_cursor(Cursor{0, 0});
}

void con_goto(uint8_t col, uint8_t row)
{
    if (col < 1 || col > CON_COLS || row < 1 || row > CON_ROWS)
        return;
    set_cursor(Cursor{uint8_t(col - 1), uint8_t(row - 1)});
}

// con_col, con_row and con_set_attr are inline (platform_inline.h).

void con_putc(char c) { con_write(&c, 1); }

void con_puts(const char *text)
{
    size_t length = 0;
    while (text[length] != '\0')
        ++length;
    con_write(text, length);
}

void con_move(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t dest_left,
              uint8_t dest_top)
{
    if (left < 1 || top < 1 || right > CON_COLS || bottom > CON_ROWS || left > right ||
        top > bottom)
        return;
    uint8_t width = uint8_t(right - left + 1), height = uint8_t(bottom - top + 1);
    if (dest_left < 1 || dest_top < 1 || dest_left + width - 1 > CON_COLS ||
        dest_top + height - 1 > CON_ROWS)
        return;
    flush_held();
    Cursor saved = get_cursor();
    uint8_t shift = uint8_t(dest_top > top ? dest_top - top : top - dest_top);
    if (dest_left == left && shift != 0 && shift <= height) {
        // A vertical shift of overlapping rows, as the step area makes:
        // the BIOS scrolls the window, then the rows it blanked get back
        // what they held, which now stands shift rows away.
        bool up = dest_top < top;
        uint8_t win_top = up ? dest_top : top, win_bottom = up ? bottom : dest_top + height - 1;
        scroll_window(up, shift, Cursor{uint8_t(left - 1), uint8_t(win_top - 1)},
                      Cursor{uint8_t(right - 1), uint8_t(win_bottom - 1)});
        if (up)
            copy_cells(left - 1, uint8_t(bottom - 2 * shift), right - 1,
                       uint8_t(bottom - shift - 1), left - 1, uint8_t(bottom - shift));
        else
            copy_cells(left - 1, uint8_t(top + shift - 1), right - 1, uint8_t(top + 2 * shift - 2),
                       left - 1, uint8_t(top - 1));
    } else if (shift != 0 || dest_left != left) {
        copy_cells(left - 1, top - 1, right - 1, bottom - 1, dest_left - 1, dest_top - 1);
    }
    set_cursor(saved);
}

void con_clear_eol(void)
{
    flush_held();
    Cursor at = get_cursor();
    write_cells(' ', dos_console.attribute, uint16_t(CON_COLS - at.col));
}

namespace {

void teletype_line_feed(Cursor &at)
{
    if (at.row < LAST_ROW) {
        ++at.row;
        return;
    }
    // As the teletype does: the new row takes the colour of the row it
    // comes after.
    uint8_t saved = dos_console.attribute;
    dos_console.attribute = uint8_t(read_cell(Cursor{0, at.row}) >> 8);
    scroll_window(true, 1, Cursor{0, 0}, Cursor{LAST_COL, LAST_ROW});
    dos_console.attribute = saved;
}

// A glyph at the cursor, which stands at at.
void teletype_glyph(Cursor &at, uint8_t c)
{
    write_glyph(c);
    if (++at.col > LAST_COL) {
        at.col = 0;
        teletype_line_feed(at);
    }
}

// What the console device would have shown of the standard output's bytes,
// for an output that goes elsewhere: the cells keep their colours.
void screen_echo(const char *bytes, uint16_t count)
{
    Cursor at = get_cursor();
    for (uint16_t i = 0; i < count; ++i) {
        char c = bytes[i];
        if (c == '\r')
            at.col = 0;
        else if (c == '\n')
            teletype_line_feed(at);
        else if (c == '\b')
            at.col = at.col > 0 ? uint8_t(at.col - 1) : 0;
        else if (c == '\t')
            do {
                set_cursor(at);
                teletype_glyph(at, ' ');
            } while (at.col % 8 != 0);
        else if (c != '\a') {
            set_cursor(at);
            teletype_glyph(at, uint8_t(c));
        }
    }
    set_cursor(at);
}

}  // namespace

// ---------------------------------------------------------------------------
// Standard output
// ---------------------------------------------------------------------------

namespace {

const uint16_t STDOUT_HANDLE = 1;

// Text mode: "\n" goes out as CR LF, so that it starts the next row.
// Characters are gathered per call and written with one DOS call; every
// call still reaches the screen before it returns.
struct OutBuffer {
    char bytes[128];
    uint16_t used;
};

void out_flush(OutBuffer &b)
{
    if (b.used == 0)
        return;
    flush_held();
    RealRegs r = regs_ax(0x4000);
    r.ebx = STDOUT_HANDLE;
    r.ecx = b.used;
    r.edx = near_offset(b.bytes);
    dos_call(r);  // a console or a redirection that fails has nobody to tell
    if (stdout_elsewhere)
        screen_echo(b.bytes, b.used);
    else
        read_cursor();  // where the teletype left it
    b.used = 0;
}

void out_add(OutBuffer &b, char c)
{
    if (c == '\n')
        out_add(b, '\r');
    if (b.used == sizeof b.bytes)
        out_flush(b);
    b.bytes[b.used++] = c;
}

void out_sink(void *context, char c) { out_add(*static_cast<OutBuffer *>(context), c); }

}  // namespace

void out_puts(const char *text)
{
    OutBuffer b;
    b.used = 0;
    while (*text != '\0')
        out_add(b, *text++);
    out_flush(b);
}

void out_putc(char c)
{
    OutBuffer b;
    b.used = 0;
    out_add(b, c);
    out_flush(b);
}

void out_printf(const char *format, ...)
{
    OutBuffer b;
    b.used = 0;
    va_list args;
    va_start(args, format);
    fmt_vformat(out_sink, &b, format, args);
    va_end(args);
    out_flush(b);
}

void out_glyph(uint8_t c)
{
    flush_held();
    Cursor at = get_cursor();
    teletype_glyph(at, c);
    set_cursor(at);
}

