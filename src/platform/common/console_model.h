// The PC's 80 x 25 text-mode screen as the DOS console and the BIOS keep it:
// cells of character and attribute, one cursor, a current attribute and the
// cursor shape of INT 10h function 01h. The simulated PC and the Linux
// terminal view both hold one and show it.
#ifndef KELVAROS_CONSOLE_MODEL_H
#define KELVAROS_CONSOLE_MODEL_H

#include <cstdint>
#include <string>

struct ConsoleCell {
    uint8_t ch;
    uint8_t attr;
};

class ConsoleModel {
public:
    static const int COLS = 80;
    static const int ROWS = 25;

    ConsoleModel();

    // Console channel: writes in the current attribute.
    void clear();
    void go_to(int col, int row);
    int col() const { return col_; }
    int row() const { return row_; }
    void set_attr(uint8_t attr) { attr_ = attr; }
    uint8_t attr() const { return attr_; }
    void con_put(uint8_t c);
    void move(int left, int top, int right, int bottom, int dest_left, int dest_top);
    void clear_eol();

    // Standard-output channel: the DOS teletype, cells keep their colours.
    void out_put(uint8_t c);
    // The same channel, but every byte is a glyph: nothing acts as a control.
    void out_glyph(uint8_t c);

    void set_cursor_shape(uint8_t start, uint8_t end);
    uint8_t cursor_start() const { return cursor_start_; }
    uint8_t cursor_end() const { return cursor_end_; }
    bool cursor_visible() const;

    ConsoleCell cell(int col, int row) const { return cells_[row - 1][col - 1]; }
    // One cell as a BIOS writes video memory: the cursor stays where it is.
    void put_at(int col, int row, ConsoleCell c);
    const ConsoleCell *row_cells(int row) const { return cells_[row - 1]; }  // COLS of them
    // Which line of text a row holds: the number moves with the text when
    // the screen scrolls or rows are moved, and is new for a row cleared or
    // scrolled in, so a viewer can tell a moved line from a new one.
    uint32_t line_id(int row) const { return line_ids_[row - 1]; }
    // Raised on every change, so a view can tell whether to redraw.
    uint64_t generation() const { return generation_; }
    bool cleared_once() const { return cleared_once_; }

    // Renderings of the whole screen. utf8 false gives ASCII stand-ins for
    // the glyphs above 0x7E (cp437_ascii).
    std::string text(bool utf8 = true) const;  // 25 lines, trailing blanks cut
    std::string ansi(bool utf8 = true) const;  // the same with SGR colour sequences
    std::string raw() const;    // 4,000 bytes as in video memory at B800:0000
    std::string svg() const;    // a picture of the cells
    std::string row_text(int row, bool utf8 = true) const;  // one row, trailing blanks cut

private:
    void put_cell(uint8_t c, uint8_t attr);
    void advance();
    void line_feed(uint8_t fill_attr);
    void scroll_up(uint8_t fill_attr);
    void new_lines(int first_row, int last_row);

    ConsoleCell cells_[ROWS][COLS];
    uint32_t line_ids_[ROWS];
    uint32_t next_line_id_ = 1;
    int col_ = 1, row_ = 1;
    uint8_t attr_ = 0x07;
    uint8_t cursor_start_ = 6, cursor_end_ = 7;
    uint64_t generation_ = 0;
    bool cleared_once_ = false;
};

// Code page 437 as Unicode; a blank for 0x00 so that no control byte of the
// screen ever reaches a terminal.
const char *cp437_utf8(uint8_t c);
// The nearest ASCII character, for terminals without UTF-8: shades and
// blocks as '#', box lines as '-', '|' and '+', the verify bar's tick as 'v'.
char cp437_ascii(uint8_t c);
// PC colour index (0..7) to the ANSI colour number (0..7).
int pc_to_ansi_colour(int pc);
// The SGR sequence that shows a PC text attribute on an ANSI terminal.
std::string ansi_sgr(uint8_t attr);

#endif
