// The terminal emulator over the trapped program's pseudo-terminal.
#include "term_screen.h"

#include <vterm.h>

#include <cstring>
#include <map>

const char *const TERM_SCREEN_TYPE = "xterm-256color";

namespace {

// xterm-256color's smcup and rmcup: the live view's start and end.
const char ENTER_VIEW[] = "\x1b[?1049h";
const char LEAVE_VIEW[] = "\x1b[?1049l";
const size_t MARK = sizeof ENTER_VIEW - 1;

// Each code page 437 glyph's Unicode character, back to its byte.
uint8_t glyph_byte(uint32_t ch)
{
    static const std::map<uint32_t, uint8_t> bytes = [] {
        std::map<uint32_t, uint8_t> m;
        // 0x00 shows as 0x20's blank on a terminal: a blank is 0x20.
        for (int b = 255; b >= 1; --b) {
            const unsigned char *s = reinterpret_cast<const unsigned char *>(cp437_utf8(uint8_t(b)));
            uint32_t cp = s[0];
            if (s[0] >= 0xF0)
                cp = uint32_t(s[0] & 0x07) << 18 | uint32_t(s[1] & 0x3F) << 12 | uint32_t(s[2] & 0x3F) << 6 | (s[3] & 0x3F);
            else if (s[0] >= 0xE0)
                cp = uint32_t(s[0] & 0x0F) << 12 | uint32_t(s[1] & 0x3F) << 6 | (s[2] & 0x3F);
            else if (s[0] >= 0xC0)
                cp = uint32_t(s[0] & 0x1F) << 6 | (s[1] & 0x3F);
            m[cp] = uint8_t(b);
        }
        return m;
    }();
    if (ch == 0)
        return ' ';
    auto at = bytes.find(ch);
    return at == bytes.end() ? uint8_t('?') : at->second;
}

// ANSI colour number back to the PC's (the inverse of pc_to_ansi_colour).
int pc_colour(int ansi)
{
    for (int pc = 0; pc < 8; ++pc)
        if (pc_to_ansi_colour(pc) == ansi)
            return pc;
    return 7;
}

int colour_index(const VTermColor &c, bool foreground)
{
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c))
        return foreground ? 7 : 0;
    if (VTERM_COLOR_IS_INDEXED(&c))
        return c.indexed.idx;
    return foreground ? 7 : 0;  // the view draws with the 16 indexed colours only
}

uint8_t pc_attribute(const VTermScreenCell &cell)
{
    int fg = colour_index(cell.fg, true), bg = colour_index(cell.bg, false);
    int pc_fg = fg < 16 ? pc_colour(fg & 7) | (fg & 8) : 7;
    int pc_bg = bg < 16 ? pc_colour(bg & 7) : 0;
    if (cell.attrs.bold)
        pc_fg |= 8;  // a terminal of eight colours gets the bright ones as bold
    if (cell.attrs.reverse) {
        int t = pc_fg;
        pc_fg = pc_bg;
        pc_bg = t & 7;
    }
    return uint8_t((cell.attrs.blink ? 0x80 : 0) | pc_bg << 4 | pc_fg);
}

}  // namespace

TermScreen::TermScreen() : vt_(vterm_new(ConsoleModel::ROWS, ConsoleModel::COLS))
{
    vterm_set_utf8(vt_, 1);
    vs_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(vs_, 1);
    vterm_screen_reset(vs_, 1);
}

TermScreen::~TermScreen() { vterm_free(vt_); }

void TermScreen::feed(const char *bytes, size_t length)
{
    std::string text = held_ + std::string(bytes, length);
    held_.clear();
    // A piece may end inside one of the two marks: that part waits.
    size_t keep = text.size();
    for (size_t n = 1; n < MARK && n <= text.size(); ++n) {
        const char *tail = text.data() + text.size() - n;
        if (std::memcmp(tail, ENTER_VIEW, n) == 0 || std::memcmp(tail, LEAVE_VIEW, n) == 0)
            keep = text.size() - n;
    }
    held_ = text.substr(keep);
    text.resize(keep);
    size_t at = 0;
    while (at < text.size()) {
        size_t enter = text.find(ENTER_VIEW, at), leave = text.find(LEAVE_VIEW, at);
        size_t mark = std::min(enter, leave);
        if (mark == std::string::npos) {
            feed_piece(text.data() + at, text.size() - at);
            break;
        }
        feed_piece(text.data() + at, mark - at);
        if (mark == leave && in_view_) {
            left_screen_ = read_screen();  // the view's last screen, before the terminal's returns
            left_view_ = true;
        }
        in_view_ = mark == enter;
        if (in_view_)
            shown_ = true;
        vterm_input_write(vt_, text.data() + mark, MARK);
        at = mark + MARK;
    }
}

void TermScreen::feed_piece(const char *bytes, size_t length)
{
    if (!shown_)
        for (size_t i = 0; i < length; ++i)
            if (bytes[i] != '\r')
                lines_ += bytes[i];
    vterm_input_write(vt_, bytes, length);
}

void TermScreen::end()
{
    std::string rest;
    rest.swap(held_);
    feed_piece(rest.data(), rest.size());
}

std::string TermScreen::take_replies()
{
    std::string replies;
    char buffer[256];
    for (size_t n; (n = vterm_output_read(vt_, buffer, sizeof buffer)) > 0;)
        replies.append(buffer, n);
    return replies;
}

ConsoleModel TermScreen::read_screen() const
{
    ConsoleModel model;
    if (shown_)
        model.clear();  // the screen the program drew; else only its lines of text
    for (int row = 0; row < ConsoleModel::ROWS; ++row)
        for (int col = 0; col < ConsoleModel::COLS; ++col) {
            VTermScreenCell cell;
            VTermPos pos{row, col};
            if (!vterm_screen_get_cell(vs_, pos, &cell))
                continue;
            model.put_at(col + 1, row + 1, ConsoleCell{glyph_byte(cell.chars[0]), pc_attribute(cell)});
        }
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &cursor);
    model.go_to(cursor.col + 1, cursor.row + 1);
    return model;
}

ConsoleModel TermScreen::screen() const
{
    if (!in_view_ && left_view_)
        return left_screen_;
    return read_screen();
}

std::string TermScreen::cursor_line() const
{
    ConsoleModel now = read_screen();
    return now.row_text(now.row());
}
