// The installed Linux program with its port instructions trapped: whole
// runs that must end as the native core's do, keys and signals at any
// moment, the refusals of a PC it shares with the kernel, its guard, and
// the trap library's own promises (every form of IN and OUT, the program's
// SIGSEGV handling kept).
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "machines.h"
#include "maps/ports.h"
#include "platform/machine/tq3370.h"
#include "pty_harness.h"
#include "sim_harness.h"
#include "ways_agreement.h"

namespace {

// ---------------------------------------------------------------------------
// Whole runs, both ways
// ---------------------------------------------------------------------------

using Case = WholeRunCase;
using Record = WholeRun;

// The command line and its refusals, the questions and their answers, the
// burner file read as DOS reads text, and every machine's USB and PCI
// traffic (each on a 1 KB backup). A wildcard is no wildcard to Linux.
const Case FIXED_CASES[] = {
    {"Usage", {}, {}, NO_TARGET},
    {"UnknownSwitch", {}, {"/X", "fw.bin"}, NO_TARGET},
    {"TooManyArguments", {}, {"/C", "/V", "/C", "/V", "fw.bin"}, NO_TARGET},
    {"ImageInformation", {}, {"/I", "fw.bin"}, NO_TARGET},
    {"FlashRefusedAtTheQuestion", {"--keys", "n"}, {"fw.bin"}, NO_TARGET},
    {"UpdateRefusedAtTheQuestion", {"--keys", "n"}, {"/U", "fw.bin"}, NO_TARGET},
    {"OverwriteRefused", {"--keys", "n"}, BACKUP_1K, OLD_BACKUP},
    {"OverwriteAccepted", {"--keys", "y"}, BACKUP_1K, OLD_BACKUP},
    {"BackupLowerCaseSwitches", {}, {"/b", "/s2", "backup.bin"}, NO_TARGET},
    {"GluedSwitches", {}, {"/V/b/s2", "backup.bin"}, NO_TARGET},
    {"BurnerFileWithTextAfterCtrlZ", {}, BACKUP_1K, NO_TARGET,
     burner_hex(0xFE00, 0xFFFF) + "\x1A\nnot part of the file\n"},
    {"BurnerFileWithCtrlZInsideARecord", {}, BACKUP_1K, NO_TARGET,
     burner_hex(0xFE00, 0xFE3F) + ":10FE4000\x1A" + burner_hex(0xFE40, 0xFFFF)},
};

const std::vector<Case> CASES = with_every_machine(FIXED_CASES, std::size(FIXED_CASES));

const std::vector<uint8_t> &IMAGE = whole_run_image();

Record run_case(const Case &c, bool linux)
{
    Record rec = run_whole(c, linux ? std::vector<std::string>{"--linux-program", KELVAROS_LINUX_PROGRAM}
                                    : std::vector<std::string>{});
    // A question answered before the screen (the overwrite question) ends
    // its line: kelvaros-sim adds the line end for the native core, the
    // Linux program writes it itself.
    if (rec.cleared && !rec.pre_clear.empty() && rec.pre_clear.back() != '\n')
        rec.pre_clear += '\n';
    EXPECT_EQ(rec.machine_error, "");
    return rec;
}

class BothWays : public ::testing::TestWithParam<Case> {};

TEST_P(BothWays, Agree)
{
    Record native = run_case(GetParam(), false);
    Record linux = run_case(GetParam(), true);
    EXPECT_EQ(linux.status, native.status);
    EXPECT_TRUE(linux.screen == native.screen) << "the final screens differ";
    EXPECT_EQ(linux.pre_clear, native.pre_clear);
    uint64_t drained = 0;
    BusLines linux_lines = linux_bus_lines(linux.trace, key_codes_taken(native.trace), &drained);
    EXPECT_EQ(linux.summary, summary_with_more_accesses(native.summary, drained));
    EXPECT_TRUE(linux.flash == native.flash) << "the controllers' flash differs";
    EXPECT_TRUE(linux.target == native.target) << "the backup files differ";
    EXPECT_EQ(bus_difference(linux_bus_lines(native.trace), linux_lines, "the Linux program"), "");
}

std::string case_name(const ::testing::TestParamInfo<Case> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Runs, BothWays, ::testing::ValuesIn(CASES), case_name);

// No operator is left: the native core stops at the wait, the Linux
// program is ended there by SIGTERM as a signal ends it before the
// download, and gives the controller back once more on its way out.
TEST(LinuxProgramKeys, KeysRunOutAtTheQuestionEndTheRunThere)
{
    const Case c{"KeysRunOut", {}, {"fw.bin"}, NO_TARGET};
    Record native = run_case(c, false);
    Record linux = run_case(c, true);
    EXPECT_EQ(native.status, SIM_EXIT_NO_KEY);
    EXPECT_EQ(linux.status, SIM_EXIT_NO_KEY);
    EXPECT_EQ(sim_last_trapped().killed_by, SIGTERM);
    EXPECT_TRUE(linux.screen == native.screen) << "the final screens differ";
    BusLines n = linux_bus_lines(native.trace), l = linux_bus_lines(linux.trace);
    ASSERT_GE(l.size(), n.size());
    l.resize(n.size());
    EXPECT_EQ(bus_difference(n, l, "the Linux program"), "");
    EXPECT_EQ(linux.trace.find("out 64 b4"), std::string::npos) << "a download after the last key";
}

// Keys as a person types them: the answer let go 15 ms after it was read,
// an N typed ahead of the question, Enter in the burner phase. The kernel's
// driver, bound while the question waits, puts the N onto the terminal,
// where the tool drops it with the typed-ahead keys.
TEST(LinuxProgramKeys, KeysAtAnyMomentFlashAsWithout)
{
    const Case keys{"Keys",
                    {"--keys", "y", "--timing", "key-codes=15000", "--key-at", "n@100", "--key-at",
                     "enter@1000000"},
                    {"fw.bin"},
                    NO_TARGET};
    Record native = run_case(keys, false);
    Record linux = run_case(keys, true);
    for (const Record *r : {&native, &linux}) {
        EXPECT_EQ(r->status, 0);
        EXPECT_TRUE(r->flash == std::string(IMAGE.begin(), IMAGE.end()));
    }
    uint64_t drained;
    BusLines l = linux_bus_lines(linux.trace, key_codes_taken(native.trace), &drained);
    EXPECT_EQ(linux.summary, summary_with_more_accesses(native.summary, drained));
    EXPECT_EQ(bus_difference(linux_bus_lines(native.trace), l, "the Linux program"), "");
}

// ---------------------------------------------------------------------------
// Signals
// ---------------------------------------------------------------------------

// Held from the download on, each one shown, the run ending with its own
// status and traffic; signals the tool ends on before the download end it
// there, the controller given back.
TEST(LinuxProgramSignals, InTheBurnerPhaseTheyAreHeldAndTheFlashGoesOn)
{
    const Case quiet{"Quiet", {"--keys", "y"}, {"fw.bin"}, NO_TARGET};
    Case signalled = quiet;
    long at = 1000000;
    for (const char *sig : {"INT", "TERM", "HUP", "TSTP", "USR1", "ALRM", "SEGV"}) {
        signalled.bench.push_back("--signal-at");
        signalled.bench.push_back(std::string(sig) + "@" + std::to_string(at));
        at += 150000;
    }
    Record native = run_case(quiet, false);
    Record linux = run_case(signalled, true);
    EXPECT_EQ(linux.status, 0);
    EXPECT_EQ(screen_row(24).find("Interrupt ignored while the controller is being flashed"), 9u)
        << screen_row(24);
    for (int row = 1; row <= 23; ++row)
        EXPECT_EQ(linux.screen.substr(size_t(row - 1) * 160, 160), native.screen.substr(size_t(row - 1) * 160, 160))
            << "row " << row;
    EXPECT_TRUE(linux.flash == std::string(IMAGE.begin(), IMAGE.end()));
    EXPECT_EQ(bus_difference(linux_bus_lines(native.trace), linux_bus_lines(linux.trace), "the Linux program"), "");
}

TEST(LinuxProgramSignals, BeforeTheDownloadOneEndsTheRunAndTheControllerIsGivenBack)
{
    const Case c{"Ended", {"--keys", "y", "--signal-at", "TERM@200"}, {"fw.bin"}, NO_TARGET};
    Record linux = run_case(c, true);
    EXPECT_EQ(linux.status, 128 + SIGTERM);
    EXPECT_EQ(sim_last_trapped().killed_by, SIGTERM);
    EXPECT_EQ(linux.trace.find("out 64 b4"), std::string::npos);
    // The start's command byte written back with the interrupts and the
    // system flag on, the keyboard enabled (once the controller has taken
    // the last command).
    ASSERT_NE(tq3370(), nullptr);
    tq3370()->catch_up(sim().st->clock + 1000);
    EXPECT_EQ(tq3370()->s.command_byte, tq3370()->config.command_byte | CTR_KBD_INT | CTR_AUX_INT | CTR_SYS_FLAG)
        << "the command byte not given back";
    EXPECT_NE(linux.summary.find("running firmware"), std::string::npos) << linux.summary;
}

// ---------------------------------------------------------------------------
// The kernel's side: refusals and the guard
// ---------------------------------------------------------------------------

struct Bench {
    TempDir dir, root_parent;
    std::string root() const { return root_parent.file("root"); }
    Bench()
    {
        dir.write("KELVAROS.B02", burner_hex(0xFE00, 0xFFFF));
        dir.write("fw.bin", IMAGE);
    }
    // kelvaros-sim as a process, its standard error read.
    PipeRun run(const std::vector<std::string> &options, const std::vector<std::string> &tool) const
    {
        std::vector<std::string> argv{KELVAROS_SIM_BIN, "--dir", dir.path(), "--flash", dir.file("flash.img"),
                                      "--keys", "y", "--screen", "raw", "--screen-file", dir.file("screen.raw"),
                                      "--trace", dir.file("trace.txt"), "--root", root(),
                                      "--linux-program", KELVAROS_LINUX_PROGRAM};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.insert(argv.end(), tool.begin(), tool.end());
        return run_piped(argv);
    }
    bool driver_bound() const { return TempDir::read_path(root() + "/sys/bus/platform/drivers/i8042/i8042/modalias") != ""; }
    std::string record() const { return TempDir::read_path(root() + "/run/kelvaros.state"); }
    std::string kmsg() const { return TempDir::read_path(root() + "/dev/kmsg"); }
    bool port_accessed() const
    {
        std::string t = dir.read("trace.txt");
        return t.find("\nin ") != std::string::npos || t.find("\nout ") != std::string::npos ||
               t.rfind("in ", 0) == 0 || t.rfind("out ", 0) == 0;
    }
};

const char *const NO_ACCESS = "tq3370: accesses 0,";

TEST(LinuxProgramRefusals, EachComesBeforeAnyChangeToThePc)
{
    const std::string cap_line = geteuid() == 0
                                     ? "kelvaros: no access to I/O ports: Operation not permitted (the process lacks "
                                       "CAP_SYS_RAWIO: run outside the container or sandbox)\n"
                                     : "kelvaros: no access to I/O ports: Operation not permitted (run as root)\n";
    const struct {
        const char *what;
        std::vector<std::string> options, tool;
        std::string line;  // on standard error
    } cases[] = {
        {"on battery", {"--battery"}, {"/V", "fw.bin"},
         "kelvaros: the machine runs on its battery (no power adapter is online): connect the power adapter "
         "before flashing (--accept-risk flashes all the same)\n"},
        {"the ACPI EC driver", {"--acpi-ec"}, BACKUP_1K,
         "kelvaros: the kernel's ACPI EC driver owns ports 0x62/0x66 (\"EC data\"/\"EC cmd\" in /proc/ioports)"},
        {"another kelvaros", {"--other-instance"}, BACKUP_1K, "kelvaros: another kelvaros is running (process "},
        {"no port permission", {"--no-port-access"}, BACKUP_1K, cap_line},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        PipeRun run = b.run(c.options, c.tool);
        EXPECT_EQ(run.exit_code(), 1) << run.err;
        EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(NO_ACCESS), std::string::npos) << run.err;
        EXPECT_FALSE(b.port_accessed());
        EXPECT_TRUE(b.driver_bound()) << "the i8042 driver left unbound";
        EXPECT_EQ(b.record(), "") << "a record left in /run";
        EXPECT_EQ(TempDir::read_path(b.dir.file("flash.img")).size(), FLASH_SIZE);
    }
}

