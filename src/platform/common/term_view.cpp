// The screen model in a terminal, through ncursesw.
#define NCURSES_WIDECHAR 1
#include "term_view.h"

#include <curses.h>
#include <term.h>
// term.h names every capability as a macro; this one is the model's too.
#undef cursor_visible
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <ctime>
#include <utility>

namespace {

// A redraw per display frame is as much as a person can see; everything in
// between would only fill the wire.
const uint64_t REDRAW_INTERVAL_US = 1000000 / 60;

const int PC_COLOURS = 16;
const int PC_BACKGROUNDS = 8;

struct ViewState {
    const ConsoleModel *model = nullptr;
    SCREEN *screen = nullptr;
    bool active = false;
    bool colours = false;      // the terminal has colours
    bool bright = false;       // ... and 16 of them for the foreground
    bool utf8 = false;
    uint64_t drawn_generation = ~uint64_t(0);
    uint64_t last_draw_us = 0;
    uint64_t repaint_until_us = 0;  // till then every update repaints the whole terminal
    short pairs[PC_COLOURS][PC_BACKGROUNDS];  // 0: not yet allocated
    short next_pair = 1;
    wchar_t glyph[256];
};

ViewState view;
volatile sig_atomic_t resized = 0;

void on_resize(int) { resized = 1; }

uint64_t now_us()
{
    // The coarse clock costs a few nanoseconds and ticks often enough for
    // a 60 Hz limit.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

void load_glyphs()
{
    for (int c = 0; c < 256; ++c) {
        wchar_t wc = L'?';
        if (view.utf8) {
            const char *s = cp437_utf8(uint8_t(c));
            std::mbstate_t state{};
            if (std::mbrtowc(&wc, s, std::strlen(s), &state) == size_t(-1))
                wc = L'?';
        } else {
            wc = wchar_t(cp437_ascii(uint8_t(c)));
        }
        view.glyph[c] = wc;
    }
}

int curses_colour(int pc) { return pc_to_ansi_colour(pc & 7) + ((pc & 8) != 0 && view.bright ? 8 : 0); }

// Colour pair and video attributes for a PC attribute byte. Pairs are made
// as they are first needed: a terminal may offer fewer than the 128 that
// all combinations would take.
void pc_attribute(uint8_t a, attr_t *attrs, short *pair)
{
    int fg = a & 0x0F, bg = (a >> 4) & 0x07;
    *attrs = (a & 0x80) ? A_BLINK : A_NORMAL;
    *pair = 0;
    if (!view.colours) {
        if (bg != 0)
            *attrs |= A_REVERSE;
        if (fg & 8)
            *attrs |= A_BOLD;
        return;
    }
    if ((fg & 8) && !view.bright)
        *attrs |= A_BOLD;
    short &p = view.pairs[fg][bg];
    if (p == 0 && view.next_pair < COLOR_PAIRS && view.next_pair < 256) {
        init_pair(view.next_pair, short(curses_colour(fg)), short(pc_to_ansi_colour(bg)));
        p = view.next_pair++;
    }
    *pair = p;
}

void follow_resize()
{
    if (!resized)
        return;
    resized = 0;
    winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
        resize_term(ws.ws_row, ws.ws_col);
    clearok(curscr, TRUE);
}

void draw()
{
    const ConsoleModel &m = *view.model;
    follow_resize();
    for (int r = 1; r <= ConsoleModel::ROWS; ++r)
        for (int c = 1; c <= ConsoleModel::COLS; ++c) {
            ConsoleCell cell = m.cell(c, r);
            attr_t attrs;
            short pair;
            pc_attribute(cell.attr, &attrs, &pair);
            wchar_t text[2] = {view.glyph[cell.ch], 0};
            cchar_t cc;
            setcchar(&cc, text, attrs, pair, nullptr);
            mvadd_wch(r - 1, c - 1, &cc);
        }
    if (m.cursor_visible()) {
        leaveok(stdscr, FALSE);
        curs_set(1);
        move(m.row() - 1, m.col() - 1);
    } else {
        // A hidden cursor need not be carried around the screen.
        leaveok(stdscr, TRUE);
        curs_set(0);
    }
    wnoutrefresh(stdscr);
    doupdate();
    view.drawn_generation = m.generation();
    view.last_draw_us = now_us();
}

// ---------------------------------------------------------------------------
// The plain view: screen lines as they complete
// ---------------------------------------------------------------------------

// What the plain view has written of each row's line. Line numbers follow
// the text when the step area scrolls, so a moved line is not written twice.
struct PlainRow {
    uint32_t line = 0;
    std::string written;
};

struct PlainState {
    const ConsoleModel *model = nullptr;
    bool active = false;
    bool utf8 = false;
    uint64_t checked_generation = ~uint64_t(0);
    PlainRow rows[ConsoleModel::ROWS];
    // Each row's cells and text at the last look: a row that has not
    // changed is not rendered again (a counter changes the model at every
    // byte of a backup).
    ConsoleCell seen_cells[ConsoleModel::ROWS][ConsoleModel::COLS];
    uint32_t seen_line[ConsoleModel::ROWS];
    std::string seen_text[ConsoleModel::ROWS];
    int last_percent = -1;   // the progress figure last seen
    int reported_tens = 0;   // tens of per cent already written for this bar
    bool line_open = false;  // the question is written, its line end not yet: the cursor waits there
};

PlainState plain;

// How far the plain view writes lines that may not be complete yet.
enum class PlainFlush {
    complete,   // lines the tool has left: not at the cursor, not waiting for a result
    at_cursor,  // the tool waits: the line at the cursor too (the question)
    all,        // the end: everything not yet written, a step cut short too
};

// A line that ends in dots still waits for its figure or result.
bool awaits_result(const std::string &text) { return !text.empty() && text.back() == '.'; }

// The figure at the end of a progress bar's line ("... 40%"), or -1.
int progress_figure(const std::string &text)
{
    if (text.size() < 2 || text.back() != '%')
        return -1;
    size_t end = text.size() - 1, start = end;
    while (start > 0 && end - start < 3 && text[start - 1] >= '0' && text[start - 1] <= '9')
        --start;
    if (start == end || (start > 0 && text[start - 1] != ' '))
        return -1;
    int percent = std::atoi(text.c_str() + start);
    return percent <= 100 ? percent : -1;
}

// The same test on a row's cells, before it is rendered.
bool ends_in_percent(const ConsoleCell *cells)
{
    int c = ConsoleModel::COLS - 1;
    while (c >= 0 && (cells[c].ch == ' ' || cells[c].ch == 0x00 || cells[c].ch == 0xFF))
        --c;
    return c >= 0 && cells[c].ch == '%';
}

void plain_end_line()
{
    if (plain.line_open)
        std::fputc('\n', stdout);
    plain.line_open = false;
}

// A line, or with open the line waited at (the question), whose end comes
// with the next line: the cursor waits after the question, as on the
// screen. The answer is not shown, as the screen does not show it.
void plain_write(const std::string &line, bool open = false)
{
    plain_end_line();
    std::fwrite(line.data(), 1, line.size(), stdout);
    if (open)
        plain.line_open = true;
    else
        std::fputc('\n', stdout);
}

// A progress line: the step that waits for it (the lowest line above the
// bar that waits for its result), then the figure. A full bar is left to
// the step's result, which follows at once.
bool plain_progress(int percent, int bar_row, const std::string *texts, const PlainRow *rows)
{
    if (percent < plain.last_percent)
        plain.reported_tens = 0;  // a new bar
    plain.last_percent = percent;
    if (percent / 10 <= plain.reported_tens || percent >= 100)
        return false;
    plain.reported_tens = percent / 10;
    std::string line;
    for (int r = bar_row - 1; r >= 1 && line.empty(); --r)
        if (awaits_result(texts[r - 1]) && rows[r - 1].written != texts[r - 1])
            line = texts[r - 1] + " ";
    char figure[8];
    std::snprintf(figure, sizeof figure, "%d%%", percent);
    plain_write(line + figure);
    return true;
}

void plain_check(PlainFlush flush)
{
    const ConsoleModel &m = *plain.model;
    if (flush == PlainFlush::complete && m.generation() == plain.checked_generation)
        return;
    plain.checked_generation = m.generation();
    // What has been written of the line each row now holds: looked up again
    // only when lines have moved or are new.
    bool moved = false;
    for (int r = 1; r <= ConsoleModel::ROWS; ++r)
        moved = moved || plain.rows[r - 1].line != m.line_id(r);
    if (moved) {
        PlainRow rows[ConsoleModel::ROWS];
        for (int r = 1; r <= ConsoleModel::ROWS; ++r) {
            rows[r - 1].line = m.line_id(r);
            for (const PlainRow &old : plain.rows)
                if (old.line == rows[r - 1].line)
                    rows[r - 1].written = old.written;
        }
        std::swap(plain.rows, rows);
    }
    PlainRow *rows = plain.rows;
    const std::string *texts = plain.seen_text;
    int unrendered = 0;  // the row left out below, if any
    for (int r = 1; r <= ConsoleModel::ROWS; ++r) {
        uint32_t line = m.line_id(r);
        const ConsoleCell *cells = m.row_cells(r);
        if (plain.seen_line[r - 1] == line &&
            std::memcmp(plain.seen_cells[r - 1], cells, sizeof plain.seen_cells[r - 1]) == 0)
            continue;
        // The line at the cursor is still being written (a counter runs in
        // it at every byte): not worth rendering unless it is a bar.
        if (flush == PlainFlush::complete && r == m.row() && !ends_in_percent(cells)) {
            unrendered = r;
            continue;
        }
        plain.seen_line[r - 1] = line;
        std::memcpy(plain.seen_cells[r - 1], cells, sizeof plain.seen_cells[r - 1]);
        plain.seen_text[r - 1] = m.row_text(r, plain.utf8);
    }
    // Lines come out in screen order: a line that is not complete holds
    // back every line below it (a failure text below its step), except
    // the bar's figure, which is the waiting step's own progress.
    bool wrote = false, held = false;
    for (int r = 1; r <= ConsoleModel::ROWS; ++r) {
        const std::string &text = texts[r - 1];
        if (r == unrendered) {
            held = true;
            continue;
        }
        if (text.empty() || text == rows[r - 1].written)
            continue;
        int percent = progress_figure(text);
        if (percent >= 0) {
            wrote = plain_progress(percent, r, texts, rows) || wrote;
            continue;
        }
        if (held || (flush != PlainFlush::all && awaits_result(text)) ||
            (flush == PlainFlush::complete && r == m.row())) {
            held = true;
            continue;
        }
        plain_write(text, flush == PlainFlush::at_cursor && r == m.row());
        rows[r - 1].written = text;
        wrote = true;
    }
    if (wrote)
        std::fflush(stdout);
}

void plain_start(const ConsoleModel *model)
{
    plain.model = model;
    plain.active = true;
    plain.utf8 = term_locale_utf8();
    plain.checked_generation = ~uint64_t(0);
    for (int r = 0; r < ConsoleModel::ROWS; ++r) {
        plain.rows[r] = PlainRow{};
        plain.seen_line[r] = 0;  // no line has number 0: every row is rendered at the first look
        plain.seen_text[r].clear();
    }
    plain.last_percent = -1;
    plain.reported_tens = 0;
    plain.line_open = false;
    plain_check(PlainFlush::complete);
}

// The line on standard error, after what standard output has so far.
void note_plain(const char *program, const std::string &reason)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s: plain output\n", program, reason.c_str());
}

// Set once the terminal description proved unusable: never tried again.
bool live_unusable = false;

// Full-screen mode, or false when the terminal type is unknown to the
// terminal database or cannot place the cursor; why goes to reason.
bool live_start(const ConsoleModel *model, std::string &reason)
{
    const char *term = std::getenv("TERM");
    std::string name = term != nullptr && *term != '\0' ? term : "(none)";
    std::setlocale(LC_CTYPE, "");
    std::fflush(stdout);
    // The description is looked at first on its own: a newterm that fails
    // leaves memory behind (once per call), a failed setupterm does not.
    int error = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &error) != OK) {
        reason = "the terminal type " + name + " is unknown here";
        return false;
    }
    const char *cup = tigetstr(const_cast<char *>("cup"));
    bool places_cursor = cup != nullptr && cup != reinterpret_cast<char *>(-1);
    del_curterm(cur_term);
    if (!places_cursor) {
        reason = "the terminal type " + name + " cannot place the cursor";
        return false;
    }
    SCREEN *screen = newterm(nullptr, stdout, stdin);
    if (screen == nullptr) {
        reason = "the terminal type " + name + " is unknown here";
        return false;
    }
    view.screen = screen;
    view.model = model;
    view.active = true;
    view.utf8 = term_locale_utf8();
    noecho();
    cbreak();  // not raw(): Ctrl-C must still raise SIGINT
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, FALSE);
    view.colours = has_colors();
    if (view.colours) {
        start_color();
        view.bright = COLORS >= 16;
    }
    std::memset(view.pairs, 0, sizeof view.pairs);
    view.next_pair = 1;
    load_glyphs();
    struct sigaction sa {};
    sa.sa_handler = on_resize;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGWINCH, &sa, nullptr);
    clear();
    draw();
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The terminal on standard output
// ---------------------------------------------------------------------------

