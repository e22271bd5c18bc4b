// Formatted text in and out, shared by every backend so that every backend
// prints and parses exactly alike. Freestanding: the DOS runtime uses it too.
#ifndef KELVAROS_TEXTFMT_H
#define KELVAROS_TEXTFMT_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Receives the formatted characters one at a time.
typedef void (*FmtSink)(void *context, char c);

// printf subset: %% %s %c %d %i %u %x %X, flags '-' and '0', a width, the
// length modifier 'l' (long). Returns the number of characters produced.
size_t fmt_vformat(FmtSink sink, void *context, const char *format, va_list args);

// Bounded formatting into a buffer; always terminates it when size > 0.
size_t fmt_vbuffer(char *buffer, size_t size, const char *format, va_list args);

// The character source of a formatted read.
struct ScanSource {
    int16_t (*get)(void *context);          // next byte 0..255, or -1 at the end
    void (*unget)(void *context, int16_t c);  // push back the byte just read
    void *context;
};

// scanf subset with the C library's rules: a white-space directive skips any
// white space (also none); "%c" stores the next character into a char;
// "%Nx" skips white space and reads at most N hexadecimal digits into a
// uint16_t, failing (and leaving the character unread) when none is there;
// any other character must match. Returns the values converted, or -1 when
// the input ended before the first conversion.
int16_t scan_vformat(const ScanSource *source, const char *format, va_list args);

#endif
