// The simulated TQ3370 itself: its protocol checks, the loader's verdicts,
// the burner over its NOR flash, the injected faults, and what kelvaros-sim
// makes of it (flash file, options, summary line, trace).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "ports/hostif.h"
#include "steps/controller.h"
#include "platform/common/image_files.h"
#include "tq3370_harness.h"

namespace {

// The host's side of one command with replies, as the tool does it.
std::vector<uint8_t> query(uint8_t command, size_t replies)
{
    // A helper that returns a value cannot use ASSERT_*, which returns void, so a failed wait is
    // recorded and the port is read all the same. With no replies asked for, it returns right
    // after the write, without waiting until the command is taken.
    std::vector<uint8_t> got;
    EXPECT_EQ(wait_input_empty(KBC_STATUS), 1);
    port_out(KBC_STATUS, command);
    for (size_t i = 0; i < replies; ++i) {
        EXPECT_EQ(wait_output_full(KBC_STATUS), 1);
        got.push_back(port_in(KBC_DATA));
    }
    return got;
}

// 0xB4 and a stream of the test's choosing, then the reply (0: none).
uint8_t load(const std::vector<uint8_t> &stream)
{
    EXPECT_EQ(wait_input_empty(KBC_STATUS), 1);
    port_out(KBC_STATUS, KBC_CMD_LOAD_BURNER);
    for (uint8_t b : stream)
        EXPECT_EQ(kbc_write_data(b), 0);
    // A failed wait is not an error here: it becomes 0, and the caller compares that with the
    // reply it expects.
    return wait_output_full(KBC_STATUS) ? port_in(KBC_DATA) : 0;
}

// The last byte is given up for the checksum, so length must be at least 1. The other bytes stay
// as code_bytes made them.
std::vector<uint8_t> zero_sum(size_t length)
{
    std::vector<uint8_t> bytes = code_bytes(length);
    set_checksum_byte(bytes, length - 1);
    return bytes;
}

// A downloaded burner with its interface drained, as the run leaves it.
Tq3370 &burner_ready(const std::vector<std::string> &sim_args = {})
{
    // The image has to be set before download_burner sends it. The final flush leaves the burner's
    // interface idle, so the first command of a test does not meet leftovers of the download.
    Tq3370 &model = boot(sim_args);
    set_burner_image(code_bytes(BURNER_WINDOW));
    EXPECT_EQ(download_burner(), 0);
    EXPECT_EQ(ec_flush(), 0);
    return model;
}

// ---------------------------------------------------------------------------
// Firmware side
// ---------------------------------------------------------------------------

TEST(Tq3370Firmware, PowersOnWithTheBiosCommandByteAndAnswersItsCommands)
{
    // The revision before the colon is decimal and comes back as the two bytes 2 and 10. The three
    // version bytes after it are hexadecimal, with or without 0x.
    Tq3370 &model = boot({"--ec-version", "2.10:0x0A,00,FF"});
    EXPECT_EQ(port_in(KBC_STATUS) & (STATUS_OBF | STATUS_IBF), 0);
    EXPECT_EQ(query(KBC_CMD_READ_CTR, 1), std::vector<uint8_t>{0x45});
    EXPECT_EQ(query(KBC_CMD_FW_REVISION, 2), (std::vector<uint8_t>{2, 10}));
    EXPECT_EQ(query(KBC_CMD_FW_VERSION, 3), (std::vector<uint8_t>{0x0A, 0x00, 0xFF}));
    query(0xC0, 0);  // unknown: taken and ignored, nothing comes back
    EXPECT_EQ(wait_input_empty(KBC_STATUS), 1);
    EXPECT_EQ(port_in(KBC_STATUS) & STATUS_OBF, 0);
    // An ignored command is still counted as taken, which tells it apart from one that was lost on
    // the way.
    EXPECT_EQ(model.s.kbc.commands[0xC0], 1u);
    EXPECT_EQ(model.s.violations(), 0u);
}

TEST(Tq3370Firmware, CountsLostWritesAndStaleReads)
{
    // The two commands are written back to back with no wait between them, which is just what the
    // host's wait routines normally prevent. The first stays in the input and is served later; the
    // second never reaches the controller, so its command count stays 0.
    Tq3370 &model = boot();
    port_out(KBC_STATUS, KBC_CMD_READ_CTR);
    port_out(KBC_STATUS, KBC_CMD_ENABLE_KBD);  // still input-full: lost
    EXPECT_EQ(port_in(KBC_DATA), 0x00);        // the reply is not there yet: stale
    EXPECT_EQ(model.s.lost_writes, 1u);
    EXPECT_EQ(model.s.stale_reads, 1u);

    // The early read did not use up the reply: 0x45 still arrives once the controller has served
    // the first command.
    ASSERT_EQ(wait_output_full(KBC_STATUS), 1);
    EXPECT_EQ(port_in(KBC_DATA), 0x45);
    EXPECT_EQ(port_in(KBC_DATA), 0x45);  // read again: the same byte, stale
    EXPECT_EQ(model.s.stale_reads, 2u);
    EXPECT_EQ(model.s.kbc.commands[KBC_CMD_ENABLE_KBD], 0u);
}

struct LoaderCase {
    const char *name;
    std::vector<uint8_t> stream;
    uint8_t reply;
};

TEST(Tq3370Firmware, LoaderTakesOnlyAZeroSumStreamThatFitsTheWindow)
{
    // This stream also sums to zero, so its length is the only ground for refusing it.
    std::vector<uint8_t> too_long = zero_sum(BURNER_WINDOW + 1);
    // 0x10 + 0x20 + 0x30 + 0xA0 is 0x100, which is 0 in a byte; with 0xA1 the sum leaves 1.
    const LoaderCase cases[] = {
        {"zero sum", {0x10, 0x20, 0x30, 0xA0}, KBC_REPLY_ACCEPT},
        {"whole window", zero_sum(BURNER_WINDOW), KBC_REPLY_ACCEPT},
        {"wrong checksum", {0x10, 0x20, 0x30, 0xA1}, KBC_REPLY_REFUSE},
        {"one byte too long", too_long, KBC_REPLY_REFUSE},
    };
    for (const LoaderCase &c : cases) {
        SCOPED_TRACE(c.name);
        Tq3370 &model = boot();
        EXPECT_EQ(load(c.stream), c.reply);
        // The count covers the whole stream even when it is refused: the loader goes on taking
        // bytes past the window, so the host's writes all succeed and the verdict comes at the
        // end.
        EXPECT_EQ(model.s.load_count, c.stream.size());
        EXPECT_EQ(model.s.mode,
                  c.reply == KBC_REPLY_ACCEPT ? Tq3370Mode::burner : Tq3370Mode::firmware);
        EXPECT_EQ(model.s.violations(), 0u);
    }
}

TEST(Tq3370Firmware, StopsServingWhileTheBurnerRunsAndRestartsAfterFinish)
{
    Tq3370 &model = burner_ready();
    // A value other than the power-on 0x45 is planted here. The 0x45 read at the end therefore
    // proves that the restart set the command byte afresh.
    model.s.command_byte = 0x65;
    port_out(KBC_STATUS, KBC_CMD_READ_CTR);
    EXPECT_EQ(wait_input_empty(KBC_STATUS), 0);  // nobody takes it

    // The finish command goes through the EC ports, which the burner serves, so the command still
    // waiting at the KBC ports does not block it. Its effect is seen only after the wait for input
    // empty that follows.
    EXPECT_EQ(burner_finish(), 0);
    EXPECT_EQ(wait_input_empty(EC_STATUS), 1);
    EXPECT_EQ(model.s.mode, Tq3370Mode::finished);
    // The restarted firmware takes the waiting command with its fresh
    // command byte.
    delay_ms(200);
    ASSERT_EQ(wait_output_full(KBC_STATUS), 1);
    EXPECT_EQ(port_in(KBC_DATA), 0x45);
    EXPECT_EQ(model.s.violations(), 0u);
}

TEST(Tq3370Firmware, WhatIsWrittenWhileItRestartsIsLost)
{
    // The counterpart of the test above: there the command was waiting before the finish and
    // survived, here it is written after the finish and before the 200 ms are over, and is
    // dropped.
    Tq3370 &model = burner_ready();
    EXPECT_EQ(burner_finish(), 0);
    EXPECT_EQ(wait_input_empty(EC_STATUS), 1);
    port_out(KBC_STATUS, KBC_CMD_READ_CTR);
    EXPECT_EQ(port_in(KBC_STATUS) & STATUS_IBF, 0);  // nothing was taken in
    EXPECT_EQ(model.s.lost_writes, 1u);
    delay_ms(200);
    EXPECT_EQ(port_in(KBC_STATUS) & STATUS_OBF, 0);  // and nothing answers it
    port_out(KBC_STATUS, KBC_CMD_READ_CTR);           // once up, it serves again
    ASSERT_EQ(wait_output_full(KBC_STATUS), 1);
    EXPECT_EQ(port_in(KBC_DATA), 0x45);
    // Still 1: the second command was accepted, so only the one written during the restart counts
    // as lost.
    EXPECT_EQ(model.s.lost_writes, 1u);
}

// A key pressed while the keyboard interface is disabled (0xAD) or the
// burner runs is held by the keyboard and sent once the controller serves
// it again; with the keyboard interrupt masked its codes wait in 0x60.
TEST(Tq3370Firmware, KeysAreHeldWhileTheControllerDoesNotServeThem)
{
    Tq3370 &model = boot();
    query(KBC_CMD_DISABLE_KBD, 0);
    ASSERT_EQ(wait_input_empty(KBC_STATUS), 1);
    EXPECT_EQ(model.s.command_byte, 0x55);
    model.key_pressed('a', sim().st->clock + 1, 5);
    delay_ms(1);
    EXPECT_EQ(port_in(KBC_STATUS) & STATUS_OBF, 0);
    EXPECT_EQ(model.s.keyboard.size(), 2u);

    model.s.command_byte = 0x54;  // the interrupt masked, as the tool leaves it
    query(KBC_CMD_ENABLE_KBD, 0);
    ASSERT_EQ(wait_output_full(KBC_STATUS), 1);
    EXPECT_EQ(port_in(KBC_DATA), 0x1E);  // make
    ASSERT_EQ(wait_output_full(KBC_STATUS), 1);
    EXPECT_EQ(port_in(KBC_DATA), 0x9E);  // break
    EXPECT_TRUE(sim().bios_keys.empty());

    // While the burner runs, and while the firmware restarts after it.
    burner_ready();
    Tq3370 &again = *tq3370();
    again.key_pressed('b', sim().st->clock + 1, 5);
    delay_ms(1);
    (void)port_in(KBC_STATUS);
    EXPECT_EQ(again.s.keyboard.size(), 2u);
    EXPECT_EQ(burner_finish(), 0);
    delay_ms(200);
    (void)port_in(KBC_STATUS);
    EXPECT_TRUE(again.s.keyboard.empty());
    EXPECT_EQ(again.s.keyboard_to_bios, 2u);  // the fresh command byte's interrupt takes them
    ASSERT_EQ(sim().bios_keys.size(), 1u);
    EXPECT_EQ(sim().bios_keys.front(), 'b');
    EXPECT_EQ(again.s.violations(), 0u);
}

// ---------------------------------------------------------------------------
// Burner side
// ---------------------------------------------------------------------------

TEST(Tq3370Burner, NorFlashProgramsOnlyClearBitsAndEraseSetsEveryByte)
{
    Tq3370 &model = burner_ready();
    model.s.flash[0] = 0xF0;
    ASSERT_EQ(burner_set_address(0), 0);
    ASSERT_EQ(burner_program_byte(0x3C), 0);  // unerased: 0xF0 AND 0x3C
    uint64_t before = sim().st->clock;
    ASSERT_EQ(wait_input_empty(EC_STATUS), 1);
    EXPECT_GE(sim().st->clock - before, model.config.timing.program - model.config.timing.ec_take);
    EXPECT_EQ(model.s.flash[0], 0x30);

    ASSERT_EQ(burner_erase(), 0);
    before = sim().st->clock;
    ASSERT_EQ(wait_input_empty(EC_STATUS), 1);  // the host's only wait for the erase
    EXPECT_GE(sim().st->clock - before, model.config.timing.erase);
    EXPECT_EQ(std::count(model.s.flash.begin(), model.s.flash.end(), FLASH_BLANK), long(FLASH_SIZE));

    ASSERT_EQ(burner_set_address(0xFFFF), 0);
    ASSERT_EQ(burner_program_byte(0x12), 0);
    ASSERT_EQ(burner_program_byte(0x34), 0);  // the address wraps to 0
    ASSERT_EQ(burner_set_address(0xFFFF), 0);
    uint8_t a = 0, b = 0;
    ASSERT_EQ(burner_read_byte(&a), 0);
    ASSERT_EQ(burner_read_byte(&b), 0);
    EXPECT_EQ(a, 0x12);
    EXPECT_EQ(b, 0x34);
    EXPECT_EQ(model.s.violations(), 0u);
}

TEST(Tq3370Burner, FirmwareIgnoresBurnerCommandsBeforeTheDownload)
{
    Tq3370 &model = boot();
    std::array<uint8_t, FLASH_SIZE> before = model.s.flash;
    EXPECT_EQ(burner_erase(), 0);
    EXPECT_EQ(burner_set_address(0), 0);
    uint8_t value;
    EXPECT_EQ(burner_read_byte(&value), 1);  // no answer
    EXPECT_EQ(model.s.flash, before);
}

struct StallCase {
    const char *fault;
    std::function<uint8_t()> nth_command;  // the command that stalls, N-1 went before
};

TEST(Tq3370Burner, AStalledBurnerHoldsItsInputFullForGood)
{
    // The first case's lambda keeps a reference to this variable, so it has to outlive the table.
    uint8_t value;
    const StallCase cases[] = {
        {"stall=a0:3", [&] { burner_read_byte(&value); burner_read_byte(&value);
                             return burner_read_byte(&value); }},
        {"stall=a1:2", [] { burner_program_byte(1); return burner_program_byte(2); }},
        {"stall=a4:1", [] { return burner_set_address(0x1234); }},
        {"stall=a2:1", [] { return uint8_t(burner_erase() == 0 ? burner_set_address(0) : 0); }},
    };
    for (const StallCase &c : cases) {
        SCOPED_TRACE(c.fault);
        // Each case boots again, so the count N in the fault starts from a new burner and the
        // stall of the case before is gone.
        Tq3370 &model = burner_ready({"--fault", c.fault});
        // 1 is the host's failure result. An erase itself returns 0 even when it stalls, so that
        // case issues a further command, which finds the input still full; should the erase fail,
        // the lambda gives 0 and this check reports it.
        EXPECT_EQ(c.nth_command(), 1);
        EXPECT_TRUE(model.s.ec.stalled);
        // Later commands fail as well, and the finish never gets through, so the model stays in
        // burner mode.
        EXPECT_EQ(ec_flush(), 1);
        EXPECT_EQ(burner_finish(), 1);
        EXPECT_EQ(model.s.mode, Tq3370Mode::burner);
    }
}

TEST(Tq3370Burner, StuckAndWeakCells)
{
    // The addresses are hexadecimal with or without 0x: the stuck cell is 0x10 and reads 00, the
    // weak one is 0x20 and fails twice.
    Tq3370 &model = burner_ready({"--fault", "stuck=0x10:00", "--fault", "weak=20:2"});
    // The address is set again before the read because the program has moved it to 0x21. The erase
    // at the start of each round does not reset the count of failures, so the rounds read blank,
    // blank and then 0x5A.
    auto program_0x20 = [] {
        EXPECT_EQ(burner_erase(), 0);
        EXPECT_EQ(burner_set_address(0x20), 0);
        EXPECT_EQ(burner_program_byte(0x5A), 0);
        uint8_t got = 0;
        EXPECT_EQ(burner_set_address(0x20), 0);
        EXPECT_EQ(burner_read_byte(&got), 0);
        return got;
    };
    EXPECT_EQ(program_0x20(), FLASH_BLANK);  // weak: the first two programs fail
    EXPECT_EQ(model.s.flash[0x10], 0x00);    // stuck: erased or not
    EXPECT_EQ(program_0x20(), FLASH_BLANK);
    EXPECT_EQ(program_0x20(), 0x5A);

    EXPECT_EQ(burner_set_address(0x10), 0);
    EXPECT_EQ(burner_program_byte(0xFF), 0);
    EXPECT_EQ(model.s.flash[0x10], 0x00);
}

// ---------------------------------------------------------------------------
// kelvaros-sim: flash file, options, summary, trace
// ---------------------------------------------------------------------------

TEST(Tq3370Bench, FlashFileIsLoadedAndWrittenBackAlsoAfterAFailure)
{
    // The flash file goes through two runs: one that has to create it, and one that starts from a
    // file shorter than the flash.
    TempDir dir;
    std::string path = dir.file("flash.bin");

    // No file: the factory image, written back by a run that fails at once
    // (the usage exit).
    EXPECT_EQ(run_sim({"--chipset", "no-pci", "--flash", path}).status, 1);
    std::string factory = dir.read("flash.bin");
    ASSERT_EQ(factory.size(), 0x10000u);
    // A default Tq3370Version is what a run without --ec-version uses, so the two images have to
    // agree byte for byte, checksum included.
    std::vector<uint8_t> expected = tq3370_factory_image(Tq3370Version());
    EXPECT_EQ(factory, std::string(expected.begin(), expected.end()));
    uint8_t sum = 0;
    for (char c : factory)
        sum = uint8_t(sum + uint8_t(c));
    EXPECT_EQ(sum, 0);
    EXPECT_NE(factory.find("$Rev: TQ3370 factory 1.5 $"), std::string::npos);

    // A short file: the rest of the flash is erased; what the run leaves in
    // the flash goes back into the file.
    dir.write("flash.bin", std::string("\x01\x02\x03", 3));
    // The steps of a run are done by hand here, so that the test can look at the loaded flash and
    // change a byte between sim_reset and sim_run. The reset has to come first, since it loads the
    // file.
    SimOptions options;
    std::string error;
    ASSERT_TRUE(sim_parse_options({"--flash", path}, options, error));
    sim_reset(options.config);
    EXPECT_EQ(tq3370()->s.flash[2], 0x03);
    EXPECT_EQ(tq3370()->s.flash[3], FLASH_BLANK);
    tq3370()->s.flash[0x8000] = 0x42;
    // With the program name as the only argument the tool ends in its usage exit, status 1, and
    // the flash is written back nevertheless.
    EXPECT_EQ(sim_run({"KELVAROS"}), 1);
    std::string back = dir.read("flash.bin");
    // Three bytes went in and the full 64 KB come out: the erased part is stored too, as the 0xFF
    // after the three bytes shows.
    ASSERT_EQ(back.size(), 0x10000u);
    EXPECT_EQ(back.substr(0, 4), std::string("\x01\x02\x03\xFF", 4));
    EXPECT_EQ(back[0x8000], 0x42);
}

TEST(Tq3370Bench, BadOptionValuesAreRefused)
{
    TempDir dir;
    dir.write("big.bin", std::string(0x10001, '\0'));
    const std::vector<std::string> bad[] = {
        {"--ec-version", "1.7"},
        {"--ec-version", "1.7:0A,00"},
        {"--ec-version", "256.0:00,00,00"},
        {"--ec-version", "1.7:0G,00,00"},
        {"--fault", "bogus"},
        {"--fault", "kbc-dead=1"},
        {"--fault", "kbc-silent"},
        {"--fault", "kbc-silent=100"},
        {"--fault", "stall=a3:1"},
        {"--fault", "stall=a0:0"},
        {"--fault", "stall=a0"},
        {"--fault", "stuck=10000:00"},
        {"--fault", "stuck=10:100"},
        {"--fault", "weak=10:x"},
        {"--fault", "host-stall=b4:1"},
        {"--fault", "host-stall=c0:1:5"},
        {"--fault", "host-stall=b4:0:5"},
        {"--fault", "host-stall=b4:1:0"},
        {"--fault", "host-stall=b4:1:5x"},
        {"--timing", "erase"},
        {"--timing", "erase=-1"},
        {"--timing", "loader-idle=0"},
        {"--timing", "warp=5"},
        {"--key-at", "a"},
        {"--key-at", "ab@5"},
        {"--key-at", "a@"},
        {"--key-at", "a@5+"},
        {"--key-at", "a@5x"},
        {"--flash", dir.file("big.bin")},
        {"--flash", dir.path()},
    };
    for (const std::vector<std::string> &args : bad) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        SimOptions options;
        std::string error;
        EXPECT_FALSE(sim_parse_options(args, options, error));
        EXPECT_EQ(error.compare(0, args[0].size(), args[0]), 0) << error;
    }
    SimOptions trap;
    std::string error;
    ASSERT_TRUE(sim_parse_options({"--fault", "usb-trap-stays"}, trap, error));
    EXPECT_TRUE(trap.config.usb_trap_stays);
    EXPECT_FALSE(trap.config.tq3370.faults.any());  // the trap is the chipset's
    SimOptions preempted;
    ASSERT_TRUE(sim_parse_options({"--fault", "host-stall=A1:3:2500"}, preempted, error));
    ASSERT_EQ(preempted.config.host_stalls.size(), 1u);
    EXPECT_EQ(preempted.config.host_stalls[0].point, BURNER_PROGRAM);
    EXPECT_EQ(preempted.config.host_stalls[0].nth, 3u);
    EXPECT_EQ(preempted.config.host_stalls[0].ticks, 2500u);
    EXPECT_FALSE(preempted.config.tq3370.faults.any());  // the host's, not the controller's

