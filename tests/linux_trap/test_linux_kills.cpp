// The installed Linux program killed by SIGKILL at port accesses spread
// over a whole flash, update and backup, on the simulated machine: with its
// guard alive, the guard finishes the run through the burner the program
// left; with the guard killed at the same access, the next run (meeting the
// machine as they left it, --machine) finishes it. Either way the flash
// holds the image whole, or the old firmware untouched where the erase had
// not gone out (a backup's always), the burner has finished, the command
// byte is as at the start but for the bits the tool moves, the i8042
// driver is bound and no record is left.
//
// The points are found in one traced reference run of each kind, by the
// accesses at which each phase begins. The runs are made cheap: a 218-byte
// image, a 1 KB backup, a short erase and a burner that answers at once;
// the blank check and an update's compare and copy still read all 64 KB.
// CI runs the edges and a point inside each phase (with the guard killed
// too, one point a stage); KELVAROS_LINUX_TRAP_ALL_ROWS=1 (make
// test-linux-trap) runs them all.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "maps/ports.h"
#include "platform/linux_trap/trap_shared.h"
#include "pty_harness.h"
#include "sim_harness.h"

namespace {

const std::vector<std::string> TIMING = {"--timing", "erase=2000", "--timing", "ec-take=0",
                                         "--timing", "ec-reply=0"};
const std::vector<uint8_t> IMAGE = zero_sum_image(218, "$Rev: 7.00 killed and finished $");
const std::vector<uint8_t> OLD = zero_sum_image(0x10000, "$Rev: 6.00 the old firmware $");
const uint8_t CTR_GIVEN_BACK = 0x45 | CTR_KBD_INT | CTR_AUX_INT | CTR_SYS_FLAG;

bool all_points() { return std::getenv("KELVAROS_LINUX_TRAP_ALL_ROWS") != nullptr; }

std::string padded(const std::vector<uint8_t> &image)
{
    std::string flash(image.begin(), image.end());
    flash.resize(FLASH_SIZE, char(FLASH_BLANK));
    return flash;
}

// ---------------------------------------------------------------------------
// The bench: one directory, one machine kept in a file
// ---------------------------------------------------------------------------

struct Bench {
    TempDir dir;
    Bench()
    {
        dir.write("KELVAROS.B02", burner_hex(0xFE00, 0xFFFF));
        dir.write("fw.bin", IMAGE);
        dir.write("flash.img", OLD);
    }
    std::string machine() const { return dir.file("pc.machine"); }
    std::string root() const { return machine() + ".root"; }
    PipeRun run(const std::vector<std::string> &options, const std::vector<std::string> &tool) const
    {
        std::vector<std::string> argv{KELVAROS_SIM_BIN, "--dir", dir.path(), "--flash", dir.file("flash.img"),
                                      "--machine", machine(), "--screen", "text", "--keys", "y",
                                      "--linux-program", KELVAROS_LINUX_PROGRAM};
        argv.insert(argv.end(), TIMING.begin(), TIMING.end());
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.insert(argv.end(), tool.begin(), tool.end());
        return run_piped(argv);
    }
    bool driver_bound() const
    {
        return TempDir::read_path(root() + "/sys/bus/platform/drivers/i8042/i8042/modalias") != "";
    }
    std::string record() const { return TempDir::read_path(root() + "/run/kelvaros.state"); }
    std::string kmsg() const { return TempDir::read_path(root() + "/dev/kmsg"); }
    // The controller as the machine file keeps it.
    Tq3370State controller() const
    {
        Tq3370State s;
        int fd = open(machine().c_str(), O_RDONLY | O_CLOEXEC);
        void *p = fd >= 0 ? mmap(nullptr, sizeof(TrapShared), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
        if (fd >= 0)
            close(fd);
        if (p == MAP_FAILED) {
            ADD_FAILURE() << "no machine in " << machine();
            return s;
        }
        std::memcpy(static_cast<void *>(&s), &static_cast<const TrapShared *>(p)->machine.tq3370, sizeof s);
        munmap(p, sizeof(TrapShared));
        return s;
    }
};

// ---------------------------------------------------------------------------
// The reference run: the access at which each phase begins
// ---------------------------------------------------------------------------

struct Phases {
    uint64_t b4 = 0;          // the download's command
    uint64_t stream_end = 0;  // its last stream byte (the loader starts the burner once it has it)
    uint64_t verdict = 0;     // the read of the loader's verdict
    uint64_t erase = 0;       // the erase command (0: a backup)
    uint64_t finish = 0;      // the burner's finish command
    uint64_t end = 0;         // the last access of the run
    // Where each pass begins (its set-address command): compare, copy,
    // blank check, program, verify; or the dump.
    std::vector<uint64_t> passes;
};

Phases phases_of(const std::string &trace)
{
    Phases p;
    uint64_t n = 0;
    bool loaded = false;
    each_trace_line(trace, [&](const char *line, size_t length, uint64_t count) {
        std::string text(line, length);
        auto starts = [&text](const char *with) { return text.rfind(with, 0) == 0; };
        bool in = starts("in "), out = starts("out ");
        if (!in && !out) {
            if (text.find("# tq3370: loader: ") == 0)
                loaded = true;
            return;
        }
        uint64_t first = n + 1;
        uint64_t joined = 1;
        for (size_t at = 0; (at = text.find(" + ", at)) != std::string::npos; at += 3)
            ++joined;
        n += joined * count;
        if (starts("out 64 b4"))
            p.b4 = first;
        else if (starts("out 60 ") && p.b4 != 0 && !loaded)
            p.stream_end = first;
        else if (starts("in 60 fa") && loaded && p.verdict == 0)
            p.verdict = first;
        else if (starts("out 66 a2") && p.erase == 0)
            p.erase = first;
        else if (starts("out 66 a4"))
            p.passes.push_back(first);
        else if (starts("out 66 a5"))
            p.finish = first;
    });
    p.end = n;
    return p;
}

// ---------------------------------------------------------------------------
// The kinds of run, and what a kill at each point leaves
// ---------------------------------------------------------------------------

enum Kind { FLASH, UPDATE, BACKUP };

struct KindCase {
    const char *name;
    Kind kind;
    std::vector<std::string> tool;
};

void PrintTo(const KindCase &c, std::ostream *os) { *os << c.name; }

const KindCase KINDS[] = {
    {"Flash", FLASH, {"/V", "fw.bin"}},
    {"Update", UPDATE, {"/U", "/V", "fw.bin"}},
    {"Backup", BACKUP, {"/B", "/S1", "backup.bin"}},
};

// Where the run stood when it was killed just before access n.
enum Stage { BEFORE, CUT, STARTED, RUNNING, ERASED, FINISHED };

Stage stage_at(const Phases &p, uint64_t n)
{
    if (n < p.b4)
        return BEFORE;  // the record is written just before the download's command goes out
    if (n <= p.stream_end)
        return CUT;  // the loader never got its last byte: it refuses the code
    if (n <= p.verdict)
        return STARTED;  // the burner runs, its verdict not taken
    if (n > p.finish)
        return FINISHED;
    // The erase is handed off just before its input-empty wait.
    return p.erase != 0 && n + 1 >= p.erase ? ERASED : RUNNING;
}

const char *const STAGE_NAMES[] = {"before", "cut", "started", "running", "erased", "finished"};

// Evenly spread points from first to last (both taken).
void spread(std::vector<uint64_t> &points, uint64_t first, uint64_t last, int count)
{
    if (last < first)
        return;
    for (int i = 0; i < count; ++i)
        points.push_back(first + (last - first) * uint64_t(i) / uint64_t(count > 1 ? count - 1 : 1));
}

// At least 40 points from the first access to the last, in every phase,
// and at each edge between two.
std::vector<uint64_t> every_point(const Phases &p, Kind kind)
{
    std::vector<uint64_t> points;
    spread(points, 1, p.b4 - 1, 6);          // taking the controller, the versions
    spread(points, p.b4, p.stream_end, 6);   // the record written, then the stream
    points.insert(points.end(), {p.stream_end + 1, p.verdict, p.verdict + 1});
    for (size_t i = 0; i < p.passes.size(); ++i) {
        uint64_t end = i + 1 < p.passes.size() ? p.passes[i + 1] - 1 : p.finish - 1;
        spread(points, p.passes[i], end, kind == BACKUP ? 16 : 4);
    }
    if (p.erase != 0)
        points.insert(points.end(), {p.erase - 2, p.erase - 1, p.erase, p.erase + 1});
    points.insert(points.end(), {p.finish, p.finish + 1});  // the finish, the closing pause
    spread(points, p.finish + 2, p.end, 8);                  // the hand-back, the release before the bind
    return points;
}

// CI's share: the edges, and one point inside each phase and pass.
std::vector<uint64_t> ci_points(const Phases &p)
{
    std::vector<uint64_t> points{p.b4 - 1, (p.b4 + p.stream_end) / 2, p.stream_end + 1, p.verdict + 1};
    for (size_t i = 0; i < p.passes.size(); ++i) {
        uint64_t end = i + 1 < p.passes.size() ? p.passes[i + 1] - 1 : p.finish - 1;
        points.push_back((p.passes[i] + end) / 2);
    }
    if (p.erase != 0)
        points.insert(points.end(), {p.erase - 1, p.erase});
    points.insert(points.end(), {p.finish, p.finish + 1, p.end});
    return points;
}

std::vector<uint64_t> kill_points(const Phases &p, Kind kind)
{
    std::vector<uint64_t> points = all_points() ? every_point(p, kind) : ci_points(p);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    return points;
}

// With the guard killed too, CI takes the first of those points in each
// stage: what the next run meets differs only by stage.
std::vector<uint64_t> next_run_points(const Phases &p, Kind kind)
{
    std::vector<uint64_t> points = kill_points(p, kind);
    if (all_points())
        return points;
    std::vector<uint64_t> firsts;
    for (size_t i = 0; i < points.size(); ++i)
        if (i == 0 || stage_at(p, points[i]) != stage_at(p, points[i - 1]))
            firsts.push_back(points[i]);
    return firsts;
}

class KilledRuns : public ::testing::TestWithParam<KindCase> {
protected:
    // The reference run, traced, from a fresh machine.
    Phases reference()
    {
        Bench b;
        PipeRun run = b.run({"--trace", b.dir.file("trace.txt")}, GetParam().tool);
        EXPECT_EQ(run.exit_code(), 0) << run.err;
        Phases p = phases_of(b.dir.read("trace.txt"));
        EXPECT_NE(p.b4, 0u);
        EXPECT_GT(p.stream_end, p.b4);
        EXPECT_GT(p.verdict, p.stream_end);
        EXPECT_GT(p.finish, p.verdict);
        EXPECT_EQ(p.passes.size(), GetParam().kind == UPDATE ? 5u : GetParam().kind == FLASH ? 3u : 1u);
        EXPECT_EQ(p.erase != 0, GetParam().kind != BACKUP);
        return p;
    }