bool term_is_terminal(TermSize *size)
{
    size->cols = size->rows = 0;
    if (!isatty(STDOUT_FILENO))
        return false;
    winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
        size->cols = ws.ws_col;
        size->rows = ws.ws_row;
    }
    return true;
}

namespace {

// Why a terminal of this size cannot show the screen live, or "".
std::string plain_reason(const TermSize &size)
{
    char line[120];
    if (size.cols == 0 || size.rows == 0)
        return "the terminal does not tell its size";
    if (size.cols >= ConsoleModel::COLS && size.rows >= ConsoleModel::ROWS)
        return "";
    std::snprintf(line, sizeof line, "the terminal is %d x %d, smaller than the 80 x 25 screen",
                  size.cols, size.rows);
    return line;
}

}  // namespace

bool term_plain_chosen(const char *program, bool asked, bool terminal, const TermSize &size)
{
    std::string reason = terminal ? plain_reason(size) : "";
    if (!reason.empty() && !asked)
        note_plain(program, reason);
    return asked || !reason.empty();
}

bool term_locale_utf8()
{
    const char *codeset = nl_langinfo(CODESET);
    return codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

// ---------------------------------------------------------------------------
// The view
// ---------------------------------------------------------------------------

void term_view_start(const ConsoleModel *model, bool plain_lines, const char *program)
{
    if (view.active || plain.active)
        return;
    if (!plain_lines && !live_unusable) {
        std::string reason;
        if (live_start(model, reason))
            return;
        live_unusable = true;
        note_plain(program, reason);
    }
    plain_start(model);
}

bool term_view_active() { return view.active || plain.active; }

// Written behind the view's back, the terminal must be painted afresh:
// ncurses would otherwise send only what it thinks has changed.
bool repaint_due()
{
    if (now_us() >= view.repaint_until_us || now_us() - view.last_draw_us < REDRAW_INTERVAL_US)
        return false;
    clearok(curscr, TRUE);
    return true;
}

void term_view_update()
{
    if (plain.active) {
        plain_check(PlainFlush::complete);
        return;
    }
    if (!view.active)
        return;
    if (repaint_due()) {
        draw();
        return;
    }
    if (view.model->generation() == view.drawn_generation)
        return;
    if (now_us() - view.last_draw_us < REDRAW_INTERVAL_US)
        return;
    draw();
}

void term_view_repaint_for(uint32_t ms)
{
    if (view.active)
        view.repaint_until_us = now_us() + uint64_t(ms) * 1000u;
}

void term_view_sync()
{
    if (plain.active)
        plain_check(PlainFlush::at_cursor);
    else if (view.active && (view.model->generation() != view.drawn_generation || resized || repaint_due()))
        draw();
}

void term_view_stop()
{
    if (plain.active) {
        plain_check(PlainFlush::all);
        plain_end_line();
        plain.active = false;
        std::fflush(stdout);
        return;
    }
    if (!view.active)
        return;
    term_view_sync();
    endwin();
    delscreen(view.screen);
    view.screen = nullptr;
    view.active = false;
    signal(SIGWINCH, SIG_DFL);
    std::string screen = term_screen_text(*view.model, view.colours, view.utf8);
    std::fwrite(screen.data(), 1, screen.size(), stdout);
    std::fflush(stdout);
}

namespace {

// What endwin would write, from a process that has no view of its own:
// the alternate screen left, the cursor shown, the colours reset.
void leave_live_view()
{
    int error = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &error) != OK)
        return;
    std::string out;
    for (const char *cap : {"sgr0", "cnorm", "rmcup"}) {
        const char *text = tigetstr(const_cast<char *>(cap));
        if (text != nullptr && text != reinterpret_cast<char *>(-1))
            out += text;
    }
    del_curterm(cur_term);
    std::fflush(stdout);
    (void)!write(STDOUT_FILENO, out.data(), out.size());
}

}  // namespace

