// PCI BIOS access, USB controller identification, legacy trap disabling,
// and the simulated chipsets whose traps stand in front of 0x60/0x64.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "ports/pci_bios.h"
#include "steps/chipset.h"
#include "display/display.h"
#include "ports/hostif.h"
#include "name_tables.h"
#include "machines.h"
#include "platform/machine/chipset_model.h"
#include "sim_harness.h"

namespace {

// Stands where the keyboard controller sits: behind the trap. Records what
// reaches it and answers every read with a value no trap gives.
class BehindTrap : public SimPortDevice {
public:
    static const uint8_t ANSWER = 0x5A;
    bool claims(uint16_t port) const override { return port == KBC_DATA || port == KBC_STATUS; }
    uint8_t in(uint16_t, uint64_t) override
    {
        ++reads;
        return ANSWER;
    }
    void out(uint16_t port, uint8_t value, uint64_t) override { writes.push_back({port, value}); }
    int reads = 0;
    std::vector<std::pair<uint16_t, uint8_t>> writes;
};

// A PCI BIOS call as the tool made it.
struct PciCall {
    uint16_t ax, bx, cx, di;
};

// Tests begin with power_on, which may be called again for each case in a loop. Until then behind
// is null, so kbc_reachable must not be used before it; the trace test resets the simulator by
// itself and does without both.
class Chipset : public ::testing::Test {
protected:
    void power_on(const std::string &chipset, bool trap_stays = false)
    {
        SimConfig config;
        config.chipset = chipset;
        config.usb_trap_stays = trap_stays;
        sim_reset(config);
        // A new recorder for each power-on starts its counters at zero. The test keeps one
        // reference and the simulator's device list the other, so the counts can be read while the
        // device is in use.
        behind = std::make_shared<BehindTrap>();
        // Right behind the trap, in front of the simulated controller.
        sim().devices.insert(sim().devices.begin() + 1, behind);
        // Finding a controller writes step lines, which need a display that has been started and a
        // frame that has been painted.
        display_start();
        paint_frame();
    }

    size_t pci_call_count() const
    {
        size_t n = 0;
        // The comparison yields 0 or 1, so adding it counts the recorded calls whose text begins
        // with interrupt 1A.
        for (const std::string &c : sim().bios_calls)
            n += c.compare(0, 6, "int 1a") == 0;
        return n;
    }

    UsbChipset find()
    {
        // The code comes out through the captured variable because the return value of sim_call is
        // its own and not that of the function it runs.
        UsbChipset code = 0;
        EXPECT_EQ(sim_call([&] { code = find_usb_controller(); }), -1);
        return code;
    }

    int16_t disable(UsbChipset code)
    {
        // Callers can see three kinds of result: the legacy byte as it was read, 0 for the MCP79,
        // and -1 when nothing was done. Sixteen signed bits keep a byte such as BF, which is 191,
        // apart from -1.
        int16_t result = 0;
        EXPECT_EQ(sim_call([&] { result = disable_usb_legacy(code); }), -1);
        return result;
    }

    // Whether the host's accesses to 0x60/0x64 reach the controller.
    bool kbc_reachable()
    {
        // The counts before the probe are kept because each probe adds two reads and two writes of
        // its own whenever they get through. Comparing differences lets a test call this several
        // times after one power-on.
        size_t writes = behind->writes.size();
        int reads = behind->reads;
        uint8_t status = port_in(KBC_STATUS);
        uint8_t data = port_in(KBC_DATA);
        port_out(KBC_STATUS, KBC_CMD_READ_CTR);
        port_out(KBC_DATA, 0x00);
        bool reached = behind->writes.size() == writes + 2 && behind->reads == reads + 2;
        bool caught = behind->writes.size() == writes && behind->reads == reads;
        // A trap has to take all four accesses or none. Without this check a partly caught probe
        // would simply be reported as unreachable.
        EXPECT_TRUE(reached || caught) << "some accesses caught, some not";
        if (caught) {
            // A caught read must return the trap's idle values, which differ from ANSWER, so the
            // values confirm what the counters say.
            EXPECT_EQ(status, SIM_TRAP_IDLE_STATUS);
            EXPECT_EQ(data, SIM_TRAP_IDLE_DATA);
        }
        return reached;
    }

