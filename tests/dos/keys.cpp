// KEYS.COM: puts the characters of its arguments into the BIOS keyboard
// buffer (INT 16h AH=05h), so that the program run after it reads them as
// typed keys. Standard input stays the console: redirected input behaves
// differently from a keyboard at its end.
#include "../../src/platform/dos/dos_runtime.h"
#include "../../src/platform/dos/real_int.h"

const char DOS_PROGRAM_NAME[] = "KEYS";

int16_t dos_program(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        for (const char *p = argv[i]; *p != '\0'; ++p) {
            RealRegs r = regs_ax(0x0500);
            r.ecx = uint8_t(*p);  // CH = scan code 0, CL = the character
            real_int<0x16>(r);
            if (r.al() != 0) {
                out_puts("KEYS: keyboard buffer full\n");
                return 1;
            }
        }
    return 0;
}
