// Port I/O and the interrupt flag of the real-mode build, inline.
//
// The handshake polls a status port and reads port 0x80 as its delay, a
// million times per wait at most. As calls, every access pays a frame of
// 32-bit pushes and a CALLL: several times the access itself, and on an
// emulated CPU every one of those stores is a slow path. platform.h
// declares the same functions after this header, so the core's calls
// become the bare IN and OUT instructions.
#ifndef KELVAROS_DOS_PORT_IO_H
#define KELVAROS_DOS_PORT_IO_H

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

#endif
