// KEYS.COM: puts the characters of its arguments into the BIOS keyboard
// buffer (INT 16h AH=05h), so that the program run after it reads them as
// typed keys. Standard input stays the console: redirected input behaves
// differently from a keyboard at its end. ~XX is the character XX (two
// hexadecimal digits: ~1B is Esc), ^XX an extended key, character 0 and
// scan code XX (^3B is F1, ^00 the 0000h that the BIOS stores for
// Ctrl-Break).
#include "../../src/platform/dos/dos_runtime.h"
#include "../../src/platform/dos/real_int.h"

const char DOS_PROGRAM_NAME[] = "KEYS";

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The buffer word of the key at p (CH the scan code, CL the character),
// and how many characters of the argument it took.
uint16_t key_word(const char *p, int *taken)
{
    int high = p[0] != '\0' ? hex_digit(p[1]) : -1;
    int low = high >= 0 ? hex_digit(p[2]) : -1;
    if ((p[0] == '~' || p[0] == '^') && low >= 0) {
        *taken = 3;
        uint16_t code = uint16_t(high << 4 | low);
        return p[0] == '~' ? code : uint16_t(code << 8);
    }
    *taken = 1;
    return uint8_t(*p);  // scan code 0, the character
}

}  // namespace

int16_t dos_program(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        for (const char *p = argv[i]; *p != '\0';) {
            int taken;
            RealRegs r = regs_ax(0x0500);
            r.ecx = key_word(p, &taken);
            p += taken;
            real_int<0x16>(r);
            if (r.al() != 0) {
                out_puts("KEYS: keyboard buffer full\n");
                return 1;
            }
        }
    return 0;
}
