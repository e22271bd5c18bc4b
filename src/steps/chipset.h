// The chipset step: the USB host controller identified from the chipset
// table, and its legacy keyboard traps disabled.
#ifndef KELVAROS_CHIPSET_H
#define KELVAROS_CHIPSET_H

#include "../maps/chipsets.h"
#include "../seam/platform.h"

UsbChipset find_usb_controller(void);
int16_t disable_usb_legacy(UsbChipset code);

#endif