    SimOptions typed;
    ASSERT_TRUE(sim_parse_options({"--key-at", "y@1200", "--key-at", "enter@7+30"}, typed, error));
    ASSERT_EQ(typed.config.timed_keys.size(), 2u);
    EXPECT_EQ(typed.config.timed_keys[0].key, 'y');
    EXPECT_EQ(typed.config.timed_keys[0].at, 1200u);
    EXPECT_EQ(typed.config.timed_keys[0].hold, 100000u);
    EXPECT_EQ(typed.config.timed_keys[1].key, '\r');
    EXPECT_EQ(typed.config.timed_keys[1].hold, 30u);

    SimOptions options;
    ASSERT_TRUE(sim_parse_options(
        {"--timing", "erase=5", "--fault", "stall=0xB4:7", "--fault", "stall=A1:2"}, options, error));
    ASSERT_EQ(options.config.tq3370.faults.stalls.size(), 2u);
    EXPECT_EQ(options.config.tq3370.faults.stalls[0].command, KBC_CMD_LOAD_BURNER);
    EXPECT_EQ(options.config.tq3370.faults.stalls[0].nth, 7u);
    EXPECT_EQ(options.config.tq3370.faults.stalls[1].command, BURNER_PROGRAM);
    EXPECT_EQ(options.config.tq3370.timing.erase, 5u);
}