void term_view_abandon(bool live_elsewhere)
{
    if (view.active)
        endwin();  // the alternate screen left, the cursor shown, the modes of before
    else if (live_elsewhere)
        leave_live_view();
    view.active = plain.active = false;
    term_input_restore();
}

void term_show_final_screen(const ConsoleModel &model, bool colour)
{
    std::fflush(stdout);
    if (term_view_active()) {
        term_view_stop();
    } else if (model.cleared_once()) {
        std::string screen = term_screen_text(model, colour, term_locale_utf8());
        std::fwrite(screen.data(), 1, screen.size(), stdout);
    }
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Keys and the final screen
// ---------------------------------------------------------------------------

namespace {

// How long one wait for a key lasts before it looks at the signals again.
const int KEY_WAIT_SLICE_MS = 100;

termios input_modes;
bool input_quieted = false;

}  // namespace

void term_input_quiet()
{
    if (input_quieted || tcgetattr(STDIN_FILENO, &input_modes) != 0)
        return;
    termios quiet = input_modes;
    quiet.c_lflag &= tcflag_t(~ECHO);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0)
        return;
    input_quieted = true;
    std::atexit(term_input_restore);
}

void term_input_restore()
{
    if (!input_quieted)
        return;
    // Keys typed during the run are dropped with the modes' return: they
    // were meant for the tool, not for the shell that comes next.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &input_modes);
    input_quieted = false;
}

