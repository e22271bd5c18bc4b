// Every machine of the simulated PC, with what the tool must make of it: on
// a chipset of the tool's table it finds that row (not an earlier one whose
// IDs also match), shows its name on the USB line, and meets the traps
// armed at power-on; on the two machines without one it finds none. The
// tests that cover every machine take their rows from here.
#ifndef KELVAROS_TESTS_MACHINES_H
#define KELVAROS_TESTS_MACHINES_H

#include <cctype>
#include <string>
#include <vector>

#include "maps/chipsets.h"

struct MachineCase {
    std::string name;      // as --chipset takes it
    UsbChipset code;       // what find_usb_controller yields
    std::string usb_line;  // the result on the USB line; "" when the PCI BIOS step failed
    bool trapped;          // ports 0x60/0x64 trapped at power-on
};

inline std::vector<MachineCase> every_machine()
{
    std::vector<MachineCase> machines;
    for (const ChipsetRow &row : CHIPSETS) {
        std::string name = row.name;
        for (char &c : name)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        machines.push_back({name, row.code, row.name, true});
    }
    machines.push_back({"unknown", CHIPSET_NONE, "FAILED", false});
    machines.push_back({"no-pci", CHIPSET_NONE, "", false});
    return machines;
}

#endif