TEST(Tq3370Bench, ARunEndsWithTheModelsSummaryOnStandardError)
{
    TempDir dir;
    // The usage exit restores the command byte; with 0x20 ignored its read
    // finds nothing, and nothing stale is read or written back.
    std::string command = std::string(KELVAROS_SIM_BIN) + " --chipset no-pci --fault kbc-silent=20 2>" +
                          dir.file("err") + " >/dev/null";
    // This runs the built program through the shell, since the summary goes to the standard error
    // of the process. The result is a wait status, so WIFEXITED has to be checked before the exit
    // code is taken from it.
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string err = dir.read("err");
    EXPECT_NE(err.find("tq3370: accesses "), std::string::npos) << err;
    // Both counts being 0 shows that the host gave up on the silent command without reading a
    // stale byte, and "running firmware" that no burner was started.
    EXPECT_NE(err.find(", violations 0 (lost 0, stale 0), running firmware\n"), std::string::npos) << err;
    // It fits an 80-column terminal.
    size_t line = err.find("tq3370: ");
    EXPECT_LE(err.find('\n', line) - line, 80u) << err;
}

const std::string EXAMPLES = KELVAROS_SOURCE_DIR "/examples";

// The data bytes of an Intel HEX file, record after record.
std::vector<uint8_t> hex_data(const std::string &text)
{
    std::vector<uint8_t> data;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // A record is a colon, two digits of count, four of address, two of type at index 7, then
        // the data from index 9 and two checksum digits; without data that makes 11 characters.
        // Types other than 00, such as the end record, are skipped.
        if (line.size() < 11 || line.compare(7, 2, "00") != 0)
            continue;
        // A count of 02 reads the pairs at index 9 and 11. The address field is not used, so the
        // result equals the memory image only if the records follow each other without gaps.
        size_t count = std::stoul(line.substr(1, 2), nullptr, 16);
        for (size_t i = 0; i < count; ++i)
            data.push_back(uint8_t(std::stoul(line.substr(9 + 2 * i, 2), nullptr, 16)));
    }
    return data;
}

