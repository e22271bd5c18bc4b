// Far pointers of the real-mode DOS build.
//
// A block from DOS (INT 21h AH=48h) lies outside the program's own 64 KB
// segment, so a near pointer cannot reach it. FarPtr keeps the linear
// address (segment * 16 + offset) and reaches a byte through FS, which the
// compiler never uses itself; ES and DS stay as the compiler assumes them.
// A linear address makes ++ a plain increment and lets a pointer run to
// base + 65,536 without any segment arithmetic; the segment:offset pair is
// formed again at each access, with the offset always below 16.
#ifndef KELVAROS_PLATFORM_TYPES_H
#define KELVAROS_PLATFORM_TYPES_H

#include <cstdint>

#include "platform_inline.h"

inline uint8_t far_peek(uint32_t linear)
{
    uint8_t value;
    __asm__ __volatile__("movw %w1, %%fs\n\t"
                         "movb %%fs:(%k2), %0"
                         : "=q"(value)
                         : "r"(uint16_t(linear >> 4)), "r"(linear & 0x0F));
    return value;
}

inline void far_poke(uint32_t linear, uint8_t value)
{
    __asm__ __volatile__("movw %w0, %%fs\n\t"
                         "movb %2, %%fs:(%k1)"
                         :
                         : "r"(uint16_t(linear >> 4)), "r"(linear & 0x0F), "q"(value));
}

// What *p yields: reads and writes the byte it stands for. It cannot be
// copied, so passing *p to a printf-style function (which would pass the
// proxy, not the byte) fails to compile instead of printing garbage.
class FarByte {
public:
    explicit FarByte(uint32_t linear) : linear_(linear) {}
    FarByte(const FarByte &) = delete;
    operator uint8_t() const { return far_peek(linear_); }
    FarByte &operator=(uint8_t value)
    {
        far_poke(linear_, value);
        return *this;
    }
    FarByte &operator=(const FarByte &other) { return *this = uint8_t(other); }

private:
    uint32_t linear_;
};

class FarPtr {
public:
    constexpr FarPtr() : linear_(0) {}
    static FarPtr at(uint16_t segment, uint16_t offset)
    {
        return FarPtr(uint32_t(segment) * 16 + offset);
    }

    FarByte operator*() const { return FarByte(linear_); }
    FarPtr &operator++()
    {
        ++linear_;
        return *this;
    }
    bool operator==(FarPtr other) const { return linear_ == other.linear_; }
    bool operator!=(FarPtr other) const { return linear_ != other.linear_; }

    uint32_t linear() const { return linear_; }
    uint16_t segment() const { return uint16_t(linear_ >> 4); }

private:
    constexpr explicit FarPtr(uint32_t linear) : linear_(linear) {}
    uint32_t linear_;  // 0 is the interrupt table, never a DOS block: null
};

inline bool far_is_null(FarPtr p) { return p.linear() == 0; }

// Room for a file's name with its path and terminating zero: DOS's 64
// characters of directory, a drive and an 8.3 name fit easily.
const unsigned FILE_NAME_SIZE = 128;

#endif
