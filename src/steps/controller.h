// The steps that talk to the controller with a line of their own: taking
// it over, its version line and the burner download (controller.cpp).
#ifndef KELVAROS_CONTROLLER_H
#define KELVAROS_CONTROLLER_H

#include "../seam/platform.h"

// The controller's interrupts masked at the start of the run, its output
// drained; 0xFF, with a line that says so, when it gave no command byte.
uint8_t kbc_take_over(void);
uint8_t kbc_show_version(void);  // the "FW version (on-chip): " line
uint8_t download_burner(void);

#endif
