// The simulated chipsets and their USB legacy keyboard traps.
#include "chipset_model.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

#include "../../maps/chipsets.h"
#include "../../maps/ports.h"

namespace {

// ---------------------------------------------------------------------------
// The machines
// ---------------------------------------------------------------------------

// The five chipsets come from the tool's own table; the machine adds the
// two set-ups on which the tool must find nothing.
struct FunctionRow {
    uint8_t devfn;
    uint16_t vendor, device_id;
    bool usb_legacy;  // a UHCI function whose traps the BIOS left armed
};

// One machine --chipset can choose, flattened from the tool's table. pci_bios decides whether INT
// 1Ah gets a hook at all, and mcp79_port whether the legacy port exists and starts out trapping.
struct MachineRow {
    std::string name;
    bool pci_bios;
    bool mcp79_port;
    std::vector<FunctionRow> functions;
};

const uint16_t AMD = 0x1022;

std::vector<MachineRow> make_machines()
{
    std::vector<MachineRow> machines;
    for (const ChipsetRow &row : CHIPSETS) {
        std::string name = row.name;
        // Lower case, since find_machine compares exactly and the help prints the names as they
        // stand here.
        for (char &c : name)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        MachineRow m{name, true, row.traps == TRAPS_MCP79_PORT, {}};
        for (uint8_t i = 0; i < row.count; ++i) {
            const ChipsetFunction &f = row.functions[i];
            m.functions.push_back({f.devfn, row.vendor, f.device, f.legacy});
        }
        machines.push_back(m);
    }
    // By name in the help and the docs, whatever order the tool tries them in.
    std::sort(machines.begin(), machines.end(),
              [](const MachineRow &a, const MachineRow &b) { return a.name < b.name; });
    // A PCI BIOS, and nothing at the places the tool looks.
    machines.push_back({"unknown", true, false,
                        {{pci_devfn(0, 0), AMD, 0x1450, false},
                         {pci_devfn(1, 0), AMD, 0x1452, false},
                         {pci_devfn(20, 0), AMD, 0x790B, false},
                         {pci_devfn(20, 3), AMD, 0x790E, false}}});
    // Added after the sort, like the row before it, so these two stay at the end and the help
    // closes with "unknown or no-pci".
    machines.push_back({"no-pci", false, false, {}});
    return machines;
}

const std::vector<MachineRow> MACHINES = make_machines();

// Null for a name not in the table. The pointer stays good because MACHINES is const and never
// grows.
const MachineRow *find_machine(const std::string &name)
{
    for (const MachineRow &m : MACHINES)
        if (name == m.name)
            return &m;
    return nullptr;
}

// Until a chipset is installed this is a model with a state of its own and no functions, so
// sim_chipset() has something to return. Devices and the BIOS hook hold their own references, so
// replacing it does not pull the model from under them.
std::shared_ptr<ChipsetModel> current = std::make_shared<ChipsetModel>();

// ---------------------------------------------------------------------------
// Bus devices
// ---------------------------------------------------------------------------

// The legacy emulation: while armed it takes 0x60/0x64 before the keyboard
// controller sees them.
class TrapDevice : public SimPortDevice {
public:
    explicit TrapDevice(std::shared_ptr<ChipsetModel> model) : model_(std::move(model)) {}
    bool claims(uint16_t port) const override
    {
        // Asks the model anew on each call, so the device gives up both ports once the last trap
        // is cleared, without being taken off the bus.
        return (port == KBC_DATA || port == KBC_STATUS) && model_->trapped();
    }
    uint8_t in(uint16_t port, uint64_t) override
    {
        return port == KBC_STATUS ? SIM_TRAP_IDLE_STATUS : SIM_TRAP_IDLE_DATA;
    }
    void out(uint16_t, uint8_t, uint64_t) override {}  // swallowed by the emulation

private:
    std::shared_ptr<ChipsetModel> model_;
};

class Mcp79Port : public SimPortDevice {
public:
    explicit Mcp79Port(std::shared_ptr<ChipsetModel> model) : model_(std::move(model)) {}
    bool claims(uint16_t port) const override { return port == MCP79_LEGACY_PORT; }
    uint8_t in(uint16_t, uint64_t now) override { return model_->mcp79_in(now); }
    void out(uint16_t, uint8_t value, uint64_t now) override { model_->mcp79_out(value, now); }

private:
    std::shared_ptr<ChipsetModel> model_;
};

// Stores low byte first, as configuration space is laid out: 0x203F puts 0x3F at reg and 0x20 at
// reg + 1. Both places must lie inside the array; nothing here checks it.
void put_word(std::array<uint8_t, PCI_CONFIG_SIZE> &config, uint8_t reg, uint16_t value)
{
    config[reg] = uint8_t(value);
    config[reg + 1] = uint8_t(value >> 8);
}

// Vendor and device IDs are hardwired.
bool read_only(uint8_t reg) { return reg < 4; }

}  // namespace

