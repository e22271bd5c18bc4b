// kelvaros-bench: one whole 64 KB flash run of the sample image on the
// simulated PC, measured. Port accesses by kind and pass against the least
// a host can do, simulated bus time against the host CPU time of the tool
// and of the controller model (Google Benchmark), peak memory of
// kelvaros-sim over its start-up floor, the bytes its live view writes to a
// pseudo-terminal, and callgrind's instruction counts split into core,
// console and model; and the shipped KELVAROS.COM on the emulated CPU beside
// the native core, for the flash run and a 64 KB backup: wall time, and the
// emulated PC's own counts of instructions, stores and BIOS calls; and the
// installed Linux program with its port instructions trapped, a whole
// flash in CPU time against the native core's, the cost of a trap.
//
//   kelvaros-bench [--out DIR] [--no-callgrind] [--no-pty] [--benchmark_...]
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bus_record.h"
#include "callgrind_split.h"
#include "maps/ports.h"
#include "platform/dos_cpu/dos_cpu.h"
#include "platform/sim_program/sim_options.h"
#include "pty_harness.h"
#include "sim_harness.h"

namespace {

// The source directory and the program come from the build. SOURCE_DIR is also the prefix by which
// callgrind_read tells the tree's files from others. EXAMPLES is built from it, so it has to stay
// below it: these strings are initialised in the order they are written.
const std::string SOURCE_DIR = KELVAROS_SOURCE_DIR;
const std::string SIM_BIN = KELVAROS_SIM_BIN;
const std::string EXAMPLES = SOURCE_DIR + "/examples";
const char *const IMAGE = "demo.bin";
const char *const BURNER_FILE = "KELVAROS.B02";
// Microseconds per tick: 1000 divided by the ticks in a millisecond, so 1000 ticks per millisecond
// would make it 1.
const double TICK_US = 1000.0 / double(SIM_TICKS_PER_MS);  // one port access

// Targets of the run, each printed with its figure.
const double TOOL_CPU_SHARE_MAX = 0.05;       // of the simulated bus time
// Judged in print_callgrind on the sum of the passes, not on each pass by itself.
const double INSTRUCTIONS_PER_BYTE_MAX = 300;  // core + console, over the four passes
const double PEAK_MEMORY_MAX_MB = 8;
// What the run adds to the process's start-up floor (kelvaros-sim
// --version): the image, the screen model and the bus, well under this.
const double MEMORY_GROWTH_MAX_MB = 2;
// KELVAROS.COM on the emulated CPU against the native core.
const double EMULATED_WALL_RATIO_MAX = 10;
// Judged in print_counted_row, where one turn of a wait loop counts as two port accesses.
const double WAIT_INSTRUCTIONS_PER_ACCESS_MAX = 12;
const double WAIT_STORES_PER_ACCESS_MAX = 1;
const double VIDEO_CALLS_PER_PROGRAMMED_BYTE_MAX = 2;
const size_t PTY_BYTES_MAX = 65536;
const int REFRESHES_PER_SECOND_MAX = 60;
// Reads of the terminal closer together than this are one refresh.
const double REFRESH_GAP_S = 0.002;

// The run, as `make demo` makes it, without the final screen on stdout.
std::vector<std::string> sim_args(bool live)
{
    // The order matters to two callers: print_memory cuts out the elements at indexes 4 and 5, and
    // others put their own options in front, because what follows "--" belongs to the tool.
    std::vector<std::string> args{"--dir", EXAMPLES, "--keys", "y"};
    if (!live)
        args.insert(args.end(), {"--screen", "none"});
    args.insert(args.end(), {"--", IMAGE});
    return args;
}

// Filled by parse_run_options at the start of main; the benchmarks and the reports take the
// machine's configuration from it.
SimOptions g_options;
std::vector<std::string> g_tool_args;
// Declared here because the process timings use it well before its definition.
int run_child(const std::vector<std::string> &argv, rusage *usage);
// A backup of the whole flash, into a scratch directory of its own.
const char *const BACKUP_FILE = "BACKUP.BIN";
SimOptions g_backup_options;
std::vector<std::string> g_backup_args;
std::string g_backup_dir;
// Lives as long as the process, as the recorder and the replay keep references to it.
BusRecord g_record;
// Filled by Collector while the benchmarks run. A benchmark that was filtered out or failed has no
// entry and reads as 0 in the reports.
std::map<std::string, double> g_cpu_ms;  // benchmark name -> CPU time per run
std::map<std::string, double> g_real_ms;  // benchmark name -> wall time per run

// Turns the command line of sim_args into the options of an in-process run, so the benchmarks and
// the child processes do the same work. A refused command line ends the program with status 2.
void parse_run_options()
{
    std::string error;
    if (!sim_parse_options(sim_args(false), g_options, error)) {
        std::fprintf(stderr, "kelvaros-bench: %s\n", error.c_str());
        std::exit(2);
    }
    // The list is laid out like argv, with the program's name first. print_linux_program skips
    // that element and puts its own path there.
    g_tool_args = {"KELVAROS"};
    g_tool_args.insert(g_tool_args.end(), g_options.tool_args.begin(), g_options.tool_args.end());
}

// The backup's directory holds the burner code; a run begins without the
// backup file, so that no question is asked.
void parse_backup_options(const std::string &dir)
{
    // The directory is kept as well, since the backup file must be removed before each run.
    std::string error;
    g_backup_dir = dir;
    if (!sim_parse_options({"--dir", dir, "--screen", "none", "--", "/B", BACKUP_FILE},
                           g_backup_options, error)) {
        std::fprintf(stderr, "kelvaros-bench: %s\n", error.c_str());
        std::exit(2);
    }
    g_backup_args = {"KELVAROS"};
    g_backup_args.insert(g_backup_args.end(), g_backup_options.tool_args.begin(),
                         g_backup_options.tool_args.end());
}

#ifdef KELVAROS_COM
// Only the rows beside KELVAROS.COM run the backup.
void reset_for_backup()
{
    // A missing file, as before the first run, makes remove fail, which is of no matter here.
    std::remove((g_backup_dir + "/" + BACKUP_FILE).c_str());
    sim_reset(g_backup_options.config);
}
#endif

// ---------------------------------------------------------------------------
// Google Benchmark: host CPU time
// ---------------------------------------------------------------------------

void BM_PowerOn(benchmark::State &state)
{
    // The runs below reset the machine inside their timed loops too. This figure shows how much of
    // their time that takes; it is printed beside them, not subtracted.
    for (auto _ : state)
        sim_reset(g_options.config);
}

// Tool and controller model together: the time that BM_ToolAlone and BM_ModelAlone look at from
// either side.
void BM_WholeRun(benchmark::State &state)
{
    for (auto _ : state) {
        sim_reset(g_options.config);
        int status = sim_run(g_tool_args);
        // A run marked with an error is passed over by Collector, so a failed flash leaves no time
        // in the tables.
        if (status != 0)
            state.SkipWithError("the flash run failed");
    }
    // Read from the machine after the loop, so it is the count of the last run, not a sum.
    state.counters["accesses"] = double(sim().st->port_accesses);
}

// The tool with the recorded answers in place of the controller and the
// chipset: core, console model and the platform glue, over a bus whose
// devices cost an array read per access.
void BM_ToolAlone(benchmark::State &state)
{
    // Built outside the loop, so that gathering the answers from the recording is not timed.
    BusReplay replay(g_record);
    for (auto _ : state) {
        sim_reset(g_options.config);
        // Must come after the reset and before the run: it swaps the devices of the machine just
        // powered on for the player.
        bus_replay_start(replay);
        sim_run(g_tool_args);
    }
    // The counters start again with each replay, so this judges the last run. It comes after the
    // loop to stay out of the measured time.
    std::string differs = bus_replay_check(replay);
    if (!differs.empty())
        state.SkipWithError(("the tool left the recorded run: " + differs).c_str());
}

// The controller model, the chipset and the bus, fed the recorded accesses.
void BM_ModelAlone(benchmark::State &state)
{
    for (auto _ : state) {
        sim_reset(g_options.config);
        // One differing read is enough: the model would then have been timed on other work than
        // the recorded run.
        if (bus_replay_to_model(g_record) != 0)
            state.SkipWithError("the model answered otherwise than in the recorded run");
    }
}

// ---------------------------------------------------------------------------
// KELVAROS.COM on the emulated CPU
// ---------------------------------------------------------------------------

#ifdef KELVAROS_COM
const std::string DOS_PROGRAM = KELVAROS_COM;

// Removing the old backup and resetting the machine are part of the time here, as in
// BM_BackupDosProgram, so the two compare alike.
void BM_Backup(benchmark::State &state)
{
    for (auto _ : state) {
        reset_for_backup();
        if (sim_run(g_backup_args) != 0)
            state.SkipWithError("the backup failed");
    }
}

void BM_BackupDosProgram(benchmark::State &state)
{
    for (auto _ : state) {
        reset_for_backup();
        // The machine's own error text goes into the message, as the exit status alone would not
        // tell why the emulated program stopped.
        if (dos_cpu_run(DOS_PROGRAM, g_backup_args) != 0)
            state.SkipWithError(("the backup failed: " + sim().machine_error).c_str());
    }
}

// The same whole run, the shipped program on the emulated CPU.
void BM_WholeRunDosProgram(benchmark::State &state)
{
    // The loop has the same shape as BM_WholeRun, with the same options and arguments, so that the
    // ratio of the two times shows the cost of emulation.
    for (auto _ : state) {
        sim_reset(g_options.config);
        int status = dos_cpu_run(DOS_PROGRAM, g_tool_args);
        if (status != 0)
            state.SkipWithError(("the flash run failed: " + sim().machine_error).c_str());
    }
    state.counters["accesses"] = double(sim().st->port_accesses);
}

// A real-mode loop of IN AL,80h and nothing else, 16 x 65,535 of them:
//   mov bx,16 / L1: mov cx,0FFFFh / L2: in al,80h / loop L2 / dec bx / jnz L1 / int 20h
const std::vector<uint8_t> PORT_LOOP = {0xBB, 0x10, 0x00, 0xB9, 0xFF, 0xFF, 0xE4, 0x80,
                                        0xE2, 0xFC, 0x4B, 0x75, 0xF6, 0xCD, 0x20};
// 1,048,560 accesses, known beforehand, so that BM_PortLoopDosProgram can check the machine's
// count against it and the report can divide by it.
const uint64_t PORT_LOOP_ACCESSES = 16 * 65535;
std::string g_port_loop;  // the program's file

// The same count of byte stores to memory, in a segment of their own:
//   mov ax,5000h / mov ds,ax / mov bx,16 / L1: mov cx,0FFFFh / L2: mov [di],al / inc di /
//   loop L2 / dec bx / jnz L1 / int 20h
const std::vector<uint8_t> STORE_LOOP = {0xB8, 0x00, 0x50, 0x8E, 0xD8, 0xBB, 0x10, 0x00,
                                         0xB9, 0xFF, 0xFF, 0x88, 0x05, 0x47, 0xE2, 0xFB,
                                         0x4B, 0x75, 0xF5, 0xCD, 0x20};
// Like g_port_loop, set in main before the benchmarks run.
std::string g_store_loop;

// Makes as many stores as the other loop makes port reads, so the report divides both times by
// PORT_LOOP_ACCESSES.
void BM_StoreLoopDosProgram(benchmark::State &state)
{
    for (auto _ : state) {
        sim_reset(g_options.config);
        if (dos_cpu_run(g_store_loop, {"STORE"}) != 0)
            state.SkipWithError("the store loop did not run");
    }
}

void BM_PortLoopDosProgram(benchmark::State &state)
{
    for (auto _ : state) {
        sim_reset(g_options.config);
        // The exit status alone would not show a loop cut short; the count has to be exact for the
        // cost per access to mean anything.
        if (dos_cpu_run(g_port_loop, {"LOOP"}) != 0 || sim().st->port_accesses != PORT_LOOP_ACCESSES)
            state.SkipWithError("the port loop did not run");
    }
}
#endif

// Prints the usual table and keeps the times of each benchmark for the reports, which therefore
// have to come after the benchmarks have run.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // The base class does the printing; without this call the console table would be missing.
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (!r.error_occurred) {
                // The adjusted time is per iteration and in the run's own unit. Dividing by the
                // unit's multiplier gives seconds, and 1e3 makes them milliseconds: 12.5 in
                // milliseconds becomes 0.0125 s and then 12.5 again. A later report under the same
                // name replaces the earlier one.
                g_cpu_ms[r.benchmark_name()] =
                    r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e3;
                g_real_ms[r.benchmark_name()] =
                    r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e3;
            }
    }
};

