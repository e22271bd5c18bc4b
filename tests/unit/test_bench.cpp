// The benchmark's own arithmetic: callgrind profiles split into core,
// console and model, and a recorded flash run cut into passes and measured
// against the least a host can do.
#include <gtest/gtest.h>

#include <sstream>

#include "bus_record.h"
#include "callgrind_split.h"
#include "maps/ports.h"
#include "sim_harness.h"

namespace {

// ---------------------------------------------------------------------------
// callgrind profiles
// ---------------------------------------------------------------------------

// show_percent (core) with inlined library lines, a call into libc and one
// into the console model; out_putc, listed under the header of its first
// (inlined) line; the model's own function; a libc function; and 130
// instructions that nobody claims.
const char PROFILE[] = R"(version: 1
creator: callgrind-3.19.0
cmd: /b/kelvaros-sim --dir d
part: 2

desc: I1 cache:
desc: Trigger: --dump-before=verify_flash()

positions: line
events: Ir
summary: 1050

ob=(1) /b/kelvaros-sim
fl=(1) /tree/src/display/progress.cpp
fn=(1) show_percent(unsigned char, unsigned char, unsigned char)
10 100
fi=(2) /usr/include/c++/12/bits/basic_string.h
+5 20
fe=(1)
cob=(2) /lib/x86_64-linux-gnu/libc.so.6
cfl=(3) ???
cfn=(2) memmove
calls=3 0
12 50
cfl=(4) /tree/src/platform/common/console_model.cpp
cfn=(3) ConsoleModel::con_put(unsigned char)
calls=2 5
* 300

fl=(4)
fn=(3)
5 300

fl=(6) /usr/include/c++/12/bits/basic_string.h
fn=(5) out_putc(char)
234 40
fi=(7) /tree/src/platform/sim/sim_platform.cpp
117 10
fe=(6)
cfi=(4)
cfn=(3)
calls=1 5
* 300

ob=(2)
fl=(3)
fn=(2)
0 50

ob=(1)
fl=(5) /tree/src/platform/sim/tq3370.cpp
fn=(4) Tq3370::in(unsigned short)
1 400

totals: 1050
)";

TEST(CallgrindSplit, OwnCostByHomeFileLibraryCallsToTheCaller)
{
    std::istringstream in(PROFILE);
    CallgrindPart part;
    std::string error;
    ASSERT_TRUE(callgrind_read(in, "/tree", "/elsewhere/kelvaros-sim", part, error)) << error;
    EXPECT_EQ(part.trigger, "--dump-before=verify_flash()");
    EXPECT_EQ(part.total, 1050u);
    // Inlined lines stay with show_percent, memmove is charged to it, the
    // call into the console model is not (that cost is the model's own).
    EXPECT_EQ(part.share[SHARE_CORE], 100u + 20 + 50);
    EXPECT_EQ(part.share[SHARE_CONSOLE], 300u + 40 + 10);
    EXPECT_EQ(part.share[SHARE_MODEL], 400u);
    EXPECT_EQ(part.share[SHARE_OTHER], 130u);
    EXPECT_EQ(part.by_file["src/display/progress.cpp"], 120u);
    EXPECT_EQ(part.by_file["src/platform/sim/sim_platform.cpp"], 50u);
    EXPECT_EQ(part.by_file.count("???"), 0u);
}

TEST(CallgrindSplit, SimGlueIsSplitByService)
{
    const struct {
        const char *function;
        CostShare share;
    } cases[] = {
        {"con_putc(char)", SHARE_CONSOLE},
        {"out_printf(char const*, ...)", SHARE_CONSOLE},
        {"port_in(unsigned short)", SHARE_MODEL},
        {"bios_int(unsigned char, BiosRegs*)", SHARE_MODEL},
        {"file_getc(PlatFile*)", SHARE_OTHER},
    };
    for (const auto &c : cases)
        EXPECT_EQ(share_of("src/platform/sim/sim_platform.cpp", c.function), c.share) << c.function;
}

TEST(CallgrindSplit, RefusesWhatIsNoProfile)
{
    std::istringstream in("Ir  file:function\n1,000  x.cpp:f()\n");
    CallgrindPart part;
    std::string error;
    EXPECT_FALSE(callgrind_read(in, "/tree", "kelvaros-sim", part, error));
    EXPECT_FALSE(error.empty());
}

// ---------------------------------------------------------------------------
// Recorded flash runs
// ---------------------------------------------------------------------------

struct Recorded {
    Tq3370Timing timing;
    BusRecord record;
    std::vector<PassStats> passes;
    int status;
};

