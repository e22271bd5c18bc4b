// The screen model in a terminal, through ncursesw.
#define NCURSES_WIDECHAR 1
#include "term_view.h"

#include <curses.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <ctime>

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

char ascii_glyph(uint8_t c)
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
            wc = wchar_t(ascii_glyph(uint8_t(c)));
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

bool shows_nothing(ConsoleCell cell, bool colour)
{
    bool blank = cell.ch == ' ' || cell.ch == 0x00 || cell.ch == 0xFF;
    return blank && (!colour || (cell.attr & 0x70) == 0);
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

std::string term_size_refusal(const char *program, const TermSize &size)
{
    char line[200];
    if (size.cols == 0 || size.rows == 0)
        std::snprintf(line, sizeof line,
                      "%s: the terminal does not tell its size; the screen needs 80 x 25 "
                      "(stty cols 80 rows 25)",
                      program);
    else if (size.cols < ConsoleModel::COLS || size.rows < ConsoleModel::ROWS)
        std::snprintf(line, sizeof line,
                      "%s: the terminal is %d x %d; the screen needs at least 80 x 25", program,
                      size.cols, size.rows);
    else
        return "";
    return line;
}

bool term_locale_utf8()
{
    const char *codeset = nl_langinfo(CODESET);
    return codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

// ---------------------------------------------------------------------------
// The live view
// ---------------------------------------------------------------------------

bool term_view_start(const ConsoleModel *model)
{
    if (view.active)
        return true;
    std::setlocale(LC_CTYPE, "");
    std::fflush(stdout);
    SCREEN *screen = newterm(nullptr, stdout, stdin);
    if (screen == nullptr)
        return false;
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

bool term_view_active() { return view.active; }

void term_view_update()
{
    if (!view.active || view.model->generation() == view.drawn_generation)
        return;
    if (now_us() - view.last_draw_us < REDRAW_INTERVAL_US)
        return;
    draw();
}

void term_view_sync()
{
    if (view.active && (view.model->generation() != view.drawn_generation || resized))
        draw();
}

void term_view_stop()
{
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

std::string term_screen_text(const ConsoleModel &model, bool colour, bool utf8)
{
    std::string out;
    for (int r = 1; r <= ConsoleModel::ROWS; ++r) {
        int last = ConsoleModel::COLS;
        while (last > 0 && shows_nothing(model.cell(last, r), colour))
            --last;
        int current = -1;
        for (int c = 1; c <= last; ++c) {
            ConsoleCell cell = model.cell(c, r);
            if (colour && cell.attr != current) {
                out += ansi_sgr(cell.attr);
                current = cell.attr;
            }
            if (utf8)
                out += cp437_utf8(cell.ch);
            else
                out += ascii_glyph(cell.ch);
        }
        if (colour)
            out += "\x1b[0m";
        out += '\n';
    }
    return out;
}