    // Sets a register without it counting as the tool's write.
    void poke_legacy(uint8_t devfn, uint8_t low)
    {
        // Goes straight to the model and not through the PCI BIOS, so no BIOS call is recorded
        // either. It empties the whole list of writes, so it has to come before the call under
        // test.
        sim_chipset().write_byte(0, devfn, PCI_USB_LEGACY, low);
        sim_chipset().config_writes.clear();
    }

    std::shared_ptr<BehindTrap> behind;
    std::vector<PciCall> pci_calls;
};

// ---------------------------------------------------------------------------
// PCI BIOS access at register level
// ---------------------------------------------------------------------------

TEST_F(Chipset, InstallationCheckNeedsCarryClearAhZeroAndThePcSignature)
{
    // The expected signature is 4350, with 'P' in the low byte. AL may hold anything: the accepted
    // row has AL 01 and AH 0, while 8101 fails on its AH of 81.
    struct Case {
        uint8_t carry;
        uint16_t ax, dx;
        uint16_t present;
    } cases[] = {
        {0, 0x0001, PCI_SIGNATURE_LOW, 1},
        {1, 0x0001, PCI_SIGNATURE_LOW, 0},  // signature, but carry set
        {0, 0x8101, PCI_SIGNATURE_LOW, 0},  // signature, but a return code
        {0, 0x0001, 0x5043, 0},             // "CP": bytes the wrong way round
        {0, 0x0001, 0x0000, 0},
        {0, 0xB101, 0x0000, 0},             // nothing answered: registers as given
    };
    for (const Case &c : cases) {
        // A machine without a PCI BIOS is used, and the hook set below supplies the answer for
        // each row.
        power_on("no-pci");
        uint16_t ax_in = 0;
        sim().pci_bios = [&](BiosRegs *r) {
            ax_in = r->ax;
            r->carry = c.carry;
            r->ax = c.ax;
            r->dx = c.dx;
        };
        // 2 is neither of the two valid answers, so a call that never stores its result fails the
        // comparison in every row.
        uint16_t present = 2;
        sim_call([&] { present = pci_bios_present(); });
        EXPECT_EQ(ax_in, PCI_BIOS_FUNC << 8 | PCI_BIOS_PRESENT);
        EXPECT_EQ(present, c.present) << "carry " << int(c.carry) << " ax " << std::hex << c.ax
                                      << " dx " << c.dx;
    }
}

// BX carries the bus in its high byte, then five bits of device and three of function. Device 29
// function 5 is 29 * 8 + 5 = ED, which with bus 1 makes 01ED; device 26 function 2 is D2, which
// with bus 2 makes 02D2.
TEST_F(Chipset, ConfigAccessesLoadTheRegistersAndTakeCxAndAx)
{
    power_on("unknown");
    sim().pci_bios = [&](BiosRegs *r) {
        // The registers are saved first because the lines below replace CX and AX. AL is kept in
        // the answer, so the write, whose function number is 0B, comes back as 870B.
        pci_calls.push_back({r->ax, r->bx, r->cx, r->di});
        r->cx = 0x1234;
        r->ax = 0x8700 | (r->ax & 0xFF);
        r->carry = 1;  // neither call looks at the status
    };
    uint16_t word = 0, ax = 0;
    sim_call([&] {
        word = pci_read_config_word(0x01, pci_devfn(29, 5), 0xC2);
        ax = pci_write_config_byte(0x02, pci_devfn(26, 2), 0xC0, 0xA0);
    });
    ASSERT_EQ(pci_calls.size(), 2u);
    EXPECT_EQ(pci_calls[0].ax, PCI_BIOS_FUNC << 8 | PCI_READ_CONFIG_WORD);
    EXPECT_EQ(pci_calls[0].bx, 0x01ED);
    EXPECT_EQ(pci_calls[0].di, 0x00C2);
    EXPECT_EQ(word, 0x1234);
    EXPECT_EQ(pci_calls[1].ax, PCI_BIOS_FUNC << 8 | PCI_WRITE_CONFIG_BYTE);
    EXPECT_EQ(pci_calls[1].bx, 0x02D2);
    EXPECT_EQ(pci_calls[1].di, 0x00C0);
    // Only CL carries the byte to be written, so CH is left out of the comparison.
    EXPECT_EQ(pci_calls[1].cx & 0xFF, 0xA0);
    EXPECT_EQ(ax, 0x870B);
}

// The read loads CX with FFFF before the call. A BIOS that reports an error and leaves CX alone
// therefore hands back the same value as an empty slot, and callers need no separate status.
TEST_F(Chipset, ReadThatTheBiosFailsWithoutTouchingCxLooksAbsent)
{
    power_on("unknown");
    sim().pci_bios = [](BiosRegs *r) {
        r->ax = uint16_t(PCI_BAD_REGISTER_NUMBER << 8 | (r->ax & 0xFF));
        r->carry = 1;
    };
    uint16_t word = 0;
    sim_call([&] { word = pci_read_config_word(0, ICH_USB_DEVFN, PCI_VENDOR_ID); });
    EXPECT_EQ(word, PCI_ABSENT);
}

// ---------------------------------------------------------------------------
// The simulated PCI BIOS
// ---------------------------------------------------------------------------

TEST_F(Chipset, SimulatedBiosAnswersAsAPciBios21)
{
    power_on("ich9");
    BiosRegs r = {};
    r.ax = PCI_BIOS_FUNC << 8 | PCI_BIOS_PRESENT;
    // CX starts with a pattern so that the 0 expected in CL must have been written by the BIOS and
    // cannot be left over from the caller.
    r.cx = 0xAB77;
    bios_int(BIOS_INT_PCI, &r);
    EXPECT_EQ(r.carry, 0);
    EXPECT_EQ(r.ax, PCI_MECHANISM_1);  // AH 0
    EXPECT_EQ(r.dx, PCI_SIGNATURE_LOW);
    EXPECT_EQ(r.bx, PCI_INTERFACE_2_10);
    EXPECT_EQ(r.cx & 0xFF, 0);  // last bus

    uint16_t vendor = 0, device = 0, absent = 0, other_bus = 0;
    sim_call([&] {
        vendor = pci_read_config_word(0, ICH_USB_DEVFN, PCI_VENDOR_ID);
        device = pci_read_config_word(0, ICH_USB_DEVFN, PCI_DEVICE_ID);
        absent = pci_read_config_word(0, CX700_USB_DEVFN, PCI_VENDOR_ID);
        other_bus = pci_read_config_word(1, ICH_USB_DEVFN, PCI_VENDOR_ID);
        pci_write_config_byte(0, ICH_USB_DEVFN, PCI_VENDOR_ID, 0x00);  // IDs are hardwired
    });
    EXPECT_EQ(vendor, PCI_VENDOR_INTEL);
    EXPECT_EQ(device, ICH9_USB_ID);
    EXPECT_EQ(absent, PCI_ABSENT);
    EXPECT_EQ(other_bus, PCI_ABSENT);
    // Asks the model directly, so the check that the ID survived the write does not depend on the
    // BIOS path that made it.
    EXPECT_EQ(sim_chipset().read_word(0, ICH_USB_DEVFN, PCI_VENDOR_ID), PCI_VENDOR_INTEL);

    // Word reads need an even register, and 100 lies just past the 256 bytes of configuration
    // space.
    struct Bad {
        uint16_t ax, di;
        uint8_t code;
    } bad[] = {
        {PCI_BIOS_FUNC << 8 | PCI_READ_CONFIG_WORD, 0x03, PCI_BAD_REGISTER_NUMBER},  // odd
        {PCI_BIOS_FUNC << 8 | PCI_READ_CONFIG_WORD, 0x100, PCI_BAD_REGISTER_NUMBER},
        {PCI_BIOS_FUNC << 8 | 0x02, 0, PCI_FUNC_NOT_SUPPORTED},  // find device: not built
    };
    for (const Bad &b : bad) {
        BiosRegs e = {};
        e.ax = b.ax;
        e.di = b.di;
        // A refused call must leave CX as it was, which is what pci_read_config_word counts on to
        // make a failed read look absent.
        e.cx = 0x7777;
        bios_int(BIOS_INT_PCI, &e);
        EXPECT_EQ(e.carry, 1);
        EXPECT_EQ(e.ax >> 8, b.code);
        EXPECT_EQ(e.cx, 0x7777);
    }
}

TEST_F(Chipset, TraceShowsEachPciCallWithItsResult)
{
    TempDir dir;
    SimConfig config;
    config.trace_file = dir.file("trace");
    sim_reset(config);
    display_start();
    paint_frame();
    find();
    sim().trace_flush();
    std::ifstream in(dir.file("trace"));
    std::vector<std::string> pci;
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "int 1a") == 0)
            pci.push_back(line);
    ASSERT_FALSE(pci.empty());
    EXPECT_EQ(pci[0],
              "int 1a ax=b101 bx=0000 cx=0000 di=0000 -> cf=0 ax=0001 bx=0210 cx=0000 dx=4350");
    EXPECT_EQ(pci.back(),  // the ICH9 device ID, the match
              "int 1a ax=b109 bx=00e8 cx=ffff di=0002 -> cf=0 ax=0009 bx=00e8 cx=2934 dx=0000");
    EXPECT_EQ(pci.size(), pci_call_count());
    sim_reset(SimConfig());  // closes the trace before its directory goes
}