TEST(Tq3370Bench, FlashRunThenBackupGivesBackTheImage)
{
    // The two runs share nothing but the files in this directory, so the backup can find the image
    // only if the first run stored it in the flash file. The arguments after "--" belong to the
    // tool, those before it to the simulator.
    TempDir dir;
    dir.write("KELVAROS.B02", TempDir::read_path(EXAMPLES + "/KELVAROS.B02"));
    std::string image = TempDir::read_path(EXAMPLES + "/demo.bin");
    dir.write("demo.bin", image);
    std::string flash = dir.file("flash.bin");

    // The key y is supplied in advance for the tool's question. The model is then examined through
    // tq3370(), which stands for the latest run, so its checks have to come before the next
    // run_sim.
    EXPECT_EQ(run_sim({"--dir", dir.path(), "--keys", "y", "--flash", flash, "--", "demo.bin"}).status, 0);
    EXPECT_EQ(tq3370()->s.mode, Tq3370Mode::finished);
    EXPECT_EQ(tq3370()->s.violations(), 0u);
    EXPECT_EQ(run_sim({"--dir", dir.path(), "--flash", flash, "--", "/B", "back.bin"}).status, 0);
    EXPECT_EQ(tq3370()->s.violations(), 0u);
    EXPECT_EQ(tq3370()->s.erases, 0u);
    // EXPECT_TRUE around the compare keeps a mismatch from printing two 64 KB strings.
    EXPECT_TRUE(dir.read("back.bin") == image);
    EXPECT_TRUE(dir.read("flash.bin") == image);
}