// ---------------------------------------------------------------------------
// Port accesses
// ---------------------------------------------------------------------------

const char *const KINDS[] = {"in 60", "out 60", "in 64", "out 64", "in 62",    "out 62",
                             "in 66", "out 66", "in 80", "in other", "out other"};

// count_kinds leaves out kinds that did not occur, so a missing name means 0. The names in KINDS
// must match its keys letter for letter.
uint64_t kind(const KindCounts &c, const char *name)
{
    auto it = c.by_kind.find(name);
    return it == c.by_kind.end() ? 0 : it->second;
}

// The column widths here and in print_kind_row belong together; a change in one needs the same in
// the other.
void print_kind_header()
{
    std::printf("%-20s", "");
    for (const char *k : KINDS)
        std::printf(" %9s", k);
    std::printf(" %10s %10s\n", "accesses", "ticks");
}

// Walks KINDS rather than the map, so that absent kinds still print a 0 and the columns stay in
// line.
void print_kind_row(const std::string &name, const KindCounts &c)
{
    std::printf("%-20s", name.c_str());
    for (const char *k : KINDS)
        std::printf(" %9llu", (unsigned long long)kind(c, k));
    std::printf(" %10llu %10llu\n", (unsigned long long)c.accesses, (unsigned long long)c.ticks);
}