// What is allowed: a backup on battery, and with --accept-risk the burner
// beside the ACPI EC driver, its GPE masked while the burner runs and
// unmasked at the end.
TEST(LinuxProgramRefusals, WhatIsNotRefusedRunsAndGivesEverythingBack)
{
    {
        Bench b;
        PipeRun run = b.run({"--battery"}, BACKUP_1K);
        EXPECT_EQ(run.exit_code(), 0) << run.err;
        EXPECT_EQ(b.dir.read("backup.bin").size(), 1024u);
        EXPECT_TRUE(b.driver_bound());
    }
    {
        Bench b;
        PipeRun run = b.run({"--acpi-ec"}, {"--accept-risk", "/B", "/S1", "backup.bin"});
        EXPECT_EQ(run.exit_code(), 0) << run.err;
        EXPECT_NE(run.err.find("kelvaros: the ACPI EC driver's ports taken by --accept-risk; its GPE 0x10 was "
                               "masked while the burner ran\n"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(TempDir::read_path(b.root() + "/sys/firmware/acpi/interrupts/gpe10"), "unmask\n");
        // Its own oom_score_adj given back, its guard's apart from it.
        EXPECT_EQ(TempDir::read_path(b.root() + "/proc/program/oom_score_adj"), "0");
        EXPECT_TRUE(b.driver_bound());
        EXPECT_EQ(b.record(), "");
    }
}

// SIGKILL to the program and its guard in the burner phase: nothing is
// said, the driver stays unbound and the record stays for the next run
// (which the runs killed at every phase take up).
TEST(LinuxProgramGuard, KilledWithItsGuardInTheBurnerPhaseTheRecordStays)
{
    const std::string point = "100000";
    Bench b;
    PipeRun run = b.run({"--signal-at", "KILL@" + point, "--kill-guard-at", point}, {"/V", "fw.bin"});
    EXPECT_EQ(run.exit_code(), 128 + SIGKILL) << run.err;
    EXPECT_EQ(run.err.find("was killed"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("burner running"), std::string::npos) << run.err;
    EXPECT_EQ(b.kmsg(), "");
    EXPECT_FALSE(b.driver_bound());
    EXPECT_NE(b.record().find("phase burner"), std::string::npos) << b.record();
}

// --machine FILE: a run meets the machine, and the kernel's files (here in
// --root), as an earlier one left them. The first is killed with its guard after it took
// the i8042 driver; the next finds its record, binds the driver again and
// runs, on a controller whose count of accesses goes on.
TEST(LinuxProgramMachine, ANextRunMeetsTheMachineAsTheKilledOneLeftIt)
{
    Bench fresh;
    PipeRun alone = fresh.run({}, BACKUP_1K);
    ASSERT_EQ(alone.exit_code(), 0) << alone.err;

    Bench b;
    std::string machine = b.root_parent.file("pc.machine");
    const std::string KILLED_AT = "10";
    PipeRun first = b.run({"--machine", machine, "--signal-at", "KILL@" + KILLED_AT, "--kill-guard-at", KILLED_AT},
                          BACKUP_1K);
    EXPECT_EQ(first.exit_code(), 128 + SIGKILL) << first.err;
    PipeRun next = b.run({"--machine", machine}, BACKUP_1K);
    EXPECT_EQ(next.exit_code(), 0) << next.err;
    EXPECT_NE(next.err.find("was killed before the burner download: the controller runs its own firmware; given "
                            "back now: the i8042 driver bound again"),
              std::string::npos)
        << next.err;
    EXPECT_EQ(b.dir.read("backup.bin").size(), 1024u);
    EXPECT_TRUE(b.driver_bound());
    EXPECT_EQ(b.record(), "");
    // The controller's count of accesses goes on from the killed run's (and
    // its take-over meets a controller that run had quieted).
    auto accesses = [](const std::string &err) {
        size_t at = err.find("tq3370: accesses ");
        return at == std::string::npos ? -1L : std::atol(err.c_str() + at + 17);
    };
    EXPECT_GT(accesses(next.err), accesses(alone.err)) << next.err;
    // Another machine's options do not fit this one.
    PipeRun other = b.run({"--machine", machine, "--fault", "kbc-dead"}, BACKUP_1K);
    EXPECT_EQ(other.exit_code(), SIM_EXIT_OWN_ERROR);
    EXPECT_NE(other.err.find("the machine was made with other options"), std::string::npos) << other.err;
}

// ---------------------------------------------------------------------------
// What kelvaros-sim passes to the program
// ---------------------------------------------------------------------------

// --plain into a pipe: the program's plain lines, as the native core's;
// --report: the program's own line, of a run that ended as the native
// core's did.
TEST(LinuxProgramOutput, PlainLinesAndTheReportLineAreThoseOfTheRun)
{
    Bench native, linux;
    const std::vector<std::string> tool = {"/B", "/S4", "backup.bin"};
    std::vector<std::string> plain{KELVAROS_SIM_BIN, "--plain", "--dir", native.dir.path(), "--"};
    plain.insert(plain.end(), tool.begin(), tool.end());
    PipeRun n = run_piped(plain);
    plain[3] = linux.dir.path();
    plain.insert(plain.begin() + 1, {"--linux-program", KELVAROS_LINUX_PROGRAM});
    PipeRun l = run_piped(plain);
    EXPECT_EQ(n.exit_code(), 0);
    EXPECT_EQ(l.exit_code(), 0);
    EXPECT_EQ(l.out, n.out);
    EXPECT_NE(l.out.find("Dumping firmware image to file .........length:01000.. PASS\n"), std::string::npos) << l.out;

    Bench reported;
    PipeRun r = reported.run({"--report", reported.dir.file("runs.jsonl")}, tool);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    std::string line = reported.dir.read("runs.jsonl");
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_NE(line.find("\"program\":\"kelvaros\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"exit_status\":0"), std::string::npos) << line;
}

// ---------------------------------------------------------------------------
// The trap library
// ---------------------------------------------------------------------------

RunResult probe(const std::string &what, const TempDir &dir)
{
    return run_sim({"--dir", dir.path(), "--chipset", "no-pci", "--trace", dir.file("trace.txt"),
                    "--linux-program", KELVAROS_TRAP_PROBE, "--", what});
}

// The value an access of the trace gave, in its order: "in 64 1c".
std::vector<unsigned> ins_of(const std::string &trace)
{
    std::vector<unsigned> values;
    each_trace_line(trace, [&](const char *line, size_t length, uint64_t count) {
        unsigned port, value;
        if (std::sscanf(std::string(line, length).c_str(), "in %x %x", &port, &value) == 2)
            for (uint64_t i = 0; i < count; ++i)
                values.push_back(value);
    });
    return values;
}

TEST(TrapLibrary, EveryFormOfInAndOutReachesTheBusByteByByte)
{
    TempDir dir;
    RunResult r = probe("ports", dir);
    ASSERT_EQ(r.status, 0) << r.pre_clear;
    std::string trace = dir.read("trace.txt");
    // 8, 16 and 32 bits from 0x64: one, two and four consecutive ports.
    std::vector<unsigned> in = ins_of(trace);
    ASSERT_EQ(in.size(), 2 * (1u + 2u + 4u) + 1u) << trace;
    auto value = [&](size_t first, int bytes) {
        unsigned long long v = 0;
        for (int i = bytes - 1; i >= 0; --i)
            v = v << 8 | in[first + size_t(i)];
        return v;
    };
    const unsigned long long UPPER = 0x1122334455667700ull;
    char expected[512];
    std::snprintf(expected, sizeof expected,
                  "in-al-imm %016llx\nin-ax-imm %016llx\nin-eax-imm %016llx\n"
                  "in-al-dx %016llx\nin-ax-dx %016llx\nin-eax-dx %016llx\ninb %02llx\ndone\n",
                  (UPPER & ~0xFFull) | value(0, 1), (UPPER & ~0xFFFFull) | value(1, 2), value(3, 4),
                  (UPPER & ~0xFFull) | value(7, 1), (UPPER & ~0xFFFFull) | value(8, 2), value(10, 4), value(14, 1));
    EXPECT_EQ(r.pre_clear, expected);
    // The outs: AL, AX, EAX, each to the port and the ones after it.
    std::string outs;
    each_trace_line(trace, [&](const char *line, size_t length, uint64_t count) {
        if (std::string(line, length).rfind("out ", 0) == 0)
            for (uint64_t i = 0; i < count; ++i)
                outs += std::string(line, length) + "\n";
    });
    const std::string BYTES = "out 80 11\nout 81 22\nout 82 33\nout 83 44\n";
    std::string once = BYTES.substr(0, 10) + BYTES.substr(0, 20) + BYTES;
    EXPECT_EQ(outs, once + once);
}

TEST(TrapLibrary, TheProgramsOwnSegvHandlingIsKept)
{
    TempDir dir;
    RunResult r = probe("faults", dir);
    EXPECT_EQ(r.status, 0) << r.pre_clear;
    EXPECT_EQ(r.pre_clear,
              "old action default 1\naction is ours 1\nfault 1 SEGV_MAPERR\nsent 2 SI_USER\nport after 14\n");
    RunResult dies = probe("die", dir);
    EXPECT_EQ(sim_last_trapped().killed_by, SIGSEGV) << dies.pre_clear;
    EXPECT_EQ(dies.pre_clear, "port 14\n");
}

}  // namespace