TEST_F(Chipset, ChipsetOption)
{
    SimOptions options;
    std::string error;
    EXPECT_EQ(options.config.chipset, "ich9");
    ASSERT_TRUE(sim_parse_options({"--chipset", "mcp79", "x.bin"}, options, error));
    EXPECT_EQ(options.config.chipset, "mcp79");
    SimOptions bad;
    EXPECT_FALSE(sim_parse_options({"--chipset", "no-such-board", "x.bin"}, bad, error));
    EXPECT_NE(error.find("no-pci"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Identification
// ---------------------------------------------------------------------------

// The step lines each machine shows, and the code it yields.
TEST_F(Chipset, FindShowsTheTwoStepLinesOnEveryMachine)
{
    // Label at column 10, dots up to column 63, result at column 65.
    auto line = [](std::string label, const std::string &result) {
        label.insert(0, 9, ' ');
        label.resize(63, '.');
        return label + " " + result;
    };
    std::vector<std::string> covered;
    for (const MachineCase &c : every_machine())
        covered.push_back(c.name);
    expect_every_name(sim_chipset_list(), covered, "every_machine()");
    for (const MachineCase &c : every_machine()) {
        SCOPED_TRACE(c.name);
        power_on(c.name);
        EXPECT_EQ(find(), c.code);
        if (c.usb_line.empty()) {  // no PCI BIOS at all
            EXPECT_EQ(screen_row(7), line("Finding PCI BIOS .......", "FAILED"));
            EXPECT_EQ(screen_attr(65, 7), ATTR_RESULT);
            EXPECT_EQ(screen_row(8), "");
            EXPECT_EQ(step_cursor.row, 7);
            EXPECT_EQ(pci_call_count(), 1u);
            continue;
        }
        EXPECT_EQ(screen_row(7), line("Finding PCI BIOS .......", "PASS"));
        EXPECT_EQ(screen_row(8), line("Finding USB controller .....", c.usb_line));
        EXPECT_EQ(screen_attr(65, 8), ATTR_RESULT);
        EXPECT_EQ(screen_attr(10, 8), ATTR_LABEL);
        EXPECT_EQ(step_cursor.row, 8);
    }
}

TEST_F(Chipset, IdentificationOrderAndMasks)
{
    struct Fn {
        uint8_t devfn;
        uint16_t vendor, device;
    };
    // The rows pin down three things. 283A and 283F both count as ICH8 while 2840 does not, so the
    // last hex digit is ignored there, but 27C9 and 2935 are refused. CX700 wins over ICH9, and
    // ICH9 over MCP79. A wrong device ID at the CX700 slot lets the search go on to the ICH.
    struct Case {
        std::vector<Fn> functions;
        UsbChipset code;
    } cases[] = {
        {{{ICH_USB_DEVFN, PCI_VENDOR_INTEL, 0x283A}}, CHIPSET_ICH8},
        {{{ICH_USB_DEVFN, PCI_VENDOR_INTEL, 0x283F}}, CHIPSET_ICH8},
        {{{ICH_USB_DEVFN, PCI_VENDOR_INTEL, 0x2840}}, CHIPSET_NONE},
        {{{ICH_USB_DEVFN, PCI_VENDOR_INTEL, 0x27C8}}, CHIPSET_ICH7},
        {{{ICH_USB_DEVFN, PCI_VENDOR_INTEL, 0x27C9}}, CHIPSET_NONE},
        {{{ICH_USB_DEVFN, PCI_VENDOR_INTEL, 0x2934}}, CHIPSET_ICH9},
        {{{ICH_USB_DEVFN, PCI_VENDOR_INTEL, 0x2935}}, CHIPSET_NONE},
        {{{ICH_USB_DEVFN, PCI_VENDOR_VIA, 0x2934}}, CHIPSET_NONE},  // vendor must match too
        {{{CX700_USB_DEVFN, PCI_VENDOR_VIA, 0x3038}, {ICH_USB_DEVFN, PCI_VENDOR_INTEL, 0x2934}},
         CHIPSET_CX700},
        {{{CX700_USB_DEVFN, PCI_VENDOR_VIA, 0x3039}, {ICH_USB_DEVFN, PCI_VENDOR_INTEL, 0x27C8}},
         CHIPSET_ICH7},
        {{{ICH_USB_DEVFN, PCI_VENDOR_INTEL, 0x2934}, {MCP79_USB_DEVFN, PCI_VENDOR_NVIDIA, 0x0AAE}},
         CHIPSET_ICH9},
        {{{MCP79_USB_DEVFN, PCI_VENDOR_NVIDIA, 0x0AAE}}, CHIPSET_MCP79},
        {{{pci_devfn(3, 1), PCI_VENDOR_NVIDIA, 0x0AAE}}, CHIPSET_NONE},  // wrong function
    };
    for (const Case &c : cases) {
        // The unknown machine matches no chipset by itself, so the functions added below alone
        // decide the outcome.
        power_on("unknown");
        for (const Fn &f : c.functions)
            sim_chipset().add_function(f.devfn, f.vendor, f.device);
        EXPECT_EQ(find(), c.code) << "first function " << std::hex << c.functions[0].vendor << ":"
                                  << c.functions[0].device;
    }
}

// ---------------------------------------------------------------------------
// Disabling
// ---------------------------------------------------------------------------

struct DisableCase {
    const char *chipset;
    UsbChipset code;
    std::vector<uint8_t> written;  // in order
};

// The first function of each list is the one whose register is read; the others only receive the
// result. The MCP79 has no entry because it is switched off through an I/O port and not through
// PCI configuration writes.
const DisableCase DISABLE_CASES[] = {
    {"cx700", CHIPSET_CX700, {pci_devfn(16, 0), pci_devfn(16, 1), pci_devfn(16, 2)}},
    {"ich8", CHIPSET_ICH8,
     {pci_devfn(29, 0), pci_devfn(29, 1), pci_devfn(29, 2), pci_devfn(26, 0), pci_devfn(26, 1)}},
    {"ich7", CHIPSET_ICH7, {pci_devfn(29, 0), pci_devfn(29, 1), pci_devfn(29, 2), pci_devfn(29, 3)}},
    {"ich9", CHIPSET_ICH9,
     {pci_devfn(29, 0), pci_devfn(29, 1), pci_devfn(29, 2), pci_devfn(29, 5), pci_devfn(26, 0),
      pci_devfn(26, 1), pci_devfn(26, 2)}},
};

// Chosen by position, so the ICH9 entry has to stay fourth in the table.
const DisableCase &ICH9_CASE = DISABLE_CASES[3];

TEST_F(Chipset, EveryListedFunctionGetsTheFirstRegisterWithItsTrapBitsCleared)
{
    for (const DisableCase &c : DISABLE_CASES) {
        SCOPED_TRACE(c.chipset);
        power_on(c.chipset);
        poke_legacy(c.written[0], 0xBF);
        poke_legacy(c.written[1], 0x00);  // not read: gets the first one's byte all the same
        // The return value is the byte as read, before any bits are cleared. The byte written is
        // A0: from BF, binary 10111111, the low five bits are gone and bits 5 and 7 remain.
        EXPECT_EQ(disable(c.code), 0xBF);
        const auto &writes = sim_chipset().config_writes;
        // The loop below indexes both lists with one counter, so their sizes must agree before it
        // starts.
        ASSERT_EQ(writes.size(), c.written.size());
        for (size_t i = 0; i < writes.size(); ++i) {
            EXPECT_EQ(writes[i].bus, 0);
            EXPECT_EQ(writes[i].devfn, c.written[i]) << "write " << i;
            EXPECT_EQ(writes[i].reg, PCI_USB_LEGACY);
            EXPECT_EQ(writes[i].value, 0xA0);
        }
    }
}

TEST_F(Chipset, AbsentLegacyRegisterMeansNoWriteAtAll)
{
    for (const DisableCase &c : DISABLE_CASES) {
        SCOPED_TRACE(c.chipset);
        power_on(c.chipset);
        // With its function gone the first register reads as absent. Nothing may be derived from
        // that value, so the functions that are still present must not be written either.
        sim_chipset().remove_function(c.written[0]);
        EXPECT_EQ(disable(c.code), -1);
        EXPECT_TRUE(sim_chipset().config_writes.empty());
    }
}

TEST_F(Chipset, CodeOutsideTheTableTouchesNothing)
{
    for (UsbChipset code : {UsbChipset(CHIPSET_NONE), UsbChipset(0), UsbChipset(CHIPSET_COUNT + 1)}) {
        power_on("ich9");
        uint64_t accesses = sim().st->port_accesses;
        EXPECT_EQ(disable(code), -1);
        EXPECT_EQ(pci_call_count(), 0u);
        EXPECT_EQ(sim().st->port_accesses, accesses);
    }
}

TEST_F(Chipset, Mcp79WaitsForItsPortThenWritesOnceWithoutPci)
{
    power_on("mcp79");
    ASSERT_FALSE(kbc_reachable());
    EXPECT_EQ(disable(CHIPSET_MCP79), 0);
    EXPECT_EQ(sim_chipset().mcp79_writes, std::vector<uint8_t>{MCP79_LEGACY_OFF});
    EXPECT_EQ(pci_call_count(), 0u);
    // A write during the busy time after power-on is lost, so the trap being
    // gone proves the wait.
    EXPECT_GE(sim().st->clock, SIM_MCP79_BUSY_TICKS);
    EXPECT_TRUE(kbc_reachable());
}

// A port stuck busy: after the wait's bound the byte goes out all the same.
class StuckPort : public SimPortDevice {
public:
    bool claims(uint16_t port) const override { return port == MCP79_LEGACY_PORT; }
    uint8_t in(uint16_t, uint64_t) override
    {
        ++polls;
        // Always busy, so only the bound on the wait can end the polling.
        return SIM_MCP79_BUSY;
    }
    void out(uint16_t, uint8_t value, uint64_t) override { writes.push_back(value); }
    uint32_t polls = 0;
    std::vector<uint8_t> writes;
};

TEST_F(Chipset, Mcp79PortThatStaysBusyStillGetsTheByte)
{
    power_on("mcp79");
    auto stuck = std::make_shared<StuckPort>();
    // Placed at the front of the device list so that it takes the port ahead of the chipset model.
    sim().devices.insert(sim().devices.begin(), stuck);
    EXPECT_EQ(disable(CHIPSET_MCP79), 0);
    // The number of polls must match the bound exactly, which shows that the wait ran its full
    // length before the single write.
    EXPECT_EQ(stuck->polls, HANDSHAKE_POLLS);
    EXPECT_EQ(stuck->writes, std::vector<uint8_t>{MCP79_LEGACY_OFF});
}

// ---------------------------------------------------------------------------
// The traps in front of the keyboard controller
// ---------------------------------------------------------------------------

TEST_F(Chipset, TrapHoldsUntilDisabledOnEveryMachine)
{
    for (const MachineCase &c : every_machine()) {
        SCOPED_TRACE(c.name);
        power_on(c.name);
        EXPECT_EQ(kbc_reachable(), !c.trapped);
        UsbChipset code = find();
        EXPECT_EQ(kbc_reachable(), !c.trapped);  // finding alone changes nothing
        if (code != CHIPSET_NONE)
            disable(code);
        EXPECT_TRUE(kbc_reachable());
        EXPECT_FALSE(sim_chipset().trapped());
    }
}

TEST_F(Chipset, OneFunctionLeftArmedKeepsTheTrap)
{
    power_on("ich9");
    // Every function of the ICH9 but 26.2.
    for (uint8_t devfn : ICH9_CASE.written)
        if (devfn != pci_devfn(26, 2))
            sim_call([&] { pci_write_config_byte(0, devfn, PCI_USB_LEGACY, 0x20); });
    // The other functions are disarmed one by one through the BIOS because disable_usb_legacy
    // would clear them all. Function 26.2 still has its power-on value and holds the trap alone.
    // The byte 30 written to it below is the disarmed 20 with bit 4 added, and that is enough to
    // free the ports.
    EXPECT_FALSE(kbc_reachable());
    // The SMI bit alone is no trap.
    sim_call([&] { pci_write_config_byte(0, pci_devfn(26, 2), PCI_USB_LEGACY, 0x30); });
    EXPECT_TRUE(kbc_reachable());
}

TEST_F(Chipset, TrapThatSmmRearmsStaysAfterDisabling)
{
    power_on("ich9", true);
    // The call reports and writes the same as on a machine where it works: the low byte of the
    // power-on value, and one write for each function. Its result therefore cannot tell that the
    // trap came back.
    EXPECT_EQ(disable(find()), SIM_USB_LEGACY_POWER_ON & 0xFF);
    EXPECT_EQ(sim_chipset().config_writes.size(), ICH9_CASE.written.size());
    EXPECT_FALSE(kbc_reachable());
    // What a host then sees: a controller that takes everything and never
    // answers, so the first reply it waits for times out.
    uint8_t written = 1, reply = 1;
    // Both variables start at 1, so the zeros expected below must come from the two calls.
    sim_call([&] {
        written = kbc_write_data(0x00);
        reply = wait_output_full(KBC_STATUS);
    });
    EXPECT_EQ(written, 0);  // taken, as far as the host can tell
    EXPECT_EQ(reply, 0);    // timed out
    // The byte was reported as taken, yet nothing came through to the device behind the trap,
    // neither in the probe nor in this write.
    EXPECT_TRUE(behind->writes.empty());
}

}  // namespace
