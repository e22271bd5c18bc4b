// printf and scanf subsets used by the tool, written once for all backends.
#include "textfmt.h"

#include "../../seam/platform.h"

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

namespace {

struct Conversion {
    bool left;
    bool zero;
    unsigned width;
};

struct Counter {
    FmtSink sink;
    void *context;
    size_t count;
    void put(char c) {
        sink(context, c);
        ++count;
    }
};

void emit_padded(Counter &out, const Conversion &conv, const char *text, size_t length)
{
    size_t pad = conv.width > length ? conv.width - length : 0;
    if (!conv.left) {
        // A zero pad goes after the sign, as printf puts it.
        if (conv.zero && length > 0 && text[0] == '-') {
            out.put('-');
            ++text;
            --length;
        }
        while (pad-- > 0)
            out.put(conv.zero ? '0' : ' ');
        pad = 0;
    }
    for (size_t i = 0; i < length; ++i)
        out.put(text[i]);
    while (pad-- > 0)
        out.put(' ');
}

// Digits of value in the given base, most significant first, into digits[];
// returns how many. 22 places hold any 64-bit value in base 8 or above.
size_t to_digits(unsigned long value, unsigned base, bool upper, char *digits)
{
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char reversed[24];
    size_t n = 0;
    do {
        reversed[n++] = set[value % base];
        value /= base;
    } while (value != 0);
    for (size_t i = 0; i < n; ++i)
        digits[i] = reversed[n - 1 - i];
    return n;
}

}  // namespace

size_t fmt_vformat(FmtSink sink, void *context, const char *format, va_list args)
{
    Counter out{sink, context, 0};
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        ++p;
        Conversion conv{false, false, 0};
        for (;; ++p) {
            if (*p == '-')
                conv.left = true;
            else if (*p == '0')
                conv.zero = true;
            else
                break;
        }
        while (*p >= '0' && *p <= '9')
            conv.width = conv.width * 10 + unsigned(*p++ - '0');
        bool is_long = false;
        if (*p == 'l') {
            is_long = true;
            ++p;
        }
        char buffer[26];
        switch (*p) {
        case '%':
            out.put('%');
            break;
        case 'c':
            buffer[0] = char(va_arg(args, int));
            conv.zero = false;
            emit_padded(out, conv, buffer, 1);
            break;
        case 's': {
            const char *text = va_arg(args, const char *);
            if (text == nullptr)
                text = "(null)";
            size_t length = 0;
            while (text[length] != '\0')
                ++length;
            conv.zero = false;
            emit_padded(out, conv, text, length);
            break;
        }
        case 'd':
        case 'i': {
            long value = is_long ? va_arg(args, long) : long(va_arg(args, int));
            size_t n = 0;
            unsigned long magnitude = (unsigned long)value;
            if (value < 0) {
                buffer[n++] = '-';
                magnitude = 0UL - magnitude;
            }
            n += to_digits(magnitude, 10, false, buffer + n);
            emit_padded(out, conv, buffer, n);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            unsigned long value =
                is_long ? va_arg(args, unsigned long) : (unsigned long)va_arg(args, unsigned);
            unsigned base = *p == 'u' ? 10 : 16;
            size_t n = to_digits(value, base, *p == 'X', buffer);
            emit_padded(out, conv, buffer, n);
            break;
        }
        case '\0':
            return out.count;  // a lone '%' at the end prints nothing
        default:
            out.put('%');
            out.put(*p);
            break;
        }
    }
    return out.count;
}

namespace {

struct BoundedBuffer {
    char *buffer;
    size_t size;
    size_t used;
};

void buffer_sink(void *context, char c)
{
    BoundedBuffer *b = static_cast<BoundedBuffer *>(context);
    if (b->used + 1 < b->size)
        b->buffer[b->used++] = c;
}

}  // namespace

size_t fmt_vbuffer(char *buffer, size_t size, const char *format, va_list args)
{
    BoundedBuffer b{buffer, size, 0};
    size_t produced = fmt_vformat(buffer_sink, &b, format, args);
    if (size > 0)
        buffer[b.used] = '\0';
    return produced;
}

// The platform's bounded formatter is the same on every backend.
void text_format(char *buffer, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fmt_vbuffer(buffer, size, format, args);
    va_end(args);
}

// ---------------------------------------------------------------------------
// Input
// ---------------------------------------------------------------------------

namespace {

bool is_space(int16_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int16_t hex_value(int16_t c)
{
    if (c >= '0' && c <= '9')
        return int16_t(c - '0');
    if (c >= 'a' && c <= 'f')
        return int16_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return int16_t(c - 'A' + 10);
    return -1;
}

// Skips white space; returns the first other character (already read), or -1.
int16_t skip_space(const ScanSource *src)
{
    int16_t c;
    do {
        c = src->get(src->context);
    } while (c >= 0 && is_space(c));
    return c;
}

// One "%Nx" field whose first character c has been read: what strtoul
// reads in base 16 (an optional sign, an optional 0x or 0X, then digits),
// all within width characters. The character after the field stays unread.
// A sign or prefix without a digit after it is no number, as the C
// standard has it (glibc alone takes a bare "0x" for 0). A negative number
// is taken modulo 2^16, as a 16-bit unsigned int holds it.
bool scan_hex(const ScanSource *src, int16_t c, unsigned width, uint16_t *out)
{
    const int16_t NOT_READ = -2;  // the width is used up: nothing read ahead
    unsigned taken = 0;
    auto accept = [&]() { c = ++taken < width ? src->get(src->context) : NOT_READ; };
    bool negative = false, zero = false, prefix = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        accept();
    }
    if (c == '0') {
        zero = true;
        accept();
        if (c == 'x' || c == 'X') {
            prefix = true;
            accept();
        }
    }
    uint16_t value = 0;
    unsigned digits = 0;
    for (; hex_value(c) >= 0; ++digits, accept())
        value = uint16_t(value * 16 + hex_value(c));
    if (c >= 0)
        src->unget(src->context, c);
    if (digits == 0 && (prefix || !zero))
        return false;
    *out = negative ? uint16_t(0u - value) : value;
    return true;
}

}  // namespace

int16_t scan_vformat(const ScanSource *src, const char *format, va_list args)
{
    int16_t converted = 0;
    for (const char *p = format; *p != '\0'; ++p) {
        if (is_space(int16_t((unsigned char)*p))) {
            int16_t c = skip_space(src);
            if (c >= 0)
                src->unget(src->context, c);
            continue;
        }
        if (*p != '%') {
            int16_t c = src->get(src->context);
            if (c < 0)
                return converted == 0 ? int16_t(-1) : converted;
            if (c != (unsigned char)*p) {
                src->unget(src->context, c);
                return converted;
            }
            continue;
        }
        ++p;
        unsigned width = 0;
        while (*p >= '0' && *p <= '9')
            width = width * 10 + unsigned(*p++ - '0');
        if (*p == 'c') {
            int16_t c = src->get(src->context);
            if (c < 0)
                return converted == 0 ? int16_t(-1) : converted;
            *va_arg(args, char *) = char(c);
            ++converted;
        } else if (*p == 'x') {
            if (width == 0)
                width = 4;  // a uint16_t holds four digits
            int16_t c = skip_space(src);
            if (c < 0)
                return converted == 0 ? int16_t(-1) : converted;
            if (!scan_hex(src, c, width, va_arg(args, uint16_t *)))
                return converted;
            ++converted;
        } else {
            return converted;  // conversions the tool never uses
        }
    }
    return converted;
}