    // What every end must leave: the flash as the stage allows, the burner
    // finished, the command byte given back, the driver bound, no record.
    void expect_given_back(const Bench &b, Stage stage, const std::string &err, bool resumed_flash)
    {
        std::string flash = b.dir.read("flash.img");
        bool flashed = GetParam().kind != BACKUP && (stage == ERASED || stage == FINISHED || resumed_flash);
        EXPECT_TRUE(flash == (flashed ? padded(IMAGE) : std::string(OLD.begin(), OLD.end())))
            << (flashed ? "the image is not in the flash whole" : "the old firmware was touched");
        EXPECT_EQ(err.find("burner running"), std::string::npos) << err;
        Tq3370State s = b.controller();
        EXPECT_NE(s.mode, Tq3370Mode::burner);
        EXPECT_EQ(s.command_byte, CTR_GIVEN_BACK) << std::hex << unsigned(s.command_byte);
        EXPECT_TRUE(b.driver_bound()) << "the i8042 driver left unbound";
        EXPECT_EQ(b.record(), "") << "a record left in /run";
    }
};

// The guard's line for each stage: how the run stood, and what it did.
const char *const GUARD_WORDS[][2] = {
    {" was killed before the burner download: the controller runs its own firmware; given back by its guard: "
     "the i8042 driver bound again", ""},
    {" was killed during the burner download", "; its guard found that the controller had not taken the burner "
                                               "code, and handed it back"},
    {" was killed during the burner download", "; its guard finished the burner (nothing was written to the "
                                               "flash) and handed the controller back"},
    {" was killed while the burner ran", "; its guard finished the burner (nothing was written to the flash) and "
                                         "handed the controller back"},
    {" was killed while the burner ran, its erase sent: the flash holds no whole firmware; its guard flashes ",
     " through the burner from its start and verified it, finished the burner and handed the controller back"},
    {" was killed after the burner had finished: the controller runs its own firmware; given back by its guard: "
     "the i8042 driver bound again", ""},
};

TEST_P(KilledRuns, TheGuardFinishesEachThroughTheBurner)
{
    Phases p = reference();
    for (uint64_t n : kill_points(p, GetParam().kind)) {
        Stage stage = stage_at(p, n);
        SCOPED_TRACE("killed at access " + std::to_string(n) + " (" + STAGE_NAMES[stage] + ")");
        Bench b;
        PipeRun run = b.run({"--signal-at", "KILL@" + std::to_string(n)}, GetParam().tool);
        EXPECT_EQ(run.exit_code(), 128 + SIGKILL) << run.err;
        for (const char *words : GUARD_WORDS[stage])
            EXPECT_NE(run.err.find(words), std::string::npos) << words << "\n" << run.err;
        EXPECT_NE(b.kmsg().find(GUARD_WORDS[stage][0]), std::string::npos) << b.kmsg();
        expect_given_back(b, stage, run.err, false);
        if (GetParam().kind == UPDATE) {  // a copy whole before any erase
            EXPECT_EQ(b.dir.exists("KVOLD000.BIN"), stage == ERASED || stage == FINISHED);
        }
    }
}

TEST_P(KilledRuns, WithTheGuardKilledTooTheNextRunFinishesEach)
{
    Phases p = reference();
    for (uint64_t n : next_run_points(p, GetParam().kind)) {
        Stage stage = stage_at(p, n);
        SCOPED_TRACE("killed with its guard at access " + std::to_string(n) + " (" + STAGE_NAMES[stage] + ")");
        Bench b;
        std::string point = std::to_string(n);
        PipeRun first = b.run({"--signal-at", "KILL@" + point, "--kill-guard-at", point}, GetParam().tool);
        EXPECT_EQ(first.exit_code(), 128 + SIGKILL) << first.err;
        EXPECT_EQ(first.err.find(" was killed"), std::string::npos) << first.err;
        EXPECT_NE(b.record(), "") << "no record for the next run";
        PipeRun next = b.run({}, GetParam().tool);
        bool burner_left = stage == STARTED || stage == RUNNING || stage == ERASED;
        EXPECT_EQ(next.out.find("The controller still runs the burner of an interrupted run") != std::string::npos,
                  burner_left)
            << next.out;
        if (stage != BEFORE && stage != FINISHED) {
            EXPECT_NE(next.err.find("; this run asks that burner first, and downloads nothing into it"),
                      std::string::npos)
                << next.err;
        }
        if (GetParam().kind == BACKUP && burner_left) {
            // Finished and given back, nothing else: the backup is to run again.
            EXPECT_EQ(next.exit_code(), 1) << next.err;
            EXPECT_NE(next.out.find("The burner finished: nothing else done, run this again"), std::string::npos)
                << next.out;
            EXPECT_FALSE(b.dir.exists("backup.bin"));
        } else {
            EXPECT_EQ(next.exit_code(), 0) << next.err;
            EXPECT_EQ(next.out.find("Downloading burner code") != std::string::npos, !burner_left) << next.out;
            if (GetParam().kind == BACKUP) {
                EXPECT_EQ(b.dir.read("backup.bin"), std::string(OLD.begin(), OLD.begin() + 1024));
            }
        }
        expect_given_back(b, stage, next.err, GetParam().kind != BACKUP);  // flashed by the next run if not before
    }
}

// The report line that the killed run could not write: the guard's, marked
// as such, with how the run ended for the machine and the update's copy.
TEST(KilledRunReport, TheGuardWritesTheLineMarkedAsItsOwn)
{
    const std::vector<std::string> update = {"/U", "/V", "fw.bin"};
    Phases p;
    {
        Bench b;
        PipeRun run = b.run({"--trace", b.dir.file("trace.txt")}, update);
        ASSERT_EQ(run.exit_code(), 0) << run.err;
        p = phases_of(b.dir.read("trace.txt"));
        ASSERT_EQ(p.passes.size(), 5u);
    }
    Bench b;
    // In the blank check after the erase: the guard flashes it again.
    PipeRun run = b.run({"--report", b.dir.file("runs.jsonl"), "--signal-at", "KILL@" + std::to_string(p.passes[2] + 5)},
                        update);
    EXPECT_EQ(run.exit_code(), 128 + SIGKILL) << run.err;
    std::string line = b.dir.read("runs.jsonl");
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    for (const char *field : {"\"finished_by\":\"guard\"", "\"exit_status\":0", "\"mode\":\"update\"",
                              "\"saved_file\":\"KVOLD000.BIN\"", "\"failure\":null", "its guard flashed "})
        EXPECT_NE(line.find(field), std::string::npos) << field << "\n" << line;
    EXPECT_EQ(b.dir.read("flash.img"), padded(IMAGE));
}

std::string kind_name(const ::testing::TestParamInfo<KindCase> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Kinds, KilledRuns, ::testing::ValuesIn(KINDS), kind_name);

}  // namespace
