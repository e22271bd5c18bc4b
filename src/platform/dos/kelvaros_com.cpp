// KELVAROS.COM: the tool on the real-mode runtime.
#include "dos_runtime.h"

const char DOS_PROGRAM_NAME[] = "KELVAROS";

int16_t dos_program(int argc, char **argv)
{
    // The frame needs 80 columns and 25 rows before anything is drawn.
    console_text_mode();
    return kelvaros_main(argc, argv);
}
