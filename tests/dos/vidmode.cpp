// VIDMODE.COM: VIDMODE 50 sets 80 x 50 text (mode 3, then the 8 x 8 font:
// INT 10h AX=1112h), as a user's MODE CON LINES=50 does; VIDMODE alone ends
// with ERRORLEVEL 0 when the screen is 80 x 25 text (modes 3 or 7, as the
// BIOS data area says), else 1.
#include "../../src/platform/dos/dos_runtime.h"
#include "../../src/platform/dos/real_int.h"

const char DOS_PROGRAM_NAME[] = "VIDMODE";

int16_t dos_program(int argc, char **argv)
{
    if (argc == 2 && argv[1][0] == '5' && argv[1][1] == '0' && argv[1][2] == '\0') {
        RealRegs r = regs_ax(0x0003);
        real_int<0x10>(r);
        r = regs_ax(0x1112);  // BL = 0: font block 0
        real_int<0x10>(r);
        return 0;
    }
    uint8_t mode = *FarPtr::at(0x40, 0x49), columns = *FarPtr::at(0x40, 0x4A);
    uint8_t rows = uint8_t(*FarPtr::at(0x40, 0x84) + 1);
    return (mode == 3 || mode == 7) && columns == 80 && rows == 25 ? 0 : 1;
}
