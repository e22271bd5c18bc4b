// The host side of the controller interface: the bounded waits against
// scripted status ports, and the commands, flushes and the download against
// the simulated TQ3370.
#include <gtest/gtest.h>

#include <functional>

#include "ports/hostif.h"
#include "steps/controller.h"
#include "platform/common/image_files.h"
#include "tq3370_harness.h"

namespace {

// A status port that reads ready from its ready_at-th read on (0: never),
// counting its reads and those of the delay port.
class ScriptedStatus : public SimPortDevice {
public:
    ScriptedStatus(uint16_t port, uint8_t ready, uint8_t busy, uint32_t ready_at)
        : port_(port), ready_(ready), busy_(busy), ready_at_(ready_at)
    {
    }
    bool claims(uint16_t port) const override { return port == port_ || port == POST_PORT; }
    uint8_t in(uint16_t port, uint64_t) override
    {
        if (port == POST_PORT) {
            ++delays;
            return 0xFF;
        }
        ++reads;
        return ready_at_ != 0 && reads >= ready_at_ ? ready_ : busy_;
    }
    void out(uint16_t, uint8_t, uint64_t) override { ++writes; }
    uint32_t reads = 0, delays = 0, writes = 0;

private:
    uint16_t port_;
    uint8_t ready_, busy_;
    uint32_t ready_at_;
};

// A port pair whose output holds `waiting` bytes (UINT32_MAX: a floating
// bus, whose status reads 0xFF for ever).
class WaitingBytes : public SimPortDevice {
public:
    WaitingBytes(uint16_t data, uint16_t status, uint32_t waiting)
        : data_(data), status_(status), waiting_(waiting)
    {
    }
    bool claims(uint16_t port) const override { return port == data_ || port == status_; }
    uint8_t in(uint16_t port, uint64_t) override
    {
        if (waiting_ == UINT32_MAX)
            return 0xFF;
        if (port == status_)
            return waiting_ > 0 ? STATUS_OBF : 0;
        ++data_reads;
        if (waiting_ > 0)
            --waiting_;
        return 0x55;
    }
    void out(uint16_t, uint8_t, uint64_t) override {}
    uint32_t data_reads = 0;

private:
    uint16_t data_, status_;
    uint32_t waiting_;
};

template <class Device, class... Args> Device &in_front(Args... args)
{
    auto device = std::make_shared<Device>(args...);
    sim().devices.insert(sim().devices.begin(), device);
    return *device;
}

// ---------------------------------------------------------------------------
// Port handshake
// ---------------------------------------------------------------------------

struct PollCase {
    const char *name;
    bool input_empty;  // else wait_output_full
    uint32_t ready_at;
    uint8_t result;
    uint32_t reads, delays;
};

TEST(Handshake, WaitsPollAMillionTimesWithADelayReadBetweenPolls)
{
    // The ready patterns set every other bit to the wrong value: only the
    // one bit of each wait may count.
    const PollCase cases[] = {
        {"input empty at once", true, 1, 1, 1, 0},
        {"input empty on the last poll", true, HANDSHAKE_POLLS, 1, HANDSHAKE_POLLS,
         HANDSHAKE_POLLS - 1},
        {"input never empty", true, 0, 0, HANDSHAKE_POLLS, HANDSHAKE_POLLS - 1},
        {"output full at once", false, 1, 1, 1, 0},
        {"output full on the last poll", false, HANDSHAKE_POLLS, 1, HANDSHAKE_POLLS,
         HANDSHAKE_POLLS - 1},
        {"output never full", false, 0, 0, HANDSHAKE_POLLS, HANDSHAKE_POLLS - 1},
    };
    for (const PollCase &c : cases) {
        SCOPED_TRACE(c.name);
        sim_reset(SimConfig());
        uint16_t port = c.input_empty ? EC_STATUS : KBC_STATUS;
        uint8_t ready = c.input_empty ? uint8_t(~STATUS_IBF) : STATUS_OBF;
        uint8_t busy = c.input_empty ? STATUS_IBF : uint8_t(~STATUS_OBF);
        ScriptedStatus &status = in_front<ScriptedStatus>(port, ready, busy, c.ready_at);
        uint8_t result = c.input_empty ? wait_input_empty(port) : wait_output_full(port);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(status.reads, c.reads);
        EXPECT_EQ(status.delays, c.delays);
        EXPECT_EQ(status.writes, 0u);
    }
}

TEST(Handshake, AStatusOfFFLooksFullBothWays)
{
    boot({"--fault", "kbc-dead"});
    EXPECT_EQ(wait_output_full(KBC_STATUS), 1);
    EXPECT_EQ(sim().st->port_accesses, 1u);
    EXPECT_EQ(wait_input_empty(KBC_STATUS), 0);
    EXPECT_EQ(sim().st->port_accesses, 1u + HANDSHAKE_POLLS + (HANDSHAKE_POLLS - 1));
}

struct FlushCase {
    const char *name;
    bool kbc;
    uint32_t waiting;
    uint8_t result;
    uint32_t data_reads;
};

TEST(Handshake, FlushesDrainWhatWaitsAndGiveUpOnAFloatingPort)
{
    const FlushCase cases[] = {
        {"kbc, nothing waiting", true, 0, 0, 0},
        {"kbc, three bytes", true, 3, 0, 3},
        {"kbc, floating", true, UINT32_MAX, 1, 0},
        {"ec, three bytes", false, 3, 0, 3},
        {"ec, floating", false, UINT32_MAX, 1, 0},
    };
    for (const FlushCase &c : cases) {
        SCOPED_TRACE(c.name);
        sim_reset(SimConfig());
        uint16_t data = c.kbc ? KBC_DATA : EC_DATA, status = c.kbc ? KBC_STATUS : EC_STATUS;
        WaitingBytes &pair = in_front<WaitingBytes>(data, status, c.waiting);
        uint8_t result = c.kbc ? kbc_flush() : ec_flush();
        EXPECT_EQ(result, c.result);
        if (c.waiting != UINT32_MAX) {
            EXPECT_EQ(pair.data_reads, c.data_reads);
            continue;
        }
        // A status that always shows output: the whole bound is drained,
        // one status read before each byte and one that ends it.
        EXPECT_EQ(sim().st->port_accesses, 2 * uint64_t(FLUSH_MAX_BYTES) + 1);
    }
}

// ---------------------------------------------------------------------------
// Keyboard-controller commands
// ---------------------------------------------------------------------------

// In front of the model: after each write of `command` to 0x64, its next
// `reads` reads of 0x60 get `value` in place of the model's byte, which
// stays in the model's output register, as a key code that reached 0x60
// just before the reply would. `arms` such writes are answered so.
class StrayInReply : public SimPortDevice {
public:
    StrayInReply(uint8_t command, uint8_t value, uint32_t reads, uint32_t arms)
        : command_(command), value_(value), reads_(reads), arms_(arms)
    {
        for (auto &d : sim().devices)
            if (dynamic_cast<Tq3370 *>(d.get()) != nullptr)
                model_ = d;
    }
    bool claims(uint16_t port) const override { return model_->claims(port); }
    uint8_t in(uint16_t port, uint64_t now) override
    {
        if (port != KBC_DATA || left_ == 0)
            return model_->in(port, now);
        --left_;
        ++strays;
        return value_;
    }
    void out(uint16_t port, uint8_t value, uint64_t now) override
    {
        if (port == KBC_STATUS) {
            left_ = 0;
            if (value == command_ && arms_ > 0) {
                --arms_;
                left_ = reads_;
            }
        }
        model_->out(port, value, now);
    }
    uint32_t strays = 0;

private:
    std::shared_ptr<SimPortDevice> model_;
    uint8_t command_, value_;
    uint32_t reads_, arms_, left_ = 0;
};

struct CommandByteCase {
    uint8_t found;
    bool restore;  // else mask
    uint8_t written;
};

// The run's first read: the command byte as found, with the keyboard
// interface disabled first (0xAD sets bit 4, which only 0xAE clears).
TEST(KbcCommands, CommandByteIsRewrittenWithInterruptsOffAndTheKeyboardDisabled)
{
    const CommandByteCase cases[] = {
        {0x65, false, 0x74},
        {0x65, true, 0x77},
        {0x40, true, 0x57},
        {0xFF, false, 0xFC},  // both interrupt bits go, the other six stay
    };
    for (const CommandByteCase &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.found) << (c.restore ? " restore" : " mask"));
        Tq3370 &model = boot();
        model.s.command_byte = c.found;
        Recorder &bus = record_model();
        c.restore ? kbc_restore_interrupts() : kbc_mask_interrupts();
        std::vector<Access> log = bus.log;
        ASSERT_EQ(wait_input_empty(KBC_STATUS), 1);  // the controller takes the last byte