// Read and thrown away rather than tcflush(): a flush also drops what the
// line discipline has not looked at yet, a Ctrl-C typed that instant among
// it, whose signal would then never come.
void term_drop_typeahead()
{
    const int MAX_READS = 64;  // of up to 256 bytes: more than anyone types ahead
    termios saved;
    // A pipe's bytes are the operator's answers given beforehand: kept.
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0)
        return;
    termios drop = saved;
    drop.c_lflag &= tcflag_t(~(ICANON | ECHO));
    drop.c_cc[VMIN] = 0;
    drop.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &drop);
    char bytes[256];
    for (int i = 0; i < MAX_READS; ++i) {
        pollfd ready{STDIN_FILENO, POLLIN, 0};
        if (::poll(&ready, 1, 0) <= 0 || read(STDIN_FILENO, bytes, sizeof bytes) <= 0)
            break;
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

int term_read_key()
{
    std::fflush(stdout);
    termios saved;
    bool tty = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        termios wait = saved;
        wait.c_lflag &= tcflag_t(~(ICANON | ECHO));
        wait.c_cc[VMIN] = 1;
        wait.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &wait);
    }
    // Non-canonical first, so that a single key counts as input to poll.
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    int polled = ::poll(&ready, 1, KEY_WAIT_SLICE_MS);
    int poll_error = errno;
    unsigned char key;
    ssize_t n = -1;
    int error = EINTR;
    if (polled > 0) {
        n = read(STDIN_FILENO, &key, 1);
        error = errno;
    }
    if (tty)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (n == 1)
        return key;
    if (polled == 0 || (polled < 0 && poll_error == EINTR) || (n < 0 && error == EINTR))
        return TERM_KEY_INTERRUPTED;
    return TERM_KEY_EOF;
}

bool term_wait_key(uint8_t *key, const std::function<void()> &between)
{
    for (;;) {
        int k = term_read_key();
        if (k >= 0) {
            *key = uint8_t(k);
            return true;
        }
        if (k == TERM_KEY_EOF)
            return false;
        between();
    }
}

std::string term_screen_text(const ConsoleModel &model, bool colour, bool utf8)
{
    return colour ? model.ansi(utf8) : model.text(utf8);
}
