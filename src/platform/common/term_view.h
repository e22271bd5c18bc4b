// The 80 x 25 screen model shown live in a terminal (ncursesw), shared by
// kelvaros on Linux and by kelvaros-sim. Hosted code: not part of the core.
#ifndef KELVAROS_TERM_VIEW_H
#define KELVAROS_TERM_VIEW_H

#include <string>

#include "console_model.h"

// ---------------------------------------------------------------------------
// The terminal on standard output
// ---------------------------------------------------------------------------

struct TermSize {
    int cols, rows;  // 0 when the terminal does not know its size
};

// True when standard output is a terminal; its size goes to size.
bool term_is_terminal(TermSize *size);

// The one-line refusal for a terminal that cannot hold the screen, or ""
// when it fits.
std::string term_size_refusal(const char *program, const TermSize &size);

// ---------------------------------------------------------------------------
// The live view
// ---------------------------------------------------------------------------

// Enters full-screen mode showing model. False (and nothing changed) when
// the terminal type is unknown to the terminal database.
bool term_view_start(const ConsoleModel *model);
bool term_view_active();

// Called as the model changes: redraws when the model changed and at least
// 1/60 s has passed since the last redraw, so per-byte updates cost nothing
// on the wire. Cheap when nothing changed.
void term_view_update();

// Redraws now if the model changed (key waits, delays, the end).
void term_view_sync();

// Gives the terminal back as it was (modes, cursor, colours) and prints the
// final screen into the normal scrollback. Safe to call when not active.
void term_view_stop();

// At the end of a run: the live view stopped (its final screen goes to the
// scrollback), or, without one, the screen printed as text once the tool has
// cleared it.
void term_show_final_screen(const ConsoleModel &model, bool colour);

// ---------------------------------------------------------------------------
// Keys and the final screen
// ---------------------------------------------------------------------------

const int TERM_KEY_EOF = -1;        // standard input has ended
const int TERM_KEY_INTERRUPTED = -2;  // a signal arrived while waiting

// One byte from standard input without echo; a terminal is switched to
// non-canonical mode (signal keys still work) only for the wait. The wait
// comes back as interrupted every so often, so that a signal which arrived
// just before it is acted upon.
int term_read_key();

// Keys typed before the tool waits for them must not echo either: echo is
// off on a terminal from here to the end of the process (also when a signal
// ends it), then the terminal's own modes come back.
void term_input_quiet();
void term_input_restore();

// The whole screen as 25 lines of text; with colour, SGR sequences carry the
// attributes. utf8 false gives ASCII stand-ins for the glyphs above 0x7F.
std::string term_screen_text(const ConsoleModel &model, bool colour, bool utf8);

// True when the locale's character set is UTF-8 (after setlocale).
bool term_locale_utf8();

#endif