// Compares the measured cost of a byte with the least the handshake allows. The cost is taken from
// clock differences, so a delay between two commands would count as well.
void print_per_byte(const PassStats &p, uint64_t minimum)
{
    // One command has no next one to measure to, so there are no figures to print.
    if (p.commands < 2)
        return;
    // The steady counts cover every byte but the last: 65,536 commands leave 65,535 bytes to
    // divide by.
    double n = double(p.commands - 1);
    // Both the least and the most must equal the minimum, so a single slower byte gives MISSED
    // even where the mean still rounds to the right figure.
    std::printf("  %-12s %6llu bytes: %.2f accesses a byte (least %llu, most %llu); protocol minimum %llu: %s\n",
                p.name.c_str(), (unsigned long long)p.commands, p.per_byte_mean,
                (unsigned long long)p.per_byte_min, (unsigned long long)p.per_byte_max,
                (unsigned long long)minimum,
                p.per_byte_min == minimum && p.per_byte_max == minimum ? "met" : "MISSED");
    std::printf("  %-12s a byte:", "");
    for (const char *k : KINDS) {
        // Kinds that did not occur between the first and the last data command are left out of the
        // line.
        uint64_t v = kind(p.steady, k);
        if (v != 0)
            std::printf("  %s %.2f", k, double(v) / n);
    }
    std::printf("\n");
}

// The passes of the last successful record_run; the reports read their byte counts from here.
std::vector<PassStats> g_passes;

// Records one flash run and cuts it into passes. main calls it before the benchmarks, which need
// the recording, and again after them, so that the machine's counters match the record once more.
bool record_run()
{
    sim_reset(g_options.config);
    // Between reset and run: the recorder has to wrap the devices of the freshly powered-on
    // machine.
    bus_record_start(g_record);
    int status = sim_run(g_tool_args);
    // Taken straight after the run. The last pass is measured up to this clock, so it has to be
    // set before bus_passes is called.
    g_record.end_clock = sim().st->clock;
    if (status != 0) {
        std::fprintf(stderr, "kelvaros-bench: the recorded flash run ended with status %d\n", status);
        return false;
    }
    g_passes = bus_passes(g_record);
    return true;
}

// Prints the counts of each pass, then sets the passes that move data byte by byte against the
// minimum for the configured timing.
void print_accesses()
{
    const Tq3370Timing &t = g_options.config.tq3370.timing;
    std::printf("\n== Port accesses of one flash run (kelvaros-sim --dir examples --keys y -- %s)\n",
                IMAGE);
    std::printf("   controller timing in ticks (1 tick = 1 port access, about 1 us): ec-take %u, "
                "ec-reply %u, program %u, erase %u\n",
                t.ec_take, t.ec_reply, t.program, t.erase);
    print_kind_header();
    for (const PassStats &p : g_passes)
        print_kind_row(p.name, p.counts);
    // The passes meet without gap or overlap, so adding them up counts each access once.
    print_kind_row("whole run", [] {
        KindCounts all;
        for (const PassStats &p : g_passes) {
            for (auto &kv : p.counts.by_kind)
                all.by_kind[kv.first] += kv.second;
            all.accesses += p.counts.accesses;
        }
        // Taken from the run's clock, not summed: the first pass is measured from its first event,
        // so time before that would be lacking in a sum.
        all.ticks = g_record.end_clock;
        return all;
    }());
    std::printf("\n== Accesses per byte against the protocol minimum for this timing\n");
    for (const PassStats &p : g_passes) {
        // Blank check and verify both go through the burner's read command, so they share one
        // minimum.
        if (p.name == "program")
            print_per_byte(p, minimum_accesses_per_program(t));
        else if (p.name == "verify" || p.name == "blank check")
            print_per_byte(p, minimum_accesses_per_read(t));
    }
}

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------

double g_bus_s = 0;

// Needs the benchmark times and a machine that still holds the recorded run. It also sets g_bus_s,
// which print_callgrind divides by, so it has to run first.
void print_times()
{
    const Tq3370Timing &t = g_options.config.tq3370.timing;
    // Ticks to microseconds to seconds: at 1 us a tick, 2,500,000 ticks are 2.5 s.
    g_bus_s = double(g_record.end_clock) * TICK_US / 1e6;
    // The number of program commands is taken as the number of bytes programmed.
    uint64_t image = 0;
    for (const PassStats &p : g_passes)
        if (p.name == "program")
            image = p.commands;
    std::printf("\n== Simulated bus time and host CPU time\n");
    // An access takes one tick, so the ticks left after subtracting the accesses are delays. The
    // waits for the erase and the byte programs come from the configured timing, not from a
    // measurement.
    std::printf("  simulated bus time: %llu ticks = %.3f s (port accesses %llu; delays %.3f s; of the "
                "accesses, %.3f s wait out the erase and %.3f s the byte programs)\n",
                (unsigned long long)g_record.end_clock, g_bus_s,
                (unsigned long long)sim().st->port_accesses,
                double(g_record.end_clock - sim().st->port_accesses) * TICK_US / 1e6,
                double(t.erase) * TICK_US / 1e6, double(image) * t.program * TICK_US / 1e6);
    double power_on = g_cpu_ms["BM_PowerOn"], whole = g_cpu_ms["BM_WholeRun"];
    double tool = g_cpu_ms["BM_ToolAlone"], model = g_cpu_ms["BM_ModelAlone"];
    std::printf("  host CPU per run (Google Benchmark, power-on %.2f ms included):\n", power_on);
    std::printf("    whole run                               %8.2f ms\n", whole);
    std::printf("    tool against the recorded answers       %8.2f ms  (core and console model, with "
                "the port glue, the bus and the replay: an upper bound of the tool's own time)\n",
                tool);
    std::printf("    controller model fed the recorded run   %8.2f ms  (the model, the chipset and the "
                "bus alone)\n",
                model);
    // Milliseconds to seconds, then over the bus time: 10 ms of CPU against 2 s on the bus is 0.5
    // %. Power-on and replay are included, so the tool's true share is lower.
    double share = tool / 1e3 / g_bus_s;
    std::printf("  tool CPU time (upper bound) / simulated bus time: %.3f %% (target below %.0f %%): %s\n",
                share * 100, TOOL_CPU_SHARE_MAX * 100, share < TOOL_CPU_SHARE_MAX ? "met" : "MISSED");
    std::printf("  whole run CPU time / simulated bus time: %.3f %%\n", whole / 1e3 / g_bus_s * 100);
}

