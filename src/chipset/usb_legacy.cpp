// USB host controller identification and legacy keyboard trap disabling.
#include "../display/display.h"
#include "../hostif/hostif.h"
#include "chipset.h"

namespace {

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

// A chipset is known by one function on bus 0; rows are tried in order and
// the first match wins, so the CX700 beats an Intel part on the same board.
struct ChipsetMatch {
    UsbChipset code;
    const char *name;
    uint8_t devfn;
    uint16_t vendor;
    uint16_t device_mask;  // applied to the device ID before the compare
    uint16_t device;
};

const ChipsetMatch IDENTIFY[] = {
    {CHIPSET_CX700, "CX700", CX700_USB_DEVFN, PCI_VENDOR_VIA, 0xFFFF, CX700_USB_ID},
    {CHIPSET_ICH8, "ICH8", ICH_USB_DEVFN, PCI_VENDOR_INTEL, ICH8_USB_ID_MASK, ICH8_USB_ID},
    {CHIPSET_ICH7, "ICH7", ICH_USB_DEVFN, PCI_VENDOR_INTEL, 0xFFFF, ICH7_USB_ID},
    {CHIPSET_ICH9, "ICH9", ICH_USB_DEVFN, PCI_VENDOR_INTEL, 0xFFFF, ICH9_USB_ID},
    {CHIPSET_MCP79, "MCP79", MCP79_USB_DEVFN, PCI_VENDOR_NVIDIA, 0xFFFF, MCP79_USB_ID},
};

const uint8_t LEGACY_FUNCTIONS_MAX = 7;

// The USB functions whose legacy support register gets the new byte, all
// derived from the one register read first.
struct LegacyFunctions {
    UsbChipset code;
    uint8_t read_devfn;
    uint8_t count;
    uint8_t devfns[LEGACY_FUNCTIONS_MAX];
};

const LegacyFunctions DISABLE[] = {
    {CHIPSET_CX700, pci_devfn(16, 0), 3, {pci_devfn(16, 0), pci_devfn(16, 1), pci_devfn(16, 2)}},
    {CHIPSET_ICH8, pci_devfn(29, 0), 5,
     {pci_devfn(29, 0), pci_devfn(29, 1), pci_devfn(29, 2), pci_devfn(26, 0), pci_devfn(26, 1)}},
    {CHIPSET_ICH7, pci_devfn(29, 0), 4,
     {pci_devfn(29, 0), pci_devfn(29, 1), pci_devfn(29, 2), pci_devfn(29, 3)}},
    {CHIPSET_ICH9, pci_devfn(29, 0), 7,
     {pci_devfn(29, 0), pci_devfn(29, 1), pci_devfn(29, 2), pci_devfn(29, 5), pci_devfn(26, 0),
      pci_devfn(26, 1), pci_devfn(26, 2)}},
};

const uint8_t PCI_BUS = 0;  // every known USB function sits on bus 0

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

uint8_t chipset_matches(const ChipsetMatch &row)
{
    if (pci_read_config_word(PCI_BUS, row.devfn, PCI_VENDOR_ID) != row.vendor)
        return 0;
    uint16_t device = pci_read_config_word(PCI_BUS, row.devfn, PCI_DEVICE_ID);
    return (device & row.device_mask) == row.device ? 1 : 0;
}

const LegacyFunctions *legacy_functions(UsbChipset code)
{
    for (const LegacyFunctions &row : DISABLE)
        if (row.code == code)
            return &row;
    return nullptr;
}

// The MCP79 has no legacy register in PCI space; its emulation is switched
// off through an I/O port that may still be busy after power-on.
int16_t disable_mcp79_legacy(void)
{
    (void)wait_input_empty(MCP79_LEGACY_PORT);  // the write goes out whatever the wait says
    port_out(MCP79_LEGACY_PORT, MCP79_LEGACY_OFF);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Steps
// ---------------------------------------------------------------------------

UsbChipset find_usb_controller(void)
{
    begin_step("Finding PCI BIOS .......");
    fill_dots();
    if (!pci_bios_present()) {
        end_step("FAILED");
        return CHIPSET_NONE;
    }
    end_step("PASS");

    begin_step("Finding USB controller .....");
    fill_dots();
    for (const ChipsetMatch &row : IDENTIFY)
        if (chipset_matches(row)) {
            end_step(row.name);
            return row.code;
        }
    end_step("FAILED");
    return CHIPSET_NONE;
}

int16_t disable_usb_legacy(UsbChipset code)
{
    if (code == CHIPSET_MCP79)
        return disable_mcp79_legacy();
    const LegacyFunctions *row = legacy_functions(code);
    if (row == nullptr)
        return -1;
    uint16_t legacy = pci_read_config_word(PCI_BUS, row->read_devfn, PCI_USB_LEGACY);
    if (legacy == PCI_ABSENT)
        return -1;
    uint8_t cleared = uint8_t(legacy & ~USB_LEGACY_TRAPS & 0xFF);
    for (uint8_t i = 0; i < row->count; ++i)
        (void)pci_write_config_byte(PCI_BUS, row->devfns[i], PCI_USB_LEGACY, cleared);  // BIOS status unused
    return int16_t(legacy & 0xFF);
}
