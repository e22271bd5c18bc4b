// RTCHECK.COM: checks the parts of the real-mode runtime that the tool's
// own runs in DOSBox do not reach: the moves and scrolls of the console
// (read back from video memory, not through the BIOS that wrote them),
// text-mode reads, the formatted read, the file size, the open for update,
// replace and remove of the backup's temporary file, and far blocks.
// The checks draw on the screen and write to it through standard output,
// so the verdict comes last, on a cleared screen, for SCRDUMP to pick up:
// one line per failed check, then the count, which is also the status.
#include "../../src/platform/dos/dos_runtime.h"

const char DOS_PROGRAM_NAME[] = "RTCHECK";

namespace {

const int FAILURES_SHOWN = 20;  // rows left for them on the screen
const char *failed[FAILURES_SHOWN];
int failures;

void check(bool ok, const char *what)
{
    if (!ok) {
        if (failures < FAILURES_SHOWN)
            failed[failures] = what;
        ++failures;
    }
}

// ---------------------------------------------------------------------------
// Console
// ---------------------------------------------------------------------------

const uint16_t TEXT_SCREEN_SEGMENT = 0xB800;

struct Cell {
    uint8_t ch, attr;
    bool operator==(const Cell &o) const { return ch == o.ch && attr == o.attr; }
    bool operator!=(const Cell &o) const { return !(*this == o); }
};

Cell cell(uint8_t col, uint8_t row)
{
    FarPtr p = FarPtr::at(TEXT_SCREEN_SEGMENT, uint16_t(((row - 1) * CON_COLS + (col - 1)) * 2));
    Cell c;
    c.ch = *p;
    ++p;
    c.attr = *p;
    return c;
}

// Row r as it is painted below: a character and an attribute of its own in
// every cell, so that a cell moved to a wrong place shows.
Cell painted(uint8_t col, uint8_t row)
{
    return Cell{uint8_t('0' + (col + row) % 64), uint8_t(0x10 + row)};
}

void paint_rows(uint8_t first, uint8_t last)
{
    for (uint8_t r = first; r <= last; ++r) {
        con_goto(1, r);
        con_set_attr(uint8_t(0x10 + r));
        for (uint8_t c = 1; c <= CON_COLS; ++c)
            con_putc(char(painted(c, r).ch));
    }
}

// Row dest holds what paint_rows put on row src, columns from..to.
bool row_holds(uint8_t dest, uint8_t src, uint8_t from = 1, uint8_t to = CON_COLS,
               int8_t col_shift = 0)
{
    for (uint8_t c = from; c <= to; ++c)
        if (cell(c, dest) != painted(uint8_t(c - col_shift), src))
            return false;
    return true;
}

void check_moves(void)
{
    con_set_attr(0x07);
    con_clear();
    paint_rows(7, 17);
    // The step area's scroll: rows 8-17 one up; row 17 keeps its cells.
    con_move(1, 8, CON_COLS, 17, 1, 7);
    bool up = true;
    for (uint8_t r = 7; r <= 16; ++r)
        up = up && row_holds(r, uint8_t(r + 1));
    check(up && row_holds(17, 17), "move of rows 8-17 up to row 7");

    paint_rows(7, 17);
    con_move(1, 7, CON_COLS, 10, 1, 9);  // two rows down, overlapping
    check(row_holds(7, 7) && row_holds(8, 8) && row_holds(9, 7) && row_holds(10, 8) &&
              row_holds(11, 9) && row_holds(12, 10) && row_holds(13, 13),
          "move of rows 7-10 down to row 9");

    paint_rows(7, 17);
    con_move(1, 10, 70, 12, 5, 10);  // four columns right, overlapping
    check(row_holds(10, 10, 1, 4) && row_holds(10, 10, 5, 74, 4) && row_holds(12, 12, 5, 74, 4) &&
              row_holds(12, 12, 75, 80),
          "move of a rectangle to the right");

    paint_rows(7, 17);
    con_move(1, 7, CON_COLS + 1, 8, 1, 9);  // off the screen: nothing
    check(row_holds(9, 9), "move of a rectangle off the screen");
}

void check_writes(void)
{
    con_set_attr(0x07);
    con_clear();
    paint_rows(25, 25);  // the 80th character scrolls the screen
    check(row_holds(24, 25) && cell(1, 25) == Cell{' ', 0x10 + 25} && con_col() == 1 &&
              con_row() == 25,
          "a character in column 80 of row 25 scrolls the screen");

    con_set_attr(0x1E);
    con_goto(1, 3);
    con_puts("\bab\bc");
    check(cell(1, 3) == Cell{'a', 0x1E} && cell(2, 3) == Cell{'c', 0x1E} && con_col() == 3,
          "backspace moves left without erasing, not past column 1");

    con_goto(5, 3);
    con_goto(0, 3);
    con_goto(5, 26);
    con_goto(81, 1);
    check(con_col() == 5 && con_row() == 3, "places off the screen are ignored");

    paint_rows(4, 4);
    con_set_attr(0x4F);
    con_goto(41, 4);
    con_clear_eol();
    check(row_holds(4, 4, 1, 40) && cell(41, 4) == Cell{' ', 0x4F} &&
              cell(80, 4) == Cell{' ', 0x4F} && con_col() == 41,
          "clear to the end of the row");

    // Glyphs: every byte a character, control codes too, in the cell's colour.
    con_goto(79, 6);
    out_glyph('\n');
    out_glyph('\b');
    out_glyph(0xFB);
    check(cell(79, 6) == Cell{'\n', 0x07} && cell(80, 6) == Cell{'\b', 0x07} &&
              cell(1, 7) == Cell{0xFB, 0x07} && con_col() == 2 && con_row() == 7,
          "glyphs for control codes, wrapping at column 80");

    // Standard output: CR LF for "\n", colours of the cells kept.
    con_goto(1, 4);
    out_puts("xy\nz");
    check(cell(1, 4) == Cell{'x', 0x10 + 4} && cell(1, 5) == Cell{'z', 0x07} && con_col() == 2 &&
              con_row() == 5,
          "standard output keeps the cells' colours and starts a new row on \\n");
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

void write_file(const char *name, const char *bytes, uint16_t count)
{
    FileHandle f = file_open(name, "wb");
    for (uint16_t i = 0; i < count; ++i)
        file_putc(f, uint8_t(bytes[i]));
    check(f != nullptr && file_close(f) == 0, "a written file closes cleanly");
}

// Reads the whole stream; returns the count, and the characters in text.
uint16_t read_all(FileHandle f, char *text, uint16_t room)
{
    uint16_t n = 0;
    for (int16_t c; (c = file_getc(f)) != FILE_EOF;) {
        if (n < room)
            text[n] = char(c);
        ++n;
    }
    return n;
}

bool same(const char *a, const char *b, uint16_t n)
{
    for (uint16_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

void check_text_mode(void)
{
    const char raw[] = "A\r\nB\rC\r\n\x1AZ";
    write_file("RT1.TMP", raw, sizeof raw - 1);
    char got[16];
    FileHandle f = file_open("RT1.TMP", "r");
    uint16_t n = read_all(f, got, sizeof got);
    check(n == 6 && same(got, "A\nB\rC\n", 6), "text mode: CR LF as LF, a lone CR kept, Ctrl-Z ends");
    file_close(f);
    f = file_open("RT1.TMP", "rb");
    n = read_all(f, got, sizeof got);
    check(n == sizeof raw - 1 && same(got, raw, n), "binary mode reads every byte");
    file_close(f);

    // CR LF split between two 512-byte reads of the buffer.
    static char long_line[514];
    for (uint16_t i = 0; i < 511; ++i)
        long_line[i] = 'x';
    long_line[511] = '\r';
    long_line[512] = '\n';
    write_file("RT2.TMP", long_line, 513);
    f = file_open("RT2.TMP", "r");
    static char back[514];
    n = read_all(f, back, sizeof back);
    check(n == 512 && back[510] == 'x' && back[511] == '\n', "text mode: CR LF across the buffer");
    file_close(f);
}

void check_scanf(void)
{
    const char hex[] = ":10fe00 00\r\n\r\n:GG";
    write_file("RT3.TMP", hex, sizeof hex - 1);
    FileHandle f = file_open("RT3.TMP", "r");
    char mark = 0;
    uint16_t count = 0, address = 0, type = 0xFFFF;
    int16_t n = file_scanf(f, "%c %2x %4x %2x", &mark, &count, &address, &type);
    check(n == 4 && mark == ':' && count == 0x10 && address == 0xFE00 && type == 0,
          "formatted read of a record header");
    check(file_ungetc(f, 'q') == 'q' && file_ungetc(f, 'r') == FILE_EOF &&
              file_getc(f) == 'q' && file_ungetc(f, FILE_EOF) == FILE_EOF,
          "one character of push-back");
    n = file_scanf(f, " %c %2x", &mark, &count);
    check(n == 1 && mark == ':' && file_getc(f) == 'G', "a failed %2x leaves its character");
    file_getc(f);
    check(file_scanf(f, "%c", &mark) == FILE_EOF, "formatted read at the end of the file");

    // The size comes from DOS and leaves the read position alone.
    file_rewind(f);
    file_getc(f);
    file_getc(f);
    check(file_size(f) == sizeof hex - 1 && file_getc(f) == '0', "file size keeps the position");
    file_close(f);
}

void check_open_modes(void)
{
    check(file_open("RT1.TMP", "w") == nullptr, "an unsupported mode is refused");
    check(file_open("NOSUCH.TMP", "rb") == nullptr, "a missing file does not open");
    FileHandle f = file_open("RT1.TMP", "rb");
    check(file_putc(f, 'x') == FILE_EOF, "a read stream takes no writes");
    file_close(f);
    f = file_open("RT1.TMP", "wb");
    check(file_close(f) == 0, "a file opened for writing and closed at once");
    f = file_open("RT1.TMP", "rb");
    check(file_size(f) == 0 && file_getc(f) == FILE_EOF, "wb truncates");
    file_close(f);
}

bool holds(const char *name, const char *bytes, uint16_t count)
{
    FileHandle f = file_open(name, "rb");
    char text[16];
    uint16_t n = f != nullptr ? read_all(f, text, sizeof text) : 0;
    if (f != nullptr)
        file_close(f);
    return f != nullptr && n == count && same(text, bytes, n);
}

// The backup's temporary file: its old file replaced, removed when abandoned.
void check_replace_and_remove(void)
{
    write_file("RT4.TMP", "old", 3);
    FileHandle f = file_open("RT4.TMP", "r+b");
    check(f != nullptr && file_close(f) == 0 && holds("RT4.TMP", "old", 3),
          "r+b opens an existing file and leaves it as it was");
    check(file_open("NOSUCH.TMP", "r+b") == nullptr, "r+b does not create a file");
    check(file_open("NUL", "r+b") == nullptr && file_open("NUL", "rb") == nullptr &&
              file_open("NUL.BIN", "wb") == nullptr,
          "no mode opens a device");
    check(file_name_kind("NUL") == NAME_DEVICE && file_name_kind("C:\\NUL.TXT") == NAME_DEVICE &&
              file_name_kind("RT4.TMP") == NAME_FILE && file_name_kind("NONE.TMP") == NAME_FILE &&
              file_name_kind("A?.TMP") == NAME_WILDCARD,
          "DOS tells the devices by their handles");
    // Read-only files are left out: DOSBox keeps no attributes on a mounted
    // host directory.

    write_file("RT5.TMP", "new!", 4);
    FileMark old, free_name;
    check(file_mark("RT4.TMP", &old) == FILE_PLAIN && file_mark("RT6.TMP", &free_name) == FILE_ABSENT,
          "a file and a free name are marked as such");
    check(file_replace("RT5.TMP", "RT4.TMP", &old) == 0 && holds("RT4.TMP", "new!", 4) &&
              file_open("RT5.TMP", "rb") == nullptr,
          "a file replaces an existing one");
    write_file("RT5.TMP", "x", 1);
    check(file_replace("RT5.TMP", "RT4.TMP", &free_name) != 0 && holds("RT4.TMP", "new!", 4) &&
              holds("RT5.TMP", "x", 1),
          "a name marked free that is taken is not replaced");
    check(file_replace("RT5.TMP", "RT6.TMP", &free_name) == 0 && holds("RT6.TMP", "x", 1),
          "a file takes a free name");
    check(file_remove("RT4.TMP") == 0 && file_remove("RT6.TMP") == 0 &&
              file_open("RT4.TMP", "rb") == nullptr && file_open("RT6.TMP", "rb") == nullptr,
          "files are removed");
    check(file_remove("RT4.TMP") != 0, "a missing file is not removed");
}

// An update's saved flash: made only under a free name, and written whole.
void check_create_new(void)
{
    write_file("RT7.TMP", "taken", 5);
    const char *cause = "none";
    check(file_create_new("RT7.TMP", nullptr, &cause) == nullptr && cause == nullptr &&
              holds("RT7.TMP", "taken", 5),
          "a name that is taken is not made again, nor truncated");
    // (DOS may refuse the create itself, or open the device: either way no file.)
    check(file_create_new("NUL", nullptr, &cause) == nullptr, "a device's name is not made new as a file");
    FileHandle f = file_create_new("RT8.TMP", nullptr, &cause);
    check(f != nullptr && file_putc(f, 'n') == 'n' && file_close(f) == 0 && holds("RT8.TMP", "n", 1),
          "a free name is made new and written");
    check(file_remove("RT7.TMP") == 0 && file_remove("RT8.TMP") == 0, "the new files are removed");
}

// ---------------------------------------------------------------------------
// Far blocks
// ---------------------------------------------------------------------------

void check_far_blocks(void)
{
    check(far_is_null(far_alloc(0)) && far_is_null(far_alloc(0x10001)),
          "no block of 0 or more than 65,536 bytes");
    FarPtr a = far_alloc(0x10000), b = far_alloc(16);
    check(!far_is_null(a) && !far_is_null(b) && a != b, "a 64 KB block and a small one");
    if (far_is_null(a) || far_is_null(b))
        return;
    *b = 0x5A;
    FarPtr p = a;
    for (uint32_t i = 0; i < 0x10000; ++i, ++p)
        *p = uint8_t(i ^ (i >> 8));
    FarPtr end = a;
    for (uint32_t i = 0; i < 0x10000; ++i)
        ++end;
    check(p == end, "a pointer runs to the end of its 64 KB block");
    bool kept = true;
    p = a;
    for (uint32_t i = 0; i < 0x10000; ++i, ++p)
        kept = kept && *p == uint8_t(i ^ (i >> 8));
    check(kept && *b == 0x5A, "64 KB written and read back, the other block untouched");
    far_free(a);
    far_free(b);
    FarPtr again = far_alloc(0x10000);
    check(!far_is_null(again), "a freed block can be had again");
    far_free(again);
}

}  // namespace

int16_t dos_program(int, char **)
{
    check_moves();
    check_writes();
    check_text_mode();
    check_scanf();
    check_open_modes();
    check_replace_and_remove();
    check_create_new();
    check_far_blocks();
    // The delay has no check of its own (no test here goes by time); a
    // delay that never ended would end the run by DOSBox's time-out.
    delay_ms(10);
    con_set_attr(0x07);
    con_clear();
    for (int i = 0; i < failures && i < FAILURES_SHOWN; ++i)
        out_printf("FAIL %s\n", failed[i]);
    out_printf("%d failure(s)\n", failures);
    return int16_t(failures);
}