#ifdef KELVAROS_COM
// Opened at its end, so the position is the size; -1 when the file cannot be opened.
long file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? long(in.tellg()) : -1;
}

const char *met(bool ok) { return ok ? "met" : "MISSED"; }

// One more run of each with every instruction and store counted (a hook on
// each: slower, so not one of the timed runs).
DosCpuCounts counted_run(bool backup, int &status)
{
    // A reference to the shared counters, so the switch set here reaches the emulator. The result
    // is returned by value, which keeps the flash figures apart from those of the backup run that
    // follows.
    DosCpuCounts &counts = dos_cpu_counts();
    counts.count_instructions = true;
    if (backup) {
        reset_for_backup();
        status = dos_cpu_run(DOS_PROGRAM, g_backup_args);
    } else {
        sim_reset(g_options.config);
        status = dos_cpu_run(DOS_PROGRAM, g_tool_args);
    }
    // Switched off again so that later runs do not pay for the hooks.
    counts.count_instructions = false;
    return counts;
}

// The names must carry the "/real_time" ending that UseRealTime adds, or the lookup gives 0. A
// native time of 0 prints a ratio of 0 instead of dividing by it.
void print_wall_row(const char *what, const std::string &native_name, const std::string &dos_name)
{
    double native = g_real_ms[native_name], emulated = g_real_ms[dos_name];
    std::printf("    %-22s %10.2f ms %12.2f ms %8.1f\n", what, native, emulated,
                native > 0 ? emulated / native : 0.0);
}

