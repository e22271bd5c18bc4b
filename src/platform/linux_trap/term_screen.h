// The trapped program's terminal as a person would see it: its bytes fed
// to a terminal emulator (libvterm, 80 x 25, xterm's sequences), and its
// cells read back as the PC's screen cells, glyphs and colours included.
#ifndef KELVAROS_TERM_SCREEN_H
#define KELVAROS_TERM_SCREEN_H

#include <cstddef>
#include <string>

#include "../common/console_model.h"

struct VTerm;
struct VTermScreen;

// The terminal type the program is told (its terminfo entry is what its
// curses view draws with).
extern const char *const TERM_SCREEN_TYPE;

class TermScreen {
public:
    TermScreen();
    ~TermScreen();
    TermScreen(const TermScreen &) = delete;
    TermScreen &operator=(const TermScreen &) = delete;

    // What the program wrote to the terminal, in any pieces.
    void feed(const char *bytes, size_t length);
    // What the terminal answers the program (to a status query), once.
    std::string take_replies();
    // The end of the program's output: a sequence it left unfinished is fed as it is.
    void end();

    // Whether the program has shown its full screen (the alternate screen
    // of its live view) at least once.
    bool shown() const { return shown_; }
    // What it wrote before that, as lines of text (CR LF as LF).
    const std::string &lines() const { return lines_; }
    // Its screen: the live view's last one when it has left it, the one it
    // is in now otherwise (the terminal's lines when it never showed one).
    ConsoleModel screen() const;
    // The text of the line the cursor is on.
    std::string cursor_line() const;

private:
    void feed_piece(const char *bytes, size_t length);
    ConsoleModel read_screen() const;

    VTerm *vt_;
    VTermScreen *vs_;
    bool shown_ = false;
    bool in_view_ = false;
    bool left_view_ = false;  // a last view's screen is kept below
    ConsoleModel left_screen_;
    std::string lines_;
    std::string held_;  // the start of a sequence whose end is still to come
};

#endif