        EXPECT_TRUE(kbc_start_known());
        EXPECT_EQ(model.s.command_byte, c.written);
        std::vector<Access> w = bus.writes();
        ASSERT_EQ(w.size(), 4u);
        const std::pair<uint16_t, uint8_t> expected[] = {{KBC_STATUS, KBC_CMD_DISABLE_KBD},
                                                         {KBC_STATUS, KBC_CMD_READ_CTR},
                                                         {KBC_STATUS, KBC_CMD_WRITE_CTR},
                                                         {KBC_DATA, c.written}};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(w[i].port, expected[i].first);
            EXPECT_EQ(w[i].value, expected[i].second);
        }
        // From the read command to the new byte, interrupts are off.
        bool reading = false;
        for (const Access &a : log) {
            reading |= a.write && a.value == KBC_CMD_READ_CTR;
            if (reading) {
                EXPECT_FALSE(a.interrupts_enabled);
            }
        }
        EXPECT_TRUE(sim().interrupts_enabled);
        EXPECT_EQ(model.s.violations(), 0u);
    }
}

struct LaterReadCase {
    const char *name;
    uint8_t now;          // the model's command byte at the later read
    uint32_t stray_reads; // replies a key code takes the place of, per ask
    uint32_t stray_asks;  // asks answered so
    bool silent;          // the controller stops answering 0x20
    bool restore;         // else mask
    uint8_t written;
    uint32_t asks;        // 0x20 commands of the later rewrite
};