// Works on a copy, as sorting would disturb the caller's order. An even count takes the mean of
// the middle two: 1, 2, 4 and 9 give 3. An empty list gives 0.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Wall seconds of one kelvaros-sim process with these arguments.
double process_seconds(const std::vector<std::string> &args, bool backup)
{
    // Removed before the clock starts, so that the deletion is not part of the measured time.
    if (backup)
        std::remove((g_backup_dir + "/" + BACKUP_FILE).c_str());
    std::vector<std::string> argv{SIM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    timespec start{}, end{};
    // The monotonic clock does not jump when the system's time is set. The span runs from before
    // the fork until the child has been waited for, so process start-up is included.
    clock_gettime(CLOCK_MONOTONIC, &start);
    int status = run_child(argv, nullptr);
    clock_gettime(CLOCK_MONOTONIC, &end);
    // A failed run is reported, but its time is still returned and enters the medians.
    if (status != 0)
        std::fprintf(stderr, "kelvaros-bench: kelvaros-sim ended with status %d\n", status);
    // The nanosecond difference may be negative and the sum still comes out right: from 1.9 s to
    // 3.1 s is 2 - 0.8 = 1.2.
    return double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
}

// Native and emulated in turn, after one warm-up of each; the ratio pair
// by pair, so that a machine whose speed drifts still compares alike.
const int PROCESS_PAIRS = 5;

void print_process_row(const char *what, const std::vector<std::string> &args, bool backup)
{
    // The option goes in front because args holds a "--", after which everything is for the tool.
    std::vector<std::string> dos{"--dos-program", DOS_PROGRAM};
    dos.insert(dos.end(), args.begin(), args.end());
    // The times of these two runs are dropped; they bring the programs and their files into the
    // system's caches.
    process_seconds(args, backup);
    process_seconds(dos, backup);
    std::vector<double> native, emulated, ratio;
    for (int i = 0; i < PROCESS_PAIRS; ++i) {
        native.push_back(process_seconds(args, backup));
        emulated.push_back(process_seconds(dos, backup));
        ratio.push_back(emulated.back() / native.back());
    }
    // The median of the ratios, not the ratio of the medians, so it need not equal the quotient of
    // the two times printed beside it.
    double r = median(ratio);
    std::printf("    %-22s %10.3f s %13.3f s %8.1f (target at most %.0f): %s\n", what,
                median(native), median(emulated), r, EMULATED_WALL_RATIO_MAX,
                met(r > 0 && r <= EMULATED_WALL_RATIO_MAX));
}

// Divides by bytes, so the caller must pass a count above 0.
void print_counted_row(const char *what, const DosCpuCounts &c, int status, double bytes)
{
    // One turn is a status poll and a delay read, two accesses: 100 turns with 2,000 instructions
    // make 10 instructions an access.
    double accesses = 2.0 * double(c.wait_turns);
    double per_access = accesses > 0 ? double(c.wait_instructions) / accesses : 0.0;
    double stores_per_access = accesses > 0 ? double(c.wait_stores) / accesses : 0.0;
    std::printf("  %s (exit %d): %llu instructions, %llu stores (%.1f and %.1f a byte of the %.0f); "
                "%llu DOS and BIOS calls, %llu of them INT 10h\n",
                what, status, (unsigned long long)c.instructions, (unsigned long long)c.stores,
                double(c.instructions) / bytes, double(c.stores) / bytes, bytes,
                (unsigned long long)c.services, (unsigned long long)c.video_calls);
    // Without any counted turn the averages are 0 and would pass both limits, so the verdict also
    // asks for at least one turn.
    std::printf("    wait loops: %llu turns of poll and delay read, %.2f instructions and %.2f "
                "stores a port access (targets at most %.0f and %.0f): %s\n",
                (unsigned long long)c.wait_turns, per_access, stores_per_access,
                WAIT_INSTRUCTIONS_PER_ACCESS_MAX, WAIT_STORES_PER_ACCESS_MAX,
                met(c.wait_turns > 0 && per_access <= WAIT_INSTRUCTIONS_PER_ACCESS_MAX &&
                    stores_per_access <= WAIT_STORES_PER_ACCESS_MAX));
}

// Compares the shipped DOS program with the native core: first as whole processes, then by the
// benchmark times, and last by the emulator's own counts. It runs the machine again, so figures of
// the recorded run have to be printed before it.
void print_dos_program()
{
    uint64_t accesses = 0;
    double programmed = 0;
    for (const PassStats &p : g_passes)
        if (p.name == "program")
            programmed = double(p.commands);
    std::printf("\n== KELVAROS.COM on the emulated CPU (Unicorn, real mode)\n");
    std::printf("  %s: %ld bytes\n", DOS_PROGRAM.c_str(), file_bytes(DOS_PROGRAM));
    std::printf("  wall time of whole kelvaros-sim processes, medians of %d pairs after a warm-up:\n",
                PROCESS_PAIRS);
    std::printf("    %-22s %12s %15s %8s\n", "", "native core", "KELVAROS.COM", "ratio");
    print_process_row("whole 64 KB flash run", sim_args(false), false);
    // The same command line as in parse_backup_options, so the process and the in-process backup
    // do the same work.
    print_process_row("64 KB backup", {"--dir", g_backup_dir, "--screen", "none", "--", "/B",
                                       BACKUP_FILE}, true);
    std::printf("  the same runs in-process (Google Benchmark, real time; no start-up):\n");
    print_wall_row("whole 64 KB flash run", "BM_WholeRunReal/real_time",
                   "BM_WholeRunDosProgram/real_time");
    print_wall_row("64 KB backup", "BM_BackupReal/real_time", "BM_BackupDosProgram/real_time");

    int status = 0;
    // Supplies the counts alone; the times below come from the benchmarks, which ran without the
    // counting hooks.
    DosCpuCounts flash = counted_run(false, status);
    // Read before the counted backup run further down resets the machine.
    accesses = sim().st->port_accesses;
    double emulated = g_real_ms["BM_WholeRunDosProgram/real_time"];
    double loop = g_real_ms["BM_PortLoopDosProgram/real_time"];
    double stores = g_real_ms["BM_StoreLoopDosProgram/real_time"];
    // Milliseconds times 1e3 are microseconds: 1,000 ms over 1,000,000 accesses would be 1.00 us
    // each.
    std::printf("  emulated cost per port access: %.2f us averaged over the whole flash run (%llu "
                "accesses, all of the program's work between them included); %.2f us in a loop "
                "of IN alone\n",
                accesses ? emulated * 1e3 / double(accesses) : 0.0, (unsigned long long)accesses,
                loop * 1e3 / double(PORT_LOOP_ACCESSES));
    // Unicorn 2.0.1 takes every store to guest RAM through its slow path.
    std::printf("  a store to memory in the same kind of loop: %.2f us\n",
                stores * 1e3 / double(PORT_LOOP_ACCESSES));
    std::printf("  the emulated PC's own counts, one more run of each with every instruction and "
                "store counted:\n");
    // Falls back to 65,536 bytes when no program pass was recorded, which keeps the divisor above
    // 0.
    print_counted_row("whole flash run", flash, status, programmed > 0 ? programmed : 65536.0);
    // Without programmed bytes the figure is 0, and the verdict below then says MISSED because it
    // asks for programmed > 0.
    double video = programmed > 0 ? double(flash.video_calls) / programmed : 0.0;
    std::printf("    BIOS video calls: %.3f a programmed byte (target at most %.0f): %s\n", video,
                VIDEO_CALLS_PER_PROGRAMMED_BYTE_MAX,
                met(programmed > 0 && video <= VIDEO_CALLS_PER_PROGRAMMED_BYTE_MAX));
    DosCpuCounts backup = counted_run(true, status);
    // The backup reads the whole flash, so its counts are spread over the flash size and not over
    // the size of the image.
    print_counted_row("64 KB backup", backup, status, double(FLASH_SIZE));
}
#endif

// ---------------------------------------------------------------------------
// The Linux program, its port instructions trapped
// ---------------------------------------------------------------------------

#ifdef KELVAROS_LINUX_PROGRAM
// A whole flash under the trap, in one core's CPU time (the program's and
// kelvaros-sim's together).
const double TRAPPED_FLASH_CPU_MAX_S = 5;
// An odd number, so that the middle one of the sorted times is a real measurement.
const int TRAPPED_RUNS = 3;

// Both in seconds. The CPU time may exceed the wall time when several processes run at once.
struct ProcessTimes {
    double wall, cpu;
};

// kelvaros-sim and what it waited for (the program, its guard).
ProcessTimes process_times(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{SIM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    timespec start{}, end{};
    rusage usage{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    // The usage comes from wait4, which also counts the descendants that the child itself has
    // waited for.
    int status = run_child(argv, &usage);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (status != 0)
        std::fprintf(stderr, "kelvaros-bench: kelvaros-sim ended with status %d\n", status);
    // A timeval holds whole seconds and microseconds, unlike the timespec with its nanoseconds
    // used for the wall time.
    auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return ProcessTimes{double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9,
                        seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

// Wall and CPU time are sorted apart, so the two medians may come from different runs. At least
// one run is needed, as the middle element is read without a check for an empty list.
ProcessTimes median_times(const std::vector<std::string> &args, int runs)
{
    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; ++i) {
        ProcessTimes t = process_times(args);
        wall.push_back(t.wall);
        cpu.push_back(t.cpu);
    }
    auto middle = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    return ProcessTimes{middle(wall), middle(cpu)};
}

// Takes the number of traps from one run in this process and the times from separate processes,
// then divides the extra CPU time by the traps.
void print_linux_program()
{
    std::printf("\n== The Linux program (%s) with its port instructions trapped\n", KELVAROS_LINUX_PROGRAM);
    // One run in this process for its counts: the traps, the sleeps.
    SimOptions options = g_options;
    // Set in a copy, so that g_options keeps describing the native run.
    options.linux_program = KELVAROS_LINUX_PROGRAM;
    // The program's path takes the place of the first element of g_tool_args; the arguments after
    // it stay the same.
    std::vector<std::string> tool{KELVAROS_LINUX_PROGRAM};
    tool.insert(tool.end(), g_tool_args.begin() + 1, g_tool_args.end());
    int status = sim_run_tool(options, tool);
    const TrapResult &r = sim_last_trapped();
    std::printf("  the whole 64 KB flash (exit %d): %llu port instructions trapped and served, the "
                "program's sleeps %.3f s (on the controller's clock too)\n",
                status, (unsigned long long)r.traps, double(r.slept_us) / 1e6);
    // Again in front of args, ahead of the "--" that hands over to the tool.
    std::vector<std::string> trapped{"--linux-program", KELVAROS_LINUX_PROGRAM};
    std::vector<std::string> args = sim_args(false);
    trapped.insert(trapped.end(), args.begin(), args.end());
    ProcessTimes native = median_times(args, TRAPPED_RUNS);
    ProcessTimes linux = median_times(trapped, TRAPPED_RUNS);
    std::printf("  whole kelvaros-sim processes, medians of %d:  %12s %16s %8s\n", TRAPPED_RUNS, "native core",
                "Linux program", "ratio");
    std::printf("    %-36s %10.3f s %14.3f s %8.0f\n", "wall time", native.wall, linux.wall,
                native.wall > 0 ? linux.wall / native.wall : 0.0);
    std::printf("    %-36s %10.3f s %14.3f s %8.0f (target under %.0f s of one core: %s)\n",
                "CPU time (user and system)", native.cpu, linux.cpu, native.cpu > 0 ? linux.cpu / native.cpu : 0.0,
                TRAPPED_FLASH_CPU_MAX_S, met(linux.cpu < TRAPPED_FLASH_CPU_MAX_S));
    // What the native run costs as well is subtracted first: 3.1 s against 0.1 s with 1,000,000
    // traps gives 3 us a trap.
    double per_trap = r.traps > 0 ? (linux.cpu - native.cpu) * 1e6 / double(r.traps) : 0.0;
    std::printf("    cost of a trapped access, the program's own work between them included: %.2f us\n", per_trap);
    // The same run returning from each trap through rt_sigreturn, as a
    // signal handler ordinarily does.
    setenv("KELVAROS_TRAP_SIGRETURN", "1", 1);
    // The child inherits the environment variable set above. This is one run, not a median, so it
    // varies more than the figure it is compared with.
    ProcessTimes sigreturn = process_times(trapped);
    // Removed at once, so that child processes started later return from their traps in the usual
    // way.
    unsetenv("KELVAROS_TRAP_SIGRETURN");
    std::printf("    the same with the traps returned through rt_sigreturn: %.3f s of CPU (%.2f us a trap)\n",
                sigreturn.cpu, r.traps > 0 ? (sigreturn.cpu - native.cpu) * 1e6 / double(r.traps) : 0.0);
#ifdef KELVAROS_TRAP_PROBE
    // The floor: a loop of IN AL,DX and nothing else, the machine behind it.
    const long LOOP = 1000000;
    // No native run is subtracted here; the start-up of the processes is in the figure, spread
    // over a million reads.
    ProcessTimes loop = process_times({"--chipset", "no-pci", "--linux-program", KELVAROS_TRAP_PROBE, "--", "loop",
                                       std::to_string(LOOP)});
    std::printf("    a loop of IN alone (%ld of them, a probe program): %.2f us a trap\n", LOOP,
                loop.cpu * 1e6 / double(LOOP));
#endif
}
#endif

// ---------------------------------------------------------------------------
// Child processes: memory, the terminal, callgrind
// ---------------------------------------------------------------------------

// Runs argv with its output thrown away; the exit status and the child's
// resource use.
int run_child(const std::vector<std::string> &argv, rusage *usage)
{
    // From here on there are two processes: the child replaces itself with the program, and the
    // parent waits for it.
    pid_t pid = fork();
    if (pid == 0) {
        // Standard input is redirected as well, so the program cannot wait for keys from the
        // terminal of the benchmark.
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> args;
        // execvp takes pointers to non-const characters. They point into argv, which the child has
        // as its own copy and which stays in place until the new program is loaded.
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // Searches PATH for a name without a slash, such as valgrind. It returns only on failure.
        execvp(args[0], args.data());
        // _exit leaves without flushing the output buffers copied from the parent, which would
        // otherwise print their text twice. 127 is the shell's status for a command that was not
        // found.
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    // Waits for this one child and collects its resource use in the same call, so the figures of
    // other children do not mix in.
    wait4(pid, &status, 0, &ru);
    if (usage != nullptr)
        *usage = ru;
    // A child ended by a signal has no exit status and gives -1, which callers see as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The peak resident set of kelvaros-sim with these arguments, in KB, as
// /usr/bin/time reports it: a child of this process would start as a copy
// of it, and its peak would never show below this process's own size. 0
// when it could not be measured; the run's exit status in status.
long peak_kb(const std::vector<std::string> &args, int &status)
{
    TempDir scratch;
    std::string report = scratch.file("peak");
    // The figure goes to a file, because run_child throws away everything the processes print.
    std::vector<std::string> argv{"/usr/bin/time", "-f", "%M", "-o", report, SIM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    status = run_child(argv, nullptr);
    // Without a report the text is empty, and strtol below turns that into 0, the sign for "not
    // measured".
    std::string text = scratch.exists("peak") ? scratch.read("peak") : "";
    // A failed run adds a line of its own before the figure.
    size_t last = text.find_last_not_of("\n");
    // Looks for the line break before the last line. A text of "failed", a line break and "5120"
    // starts reading at 5120; a single line has no break before it and is read from the start.
    size_t begin = last == std::string::npos ? 0 : text.find_last_of('\n', last);
    begin = begin == std::string::npos || last == std::string::npos ? 0 : begin + 1;
    return std::strtol(text.c_str() + begin, nullptr, 10);
}

// Rows with judged false print the figures without a verdict, as the memory targets are not
// applied to them.
void print_peak_row(const char *what, long kb, long floor_kb, int status, bool judged)
{
    double mb = double(kb) / 1024.0, growth = double(kb - floor_kb) / 1024.0;
    std::printf("  %-34s exit %d: %7ld KB = %5.2f MB", what, status, kb, mb);
    if (judged)
        std::printf(" (target below %.0f MB): %s", PEAK_MEMORY_MAX_MB,
                    mb < PEAK_MEMORY_MAX_MB ? "met" : "MISSED");
    std::printf("; over the floor %6ld KB = %5.2f MB", kb - floor_kb, growth);
    if (judged)
        std::printf(" (target below %.0f MB): %s", MEMORY_GROWTH_MAX_MB,
                    growth < MEMORY_GROWTH_MAX_MB ? "met" : "MISSED");
    std::printf("\n");
}

void print_memory()
{
    std::vector<std::string> args = sim_args(false);
    // Takes out "--screen" and "none" by position, so this has to change together with sim_args.
    args.erase(args.begin() + 4, args.begin() + 6);  // the final screen printed, as by make demo
    int floor_status = 0, status = 0;
    long floor_kb = peak_kb({"--version"}, floor_status);
    std::printf("\n== Peak memory of kelvaros-sim (maximum resident set of the process, /usr/bin/time)\n");
    // Without a floor there is nothing to compare with, and the same tool would fail for the other
    // rows as well.
    if (floor_kb <= 0) {
        std::printf("  not measured: /usr/bin/time (Debian: time) did not report a figure\n");
        return;
    }
    std::printf("  start-up floor, kelvaros-sim --version  exit %d: %7ld KB = %5.2f MB\n", floor_status,
                floor_kb, double(floor_kb) / 1024.0);
    print_peak_row("whole flash run", peak_kb(args, status), floor_kb, status, true);
#ifdef KELVAROS_COM
    std::vector<std::string> dos{"--dos-program", KELVAROS_COM};
    // The DOS option first, then the unchanged arguments of the native run, so the two rows differ
    // only in the program that is run.
    dos.insert(dos.end(), args.begin(), args.end());
    print_peak_row("the same run by KELVAROS.COM", peak_kb(dos, status), floor_kb, status, false);
#endif
}

struct Refreshes {
    size_t count = 0;
    int most_in_a_second = 0;
    double shortest_gap = 0;  // between the starts of two refreshes
    double span = 0;          // first to last
};

// Groups the chunks read from the terminal into refreshes and finds how closely those follow each
// other. The chunks have to be in the order of their times.
Refreshes refreshes_of(const std::vector<PtyChunk> &chunks)
{
    std::vector<double> starts;
    double last = -1;
    for (const PtyChunk &c : chunks) {
        // The gap is taken from the previous chunk, not from the start of the refresh, so a long
        // burst stays one. Chunks at 0, 1, 2.5 and 20 ms make two refreshes, starting at 0 and 20
        // ms.
        if (starts.empty() || c.at - last >= REFRESH_GAP_S)
            starts.push_back(c.at);
        last = c.at;
    }
    Refreshes r;
    r.count = starts.size();
    if (starts.empty())
        return r;
    r.span = starts.back() - starts.front();
    r.shortest_gap = 1e9;
    // A sliding window: j moves up until less than a second lies between the two starts. With
    // starts at 0, 0.4, 0.9 and 1.0 s, the last drops the first and counts 3. j cannot pass i,
    // where the difference is 0.
    for (size_t i = 0, j = 0; i < starts.size(); ++i) {
        while (starts[i] - starts[j] >= 1.0)
            ++j;
        r.most_in_a_second = std::max(r.most_in_a_second, int(i - j + 1));
        if (i > 0)
            r.shortest_gap = std::min(r.shortest_gap, starts[i] - starts[i - 1]);
    }
    return r;
}

void print_pty_run(const char *what, bool fast)
{
    std::vector<std::string> argv{SIM_BIN};
    // An option of the simulator, so it has to stand ahead of the "--" in the arguments.
    if (fast)
        argv.push_back("--fast");
    // With live set, the "--screen none" is left out.
    std::vector<std::string> args = sim_args(true);
    argv.insert(argv.end(), args.begin(), args.end());
    PtyRun run = run_in_pty(argv);
    Refreshes r = refreshes_of(run.chunks);
    // The size and the rate are judged apart, so one can be met while the other is missed.
    bool bytes_ok = run.output.size() <= PTY_BYTES_MAX;
    bool rate_ok = r.most_in_a_second <= REFRESHES_PER_SECOND_MAX;
    std::printf("  %-28s exit %d: %zu bytes (target at most %zu): %s; %zu refreshes in %.2f s, at most "
                "%d in any second (target at most %d): %s; shortest gap %.1f ms\n",
                what, run.exit_code(), run.output.size(), PTY_BYTES_MAX, bytes_ok ? "met" : "MISSED",
                r.count, r.span, r.most_in_a_second, REFRESHES_PER_SECOND_MAX,
                rate_ok ? "met" : "MISSED", r.shortest_gap * 1e3);
}

void print_pty()
{
    std::printf("\n== Live view: bytes written to a pseudo-terminal of 80 x 25 (xterm-256color) for the "
                "whole run\n");
    // Both runs give the same picture of the flash; they differ in pacing, which is what the
    // refresh rate depends on.
    print_pty_run("paced to the bus (default):", false);
    print_pty_run("--fast:", true);
}

// ---------------------------------------------------------------------------
// callgrind
// ---------------------------------------------------------------------------

const char *const PASS_FUNCTIONS[] = {"erase_flash()", "blank_check()", "program_flash()",
                                      "verify_flash()"};

// The pass a part holds, by the function whose start ended it.
std::string pass_of_trigger(const std::string &trigger)
{
    // A dump is written as the named function is about to start, so the part holds what ran before
    // it: the dump ahead of blank_check() contains the erase.
    static const std::map<std::string, std::string> PASSES = {
        {"--dump-before=erase_flash()", "(before an erase)"},
        {"--dump-before=blank_check()", "erase"},
        {"--dump-before=program_flash()", "blank check"},
        {"--dump-before=verify_flash()", "program"},
        {"--dump-before=show_success()", "verify"},
    };
    // A trigger that is not in the table, such as the end of the program, is shown as it stands.
    auto it = PASSES.find(trigger);
    return it == PASSES.end() ? trigger : it->second;
}

// Callers stop their report on false; the message has been printed by then.
bool read_part(const std::string &path, CallgrindPart &part)
{
    std::ifstream in(path);
    std::string error;
    if (!in || !callgrind_read(in, SOURCE_DIR, SIM_BIN, part, error)) {
        std::fprintf(stderr, "kelvaros-bench: %s: %s\n", path.c_str(), in ? error.c_str() : "missing");
        return false;
    }
    return true;
}

void print_share_header()
{
    std::printf("  %-14s %14s %14s %14s %14s %14s %10s\n", "", "core", "console model",
                "controller", "other", "total", "tool/byte");
}

// A bytes value of 0 leaves out the last column, as for the whole run, which is not measured per
// byte.
void print_share_row(const std::string &name, const CallgrindPart &p, double bytes)
{
    std::printf("  %-14s", name.c_str());
    // Goes by the order of the CostShare values, which the column titles of print_share_header
    // have to follow.
    for (int s = 0; s < SHARE_COUNT; ++s)
        std::printf(" %14llu", (unsigned long long)p.share[s]);
    // callgrind_read gives the unclaimed rest to "other", so the shares in a row add up to this
    // total.
    std::printf(" %14llu", (unsigned long long)p.total);
    if (bytes > 0)
        std::printf(" %10.1f", double(p.share[SHARE_CORE] + p.share[SHARE_CONSOLE]) / bytes);
    std::printf("\n");
}

// Runs the flash under callgrind, either as a whole into one file or split into a numbered file
// per pass.
bool callgrind_run(const std::string &out, bool passes)
{
    std::vector<std::string> argv{"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out};
    // Collection is switched as each pass function is entered and left, so the work between the
    // passes stays out of the parts.
    if (passes) {
        for (const char *f : PASS_FUNCTIONS)
            argv.push_back(std::string("--toggle-collect=") + f);
        for (const char *f : PASS_FUNCTIONS)
            argv.push_back(std::string("--dump-before=") + f);
        // Ends the part of the verify pass, which has no further pass function after it to do so.
        argv.push_back("--dump-before=show_success()");
    }
    // Valgrind's own options have to come before the program; everything after it goes to the
    // simulator.
    argv.push_back(SIM_BIN);
    std::vector<std::string> args = sim_args(false);
    argv.insert(argv.end(), args.begin(), args.end());
    // Valgrind hands on the exit status of the program it runs, so a failed flash shows up here as
    // well as a failed start.
    int status = run_child(argv, nullptr);
    if (status != 0) {
        std::fprintf(stderr, "kelvaros-bench: valgrind ended with status %d (is valgrind installed?)\n",
                     status);
        return false;
    }
    return true;
}

// Needs two runs, because the whole-run profile has no parts and the split one leaves out the work
// outside the passes. It uses g_bus_s and the time of BM_WholeRun, so both have to be set before.
void print_callgrind(const std::string &dir)
{
    std::printf("\n== callgrind: instructions of the same run, by who pays for them\n");
    std::string whole = dir + "/callgrind.whole", passes = dir + "/callgrind.passes";
    if (!callgrind_run(whole, false) || !callgrind_run(passes, true))
        return;
    CallgrindPart all;
    if (!read_part(whole, all))
        return;
    print_share_header();
    print_share_row("whole run", all, 0);
    double tool_share = double(all.share[SHARE_CORE] + all.share[SHARE_CONSOLE]) / double(all.total);
    // An estimate that takes all instructions as equally long: a 2 % share of a 50 ms run counts
    // as 1 ms.
    double tool_ms = tool_share * g_cpu_ms["BM_WholeRun"];
    std::printf("  the tool's share of the whole run's instructions: %.2f %%; as a share of the whole "
                "run's CPU time, %.2f ms = %.3f %% of the simulated bus time\n",
                tool_share * 100, tool_ms, tool_ms / 1e3 / g_bus_s * 100);

    // Adds up the parts; only its shares and total are used, not its trigger or file list.
    CallgrindPart four;
    double bytes = 0;
    // The parts are numbered from 1, and the first number without a readable file ends the loop.
    for (int n = 1;; ++n) {
        std::string path = passes + "." + std::to_string(n);
        if (access(path.c_str(), R_OK) != 0)
            break;
        CallgrindPart part;
        if (!read_part(path, part))
            return;
        std::string name = pass_of_trigger(part.trigger);
        // Nothing is collected before the first pass function starts, so the part dumped there is
        // empty and needs no row.
        if (part.total == 0 && name == "(before an erase)")
            continue;
        // Every pass handles the whole 64 KB: the erase clears it, the
        // others run through it byte by byte.
        print_share_row(name, part, double(FLASH_SIZE));
        for (int s = 0; s < SHARE_COUNT; ++s)
            four.share[s] += part.share[s];
        four.total += part.total;
        // Each part adds the whole flash, so four passes of 65,536 bytes divide the instructions
        // by 262,144.
        bytes += double(FLASH_SIZE);
    }
    print_share_row("four passes", four, bytes);
    double per_byte = bytes > 0 ? double(four.share[SHARE_CORE] + four.share[SHARE_CONSOLE]) / bytes : 0;
    std::printf("  tool (core + console model) instructions per byte handled, erase, blank check, "
                "program and verify: %.1f (target below %.0f): %s\n",
                per_byte, INSTRUCTIONS_PER_BYTE_MAX, per_byte < INSTRUCTIONS_PER_BYTE_MAX ? "met" : "MISSED");
    std::printf("  own instructions by file over the whole run (largest first):\n");
    // The cost stands first in the pair, so that sorting goes by it and uses the name only for
    // ties.
    std::vector<std::pair<uint64_t, std::string>> files;
    for (auto &kv : all.by_file)
        files.push_back({kv.second, kv.first});
    // Sorting through reverse iterators puts the largest first.
    std::sort(files.rbegin(), files.rend());
    // At most 16 lines, fewer when the profile names fewer files.
    for (size_t i = 0; i < files.size() && i < 16; ++i)
        std::printf("    %14llu  %s\n", (unsigned long long)files[i].first, files[i].second.c_str());
    std::printf("  profiles: %s, %s.N (callgrind_annotate)\n", whole.c_str(), passes.c_str());
}

}  // namespace

// Runs in a fixed order: options, memory, the recording, the benchmarks that use it, the recording
// once more, and then the reports. Those read what the earlier steps left in the globals and in
// the machine, so moving a step changes the figures or leaves them at 0.
int main(int argc, char **argv)
{
    // Takes the --benchmark_ options it knows out of argv, so the loop below sees only what is
    // left.
    benchmark::Initialize(&argc, argv);
    std::string out_dir;
    bool callgrind = true, pty = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--no-callgrind")
            callgrind = false;
        else if (a == "--no-pty")
            pty = false;
        else if (a == "--out" && i + 1 < argc)
            out_dir = argv[++i];
        else {
            // Also reached by "--out" as the last argument, which has no directory after it.
            std::fprintf(stderr, "usage: kelvaros-bench [--out DIR] [--no-callgrind] [--no-pty] "
                                 "[--benchmark_...]\n");
            return 2;
        }
    }
    parse_run_options();
    // Declared at this level so that the directory lasts to the end of main; the backup runs in
    // print_dos_program still use it.
    TempDir backup_dir;
    // The backup needs the burner code in its own directory, so it is copied there before any run.
    backup_dir.write(BURNER_FILE, TempDir::read_path(EXAMPLES + "/" + BURNER_FILE));
    parse_backup_options(backup_dir.path());
    print_memory();
    // BM_ToolAlone and BM_ModelAlone play this recording, so without it there is nothing to
    // measure.
    if (!record_run())
        return 1;

    benchmark::RegisterBenchmark("BM_PowerOn", BM_PowerOn)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_WholeRun", BM_WholeRun)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ToolAlone", BM_ToolAlone)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ModelAlone", BM_ModelAlone)->Unit(benchmark::kMillisecond);
#ifdef KELVAROS_COM
    // Holds the two loop programs, which have to exist as files when their benchmarks load them.
    TempDir loop_dir;
    loop_dir.write("LOOP.COM", PORT_LOOP);
    g_port_loop = loop_dir.file("LOOP.COM");
    loop_dir.write("STORE.COM", STORE_LOOP);
    g_store_loop = loop_dir.file("STORE.COM");
    // Side by side with BM_WholeRun, in wall time: the ratio is the figure.
    benchmark::RegisterBenchmark("BM_WholeRun", BM_WholeRun)
        ->Name("BM_WholeRunReal")
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    // UseRealTime adds "/real_time" to the name, and print_dos_program looks the times up under
    // that longer name.
    benchmark::RegisterBenchmark("BM_WholeRunDosProgram", BM_WholeRunDosProgram)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Backup", BM_Backup)
        ->Name("BM_BackupReal")
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_BackupDosProgram", BM_BackupDosProgram)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_PortLoopDosProgram", BM_PortLoopDosProgram)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_StoreLoopDosProgram", BM_StoreLoopDosProgram)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
#endif
    Collector reporter;
    // Everything registered above runs here, and the reporter fills g_cpu_ms and g_real_ms as the
    // results come in.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The benchmarks ran the machine again: the figures below are the recorded run's.
    record_run();

    print_accesses();
    // Before the reports that reset the machine, because it still reads the port accesses of the
    // recorded run from it.
    print_times();
#ifdef KELVAROS_COM
    print_dos_program();
#endif
#ifdef KELVAROS_LINUX_PROGRAM
    print_linux_program();
#endif
    if (pty)
        print_pty();
    // Comes last, after print_times has set the bus time that its percentages are based on.
    if (callgrind) {
        TempDir scratch;
        // Without --out the profiles go to the scratch directory, which is declared in this block
        // so that it lasts until print_callgrind has read them.
        if (out_dir.empty())
            out_dir = scratch.path();
        else if (system(("mkdir -p '" + out_dir + "'").c_str()) != 0)
            return 1;
        print_callgrind(out_dir);
    }
    return 0;
}
