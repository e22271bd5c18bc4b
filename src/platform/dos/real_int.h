// Software interrupts of the real-mode runtime, at register level.
#ifndef KELVAROS_DOS_REAL_INT_H
#define KELVAROS_DOS_REAL_INT_H

#include <cstdint>

// One register image for every DOS and BIOS call of the runtime. The full
// 32-bit registers go in and come back, because some services (the PCI
// BIOS) return values in the upper halves and the compiler must know that
// they changed.
struct RealRegs {
    uint32_t eax, ebx, ecx, edx, esi, edi;
    uint8_t carry;  // carry flag after the call

    uint8_t ah() const { return uint8_t(eax >> 8); }
    uint8_t al() const { return uint8_t(eax); }
    uint16_t ax() const { return uint16_t(eax); }
};

// The vector must be an immediate of the INT instruction, hence a template.
// Carry is cleared first: a service that does not exist often returns
// without touching the flags. EBP is saved by hand, since the compiler may
// hold a value there and some BIOSes do not preserve it.
template <uint8_t VECTOR>
inline void real_int(RealRegs &r)
{
    bool carry;
    __asm__ __volatile__("pushl %%ebp\n\t"
                         "clc\n\t"
                         "int %[vector]\n\t"
                         "popl %%ebp"
                         : "+a"(r.eax), "+b"(r.ebx), "+c"(r.ecx), "+d"(r.edx), "+S"(r.esi),
                           "+D"(r.edi), "=@ccc"(carry)
                         : [vector] "i"(VECTOR)
                         : "memory");
    r.carry = carry ? 1 : 0;
}

inline RealRegs regs_ax(uint16_t ax)
{
    RealRegs r = {};
    r.eax = ax;
    return r;
}

// The DOS services of INT 21h.
inline void dos_call(RealRegs &r) { real_int<0x21>(r); }

// Our own segment: CS = DS = ES = SS in a .COM program.
inline uint16_t own_segment(void)
{
    uint16_t segment;
    __asm__("movw %%cs, %0" : "=r"(segment));
    return segment;
}

// Near pointers are offsets in our segment, and DOS takes them in DX etc.
inline uint32_t near_offset(const void *p) { return uint32_t(uintptr_t(p)); }

#endif
