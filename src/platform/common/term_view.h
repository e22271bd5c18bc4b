// The 80 x 25 screen model shown live in a terminal (ncursesw), shared by
// kelvaros on Linux and by kelvaros-sim. Hosted code: not part of the core.
#ifndef KELVAROS_TERM_VIEW_H
#define KELVAROS_TERM_VIEW_H

#include <functional>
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

// Whether the view shows plain lines: asked for, or standard output a
// terminal that cannot show the screen live (smaller than 80 x 25, or of
// unknown size as a serial console often is), which is said on standard
// error unless asked for (program: the name the line begins with).
bool term_plain_chosen(const char *program, bool asked, bool terminal, const TermSize &size);

// ---------------------------------------------------------------------------
// The view
// ---------------------------------------------------------------------------

// Shows model on standard output from now on, live in full-screen mode or,
// with plain, as plain lines: each screen line once it is complete (a step
// line with its figure and result, the failure texts, the question), the
// percentage of a progress bar at most once per 10 %, no cursor control.
// A terminal type that the terminal database does not know, or that cannot
// place the cursor, gives the plain lines instead, with a line saying so on
// standard error (program: the name it begins with). That is found out
// once per process: the live view is never tried again after it.
void term_view_start(const ConsoleModel *model, bool plain, const char *program);
bool term_view_active();

// Called as the model changes: redraws when the model changed and at least
// 1/60 s has passed since the last redraw, so per-byte updates cost nothing
// on the wire; the plain lines come as soon as they are complete. Cheap
// when nothing changed.
void term_view_update();

// The terminal is written behind the view's back for a while (the
// kernel's messages on a console as a driver is unbound or bound): for the
// next ms milliseconds the live view repaints the whole screen at each
// update, at the display rate, changed or not.
void term_view_repaint_for(uint32_t ms);

// The tool waits (a key, a delay): redraws now if the model changed; the
// plain view also writes the line at the cursor (the question).
void term_view_sync();

// Gives the terminal back as it was (modes, cursor, colours) and prints the
// final screen into the normal scrollback; the plain view writes what it
// has not written yet. Safe to call when not active.
void term_view_stop();

// The terminal given back as it was, without a final screen or a line of
// the plain view: from a process that outlives the one that drew it (the
// Linux tool's guard, after the tool was killed), which may have been made
// before the view started (live_elsewhere: the other process drew a live
// view, whose alternate screen and cursor are left here by the terminal's
// own sequences). The typed-keys modes too.
void term_view_abandon(bool live_elsewhere = false);

// At the end of a run: the view stopped (the live view's final screen goes
// to the scrollback), or, without one, the screen printed as text once the
// tool has cleared it.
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

// Drops what was typed on the terminal and not yet read; standard input
// that is no terminal is left alone.
void term_drop_typeahead();

// A key from standard input, waited for slice by slice with between() run
// after each interrupted slice (where the caller looks at signals or keeps
// its view going); false once standard input has ended.
bool term_wait_key(uint8_t *key, const std::function<void()> &between);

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
