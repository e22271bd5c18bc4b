// The parts of the trapped way that need no program: decoding the port
// instructions, the accumulator an IN leaves, and the machine's
// configuration carried to another process as text.
#include <gtest/gtest.h>

#include <vector>

#include "platform/linux_trap/port_insn.h"
#include "sim_harness.h"

namespace {

TEST(PortInsn, EveryFormOfInAndOutIsDecodedWithItsLength)
{
    const struct {
        std::vector<uint8_t> bytes;
        bool in, dx;
        uint8_t imm, size, length;
    } cases[] = {
        {{0xE4, 0x64}, true, false, 0x64, 1, 2},        {{0xE5, 0x60}, true, false, 0x60, 4, 2},
        {{0x66, 0xE5, 0x60}, true, false, 0x60, 2, 3},  {{0xE6, 0x80}, false, false, 0x80, 1, 2},
        {{0xE7, 0x80}, false, false, 0x80, 4, 2},       {{0x66, 0xE7, 0x80}, false, false, 0x80, 2, 3},
        {{0xEC}, true, true, 0, 1, 1},                  {{0xED}, true, true, 0, 4, 1},
        {{0x66, 0xED}, true, true, 0, 2, 2},            {{0xEE}, false, true, 0, 1, 1},
        {{0xEF}, false, true, 0, 4, 1},                 {{0x66, 0xEF}, false, true, 0, 2, 2},
        // Prefixes that change nothing, and REX right before the opcode.
        {{0x3E, 0x66, 0xED}, true, true, 0, 2, 3},      {{0x48, 0xED}, true, true, 0, 4, 2},
        {{0xF3, 0x66, 0x40, 0xEF}, false, true, 0, 2, 4},
    };
    for (const auto &c : cases) {
        PortInsn insn;
        ASSERT_TRUE(port_insn_decode(c.bytes.data(), c.bytes.size(), &insn)) << int(c.bytes[0]);
        EXPECT_EQ(insn.in, c.in);
        EXPECT_EQ(insn.port_in_dx, c.dx);
        if (!c.dx) {
            EXPECT_EQ(insn.port_imm, c.imm);
        }
        EXPECT_EQ(insn.size, c.size);
        EXPECT_EQ(insn.length, c.length);
    }
}

TEST(PortInsn, OtherInstructionsAndCutShortOnesAreNotPortInstructions)
{
    const std::vector<std::vector<uint8_t>> others = {
        {0xFA},              // cli
        {0xF4},              // hlt
        {0x6C},              // insb: a string form
        {0x6F},              // outsd
        {0xE8, 0, 0, 0, 0},  // call
        {0x0F, 0x01, 0xD0},  // xgetbv
        {0xE4},              // the immediate port missing
        {0x66, 0x66},        // prefixes alone
        {},
    };
    for (const std::vector<uint8_t> &bytes : others) {
        PortInsn insn;
        EXPECT_FALSE(port_insn_decode(bytes.data(), bytes.size(), &insn)) << bytes.size();
    }
}

TEST(PortInsn, AnInKeepsWhatItsWidthLeavesOfTheAccumulator)
{
    const uint64_t RAX = 0x1122334455667788ull;
    EXPECT_EQ(port_insn_result(RAX, 1, 0xAB), 0x11223344556677ABull);
    EXPECT_EQ(port_insn_result(RAX, 2, 0xABCD), 0x112233445566ABCDull);
    EXPECT_EQ(port_insn_result(RAX, 4, 0x89ABCDEF), 0x0000000089ABCDEFull);
}

// Every field the devices are made from survives the way to another
// process: the same options, parsed here, give the same text back.
TEST(SimConfigText, TheDevicesConfigurationGoesToAnotherProcessWhole)
{
    SimOptions options;
    std::string error;
    ASSERT_TRUE(sim_parse_options({"--chipset", "mcp79", "--ec-version", "2.7:1a,2b,3c", "--timing", "erase=1234",
                                   "--timing", "key-codes=77", "--fault", "kbc-dead", "--fault", "burner-refuse",
                                   "--fault", "usb-trap-stays", "--fault", "kbc-silent=d5", "--fault", "stall=a0:9",
                                   "--fault", "stuck=8000:7f", "--fault", "weak=ffff:3", "--fault",
                                   "host-stall=b4:256:2000"},
                                  options, error))
        << error;
    std::string text = sim_config_text(options.config);
    SimConfig back;
    ASSERT_TRUE(sim_config_from_text(text, back)) << text;
    EXPECT_EQ(sim_config_text(back), text);
    EXPECT_EQ(back.chipset, "mcp79");
    EXPECT_EQ(back.tq3370.timing.erase, 1234u);
    EXPECT_EQ(back.tq3370.version.bytes[2], 0x3C);
    ASSERT_EQ(back.tq3370.faults.stuck.size(), 1u);
    EXPECT_EQ(back.tq3370.faults.stuck[0].address, 0x8000);
    ASSERT_EQ(back.host_stalls.size(), 1u);
    EXPECT_EQ(back.host_stalls[0].ticks, 2000u);
    EXPECT_TRUE(back.usb_trap_stays && back.tq3370.faults.kbc_dead && back.tq3370.faults.burner_refuse);
    EXPECT_FALSE(sim_config_from_text("chipset ich9\nno such line\n", back));
}

}  // namespace
