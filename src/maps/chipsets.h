// The chipsets whose USB host controllers trap ports 0x60/0x64, one row
// each: what the tool knows a chipset by, the functions whose legacy
// registers it clears, and how its traps go off. The tool's USB step and
// the simulated machine's chipsets are both made from this table (the
// machine adds only how the registers behave), so a new chipset is a row.
#ifndef KELVAROS_CHIPSETS_H
#define KELVAROS_CHIPSETS_H

#include <cstddef>
#include <cstdint>

#include "pci_regs.h"

// The chipset code of the USB step: 1 and up a row's, CHIPSET_NONE none.
typedef int16_t UsbChipset;

const UsbChipset CHIPSET_CX700 = 1;
const UsbChipset CHIPSET_ICH8 = 2;
const UsbChipset CHIPSET_ICH7 = 3;
const UsbChipset CHIPSET_ICH9 = 4;
const UsbChipset CHIPSET_MCP79 = 5;
const UsbChipset CHIPSET_NONE = -1;

// How a chipset's legacy keyboard emulation is switched off.
enum ChipsetTraps : uint8_t {
    TRAPS_PCI_REGISTER,  // the legacy register (0xC0) of each of its UHCI functions
    TRAPS_MCP79_PORT,    // one byte to the MCP79's I/O port; nothing in PCI space
};

// A function on bus 0. legacy: a UHCI function whose legacy register holds
// traps (a BIOS with USB legacy emulation leaves them armed); the tool
// writes these in the order of the row.
struct ChipsetFunction {
    uint8_t devfn;
    uint16_t device;
    bool legacy;
};

const uint8_t CHIPSET_FUNCTIONS_MAX = 10;

struct ChipsetRow {
    UsbChipset code;
    const char *name;     // on the USB step's line; in lower case kelvaros-sim's --chipset
    uint16_t vendor;      // of every function of the row
    // The function it is known by, and the device IDs that count as it.
    uint8_t devfn;
    uint16_t device_mask;
    uint16_t device;
    ChipsetTraps traps;
    uint8_t count;  // functions used of the list below
    ChipsetFunction functions[CHIPSET_FUNCTIONS_MAX];
};

// Rows are tried in order and the first match wins, so the CX700 beats an
// Intel part on the same board.
inline constexpr ChipsetRow CHIPSETS[] = {
    {CHIPSET_CX700, "CX700", PCI_VENDOR_VIA, CX700_USB_DEVFN, 0xFFFF, CX700_USB_ID,
     TRAPS_PCI_REGISTER, 6,
     {{pci_devfn(16, 0), CX700_USB_ID, true},
      {pci_devfn(16, 1), CX700_USB_ID, true},
      {pci_devfn(16, 2), CX700_USB_ID, true},
      {pci_devfn(0, 0), 0x0324, false},    // host bridge
      {pci_devfn(16, 4), 0x3104, false},   // EHCI: no legacy register at 0xC0
      {pci_devfn(17, 0), 0x8324, false}}},  // LPC bridge
    // 29.0 is not 0x2830 itself, so only the masked compare knows it.
    {CHIPSET_ICH8, "ICH8", PCI_VENDOR_INTEL, ICH_USB_DEVFN, ICH8_USB_ID_MASK, ICH8_USB_ID,
     TRAPS_PCI_REGISTER, 8,
     {{pci_devfn(29, 0), 0x2834, true},
      {pci_devfn(29, 1), 0x2835, true},
      {pci_devfn(29, 2), 0x2832, true},
      {pci_devfn(26, 0), 0x2830, true},
      {pci_devfn(26, 1), 0x2831, true},
      {pci_devfn(0, 0), 0x2A00, false},
      {pci_devfn(29, 7), 0x2836, false},
      {pci_devfn(31, 0), 0x2815, false}}},
    {CHIPSET_ICH7, "ICH7", PCI_VENDOR_INTEL, ICH_USB_DEVFN, 0xFFFF, ICH7_USB_ID,
     TRAPS_PCI_REGISTER, 7,
     {{pci_devfn(29, 0), ICH7_USB_ID, true},
      {pci_devfn(29, 1), 0x27C9, true},
      {pci_devfn(29, 2), 0x27CA, true},
      {pci_devfn(29, 3), 0x27CB, true},
      {pci_devfn(0, 0), 0x27A0, false},
      {pci_devfn(29, 7), 0x27CC, false},
      {pci_devfn(31, 0), 0x27B9, false}}},
    {CHIPSET_ICH9, "ICH9", PCI_VENDOR_INTEL, ICH_USB_DEVFN, 0xFFFF, ICH9_USB_ID,
     TRAPS_PCI_REGISTER, 10,
     {{pci_devfn(29, 0), ICH9_USB_ID, true},
      {pci_devfn(29, 1), 0x2935, true},
      {pci_devfn(29, 2), 0x2936, true},
      {pci_devfn(29, 5), 0x293B, true},
      {pci_devfn(26, 0), 0x2937, true},
      {pci_devfn(26, 1), 0x2938, true},
      {pci_devfn(26, 2), 0x2939, true},
      {pci_devfn(0, 0), 0x29C0, false},
      {pci_devfn(29, 7), 0x293A, false},
      {pci_devfn(31, 0), 0x2918, false}}},
    {CHIPSET_MCP79, "MCP79", PCI_VENDOR_NVIDIA, MCP79_USB_DEVFN, 0xFFFF, MCP79_USB_ID,
     TRAPS_MCP79_PORT, 3,
     {{pci_devfn(3, 0), MCP79_USB_ID, false},
      {pci_devfn(0, 0), 0x0A82, false},
      {pci_devfn(3, 1), 0x0AAF, false}}},
};

inline constexpr size_t CHIPSET_COUNT = sizeof CHIPSETS / sizeof CHIPSETS[0];

#endif
