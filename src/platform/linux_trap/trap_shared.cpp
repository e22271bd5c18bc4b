// What both sides of the shared block name alike.
#include "trap_shared.h"

const char *const TRAP_FD_VARIABLE = "KELVAROS_TRAP_FD";