// A later read is checked against the start (0x45 found, 0x55 read with the
// keyboard disabled): a byte that differs outside the bits the tool moves
// is passed over and the next one read, the command byte asked for again
// (up to three times, not after a wait that ran out), and then the start's
// value stands in. It is never the stray byte, and never nothing.
TEST(KbcCommands, LaterReadsAreCheckedAgainstTheStartOfTheRun)
{
    const LaterReadCase cases[] = {
        {"as left", 0x54, 0, 0, false, true, 0x57, 1},
        {"the tool's bits changed", 0x40, 0, 0, false, true, 0x57, 1},
        // Only the one byte comes: after the wait for another, not asked again.
        {"translation gone: not the command byte", 0x14, 0, 0, false, true, 0x57, 1},
        // Bit 5 (the mouse interface's disable) is not the tool's to move.
        {"the mouse interface's bit changed: not the command byte", 0x74, 0, 0, false, true, 0x57, 1},
        {"Enter's make code ahead of the answer", 0x54, 1, 1, false, true, 0x57, 1},
        {"the same at a mask", 0x57, 1, 1, false, false, 0x54, 1},
        {"make and break code ahead of it", 0x54, 2, 1, false, true, 0x57, 1},
        {"key codes at every read", 0x54, 3, 3, false, true, 0x57, 3},
        {"no answer", 0x54, 0, 0, true, true, 0x57, 1},
        {"no answer, at a mask", 0x57, 0, 0, true, false, 0x54, 1},
    };
    for (const LaterReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        Tq3370 &model = boot();
        kbc_mask_interrupts();
        ASSERT_EQ(wait_input_empty(KBC_STATUS), 1);
        ASSERT_EQ(model.s.command_byte, 0x54);
        model.s.command_byte = c.now;
        if (c.silent)
            model.config.faults.kbc_silent.push_back(KBC_CMD_READ_CTR);
        auto stray = std::make_shared<StrayInReply>(KBC_CMD_READ_CTR, 0x1C, c.stray_reads,
                                                    c.stray_asks);
        sim().devices.insert(sim().devices.begin(), stray);
        uint32_t before = model.s.kbc.commands[KBC_CMD_READ_CTR];

        c.restore ? kbc_restore_interrupts() : kbc_mask_interrupts();
        ASSERT_EQ(wait_input_empty(KBC_STATUS), 1);
        EXPECT_EQ(model.s.command_byte, c.written);
        EXPECT_EQ(stray->strays, c.stray_reads * c.stray_asks);
        EXPECT_EQ(model.s.kbc.commands[KBC_CMD_READ_CTR] - before, c.asks);
        EXPECT_EQ(model.s.violations(), 0u);
    }
}