// ---------------------------------------------------------------------------
// Configuration space
// ---------------------------------------------------------------------------

ChipsetModel::ChipsetModel(ChipsetState *state)
    : own_(state == nullptr ? new ChipsetState() : nullptr), st_(state != nullptr ? *state : *own_)
{
}

// The pointer leads into the state's list itself, so it must not be kept across an erase, which
// moves later entries down.
ChipsetFunctionState *ChipsetModel::find(uint8_t devfn)
{
    for (ChipsetFunctionState &f : st_.functions)
        if (f.devfn == devfn)
            return &f;
    return nullptr;
}

const ChipsetFunctionState *ChipsetModel::find(uint8_t devfn) const
{
    for (const ChipsetFunctionState &f : st_.functions)
        if (f.devfn == devfn)
            return &f;
    return nullptr;
}

void ChipsetModel::add_function(uint8_t devfn, uint16_t vendor, uint16_t device, bool usb_legacy)
{
    // Registers not set below read as zero. The words go straight into the array, past write_byte,
    // which would refuse the IDs and log the set-up in config_writes as if the tool had done it.
    ChipsetFunctionState function{devfn, {}};
    put_word(function.config, PCI_VENDOR_ID, vendor);
    put_word(function.config, PCI_DEVICE_ID, device);
    if (usb_legacy) {
        put_word(function.config, PCI_USB_LEGACY, SIM_USB_LEGACY_POWER_ON);
        (void)st_.legacy_functions.push_back(devfn);
    }
    // Replacing in place keeps at most one entry for each devfn, which find relies on, as it stops
    // at the first match.
    if (ChipsetFunctionState *there = find(devfn))
        *there = function;
    else
        (void)st_.functions.push_back(function);  // the table's rows fit
    update_trap();
}

void ChipsetModel::remove_function(uint8_t devfn)
{
    if (ChipsetFunctionState *f = find(devfn))
        st_.functions.erase(f);
    update_trap();
}

bool ChipsetModel::present(uint8_t devfn) const { return find(devfn) != nullptr; }

std::vector<uint8_t> ChipsetModel::functions() const
{
    std::vector<uint8_t> devfns;
    for (const ChipsetFunctionState &f : st_.functions)
        devfns.push_back(f.devfn);
    return devfns;
}

uint8_t ChipsetModel::read_byte(uint8_t bus, uint8_t devfn, uint8_t reg) const
{
    const ChipsetFunctionState *f = find(devfn);
    if (bus != 0 || f == nullptr)
        return 0xFF;
    return f->config[reg];
}

uint16_t ChipsetModel::read_word(uint8_t bus, uint8_t devfn, uint8_t reg) const
{
    // Absent functions need no case of their own: two bytes of 0xFF join to 0xFFFF. For a present
    // one, bytes 0x22 and 0x10 give 0x1022.
    return uint16_t(read_byte(bus, devfn, reg) | read_byte(bus, devfn, uint8_t(reg + 1)) << 8);
}

void ChipsetModel::write_byte(uint8_t bus, uint8_t devfn, uint8_t reg, uint8_t value)
{
    // Logged before any check, so the tests also see writes that are then ignored: to another bus,
    // an absent function, an ID register or a register that will not change.
    config_writes.push_back(SimConfigWrite{bus, devfn, reg, value});
    ChipsetFunctionState *f = find(devfn);
    if (bus != 0 || f == nullptr || read_only(reg))
        return;
    // A board whose SMM re-arms the traps at once: the write never sticks.
    if (reg == PCI_USB_LEGACY && sim().config.usb_trap_stays)
        return;
    f->config[reg] = value;
    if (reg == PCI_USB_LEGACY)
        update_trap();
}

// Works out the cached flag behind trapped() from the whole state, so each change to a trap must
// end here. One source is enough: with two legacy functions armed, clearing the first leaves the
// keyboard ports trapped until the second is cleared too.
void ChipsetModel::update_trap()
{
    bool armed = st_.mcp79_trap;
    for (uint8_t devfn : st_.legacy_functions)
        if (read_byte(0, devfn, PCI_USB_LEGACY) & USB_LEGACY_PORT_TRAPS)
            armed = true;
    st_.trapped = armed;
}

// ---------------------------------------------------------------------------
// PCI BIOS 2.1, real-mode interface
// ---------------------------------------------------------------------------

