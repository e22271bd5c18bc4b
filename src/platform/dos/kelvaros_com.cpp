// KELVAROS.COM: the tool on the real-mode runtime.
#include "dos_runtime.h"

const char DOS_PROGRAM_NAME[] = "KELVAROS";

int16_t dos_program(int argc, char **argv) { return kelvaros_main(argc, argv); }