// A stuck cell is how the flash reads: no run stores it into the flash
// file, so the README's compares keep their answers.
TEST(Tq3370Bench, StuckCellsAreNeverStoredIntoTheFlashFile)
{
    TempDir dir;
    dir.write("KELVAROS.B02", TempDir::read_path(EXAMPLES + "/KELVAROS.B02"));
    std::string image = TempDir::read_path(EXAMPLES + "/demo.bin");
    dir.write("demo.bin", image);
    dir.write("flash.bin", image);
    // The status tells the outcomes apart: 0 for success, 2 for a compare that found a difference,
    // 1 for an error. /V stands last because it works on the flash, and the cases before it expect
    // the file to be the image unchanged.
    struct Case {
        std::vector<std::string> tool_args;
        int status;
    } cases[] = {
        {{"/I", "demo.bin"}, 0},
        {{"/R", "demo.bin"}, 2},        // the stuck byte differs
        {{"/X", "demo.bin"}, 1},        // a usage error
        {{"/B", "/S1", "back.bin"}, 0},
        {{"/V", "demo.bin"}, 1},        // the flash run cannot blank-check it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tool_args[0]);
        // The fault is given to each run anew, as it is no part of the flash file. The demo image
        // has to hold something other than 0x7F at 0x100, or the /R case would find no difference.
        std::vector<std::string> args{"--dir", dir.path(), "--flash", dir.file("flash.bin"),
                                      "--fault", "stuck=0100:7f", "--"};
        args.insert(args.end(), c.tool_args.begin(), c.tool_args.end());
        EXPECT_EQ(run_sim(args).status, c.status);
        std::string flash = dir.read("flash.bin");
        ASSERT_EQ(flash.size(), 0x10000u);
        // After /V only the cell under the fault is compared: the file has to hold the image's
        // byte there, not the 0x7F that the cell reads as.
        if (c.tool_args[0] == "/V")
            EXPECT_EQ(flash[0x100], image[0x100]) << "the cell under the fault was written";
        else
            EXPECT_TRUE(flash == image) << "the flash file changed";
    }
    EXPECT_EQ(uint8_t(dir.read("back.bin")[0x100]), 0x7F) << "the backup reads the stuck value";
    // The file is the image again: without the fault it compares identical.
    dir.write("flash.bin", image);
    // This run has no --fault. A 0x7F in the file would turn its status into 2.
    EXPECT_EQ(run_sim({"--dir", dir.path(), "--flash", dir.file("flash.bin"), "--", "/R", "demo.bin"}).status, 0);
}