// No answer at the run's first read: nothing is known to write back, and
// nothing was changed, so no rewrite writes a command byte (a stale 0xFA in
// 0x60 would become 0xFF: translation off, both interfaces disabled).
TEST(KbcCommands, CommandByteThatNeverCameIsNotWrittenBack)
{
    Tq3370 &model = boot({"--fault", "kbc-silent=20"});
    model.s.kbc.output = KBC_REPLY_ACCEPT;
    Recorder &bus = record_model();
    kbc_mask_interrupts();
    kbc_restore_interrupts();
    ASSERT_EQ(wait_input_empty(KBC_STATUS), 1);

    EXPECT_FALSE(kbc_start_known());
    std::vector<Access> w = bus.writes();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].value, KBC_CMD_DISABLE_KBD);
    EXPECT_EQ(w[1].value, KBC_CMD_READ_CTR);
    EXPECT_EQ(w[2].value, KBC_CMD_DISABLE_KBD);
    EXPECT_EQ(model.s.kbc.commands[KBC_CMD_WRITE_CTR], 0u);
    EXPECT_EQ(model.s.command_byte, 0x55);
    EXPECT_TRUE(sim().interrupts_enabled);
}

// Keys pressed while the tool had the keyboard disabled are let out at the
// hand-back and dropped there, before the command byte is asked for: none
// is left to flood whoever gets the keyboard back, and the keys typed
// afterwards reach the BIOS.
TEST(KbcCommands, HandBackDropsTheKeysTheKeyboardHeld)
{
    Tq3370 &model = boot();
    kbc_mask_interrupts();
    model.key_pressed('a', sim().st->clock + 1, 5);
    model.key_pressed('b', sim().st->clock + 10, 5);
    delay_ms(1);
    (void)port_in(KBC_STATUS);
    ASSERT_EQ(model.s.keyboard.size(), 4u);  // held by the keyboard

    kbc_hand_back();
    delay_ms(1);
    model.catch_up(sim().st->clock);
    EXPECT_TRUE(model.s.keyboard.empty());
    EXPECT_EQ(model.s.keyboard_to_host, 4u);  // read and dropped by the tool
    EXPECT_TRUE(sim().bios_keys.empty());
    EXPECT_EQ(model.s.command_byte, 0x47);
    model.key_pressed('c', sim().st->clock + 1, 5);
    delay_ms(1);
    model.catch_up(sim().st->clock);
    ASSERT_EQ(sim().bios_keys.size(), 1u);
    EXPECT_EQ(sim().bios_keys.front(), 'c');
    EXPECT_EQ(model.s.violations(), 0u);
}

TEST(KbcCommands, EnableKeyboardSendsAE)
{
    Tq3370 &model = boot();
    model.s.command_byte = 0x55;  // keyboard interface disabled
    kbc_enable_keyboard();
    EXPECT_EQ(wait_input_empty(KBC_STATUS), 1);
    EXPECT_EQ(model.s.kbc.commands[KBC_CMD_ENABLE_KBD], 1u);
    EXPECT_EQ(model.s.command_byte, 0x45);
    EXPECT_EQ(model.s.violations(), 0u);
}

struct VersionCase {
    const char *fault;  // null: none
    uint8_t result;
    const char *printed;
    uint32_t version_queries;  // 0xD7 commands the controller took
};

