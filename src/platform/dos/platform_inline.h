// The platform functions that the real-mode build defines inline.
//
// The handshake polls a status port and reads port 0x80 as its delay, up to
// a million times a wait, and the counters and the percentage ask where the
// cursor is at every byte. As calls, each of these pays a frame of 32-bit
// pushes and a CALLL, several times the work itself; on a slow machine that
// is time, and on an emulated CPU every one of those stores is a slow path.
// platform.h declares the same functions after this header, so the core's
// calls become the bare instructions.
#ifndef KELVAROS_DOS_PLATFORM_INLINE_H
#define KELVAROS_DOS_PLATFORM_INLINE_H

#include <cstdint>

inline uint8_t port_in(uint16_t port)
{
    uint8_t value;
    __asm__ __volatile__("inb %w1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

inline void port_out(uint16_t port, uint8_t value)
{
    __asm__ __volatile__("outb %0, %w1" : : "a"(value), "Nd"(port));
}

inline void irq_disable(void) { __asm__ __volatile__("cli" : : : "memory"); }
inline void irq_enable(void) { __asm__ __volatile__("sti" : : : "memory"); }

// The console's cursor (0-based, as the BIOS counts) and attribute, kept
// by dos_console.cpp: the cursor always as the BIOS has it.
struct DosConsole {
    uint8_t col, row;
    uint8_t attribute;
};
extern DosConsole dos_console;

inline uint8_t con_col(void) { return uint8_t(dos_console.col + 1); }
inline uint8_t con_row(void) { return uint8_t(dos_console.row + 1); }
// The passes set the same attribute at every byte: a store only for a change.
inline void con_set_attr(uint8_t attr)
{
    if (dos_console.attribute != attr)
        dos_console.attribute = attr;
}

// One stream of dos_file.cpp: a DOS handle and a sector-sized buffer, used
// for reading or for writing, never both. A pass hands every byte of a
// 64 KB file through file_getc or file_putc; the byte from or into the
// buffer is written here (inlined whatever the size limits of -Os say),
// everything else is the _more half's.
struct PlatFile {
    uint16_t handle;
    uint8_t in_use;
    uint8_t writing;
    uint8_t text;      // "r": CR LF reads as LF, Ctrl-Z ends the file
    uint8_t at_end;    // the handle has no more bytes, or Ctrl-Z was read
    uint8_t error;     // a read or write failed; sticky until rewind
    int16_t pushed;    // a character given back by the formatted read, or -1
    uint16_t fill;     // bytes in the buffer (read), or waiting to go (write)
    uint16_t next;     // the next byte to hand out (read)
    uint8_t buffer[512];
};

int16_t file_getc_more(PlatFile *file);
int16_t file_putc_more(PlatFile *file, uint8_t value);

__attribute__((always_inline)) inline int16_t file_getc(PlatFile *file)
{
    if (!file->text && !file->writing && file->pushed < 0 && file->next != file->fill)
        return file->buffer[file->next++];
    return file_getc_more(file);
}

__attribute__((always_inline)) inline int16_t file_putc(PlatFile *file, uint8_t value)
{
    if (file->writing && !file->error && file->fill != sizeof file->buffer) {
        file->buffer[file->fill++] = value;
        return value;
    }
    return file_putc_more(file, value);
}

#endif
