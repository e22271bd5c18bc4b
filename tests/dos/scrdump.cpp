// SCRDUMP.COM FILE: copies the text screen at B800:0000 (80 x 25 cells of
// character and attribute, 4,000 bytes) into FILE, in the layout that the
// simulated PC's raw screen has, so that the two can be compared.
#include "../../src/platform/dos/dos_runtime.h"

const char DOS_PROGRAM_NAME[] = "SCRDUMP";

namespace {

const uint16_t TEXT_SCREEN_SEGMENT = 0xB800;
const uint16_t SCREEN_BYTES = CON_COLS * CON_ROWS * 2;

}  // namespace

int16_t dos_program(int argc, char **argv)
{
    if (argc != 2) {
        out_puts("Usage: SCRDUMP FILE\n");
        return 1;
    }
    FileHandle file = file_open(argv[1], "wb");
    if (file == nullptr) {
        out_puts("SCRDUMP: cannot create the file\n");
        return 1;
    }
    FarPtr cell = FarPtr::at(TEXT_SCREEN_SEGMENT, 0);
    for (uint16_t i = 0; i < SCREEN_BYTES; ++i, ++cell)
        file_putc(file, *cell);
    return file_close(file) == 0 ? 0 : 1;
}