void ChipsetModel::bios_call(BiosRegs *regs)
{
    uint8_t function = uint8_t(regs->ax);
    // BH is the bus, BL the device and function: BX = 0x00A0 means bus 0, device 20, function 0.
    uint8_t bus = uint8_t(regs->bx >> 8), devfn = uint8_t(regs->bx);
    uint16_t reg = regs->di;
    uint8_t status = PCI_SUCCESSFUL;
    switch (function) {
    case PCI_BIOS_PRESENT:
        regs->dx = PCI_SIGNATURE_LOW;  // EDX = "PCI "; only DX is seen here
        regs->ax = PCI_MECHANISM_1;
        regs->bx = PCI_INTERFACE_2_10;
        regs->cx = uint16_t(regs->cx & 0xFF00);  // CL: the last bus, and bus 0 is the only one
        break;
    case PCI_READ_CONFIG_WORD:
        // A word needs its second byte inside the space as well, so the last valid start is
        // PCI_CONFIG_SIZE - 2. An absent function is no error here: the call succeeds and CX gets
        // 0xFFFF.
        if (reg >= PCI_CONFIG_SIZE - 1 || (reg & 1) != 0)
            status = PCI_BAD_REGISTER_NUMBER;
        else
            regs->cx = read_word(bus, devfn, uint8_t(reg));
        break;
    case PCI_WRITE_CONFIG_BYTE:
        // Checked on all 16 bits of DI before the cast below; narrowed first, 0x0104 would pass
        // for register 0x04.
        if (reg >= PCI_CONFIG_SIZE)
            status = PCI_BAD_REGISTER_NUMBER;
        else
            write_byte(bus, devfn, uint8_t(reg), uint8_t(regs->cx));
        break;
    default:
        status = PCI_FUNC_NOT_SUPPORTED;
        break;
    }
    // The status goes into AH and AL is kept, which for the presence call is the mechanism byte
    // set above. Carry then repeats whether the call failed.
    regs->ax = uint16_t(status << 8 | (regs->ax & 0xFF));
    regs->carry = status == PCI_SUCCESSFUL ? 0 : 1;
}

// ---------------------------------------------------------------------------
// MCP79 legacy port
// ---------------------------------------------------------------------------

void ChipsetModel::enable_mcp79_port()
{
    // The port stays for good, while the trap lasts only until mcp79_out takes the off value.
    st_.mcp79_port = true;
    st_.mcp79_trap = true;
    update_trap();
}

uint8_t ChipsetModel::mcp79_in(uint64_t now) const
{
    return now < SIM_MCP79_BUSY_TICKS ? SIM_MCP79_BUSY : 0x00;
}

void ChipsetModel::mcp79_out(uint8_t value, uint64_t now)
{
    // Recorded ahead of the busy check so that lost bytes show up too.
    mcp79_writes.push_back(value);
    // A byte written while the port is busy is not taken.
    if (now < SIM_MCP79_BUSY_TICKS)
        return;
    // Other values change nothing. The ports come free only if no USB function still traps them,
    // which update_trap settles.
    if (value == MCP79_LEGACY_OFF) {
        st_.mcp79_trap = false;
        update_trap();
    }
}

// ---------------------------------------------------------------------------
// Installation
// ---------------------------------------------------------------------------

bool sim_chipset_known(const std::string &name) { return find_machine(name) != nullptr; }

std::vector<std::string> sim_chipset_list()
{
    std::vector<std::string> names;
    for (const MachineRow &m : MACHINES)
        names.push_back(m.name);
    return names;
}

std::string sim_chipset_names(const std::string &marked)
{
    std::string names;
    size_t count = MACHINES.size();
    for (size_t i = 0; i < count; ++i) {
        // The last separator differs: three names come out as "a, b or c", and a single one gets
        // none.
        if (i != 0)
            names += i + 1 == count ? " or " : ", ";
        names += MACHINES[i].name;
        if (marked == MACHINES[i].name)
            names += " (default)";
    }
    return names;
}

void sim_install_chipset(SimMachine &m, bool attach)
{
    // Looked up first, so an unknown name throws before the machine or the current model is
    // touched.
    const MachineRow *row = find_machine(m.config.chipset);
    if (row == nullptr)
        throw std::invalid_argument("unknown chipset " + m.config.chipset);
    // The model works directly on the machine's state block, which must therefore outlive it.
    current = std::make_shared<ChipsetModel>(&m.st->chipset);
    // On attach the functions and traps are left as the running program has them; filling them in
    // again would re-arm traps it had already cleared.
    if (!attach) {
        m.st->chipset = ChipsetState();
        for (const FunctionRow &f : row->functions)
            current->add_function(f.devfn, f.vendor, f.device_id, f.usb_legacy);
        if (row->mcp79_port)
            current->enable_mcp79_port();
    }
    // Done on attach as well: devices and the hook are this process's own objects and are not part
    // of the shared state.
    if (row->mcp79_port) {
        m.devices.push_back(std::make_shared<Mcp79Port>(current));
    }
    if (row->pci_bios) {
        // The hook captures this model rather than the global, so a later install does not
        // redirect it.
        std::shared_ptr<ChipsetModel> model = current;
        m.pci_bios = [model](BiosRegs *regs) { model->bios_call(regs); };
    }
    // In front of everything, the keyboard controller included.
    m.devices.insert(m.devices.begin(), std::make_shared<TrapDevice>(current));
}

ChipsetModel &sim_chipset() { return *current; }
