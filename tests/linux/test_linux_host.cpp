// The kernel's side of a real PC, against fake sysfs/procfs trees: the
// drivers of the tool's ports, power, the instance lock, real-time priority.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_root.h"
#include "platform/linux/linux_host.h"

namespace {

// ---------------------------------------------------------------------------
// i8042
// ---------------------------------------------------------------------------

TEST(HostI8042, UnbindAndBindWriteTheDeviceNameIntoTheDriversFiles)
{
    // A tree with nothing in it stands for a PC without the driver. i8042_bound() has to answer
    // false here, so that the true after the files are made can only come from them.
    FakeRoot r;
    EXPECT_FALSE(i8042_bound(r.path()));
    r.i8042_bound();
    ASSERT_TRUE(i8042_bound(r.path()));
    // An empty string is success; a failure comes back as its message. The fake files are plain
    // ones, so each simply keeps the name last written to it.
    EXPECT_EQ(i8042_unbind(r.path()), "");
    EXPECT_EQ(r.get("sys/bus/platform/drivers/i8042/unbind"), "i8042");
    // bind is still empty after the unbind, so the name found in it further down was put there by
    // i8042_bind().
    EXPECT_EQ(r.get("sys/bus/platform/drivers/i8042/bind"), "");
    EXPECT_EQ(i8042_bind(r.path()), "");
    EXPECT_EQ(r.get("sys/bus/platform/drivers/i8042/bind"), "i8042");
}

TEST(HostI8042, AnUnbindTheKernelRefusesGivesOneLineWithCauseAndRemedy)
{
    FakeRoot r;
    r.i8042_bound();
    // A directory in the file's place makes the open for writing fail with EISDIR. Taking away
    // write permission would not do: root, as whom the tests may run, is not stopped by it.
    std::filesystem::remove(r.dir.file("sys/bus/platform/drivers/i8042/unbind"));
    std::filesystem::create_directory(r.dir.file("sys/bus/platform/drivers/i8042/unbind"));
    std::string line = i8042_unbind(r.path());
    EXPECT_EQ(line, "kelvaros: cannot take the keyboard controller from the kernel's i8042 driver: "
                    "Is a directory (boot with initcall_blacklist=i8042_init)");
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

// ---------------------------------------------------------------------------
// ACPI EC
// ---------------------------------------------------------------------------

TEST(HostEc, OwnerIsSeenInIoportsOrAsABoundPnp0c09)
{
    // One tree for each answer. The first has only the keyboard's ports; the second has the EC's
    // two port names; the third has no proc/ioports at all, so the bound device must be enough by
    // itself.
    FakeRoot none, ports, bound;
    none.put("proc/ioports", "  0060-0060 : keyboard\n  0064-0064 : keyboard\n");
    EXPECT_EQ(ec_owner(none.path()), "");
    ports.ec_owned();
    EXPECT_EQ(ec_owner(ports.path()), "\"EC data\"/\"EC cmd\" in /proc/ioports");
    bound.put("sys/bus/acpi/drivers/ec/PNP0C09:00/path", "\\_SB_.EC0_\n");
    EXPECT_EQ(ec_owner(bound.path()), "PNP0C09:00 bound to the ACPI EC driver");
}

// A number in the ECDT wins: 0x17 is returned although SSDT1 says 0x12. Without an ECDT the other
// tables are searched, and -1 means that no single number was found. That covers two tables that
// differ (0 and 0x12) and a table that ends right after 0x0a, before the number.
TEST(HostEc, GpeComesFromTheEcdtElseFromOneAgreeingNameGpe)
{
    // The lengths are given because the second string holds a zero byte, at which a C string would
    // end. In the 7-byte form the number follows 0x0a as a byte of its own; in the 6-byte form the
    // 0x00 is itself the number 0.
    const std::string name_gpe_12("\x08_GPE\x0a\x12", 7), name_gpe_zero("\x08_GPE\x00", 6);
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> tables;
        int gpe;
    } cases[] = {
        {"no tables", {}, -1},
        {"ECDT", {{"ECDT", std::string(64, 'E') + "\x17" + "\\_SB.EC0"}, {"SSDT1", name_gpe_12}}, 0x17},
        {"SSDT byte", {{"DSDT", "no gpe here"}, {"SSDT2", "xx" + name_gpe_12 + "yy"}}, 0x12},
        {"DSDT ZeroOp", {{"DSDT", name_gpe_zero + "z"}}, 0},
        {"two disagree", {{"DSDT", name_gpe_zero + "z"}, {"SSDT1", name_gpe_12}}, -1},
        {"cut short", {{"DSDT", std::string("\x08_GPE\x0a", 6)}}, -1},
    };
    for (const Case &c : cases) {
        FakeRoot r;
        // Makes the directory even for the case without tables, so that its -1 comes from a
        // directory that holds no table, not from a missing one. The empty .keep must not be taken
        // for a table that names a GPE.
        r.put("sys/firmware/acpi/tables/.keep", "");
        for (const auto &t : c.tables)
            r.put("sys/firmware/acpi/tables/" + t.first, t.second);
        EXPECT_EQ(ec_gpe_number(r.path()), c.gpe) << c.what;
    }
}

TEST(HostEc, GpeIsMaskedForTheRunAndUnmaskedAfterIt)
{
    // q carries what gpe_quiesce() did over to gpe_restore(). The plain file cannot: the write has
    // replaced its status line with "mask", where the kernel would go on showing the GPE's state.
    FakeRoot r;
    r.ec_owned();
    GpeQuiet q;
    EXPECT_EQ(gpe_quiesce(r.path(), 0x10, &q), "");
    EXPECT_EQ(r.get("sys/firmware/acpi/interrupts/gpe10"), "mask\n");
    EXPECT_EQ(gpe_restore(r.path(), &q), "");
    EXPECT_EQ(r.get("sys/firmware/acpi/interrupts/gpe10"), "unmask\n");
    // Once only: a second way out does not write again.
    r.put("sys/firmware/acpi/interrupts/gpe10", "left\n");
    EXPECT_EQ(gpe_restore(r.path(), &q), "");
    EXPECT_EQ(r.get("sys/firmware/acpi/interrupts/gpe10"), "left\n");
}

TEST(HostEc, GpeMaskedBeforeTheRunStaysMaskedAndAMissingOneIsSaid)
{
    FakeRoot r;
    const std::string masked = "       3  EN     enabled        masked\n";
    r.ec_owned(masked);
    EXPECT_EQ(gpe_state(r.path(), 0x10), GPE_MASKED);
    EXPECT_EQ(gpe_state(r.path(), 0x0A), GPE_ABSENT);
    GpeQuiet q;
    EXPECT_EQ(gpe_quiesce(r.path(), 0x10, &q), "");
    EXPECT_EQ(gpe_restore(r.path(), &q), "");
    EXPECT_EQ(r.get("sys/firmware/acpi/interrupts/gpe10"), masked);
    EXPECT_EQ(gpe_quiesce(r.path(), 0x0A, &q),
              "kelvaros: the EC's GPE 0x0A is not in /sys/firmware/acpi/interrupts: not masked");
}

// ---------------------------------------------------------------------------
// Power
// ---------------------------------------------------------------------------

TEST(HostPower, OnlyAMachinesOwnBatteryWithoutPowerCountsAsOnBattery)
{
    // An adapter that is present decides before the battery's status does: "Discharging" with the
    // adapter online is not on battery, while "Full" with it offline is. Only without an adapter
    // in sysfs does the status count.
    struct Case {
        const char *what;
        const char *status;   // the battery's; null: no battery
        const char *adapter;  // its online; null: no adapter in sysfs
        const char *says;     // "" not on battery
    } cases[] = {
        {"desktop", nullptr, nullptr, ""},
        {"adapter online", "Discharging", "1", ""},
        {"adapter offline", "Full", "0", "no power adapter is online"},
        {"no adapter, discharging", "Discharging", nullptr, "the battery is discharging"},
        {"no adapter, charging", "Charging", nullptr, ""},
    };
    for (const Case &c : cases) {
        FakeRoot r;
        // The desktop case writes nothing, so sys/class/power_supply does not even exist there,
        // and that must read as not on battery.
        if (c.status != nullptr)
            r.power(c.status, c.adapter);
        EXPECT_EQ(on_battery(r.path()), c.says) << c.what;
    }
    // A wireless mouse's battery does not power the machine; an absent
    // battery neither.
    FakeRoot r;
    r.put("sys/class/power_supply/hidpp_battery_0/type", "Battery\n");
    r.put("sys/class/power_supply/hidpp_battery_0/scope", "Device\n");
    r.put("sys/class/power_supply/hidpp_battery_0/status", "Discharging\n");
    r.power("Discharging", "0");
    // Must follow power(), which writes present as 1. The tree now has two discharging batteries
    // and an offline adapter, and still the answer is empty, because neither battery counts.
    r.put("sys/class/power_supply/BAT0/present", "0\n");
    EXPECT_EQ(on_battery(r.path()), "");
}

// ---------------------------------------------------------------------------
// One instance
// ---------------------------------------------------------------------------

TEST(HostLock, ASecondHolderIsToldWhoHasItAndNoRunDirectoryMeansNoLock)
{
    FakeRoot r;
    std::string detail;
    EXPECT_EQ(instance_lock(r.path(), &detail), LOCK_UNAVAILABLE);
    EXPECT_EQ(detail, "/run/kelvaros.lock: No such file or directory");
    // A directory in the way is no lock either (as a read-only /run is not).
    r.put("run/kelvaros.lock/.keep", "");
    EXPECT_EQ(instance_lock(r.path(), &detail), LOCK_UNAVAILABLE);
    EXPECT_EQ(detail, "/run/kelvaros.lock: Is a directory");
    std::filesystem::remove_all(r.dir.file("run/kelvaros.lock"));
    // Another process holds it; the lock goes with that process.
    int holder = open(r.dir.file("run/kelvaros.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    ASSERT_EQ(write(holder, "4242\n", 5), 5);
    EXPECT_EXIT(
        {
            std::string d;
            close(holder);  // the child's copy only: the parent still holds it
            if (instance_lock(r.path(), &d) != LOCK_BUSY || d != "process 4242")
                std::exit(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    close(holder);
    EXPECT_EXIT(
        {
            std::string d;
            if (instance_lock(r.path(), &d) != LOCK_TAKEN ||
                TempDir::read_path(r.dir.file("run/kelvaros.lock")) != std::to_string(getpid()) + "\n")
                std::exit(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The file is only the lock's visible name: a holder keeps the lock when
// the file is removed or replaced, and a process it forked (the guard)
// keeps it after the holder has ended, until it ends too.
TEST(HostLock, ARemovedOrReplacedFileDoesNotReleaseTheLockAndAForkedChildKeepsIt)
{
    FakeRoot r;
    r.put("run/.keep", "");
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t holder = fork();
    if (holder == 0) {
        std::string d;
        char byte = instance_lock(r.path(), &d) == LOCK_TAKEN ? 'y' : 'n';
        // A child of the holder, as the guard is: it outlives it.
        if (fork() == 0) {
            (void)!read(go[0], &byte, 1);  // until the test is done
            _exit(0);
        }
        (void)!write(ready[1], &byte, 1);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    waitpid(holder, nullptr, 0);  // the holder has ended; its child holds on
    const std::string holder_pid = "process " + std::to_string(holder);
    for (const char *what : {"removed", "replaced"}) {
        std::filesystem::remove(r.dir.file("run/kelvaros.lock"));
        if (std::string(what) == "replaced")
            r.put("run/kelvaros.lock", "");
        EXPECT_EXIT(
            {
                std::string d;
                std::exit(instance_lock(r.path(), &d) == LOCK_BUSY ? 0 : 3);
            },
            ::testing::ExitedWithCode(0), "")
            << what;
    }
    (void)!write(go[1], "x", 1);
    close(go[1]);
    // Once the last holder has ended, it is free.
    for (int i = 0; i < 500; ++i) {
        pid_t child = fork();
        if (child == 0) {
            std::string d;
            _exit(instance_lock(r.path(), &d) == LOCK_TAKEN ? 0 : 3);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (WEXITSTATUS(status) == 0)
            break;
        ASSERT_LT(i, 499) << "the lock was never given up";
        usleep(10000);
    }
    close(ready[0]);
    close(ready[1]);
    close(go[0]);
}

// ---------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------

TEST(HostProcess, AProcessIsAliveOnlyWithItsOwnStartTime)
{
    unsigned long long self = process_start(long(getpid()));
    ASSERT_NE(self, 0u);
    EXPECT_TRUE(process_alive(long(getpid()), self));
    EXPECT_TRUE(process_alive(long(getpid()), 0));  // a record without the start time
    EXPECT_FALSE(process_alive(long(getpid()), self + 1));  // the pid taken by another since
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(process_start(long(child)), 0u);
    EXPECT_FALSE(process_alive(long(child), 0));

    // A record names its run and its guard; either alive keeps it alive.
    StateRecord record;
    record.pid = child;
    EXPECT_EQ(state_owner_alive(record), "");
    record.guard = long(getpid());
    record.guard_start = self;
    EXPECT_EQ(state_owner_alive(record),
              "the guard of process " + std::to_string(child) + ", process " + std::to_string(getpid()));
    record.guard_start = self + 1;
    EXPECT_EQ(state_owner_alive(record), "");
}

// ---------------------------------------------------------------------------
// The state record
// ---------------------------------------------------------------------------

TEST(HostState, TheRecordIsWrittenInOneStepAndReadBackButJunkIsNoRecord)
{
    FakeRoot r;
    r.put("run/.keep", "");
    StateRecord in;
    in.pid = 77;
    in.start = 123456;
    in.writes_flash = true;
    in.phase = PHASE_BURNER;
    in.i8042_taken = true;
    in.gpe = 0x10;
    in.guard = 78;
    in.guard_start = 123457;
    in.accepted = true;
    in.ctr = 0x45;
    in.mode = "update";
    in.fw_file = "/srv/fw images/FW.BIN";
    ASSERT_EQ(state_write(r.path(), in), 0);
    EXPECT_EQ(r.get("run/kelvaros.state"), "pid 77\nstart 123456\nrun flash\nphase burner\ni8042 taken\ngpe 16\n"
                                           "guard 78\nguard-start 123457\nloader accepted\nerase -\nctr 45\n"
                                           "mode update\nfw-file /srv/fw images/FW.BIN\nsaved -\n");
    EXPECT_EQ(r.get("run/kelvaros.state.new"), "(none)");
    StateRecord out;
    ASSERT_TRUE(state_read(r.path(), &out));
    EXPECT_EQ(state_text(out), state_text(in));
    // What finishes a run through its burner, each field back as it went.
    in.erase_sent = in.left = true;
    in.saved = "KVOLD003.BIN";
    in.ctr = -1;
    in.fw_file = "";
    ASSERT_TRUE(state_parse(state_text(in), &out));
    EXPECT_TRUE(out.accepted && out.erase_sent && out.left);
    EXPECT_EQ(out.ctr, -1);
    EXPECT_EQ(out.mode, "update");
    EXPECT_EQ(out.fw_file, "");
    EXPECT_EQ(out.saved, "KVOLD003.BIN");
    // A name with a line end in it is no name the record can hold.
    in.fw_file = "a\nphase finished";
    ASSERT_TRUE(state_parse(state_text(in), &out));
    EXPECT_EQ(out.phase, PHASE_BURNER);
    EXPECT_EQ(out.fw_file, "");
    // An earlier version's record (no start time, no guard) and a later
    // one's lines it does not know are still records.
    ASSERT_TRUE(state_parse("pid 9\nrun read\nphase finished\ni8042 -\ngpe -1\n", &out));
    EXPECT_EQ(out.pid, 9);
    EXPECT_EQ(out.start, 0u);
    EXPECT_EQ(out.phase, PHASE_FINISHED);
    ASSERT_TRUE(state_parse("pid 9\nrun flash\nerased yes\nphase burner\ni8042 taken\ngpe 3\n", &out));
    EXPECT_TRUE(out.writes_flash && out.i8042_taken && out.gpe == 3);
    // An earlier version's burner phase does not say how far it got: a
    // flash is taken to have erased, a reading run not.
    EXPECT_TRUE(out.accepted && out.erase_sent);
    ASSERT_TRUE(state_parse("pid 9\nrun read\nphase burner\ni8042 taken\ngpe -1\n", &out));
    EXPECT_TRUE(out.accepted && !out.erase_sent);
    for (const char *junk : {"", "pid 77\n", "pid 77\nrun flash\nphase later\ni8042 -\ngpe -1\n",
                             "pid 77\nrun flash\nphase burner\ni8042 -\ngpe 300\n",
                             "pid x\nrun flash\nphase burner\ni8042 -\ngpe 1\n"})
        EXPECT_FALSE(state_parse(junk, &out)) << junk;
    state_remove(r.path());
    EXPECT_FALSE(state_read(r.path(), &out));
}

// A record that cannot be written whole is not written at all: the old one
// stays as it was, and no half-made file is left beside it. A full disk is
// a file size limit here (EFBIG where /run would give ENOSPC).
TEST(HostState, ARecordThatCannotBeWrittenWholeLeavesTheOldOneAndNoPart)
{
    FakeRoot r;
    r.put("run/.keep", "");
    StateRecord old;
    old.pid = 5;
    ASSERT_EQ(state_write(r.path(), old), 0);
    const std::string before = r.get("run/kelvaros.state");
    StateRecord next = old;
    next.phase = PHASE_BURNER;
    EXPECT_EXIT(
        {
            signal(SIGXFSZ, SIG_IGN);
            rlimit small;
            small.rlim_cur = small.rlim_max = 20;
            setrlimit(RLIMIT_FSIZE, &small);
            std::exit(state_write(r.path(), next) == EFBIG ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(r.get("run/kelvaros.state"), before);
    EXPECT_EQ(r.get("run/kelvaros.state.new"), "(none)");
    // A directory where the new file goes: refused, the old one kept.
    r.put("run/kelvaros.state.new/.keep", "");
    EXPECT_EQ(state_write(r.path(), next), EISDIR);
    EXPECT_EQ(r.get("run/kelvaros.state"), before);
}

// Before every bind the controller is drained and the held keys let out
// (before_bind); a bind the kernel refuses is tried once more after that,
// and one that fails twice stays in the record for the next run.
TEST(HostState, WhatADeadRunTookIsGivenBackAsItsPhaseAllows)
{
    struct Case {
        RunPhase phase;
        const char *done;
        bool bound;       // the driver's bind written
        bool left_taken;  // the record still holds the driver
    } cases[] = {
        {PHASE_BEFORE_DOWNLOAD, "the EC's GPE 0x10 unmasked, the i8042 driver bound again", true, false},
        // The burner may run: its ports are left alone, the GPE not.
        {PHASE_BURNER, "the EC's GPE 0x10 unmasked", false, true},
        {PHASE_FINISHED, "the EC's GPE 0x10 unmasked, the i8042 driver bound again", true, false},
    };
    static int releases;
    auto count_release = [] { ++releases; };
    for (const Case &c : cases) {
        FakeRoot r;
        r.i8042_bound();
        r.ec_owned("       3  EN     enabled        masked\n");
        StateRecord record;
        record.phase = c.phase;
        record.i8042_taken = true;
        record.gpe = 0x10;
        releases = 0;
        EXPECT_EQ(state_give_back(r.path(), &record, count_release), c.done) << c.phase;
        EXPECT_EQ(r.get("sys/bus/platform/drivers/i8042/bind"), c.bound ? "i8042" : "") << c.phase;
        EXPECT_EQ(releases, c.bound ? 1 : 0) << c.phase;
        EXPECT_EQ(r.get("sys/firmware/acpi/interrupts/gpe10"), "unmask\n") << c.phase;
        EXPECT_EQ(record.i8042_taken, c.left_taken) << c.phase;
        EXPECT_EQ(record.gpe, -1) << c.phase;
        // Given back once: nothing is left to do.
        EXPECT_EQ(state_give_back(r.path(), &record, count_release), "") << c.phase;
    }
    // The first bind fails (the probe met a key: here the bind file is a
    // directory until the second drain); the second, after a drain, holds.
    static FakeRoot *failing;
    FakeRoot once;
    once.put("sys/bus/platform/drivers/i8042/bind/.keep", "");
    failing = &once;
    releases = 0;
    auto drain_then_fix = [] {
        if (++releases == 2) {
            std::filesystem::remove_all(failing->dir.file("sys/bus/platform/drivers/i8042/bind"));
            failing->put("sys/bus/platform/drivers/i8042/bind", "");
        }
    };
    StateRecord retried;
    retried.i8042_taken = true;
    EXPECT_EQ(state_give_back(once.path(), &retried, drain_then_fix), "the i8042 driver bound again");
    EXPECT_EQ(releases, 2);
    EXPECT_FALSE(retried.i8042_taken);
    EXPECT_EQ(once.get("sys/bus/platform/drivers/i8042/bind"), "i8042");
    // A driver the kernel will not bind: kept for the next run, and the
    // line says so and how to do it by hand.
    FakeRoot r;
    StateRecord record;
    record.i8042_taken = true;
    releases = 0;
    EXPECT_EQ(state_give_back(r.path(), &record, count_release),
              "the i8042 driver could not be bound again (No such file or directory; the next kelvaros run "
              "tries again, or echo i8042 > /sys/bus/platform/drivers/i8042/bind as root)");
    EXPECT_EQ(releases, 2);
    EXPECT_TRUE(record.i8042_taken);
}

// ---------------------------------------------------------------------------
// The OOM killer
// ---------------------------------------------------------------------------

TEST(HostOom, TheScoreGoesToMinus1000AndBackOrOneLineSaysItCouldNot)
{
    FakeRoot r;
    EXPECT_EQ(oom_protect_begin(r.path()), "kelvaros: the download and the flash ran without protection from "
                                           "the OOM killer (oom_score_adj: No such file or directory)");
    // After a begin that failed, the end has nothing to put back and must not create the file.
    oom_protect_end(r.path());
    EXPECT_EQ(r.get("proc/self/oom_score_adj"), "(none)");
    r.put("proc/self/oom_score_adj", "200\n");
    EXPECT_EQ(oom_protect_begin(r.path()), "");
    EXPECT_EQ(r.get("proc/self/oom_score_adj"), "-1000");
    // Only the path is passed, so the old score of 200 has to be remembered from
    // oom_protect_begin(); the file itself says -1000 by now.
    oom_protect_end(r.path());
    EXPECT_EQ(r.get("proc/self/oom_score_adj"), "200");
}

// ---------------------------------------------------------------------------
// Real-time priority
// ---------------------------------------------------------------------------

TEST(HostRealtime, WhereNotPermittedOneLineSaysSoAndThePolicyStays)
{
    // In a child, because giving up root cannot be undone in the test's own process. The group
    // goes first: after setuid() the process may no longer change it. Exit code 2 means that the
    // user could not be changed, 3 a wrong line, 4 a policy other than SCHED_OTHER after
    // realtime_end().
    EXPECT_EXIT(
        {
            // As nobody, without the capability or an RLIMIT_RTPRIO.
            if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                std::exit(2);
            std::string line = realtime_begin();
            if (line.rfind("kelvaros: the download and the flash ran without real-time priority (", 0) != 0 ||
                line.find("Operation not permitted") == std::string::npos || line.find('\n') != std::string::npos)
                std::exit(3);
            realtime_end();
            std::exit(sched_getscheduler(0) == SCHED_OTHER ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
