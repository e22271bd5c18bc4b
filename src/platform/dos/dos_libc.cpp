// The few C library functions that the compiler may call on its own for
// copies and clears of objects, even in a freestanding build. String
// instructions keep them small; they run in our own segment (ES = DS).
#include <cstddef>

extern "C" {

void *memset(void *dest, int value, size_t count)
{
    void *d = dest;
    __asm__ __volatile__("addr32 rep stosb" : "+D"(d), "+c"(count) : "a"(value) : "memory");
    return dest;
}

void *memcpy(void *dest, const void *src, size_t count)
{
    void *d = dest;
    __asm__ __volatile__("addr32 rep movsb" : "+D"(d), "+S"(src), "+c"(count) : : "memory");
    return dest;
}

void *memmove(void *dest, const void *src, size_t count)
{
    if (dest <= src)
        return memcpy(dest, src, count);
    // Overlap with the destination above: copy from the top down.
    void *d = static_cast<char *>(dest) + count - 1;
    const void *s = static_cast<const char *>(src) + count - 1;
    __asm__ __volatile__("std\n\t"
                         "addr32 rep movsb\n\t"
                         "cld"
                         : "+D"(d), "+S"(s), "+c"(count)
                         :
                         : "memory");
    return dest;
}

int memcmp(const void *a, const void *b, size_t count)
{
    const unsigned char *p = static_cast<const unsigned char *>(a);
    const unsigned char *q = static_cast<const unsigned char *>(b);
    for (size_t i = 0; i < count; ++i)
        if (p[i] != q[i])
            return p[i] < q[i] ? -1 : 1;
    return 0;
}

}  // extern "C"