std::string without_trailing_blanks(std::string text)
{
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

TEST(KbcCommands, VersionLineShowsWhatTheControllerAnswered)
{
    const VersionCase cases[] = {
        {nullptr, 0, "Revision:   1.7  0A 00 FF ", 1},
        {"kbc-silent=d7", 1, "Revision:   1.7  ", 1},
        {"kbc-silent=0xD5", 1, "", 0},  // a query that failed at 0xD5 goes no further
    };
    for (const VersionCase &c : cases) {
        SCOPED_TRACE(c.fault ? c.fault : "no fault");
        std::vector<std::string> args{"--ec-version", "1.7:0A,00,ff"};
        if (c.fault) {
            args.push_back("--fault");
            args.push_back(c.fault);
        }
        Tq3370 &model = boot(args);
        step_cursor.row = 13;
        size_t before = sim_process().stdout_text.size();

        EXPECT_EQ(kbc_show_version(), c.result);
        EXPECT_EQ(sim_process().stdout_text.substr(before), c.printed);
        EXPECT_EQ(screen_row(13),
                  without_trailing_blanks("         FW version (on-chip): " + std::string(c.printed)));
        EXPECT_EQ(step_cursor.row, 14);
        EXPECT_EQ(model.s.kbc.commands[KBC_CMD_FW_VERSION], c.version_queries);
        EXPECT_EQ(model.s.violations(), 0u);
    }
}

// ---------------------------------------------------------------------------
// Burner command set
// ---------------------------------------------------------------------------

TEST(BurnerCommands, SetAddressSendsCommandHighLowEachAfterItsWait)
{
    Tq3370 &model = boot();
    model.start_burner();
    ASSERT_EQ(ec_flush(), 0);
    Recorder &bus = record_model();
    EXPECT_EQ(burner_set_address(0x3C5), 0);

    std::vector<Access> w = bus.writes();
    ASSERT_EQ(w.size(), 3u);
    const std::pair<uint16_t, uint8_t> expected[] = {
        {EC_STATUS, BURNER_SET_ADDR}, {EC_DATA, 0x03}, {EC_DATA, 0xC5}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(w[i].port, expected[i].first);
        EXPECT_EQ(w[i].value, expected[i].second);
    }
    // Every write follows a status read that showed the input buffer empty.
    for (size_t i = 0; i < bus.log.size(); ++i)
        if (bus.log[i].write) {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(bus.log[i - 1].port, EC_STATUS);
            EXPECT_FALSE(bus.log[i - 1].write);
            EXPECT_EQ(bus.log[i - 1].value & STATUS_IBF, 0);
        }
    EXPECT_EQ(wait_input_empty(EC_STATUS), 1);
    EXPECT_EQ(model.s.address, 0x3C5);
    EXPECT_EQ(model.s.violations(), 0u);
}

TEST(BurnerCommands, ReadsFollowTheAddressAndATimeOutLeavesTheDestination)
{
    Tq3370 &model = boot({"--fault", "stall=a0:4"});
    model.start_burner();
    ASSERT_EQ(ec_flush(), 0);
    ASSERT_EQ(burner_set_address(0xFFFE), 0);
    uint8_t got[3];
    for (uint8_t &b : got)
        ASSERT_EQ(burner_read_byte(&b), 0);
    EXPECT_EQ(got[0], model.s.flash[0xFFFE]);
    EXPECT_EQ(got[1], model.s.flash[0xFFFF]);
    EXPECT_EQ(got[2], model.s.flash[0x0000]);  // the address wraps

    uint8_t untouched = 0x77;
    EXPECT_EQ(burner_read_byte(&untouched), 1);
    EXPECT_EQ(untouched, 0x77);
    EXPECT_EQ(model.s.violations(), 0u);
}

// ---------------------------------------------------------------------------
// Download
// ---------------------------------------------------------------------------

const std::string DOWNLOAD_LABEL = "Downloading burner code into the controller ";
const int COUNTER_COL = 58;  // the five columns before the label's end

struct StreamCase {
    const char *name;
    std::vector<uint8_t> image;
    std::vector<uint8_t> stream;
};

std::vector<uint8_t> with_checksum(std::vector<uint8_t> image)
{
    set_checksum_byte(image, image.size() - 1);
    return image;
}

TEST(Download, StreamIsTheImageWithItsLastByteReplacedByTheChecksum)
{
    std::vector<uint8_t> code = code_bytes(512);
    const StreamCase cases[] = {
        {"L = 512", code, with_checksum(code)},
        {"L = 4", {0x10, 0x20, 0x30, 0x99}, {0x10, 0x20, 0x30, 0xA0}},
        {"L = 3, the sum wraps", {0xFF, 0x02, 0x55}, {0xFF, 0x02, 0xFF}},
        {"L = 1", {0x42}, {0x00}},
    };
    for (const StreamCase &c : cases) {
        SCOPED_TRACE(c.name);
        Tq3370 &model = boot();
        set_burner_image(c.image);
        step_cursor.row = 15;

        EXPECT_EQ(download_burner(), 0);
        EXPECT_EQ(std::vector<uint8_t>(model.s.loaded.begin(), model.s.loaded.end()), c.stream);
        EXPECT_EQ(model.s.load_reply, KBC_REPLY_ACCEPT);
        EXPECT_EQ(model.s.mode, Tq3370Mode::burner);
        EXPECT_EQ(step_cursor.row, 16);
        EXPECT_EQ(screen_row(16), std::string(9, ' ') + DOWNLOAD_LABEL + std::string(10, '.') + " PASS");
        EXPECT_EQ(screen_attr(65, 16), ATTR_RESULT);
        EXPECT_EQ(model.s.violations(), 0u);
    }
}

// A byte on 0x60 that is neither verdict is passed over: the loader's
// 0xFA behind it is the answer. Three of them are no verdict at all, and
// the line shows the first.
TEST(Download, BytesThatAreNoVerdictAreNotTakenForOne)
{
    for (uint32_t strays : {1u, 2u, 3u}) {
        SCOPED_TRACE(strays);
        Tq3370 &model = boot();
        set_burner_image(code_bytes(512));
        step_cursor.row = 15;
        auto stray = std::make_shared<StrayInReply>(KBC_CMD_LOAD_BURNER, 0x9C, strays, 1);
        sim().devices.insert(sim().devices.begin(), stray);

        uint8_t result = download_burner();
        EXPECT_EQ(model.s.load_reply, KBC_REPLY_ACCEPT);
        EXPECT_EQ(stray->strays, strays);
        if (strays < 3) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(screen_span(16, 65, 68), "PASS");
        } else {
            EXPECT_EQ(result, 0xFF);
            EXPECT_EQ(screen_span(16, 65, 75), "ret:9C FAIL");
        }
    }
}