TEST(Tq3370Bench, TraceOfTheSampleDownloadShowsEveryStreamByteAndTheChecksumLast)
{
    TempDir dir;
    std::string burner_file = TempDir::read_path(EXAMPLES + "/KELVAROS.B02");
    dir.write("KELVAROS.B02", burner_file);
    ASSERT_EQ(run_sim({"--dir", dir.path(), "--trace", dir.file("trace"), "--", "/B", "/S1", "b.bin"})
                  .status,
              0);

    // The stream: every "out 60" between the command and the reply.
    std::istringstream trace(dir.read("trace"));
    std::string line;
    std::vector<uint8_t> stream;
    // Only writes to port 60 between "out 64 b4" and "in 60 fa" belong to the download. Other
    // commands use the same data port, so without the two marks their bytes would end up in the
    // stream.
    bool in_stream = false, replied = false;
    while (std::getline(trace, line)) {
        EXPECT_EQ(line.find("violation"), std::string::npos) << line;
        unsigned value;
        if (line == "out 64 b4")
            in_stream = true;
        else if (in_stream && std::sscanf(line.c_str(), "out 60 %x", &value) == 1)
            stream.push_back(uint8_t(value));
        else if (in_stream && line == "in 60 fa")
            replied = true, in_stream = false;
    }
    EXPECT_TRUE(replied);
    std::vector<uint8_t> code = hex_data(burner_file);
    // Both sizes are asserted before the compare, because std::equal is given no end for the
    // stream and would read past a short one.
    ASSERT_EQ(code.size(), size_t(BURNER_WINDOW));
    ASSERT_EQ(stream.size(), size_t(BURNER_WINDOW));
    // The last byte is left out: the download sends the checksum in its place, and the sum over
    // all bytes sent, which has to be 0 modulo 256, covers it instead.
    EXPECT_TRUE(std::equal(code.begin(), code.end() - 1, stream.begin()));
    uint8_t sum = 0;
    for (uint8_t b : stream)
        sum = uint8_t(sum + b);
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(tq3370()->s.violations(), 0u);
}

}  // namespace
