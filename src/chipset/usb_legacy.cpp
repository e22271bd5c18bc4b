// USB host controller identification and legacy keyboard trap disabling.
#include "../display/display.h"
#include "../hostif/hostif.h"
#include "chipset.h"

namespace {

const uint8_t PCI_BUS = 0;  // every known USB function sits on bus 0
const uint8_t LEGACY_FUNCTIONS_MAX = 7;

// ---------------------------------------------------------------------------
// The two ways to switch the traps off
// ---------------------------------------------------------------------------

struct ChipsetRow;
typedef int16_t (*TrapsOff)(const ChipsetRow &row);

// The legacy register of the chipset's first function, its trap bits
// cleared, written to every function of the row.
int16_t clear_legacy_registers(const ChipsetRow &row);

// The MCP79 has no legacy register in PCI space; its emulation is switched
// off through an I/O port that may still be busy after power-on.
int16_t write_legacy_port(const ChipsetRow &)
{
    (void)wait_input_empty(MCP79_LEGACY_PORT);  // the write goes out whatever the wait says
    port_out(MCP79_LEGACY_PORT, MCP79_LEGACY_OFF);
    return 0;
}

// ---------------------------------------------------------------------------
// The chipsets
// ---------------------------------------------------------------------------

// A chipset is known by one function on bus 0; rows are tried in order and
// the first match wins, so the CX700 beats an Intel part on the same board.
struct ChipsetRow {
    UsbChipset code;
    const char *name;
    uint8_t devfn;         // the function it is known by; its legacy register is read
    uint16_t vendor;
    uint16_t device_mask;  // applied to the device ID before the compare
    uint16_t device;
    TrapsOff traps_off;
    uint8_t count;         // the functions whose legacy register gets the new byte
    uint8_t devfns[LEGACY_FUNCTIONS_MAX];
};

const ChipsetRow CHIPSETS[] = {
    {CHIPSET_CX700, "CX700", CX700_USB_DEVFN, PCI_VENDOR_VIA, 0xFFFF, CX700_USB_ID,
     clear_legacy_registers, 3, {CX700_USB_DEVFN, CX700_USB_DEVFN_2, CX700_USB_DEVFN_3}},
    {CHIPSET_ICH8, "ICH8", ICH_USB_DEVFN, PCI_VENDOR_INTEL, ICH8_USB_ID_MASK, ICH8_USB_ID,
     clear_legacy_registers, 5,
     {ICH_USB_DEVFN, ICH_USB_D29F1, ICH_USB_D29F2, ICH_USB_D26F0, ICH_USB_D26F1}},
    {CHIPSET_ICH7, "ICH7", ICH_USB_DEVFN, PCI_VENDOR_INTEL, 0xFFFF, ICH7_USB_ID,
     clear_legacy_registers, 4, {ICH_USB_DEVFN, ICH_USB_D29F1, ICH_USB_D29F2, ICH_USB_D29F3}},
    {CHIPSET_ICH9, "ICH9", ICH_USB_DEVFN, PCI_VENDOR_INTEL, 0xFFFF, ICH9_USB_ID,
     clear_legacy_registers, 7,
     {ICH_USB_DEVFN, ICH_USB_D29F1, ICH_USB_D29F2, ICH_USB_D29F5, ICH_USB_D26F0, ICH_USB_D26F1,
      ICH_USB_D26F2}},
    {CHIPSET_MCP79, "MCP79", MCP79_USB_DEVFN, PCI_VENDOR_NVIDIA, 0xFFFF, MCP79_USB_ID,
     write_legacy_port, 0, {}},
};

int16_t clear_legacy_registers(const ChipsetRow &row)
{
    uint16_t legacy = pci_read_config_word(PCI_BUS, row.devfn, PCI_USB_LEGACY);
    if (legacy == PCI_ABSENT)
        return -1;
    uint8_t cleared = uint8_t(legacy & ~USB_LEGACY_TRAPS & 0xFF);
    for (uint8_t i = 0; i < row.count; ++i)
        (void)pci_write_config_byte(PCI_BUS, row.devfns[i], PCI_USB_LEGACY, cleared);  // BIOS status unused
    return int16_t(legacy & 0xFF);
}

bool chipset_matches(const ChipsetRow &row)
{
    if (pci_read_config_word(PCI_BUS, row.devfn, PCI_VENDOR_ID) != row.vendor)
        return false;
    uint16_t device = pci_read_config_word(PCI_BUS, row.devfn, PCI_DEVICE_ID);
    return (device & row.device_mask) == row.device;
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
    for (const ChipsetRow &row : CHIPSETS)
        if (chipset_matches(row)) {
            end_step(row.name);
            return row.code;
        }
    end_step("FAILED");
    return CHIPSET_NONE;
}

int16_t disable_usb_legacy(UsbChipset code)
{
    for (const ChipsetRow &row : CHIPSETS)
        if (row.code == code)
            return row.traps_off(row);
    return -1;
}