Recorded record_flash(const std::vector<std::string> &timing)
{
    TempDir dir;
    dir.write("KELVAROS.B02", burner_hex(0xFE00, 0xFFFF));
    dir.write("fw.bin", zero_sum_image(0x1000, "$Rev: 1 $"));
    std::vector<std::string> args{"--dir", dir.path(), "--keys", "y"};
    args.insert(args.end(), timing.begin(), timing.end());
    args.insert(args.end(), {"--", "fw.bin"});
    SimOptions options;
    std::string error;
    EXPECT_TRUE(sim_parse_options(args, options, error)) << error;
    sim_reset(options.config);
    Recorded r;
    r.timing = options.config.tq3370.timing;
    bus_record_start(r.record);
    std::vector<std::string> tool{"KELVAROS"};
    tool.insert(tool.end(), options.tool_args.begin(), options.tool_args.end());
    r.status = sim_run(tool);
    r.record.end_clock = sim().st->clock;
    r.passes = bus_passes(r.record);
    return r;
}

const PassStats *pass(const Recorded &r, const std::string &name)
{
    for (const PassStats &p : r.passes)
        if (p.name == name)
            return &p;
    return nullptr;
}

TEST(BusRecord, FlashRunCutIntoPassesCostsTheProtocolMinimumPerByte)
{
    const std::vector<std::vector<std::string>> timings = {
        {},
        {"--timing", "ec-take=7", "--timing", "ec-reply=5", "--timing", "program=30"},
        {"--timing", "ec-take=1", "--timing", "ec-reply=1", "--timing", "program=2"},
    };
    for (const auto &timing : timings) {
        Recorded r = record_flash(timing);
        ASSERT_EQ(r.status, 0);
        std::vector<std::string> names;
        for (const PassStats &p : r.passes)
            names.push_back(p.name);
        EXPECT_EQ(names, (std::vector<std::string>{"set-up and download", "erase", "blank check",
                                                   "program", "verify", "closing"}));
        // The passes cover the run: their accesses and ticks add up to it.
        uint64_t accesses = 0, ticks = 0;
        for (const PassStats &p : r.passes) {
            accesses += p.counts.accesses;
            ticks += p.counts.ticks;
        }
        EXPECT_EQ(accesses, sim().st->port_accesses);
        EXPECT_EQ(ticks, r.record.end_clock);

        const Tq3370Timing &t = r.timing;
        const PassStats *program = pass(r, "program");
        const PassStats *verify = pass(r, "verify");
        const PassStats *blank = pass(r, "blank check");
        ASSERT_TRUE(program && verify && blank);
        EXPECT_EQ(program->commands, 0x1000u);
        EXPECT_EQ(blank->commands, FLASH_SIZE);
        for (const PassStats *p : {program, verify, blank}) {
            uint64_t least = p == program ? minimum_accesses_per_program(t) : minimum_accesses_per_read(t);
            EXPECT_EQ(p->per_byte_min, least) << p->name << " ec-take " << t.ec_take;
            EXPECT_EQ(p->per_byte_max, least) << p->name << " ec-take " << t.ec_take;
        }
        // One command and one data byte a byte; the rest are polls.
        double bytes = double(program->commands - 1);
        EXPECT_EQ(program->steady.by_kind.at("out 66"), program->commands - 1);
        EXPECT_EQ(program->steady.by_kind.at("out 62"), program->commands - 1);
        EXPECT_EQ(verify->steady.by_kind.at("in 62"), verify->commands - 1);
        EXPECT_GT(double(program->steady.by_kind.at("in 66")) / bytes, 1.0);
    }
}

TEST(BusRecord, ToolReplayedAgainstItsRecordingMakesTheSameAccesses)
{
    Recorded r = record_flash({});
    ASSERT_EQ(r.status, 0);
    TempDir dir;
    dir.write("KELVAROS.B02", burner_hex(0xFE00, 0xFFFF));
    dir.write("fw.bin", zero_sum_image(0x1000, "$Rev: 1 $"));
    SimConfig config;
    config.dir = dir.path();
    config.keys = "y";

    BusReplay replay(r.record);
    sim_reset(config);
    bus_replay_start(replay);
    EXPECT_EQ(sim_run({"KELVAROS", "fw.bin"}), 0);
    EXPECT_EQ(bus_replay_check(replay), "");

    // Another image makes other writes: the check must see it.
    dir.write("fw.bin", zero_sum_image(0x1000, "$Rev: 2 $"));
    sim_reset(config);
    bus_replay_start(replay);
    sim_run({"KELVAROS", "fw.bin"});
    EXPECT_NE(bus_replay_check(replay), "");

    // The model fed the recorded accesses answers as it did in the run.
    sim_reset(config);
    EXPECT_EQ(bus_replay_to_model(r.record), 0u);
}

}  // namespace