struct FailedDownloadCase {
    const char *fault;
    uint8_t result;
    uint32_t bytes_taken;
    const char *counter;  // columns 58-62 of the line
};

TEST(Download, FailuresLeaveTheLineAsItWas)
{
    const FailedDownloadCase cases[] = {
        {"burner-refuse", 0xFF, 512, "....."},
        {"kbc-silent=b4", 1, 0, "....."},  // no reply at all
        {"stall=b4:1", 1, 0, "00000"},
        {"stall=b4:300", 1, 299, "0012B"},
        {"stall=b4:511", 1, 510, "001FE"},
        {"stall=b4:512", 1, 511, "....."},  // the checksum is never taken
        {"kbc-dead", 1, 0, ".    "},         // the bare label: 0xB4 cannot go
    };
    for (const FailedDownloadCase &c : cases) {
        SCOPED_TRACE(c.fault);
        Tq3370 &model = boot({"--fault", c.fault});
        set_burner_image(code_bytes(512));
        step_cursor.row = 15;

        EXPECT_EQ(download_burner(), c.result);
        EXPECT_EQ(model.s.load_count, c.bytes_taken);
        EXPECT_NE(model.s.mode, Tq3370Mode::burner);
        EXPECT_EQ(screen_span(16, 10, 53), DOWNLOAD_LABEL);
        EXPECT_EQ(screen_span(16, COUNTER_COL, COUNTER_COL + 4), c.counter);
        EXPECT_EQ(screen_span(16, 63, 68), "      ");  // no dot leader, no result
    }
}

}  // namespace
