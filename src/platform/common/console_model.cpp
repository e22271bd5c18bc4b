// The text-mode screen model: DOS console and BIOS teletype behaviour.
#include "console_model.h"

#include <cstdio>
#include <cstring>

namespace {

// Keeps a screen of character and attribute cells that two channels write through one cursor:
// con_put stores the current attribute, while out_put and out_glyph leave the attribute a cell
// already has. Both go to the next row through line_feed, which scrolls once the cursor passes the
// bottom. Callers count rows and columns from 1, the arrays from 0. Line ids travel with whole
// rows, and generation_ rises as cells or cursor are written. The renderings at the end only read
// the cells.
const char *const CP437[256] = {
#include "cp437_table.inc"
};

// The 16 colours of a VGA text screen, for pictures of the screen.
const char *const VGA_RGB[16] = {
    "#000000", "#0000AA", "#00AA00", "#00AAAA", "#AA0000", "#AA00AA", "#AA5500", "#AAAAAA",
    "#555555", "#5555FF", "#55FF55", "#55FFFF", "#FF5555", "#FF55FF", "#FFFF55", "#FFFFFF",
};

const uint8_t TAB_STOP = 8;  // the DOS console expands tabs to every eighth column

// 0xFF is the no-break space of code page 437, so it shows as little as a space does.
bool blank(uint8_t c) { return c == ' ' || c == 0x00 || c == 0xFF; }

}  // namespace

const char *cp437_utf8(uint8_t c) { return CP437[c]; }

char cp437_ascii(uint8_t c)
{
    if (c >= 0x20 && c < 0x7F)
        return char(c);
    if (c == 0x00 || c == 0xFF)
        return ' ';
    if ((c >= 0xB0 && c <= 0xB2) || (c >= 0xDB && c <= 0xDF))
        return '#';  // shades and blocks
    if (c == 0xFB)
        return 'v';  // the square-root tick of the verify bar
    if (c == 0xC4 || c == 0xCD)
        return '-';
    if (c == 0xB3 || c == 0xBA)
        return '|';
    if (c > 0xB3 && c < 0xDB)
        return '+';  // box corners and crossings
    return '?';
}

