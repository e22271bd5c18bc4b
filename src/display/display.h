// Console display: the frame, the step lines and their scrolling area, the
// cursor shape, dot leaders, counters and the percentage bar.
#ifndef KELVAROS_DISPLAY_H
#define KELVAROS_DISPLAY_H

#include "../seam/platform.h"

// Text attributes (PC text mode: bits 0-3 foreground, 4-6 background, 7 blink).
const uint8_t ATTR_LABEL = 7;          // light grey on black
const uint8_t ATTR_RESULT = 14;        // yellow on black
const uint8_t ATTR_BOX = 17;           // blue on blue
const uint8_t ATTR_TRACK = 119;        // light grey on light grey
const uint8_t ATTR_PROGRAM_BAR = 65;   // blue on red
const uint8_t ATTR_VERIFY_BAR = 36;    // red on green

// Code page 437 bar characters.
const uint8_t BAR_PROGRAM = 0xB0;  // light shade
const uint8_t BAR_VERIFY = 0xFB;   // square-root sign

// Screen places.
const uint8_t STEP_FIRST_ROW = 7;   // the screen row of the first step line
const uint8_t STEP_LAST_ROW = 17;   // the step area scrolls once lines pass it
const uint8_t CLOSING_ROW = 23;
const uint8_t FAIL_TEXT_COL = 55;   // where the flash steps write their failure texts

struct StepCursor {
    uint8_t label_col;   // 10
    uint8_t row;         // step row: grows past 17 while lines stay on row 17
    uint8_t result_col;  // 65
};

extern StepCursor step_cursor;

// The steps format their running texts here before writing them.
const size_t TEXT_BUFFER_SIZE = 80;
extern char text_buffer[TEXT_BUFFER_SIZE];

// Frame and cursor
void hide_cursor(void);
void show_cursor(void);
void end_display(void);
void show_banner(void);
void paint_frame(void);            // clear, hide cursor, frame, banner, layout
bool frame_painted(void);          // once paint_frame has run
void init_step_layout(void);

// Step lines
void show_step(uint8_t col, uint8_t row, uint8_t attr, const char *text);
void show_message(uint8_t new_line, const char *text);
uint8_t step_screen_row(uint8_t row);  // the screen row of a step row
void begin_step(const char *label);    // advance the step row, show the label
// The label on the current step row, then the row moved on past it: for a
// line whose row was advanced ahead of it.
void show_step_label(const char *label);
void skip_step_row(void);              // advance the step row, showing nothing
void end_step(const char *result);     // the result word on the current step line
void goto_fail_text(void);             // column 55 of the current step line

// Progress indicators
void fill_dots(void);
void show_counter(uint32_t count);     // "\b\b\b\b\b%05lX" at the cursor
void clear_counter(void);              // five dots in place of the counter
void show_percent(uint8_t percent, uint8_t bar_char, uint8_t attr);
void clear_progress_area(void);

// Put the display's module state back to how the program starts.
void display_start(void);
void progress_start(void);
// A step line or the frame was written: the counter and the figure must
// be written whole on their next update.
void progress_forget(void);

#endif
