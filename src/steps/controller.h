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
// The loader's verdict on a download: 0 accepted, 0xFF refused or no
// verdict among the bytes read (the first of them shown on the line), 1
// timed out.
uint8_t download_verdict(void);
// The same verdict read by a run that did not send the download (its
// process died before it took the verdict): nothing shown or noted.
uint8_t loader_verdict(void);
// Whether a burner answers on 0x62/0x66: its port drained, then a
// set-address and one read within the handshake bounds. What a burner
// left by another process was last told is not known: this asks it
// afresh.
bool burner_answers(void);

#endif
