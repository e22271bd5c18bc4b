// USB host controller identification and legacy keyboard trap disabling.
#include "../display/display.h"
#include "../ports/hostif.h"
#include "../ports/pci_bios.h"
#include "chipset.h"

namespace {

const uint8_t PCI_BUS = 0;  // every known USB function sits on bus 0

// ---------------------------------------------------------------------------
// The two ways to switch the traps off
// ---------------------------------------------------------------------------

// The legacy register of the chipset's first function, its trap bits
// cleared, written to every legacy function of the row.
int16_t clear_legacy_registers(const ChipsetRow &row)
{
    uint16_t legacy = pci_read_config_word(PCI_BUS, row.devfn, PCI_USB_LEGACY);
    if (legacy == PCI_ABSENT)
        return -1;
    uint8_t cleared = uint8_t(legacy & ~USB_LEGACY_TRAPS & 0xFF);
    for (uint8_t i = 0; i < row.count; ++i)
        if (row.functions[i].legacy)  // BIOS status unused
            (void)pci_write_config_byte(PCI_BUS, row.functions[i].devfn, PCI_USB_LEGACY, cleared);
    return int16_t(legacy & 0xFF);
}

// The MCP79 has no legacy register in PCI space; its emulation is switched
// off through an I/O port that may still be busy after power-on.
int16_t write_legacy_port(void)
{
    (void)wait_input_empty(MCP79_LEGACY_PORT);  // the write goes out whatever the wait says
    port_out(MCP79_LEGACY_PORT, MCP79_LEGACY_OFF);
    return 0;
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
            return row.traps == TRAPS_MCP79_PORT ? write_legacy_port() : clear_legacy_registers(row);
    return -1;
}