int pc_to_ansi_colour(int pc)
{
    // PC colours keep blue in bit 0 and red in bit 2, ANSI the reverse, so the map swaps those
    // bits: 1 becomes 4, and 6 (110) becomes 3 (011).
    static const int MAP[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    return MAP[pc & 7];
}

// The leading 0 resets what came before, so each sequence stands alone. Attribute 0x1E has
// foreground 14 and background 1, which gives 0;93;44; bit 7 adds blinking.
std::string ansi_sgr(uint8_t attr)
{
    int fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
    char sgr[32];
    std::snprintf(sgr, sizeof sgr, "\x1b[0;%d;%d%sm",
                  fg < 8 ? 30 + pc_to_ansi_colour(fg) : 90 + pc_to_ansi_colour(fg - 8),
                  40 + pc_to_ansi_colour(bg), (attr & 0x80) ? ";5" : "");
    return sgr;
}

ConsoleModel::ConsoleModel()
{
    for (auto &row : cells_)
        for (auto &c : row)
            c = ConsoleCell{' ', 0x07};
    new_lines(1, ROWS);
}

// The counter only goes up, so a row that gets a fresh id differs from the lines seen before it.
void ConsoleModel::new_lines(int first_row, int last_row)
{
    for (int r = first_row; r <= last_row; ++r)
        line_ids_[r - 1] = next_line_id_++;
}

void ConsoleModel::clear()
{
    for (auto &row : cells_)
        for (auto &c : row)
            c = ConsoleCell{' ', attr_};
    new_lines(1, ROWS);
    col_ = row_ = 1;
    cleared_once_ = true;
    ++generation_;
}

void ConsoleModel::go_to(int col, int row)
{
    // A position off the screen is ignored whole: the writing methods index cells_ by the cursor
    // without a check of their own.
    if (col < 1 || col > COLS || row < 1 || row > ROWS)
        return;
    col_ = col;
    row_ = row;
    ++generation_;
}

void ConsoleModel::put_cell(uint8_t c, uint8_t attr)
{
    cells_[row_ - 1][col_ - 1] = ConsoleCell{c, attr};
    ++generation_;
}

// The caller must keep col within 1 to COLS and row within 1 to ROWS.
void ConsoleModel::put_at(int col, int row, ConsoleCell c)
{
    cells_[row - 1][col - 1] = c;
    ++generation_;
}

void ConsoleModel::scroll_up(uint8_t fill_attr)
{
    // Source and destination overlap, hence memmove. The ids shift with their rows, and only the
    // bottom row gets a new one.
    std::memmove(&cells_[0], &cells_[1], sizeof(cells_[0]) * (ROWS - 1));
    std::memmove(&line_ids_[0], &line_ids_[1], sizeof(line_ids_[0]) * (ROWS - 1));
    for (auto &c : cells_[ROWS - 1])
        c = ConsoleCell{' ', fill_attr};
    new_lines(ROWS, ROWS);
}

void ConsoleModel::line_feed(uint8_t fill_attr)
{
    if (++row_ > ROWS) {
        scroll_up(fill_attr);
        row_ = ROWS;
    }
    ++generation_;
}

void ConsoleModel::con_put(uint8_t c)
{
    switch (c) {
    case '\b':
        if (col_ > 1)
            --col_;
        ++generation_;
        return;
    case '\r':
        col_ = 1;
        ++generation_;
        return;
    // A bare line feed keeps the column here; out_put goes back to column 1 as well.
    case '\n':
        line_feed(attr_);
        return;
    case '\a':
        return;
    // Tab has no case in this channel, so it is stored as a glyph.
    default:
        put_cell(c, attr_);
        // The wrap comes at once, not with the next character: a byte written at column 80 of row
        // 25 scrolls the screen.
        if (++col_ > COLS) {
            col_ = 1;
            line_feed(attr_);
        }
    }
}

void ConsoleModel::out_put(uint8_t c)
{
    switch (c) {
    case '\n':
        col_ = 1;
        // The BIOS fills a scrolled-in row with the attribute under the cursor.
        line_feed(cells_[row_ - 1][0].attr);
        return;
    case '\r':
        col_ = 1;
        ++generation_;
        return;
    case '\b':
        if (col_ > 1)
            --col_;
        ++generation_;
        return;
    case '\a':
        return;
    case '\t':
        // At least one blank goes out, so a tab at column 1 ends at column 9. From column 78,
        // three blanks wrap to column 1, which also counts as a stop.
        do
            out_put(' ');
        while ((col_ - 1) % TAB_STOP != 0);
        return;
    default:
        out_glyph(c);
    }
}

void ConsoleModel::out_glyph(uint8_t c)
{
    cells_[row_ - 1][col_ - 1].ch = c;
    ++generation_;
    if (++col_ > COLS) {
        col_ = 1;
        // row_ is still the row just filled, so its first cell supplies the fill colour if this
        // scrolls.
        line_feed(cells_[row_ - 1][0].attr);
    }
}

void ConsoleModel::move(int left, int top, int right, int bottom, int dest_left, int dest_top)
{
    if (left < 1 || top < 1 || right > COLS || bottom > ROWS || left > right || top > bottom)
        return;
    int width = right - left + 1, height = bottom - top + 1;
    if (dest_left < 1 || dest_top < 1 || dest_left + width - 1 > COLS ||
        dest_top + height - 1 > ROWS)
        return;
    // The two rectangles may overlap, so the source is copied out in full before a cell is
    // overwritten.
    ConsoleCell copy[ROWS][COLS];
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            copy[r][c] = cells_[top - 1 + r][left - 1 + c];
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            cells_[dest_top - 1 + r][dest_left - 1 + c] = copy[r][c];
    // Whole rows carry their lines along, and the rows they leave behind
    // count as new lines; a row that got part of another is a new line.
    if (width == COLS) {
        uint32_t ids[ROWS];
        std::memcpy(ids, line_ids_, sizeof ids);
        // Fresh ids go to the source rows first, then the old ids to the destination. When rows 2
        // to 25 move to row 1, rows 1 to 24 keep their lines and only row 25 stays new; the
        // reverse order would lose ids in the overlap.
        new_lines(top, bottom);
        for (int r = 0; r < height; ++r)
            line_ids_[dest_top - 1 + r] = ids[top - 1 + r];
    } else {
        new_lines(dest_top, dest_top + height - 1);
    }
    ++generation_;
}

void ConsoleModel::clear_eol()
{
    // The cell under the cursor is cleared too; the cursor and the row's line id stay.
    for (int c = col_; c <= COLS; ++c)
        cells_[row_ - 1][c - 1] = ConsoleCell{' ', attr_};
    ++generation_;
}

void ConsoleModel::set_cursor_shape(uint8_t start, uint8_t end)
{
    cursor_start_ = start;
    cursor_end_ = end;
    ++generation_;
}

bool ConsoleModel::cursor_visible() const
{
    // Bit 5 of the start line switches the cursor off; a start line below
    // the end line shows none on a VGA either (the tool's "hidden" shape).
    return (cursor_start_ & 0x20) == 0 && cursor_start_ <= cursor_end_;
}

namespace {

void append_glyph(std::string &out, uint8_t c, bool utf8)
{
    if (utf8)
        out += CP437[c];
    else
        out += cp437_ascii(c);
}

}  // namespace

std::string ConsoleModel::row_text(int row, bool utf8) const
{
    int last = COLS;
    // Blanks inside the line stay, and a row of nothing but blanks gives an empty string.
    while (last > 0 && blank(cells_[row - 1][last - 1].ch))
        --last;
    std::string line;
    for (int c = 0; c < last; ++c)
        append_glyph(line, cells_[row - 1][c].ch, utf8);
    return line;
}

std::string ConsoleModel::text(bool utf8) const
{
    std::string out;
    for (int r = 1; r <= ROWS; ++r)
        out += row_text(r, utf8) + "\n";
    return out;
}

std::string ConsoleModel::ansi(bool utf8) const
{
    std::string out;
    for (int r = 0; r < ROWS; ++r) {
        // Trailing cells that show nothing (blank on black) are cut.
        int last = COLS;
        // A blank on a coloured background is visible, so it ends the cut.
        while (last > 0 && blank(cells_[r][last - 1].ch) && (cells_[r][last - 1].attr & 0x70) == 0)
            --last;
        // No attribute equals -1, so the first cell of each row sends its colours again after the
        // reset that ended the row before.
        int current = -1;
        for (int c = 0; c < last; ++c) {
            uint8_t a = cells_[r][c].attr;
            if (a != current) {
                out += ansi_sgr(a);
                current = a;
            }
            append_glyph(out, cells_[r][c].ch, utf8);
        }
        out += "\x1b[0m\n";
    }
    return out;
}

std::string ConsoleModel::raw() const
{
    std::string out;
    out.reserve(ROWS * COLS * 2);
    for (const auto &row : cells_)
        for (const auto &c : row) {
            out += char(c.ch);
            out += char(c.attr);
        }
    return out;
}

std::string ConsoleModel::svg() const
{
    const int CW = 9, CH = 18;  // cell size in pixels
    std::string out;
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
                  "viewBox=\"0 0 %d %d\">\n",
                  COLS * CW, ROWS * CH, COLS * CW, ROWS * CH);
    out += buf;
    out += "<rect width=\"100%\" height=\"100%\" fill=\"#000000\"/>\n";
    // Backgrounds as runs of one colour per row.
    for (int r = 0; r < ROWS; ++r)
        for (int c = 0; c < COLS;) {
            int bg = (cells_[r][c].attr >> 4) & 7, start = c;
            // The inner loop moves c to the end of the run, which is why the outer one has no
            // step. A run over cells 10 to 19 gives x 90 and width 90; black runs are left to the
            // full-size rectangle.
            while (c < COLS && ((cells_[r][c].attr >> 4) & 7) == bg)
                ++c;
            if (bg != 0) {
                std::snprintf(buf, sizeof buf,
                              "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"/>\n",
                              start * CW, r * CH, (c - start) * CW, CH, VGA_RGB[bg]);
                out += buf;
            }
        }
    out += "<g font-family=\"DejaVu Sans Mono, Consolas, monospace\" font-size=\"15\">\n";
    for (int r = 0; r < ROWS; ++r)
        for (int c = 0; c < COLS; ++c) {
            const ConsoleCell &cell = cells_[r][c];
            if (blank(cell.ch))
                continue;
            std::string glyph = CP437[cell.ch];
            // These three characters are XML syntax and would break the picture if written bare.
            if (glyph == "&")
                glyph = "&amp;";
            else if (glyph == "<")
                glyph = "&lt;";
            else if (glyph == ">")
                glyph = "&gt;";
            // Each glyph gets its own position, so the columns hold whatever width the viewer's
            // font has. The y value is the text's baseline, 14 pixels below the top of the cell.
            std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\" fill=\"%s\">", c * CW,
                          r * CH + 14, VGA_RGB[cell.attr & 0x0F]);
            out += buf + glyph + "</text>\n";
        }
    out += "</g>\n</svg>\n";
    return out;
}
