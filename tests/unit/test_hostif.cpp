// The host side of the controller interface: the bounded waits against
// scripted status ports, and the commands, flushes and the download against
// the simulated TQ3370.
#include <gtest/gtest.h>

#include <functional>

#include "hostif/hostif.h"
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
    EXPECT_EQ(sim().port_accesses, 1u);
    EXPECT_EQ(wait_input_empty(KBC_STATUS), 0);
    EXPECT_EQ(sim().port_accesses, 1u + HANDSHAKE_POLLS + (HANDSHAKE_POLLS - 1));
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
        EXPECT_EQ(sim().port_accesses, 2 * uint64_t(FLUSH_MAX_BYTES) + 1);
    }
}

// ---------------------------------------------------------------------------
// Keyboard-controller commands
// ---------------------------------------------------------------------------

struct CommandByteCase {
    uint8_t found;
    bool restore;  // else mask
    uint8_t written;
};

TEST(KbcCommands, CommandByteIsRewrittenWithInterruptsOff)
{
    const CommandByteCase cases[] = {
        {0x65, false, 0x64},
        {0x65, true, 0x67},
        {0x40, true, 0x47},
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

        EXPECT_EQ(model.s.command_byte, c.written);
        std::vector<Access> w = bus.writes();
        ASSERT_EQ(w.size(), 3u);
        EXPECT_EQ(w[0].port, KBC_STATUS);
        EXPECT_EQ(w[0].value, KBC_CMD_READ_CTR);
        EXPECT_EQ(w[1].port, KBC_STATUS);
        EXPECT_EQ(w[1].value, KBC_CMD_WRITE_CTR);
        EXPECT_EQ(w[2].port, KBC_DATA);
        EXPECT_EQ(w[2].value, c.written);
        for (const Access &a : log)
            EXPECT_FALSE(a.interrupts_enabled);
        EXPECT_TRUE(sim().interrupts_enabled);
        EXPECT_EQ(model.s.violations(), 0u);
    }
}

// An unanswered read of the command byte: port 0x60 still holds the
// loader's stale 0xFA, which must not become the command byte.
TEST(KbcCommands, CommandByteThatNeverCameIsNotWrittenBack)
{
    for (bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "restore" : "mask");
        Tq3370 &model = boot({"--fault", "kbc-silent=20"});
        model.s.command_byte = 0x45;
        model.s.kbc.output = KBC_REPLY_ACCEPT;
        Recorder &bus = record_model();
        restore ? kbc_restore_interrupts() : kbc_mask_interrupts();
        ASSERT_EQ(wait_input_empty(KBC_STATUS), 1);

        std::vector<Access> w = bus.writes();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].value, KBC_CMD_READ_CTR);
        EXPECT_EQ(model.s.kbc.commands[KBC_CMD_WRITE_CTR], 0u);
        EXPECT_EQ(model.s.command_byte, 0x45);
        EXPECT_TRUE(sim().interrupts_enabled);
    }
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
        size_t before = sim().stdout_text.size();

        EXPECT_EQ(kbc_show_version(), c.result);
        EXPECT_EQ(sim().stdout_text.substr(before), c.printed);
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
        EXPECT_EQ(model.s.loaded, c.stream);
        EXPECT_EQ(model.s.load_reply, KBC_REPLY_ACCEPT);
        EXPECT_EQ(model.s.mode, Tq3370Mode::burner);
        EXPECT_EQ(step_cursor.row, 16);
        EXPECT_EQ(screen_row(16), std::string(9, ' ') + DOWNLOAD_LABEL + std::string(10, '.') + " PASS");
        EXPECT_EQ(screen_attr(65, 16), ATTR_RESULT);
        EXPECT_EQ(model.s.violations(), 0u);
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
