// A backup into an existing file, in the directory set-ups an operator
// meets: what is there before, the fault, what must be there after (every
// entry of the directory, byte for byte, with its mode and owner) and the
// exit status. Each row runs in a child of its own, as the unprivileged user
// nobody where the set-up needs another user, and where DOS has the same
// notion also through KELVAROS.COM on the emulated CPU.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim_harness.h"

namespace {

namespace fs = std::filesystem;

const size_t DUMP_SIZE = 1024;  // every row backs up /S1
const uint32_t OTHER_UID = 1234;  // a user who is neither root nor nobody

uid_t nobody_uid()
{
    const passwd *pw = getpwnam("nobody");
    return pw != nullptr ? pw->pw_uid : 65534;
}

std::string entry(const std::string &bytes, mode_t mode = 0644, uid_t owner = 0)
{
    return file_entry(bytes, mode, owner);
}

struct Work {
    std::string dir;   // the simulated PC's current directory
    std::string dump;  // what a complete backup holds
    void file(const std::string &name, const std::string &bytes, mode_t mode = 0644,
              uid_t owner = 0) const
    {
        std::string path = dir + "/" + name;
        FILE *f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        chmod(path.c_str(), mode);
        (void)!chown(path.c_str(), owner, owner == 0 ? 0 : gid_t(owner));
    }
    void link(const std::string &name, const std::string &to, uid_t owner = 0) const
    {
        (void)!symlink(to.c_str(), (dir + "/" + name).c_str());
        (void)!lchown((dir + "/" + name).c_str(), owner, gid_t(owner));
    }
    // /tmp's set-up: sticky and open to all, the directory owner's.
    void shared(uid_t owner) const
    {
        (void)!chown(dir.c_str(), owner, gid_t(owner));
        chmod(dir.c_str(), 01777);
    }
    void subdir(const std::string &name) const { fs::create_directories(dir + "/" + name); }
};

const std::string OLD = "the operator's last good backup";

struct Row {
    const char *name;
    bool dos;        // DOS has the same notion: run through KELVAROS.COM too
    bool as_nobody;  // the set-up needs another user than the one who runs
    std::function<void(const Work &)> before;
    std::vector<std::string> bench;  // kelvaros-sim's options: the fault
    rlim_t file_limit;               // RLIMIT_FSIZE of the run, 0 for none
    std::string target;              // the FW-File operand
    int status;
    // The entries the run changes (to their new entry, or "" for gone);
    // every other one must be as it was.
    std::function<std::map<std::string, std::string>(const Work &, bool dos)> after;
    const char *message;  // on standard output
    bool no_free_inode = false;  // the directory a file system of its own that is out of inodes
    // What someone else does to the directory while the question waits.
    std::function<void(const Work &)> at_question = nullptr;
};

std::map<std::string, std::string> no_change(const Work &, bool) { return {}; }

std::map<std::string, std::string> old_is_dump(const Work &w, bool) { return {{"OLD.BIN", entry(w.dump)}}; }

void old_file(const Work &w) { w.file("OLD.BIN", OLD); }

const Row ROWS[] = {
    {"AllTemporaryNamesTaken", true, false,
     [](const Work &w) {
         old_file(w);
         for (int n = 0; n < 0x100; ++n) {
             char name[16];
             std::snprintf(name, sizeof name, "KELVAROS.$%02X", n);
             w.file(name, "x");
         }
     },
     {}, 0, "OLD.BIN", 1, no_change, "KELVAROS.$00 to KELVAROS.$FF are all taken"},
    {"FirstTemporaryNameIsADirectory", true, false,
     [](const Work &w) {
         old_file(w);
         w.subdir("KELVAROS.$00");
     },
     {}, 0, "OLD.BIN", 0, old_is_dump, ""},
    {"TemporaryNameIsALinkToNothingElsewhere", true, false,
     [](const Work &w) {
         old_file(w);
         w.subdir("ELSEWHERE");
         w.link("KELVAROS.$00", "ELSEWHERE/X");
     },
     {}, 0, "OLD.BIN", 0, old_is_dump, ""},
    {"DumpCutShortBesideTakenNames", true, false,
     [](const Work &w) {
         old_file(w);
         w.subdir("KELVAROS.$00");
         w.file("KELVAROS.$01", "not ours");
     },
     {"--fault", "stall=a0:500"}, 0, "OLD.BIN", 1, no_change, "Dump Task Failed!! "},
    {"TargetIsALinkAndTheDumpIsCutShort", false, false,
     [](const Work &w) {
         w.subdir("SUB");
         w.file("SUB/REAL.BIN", OLD);
         w.link("OLD.BIN", "SUB/REAL.BIN");
     },
     {"--fault", "stall=a0:500"}, 0, "OLD.BIN", 1, no_change, "Dump Task Failed!! "},
    {"TargetIsALinkAndStaysOne", false, false,
     [](const Work &w) {
         w.subdir("SUB");
         w.file("SUB/REAL.BIN", OLD);
         w.link("OLD.BIN", "SUB/REAL.BIN");
     },
     {}, 0, "OLD.BIN", 0,
     [](const Work &w, bool) {
         return std::map<std::string, std::string>{{"SUB/REAL.BIN", entry(w.dump)}};
     },
     ""},
    {"ModeAndOwnerOfTheOldFileKept", false, false,
     [](const Work &w) { w.file("OLD.BIN", OLD, 0600, OTHER_UID); }, {}, 0, "OLD.BIN", 0,
     [](const Work &w, bool) {
         return std::map<std::string, std::string>{{"OLD.BIN", entry(w.dump, 0600, OTHER_UID)}};
     },
     ""},
    {"BurnerFileRefused", true, false, old_file, {}, 0, "KELVAROS.B02", 1, no_change,
     "Backup refused: KELVAROS.B02 is the burner code file"},
    {"MissingBurnerFileNotMadeByTheBackup", true, false,
     [](const Work &w) { std::remove((w.dir + "/KELVAROS.B02").c_str()); }, {}, 0, "KELVAROS.B02", 1,
     no_change, "Backup refused: KELVAROS.B02 is the burner code file"},
    {"DirectoryNameOverTwoHundredFortyThreeCharacters", false, false,
     [](const Work &w) {
         std::string deep = std::string(120, 'D') + "/" + std::string(130, 'E');
         w.subdir(deep);
         w.file(deep + "/OLD.BIN", OLD);
     },
     {}, 0, std::string(120, 'D') + "/" + std::string(130, 'E') + "/OLD.BIN", 0,
     [](const Work &w, bool) {
         return std::map<std::string, std::string>{
             {std::string(120, 'D') + "/" + std::string(130, 'E') + "/OLD.BIN", entry(w.dump)}};
     },
     ""},
    {"ReadOnlyDirectory", true, true,
     [](const Work &w) {
         w.file("OLD.BIN", OLD, 0644, nobody_uid());
         chmod(w.dir.c_str(), 0555);
     },
     {}, 0, "OLD.BIN", 1, no_change, "no temporary file can be made in the current directory ("},
    {"WriteOnlyTarget", false, true,
     [](const Work &w) { w.file("OLD.BIN", OLD, 0200, nobody_uid()); }, {}, 0, "OLD.BIN", 0,
     [](const Work &w, bool) {
         return std::map<std::string, std::string>{{"OLD.BIN", entry(w.dump, 0200, nobody_uid())}};
     },
     "Overwrite OLD.BIN?"},
    {"SomeoneElsesUnreadableTemporaryName", true, true,
     [](const Work &w) {
         w.file("OLD.BIN", OLD, 0644, nobody_uid());
         w.file("KELVAROS.$00", "not ours", 0600);
     },
     {}, 0, "OLD.BIN", 0,
     [](const Work &w, bool) {
         return std::map<std::string, std::string>{{"OLD.BIN", entry(w.dump, 0644, nobody_uid())}};
     },
     ""},
    {"RenameRefusedInAStickyDirectory", true, true,
     [](const Work &w) {
         w.file("OLD.BIN", OLD, 0666);
         (void)!chown(w.dir.c_str(), 0, 0);  // /tmp's set-up: root's, sticky, open to all
         chmod(w.dir.c_str(), 01777);
     },
     {}, 0, "OLD.BIN", 255,
     [](const Work &w, bool dos) {
         // DOS knows no permission bits: its new file has the usual ones.
         return std::map<std::string, std::string>{
             {"KELVAROS.$00", entry(w.dump, dos ? 0644 : 0666, nobody_uid())}};
     },
     "Backup complete in KELVAROS.$00: it could not replace OLD.BIN"},
    {"LastWriteRefusedAtTheClose", true, false, old_file, {}, 1000, "OLD.BIN", 255, no_change,
     "Last data not written: OLD.BIN kept as it was"},
    {"NewTargetLastWriteRefusedAtTheClose", true, false, [](const Work &) {}, {}, 1000, "NEW.BIN",
     255, no_change, "Last data not written: no NEW.BIN made"},
    {"NoFreeInode", true, false, old_file, {}, 0, "OLD.BIN", 1, no_change,
     "no temporary file can be made in the current directory (", true},
    // (KELVAROS.COM refuses it: DOS tells it is a device.)
    {"DeviceThroughALinkWrittenAsItIs", false, false,
     [](const Work &w) { w.link("FULL", "/dev/full"); }, {}, 0, "FULL", 1, no_change,
     "Dump Task Failed!! "},
};

// Links and races: what another user plants in a shared directory, and
// what changes while the question waits. The tool follows a link only as
// the kernel's protected-symlinks rule would, and writes only what it
// asked about. Root runs every row (the links are another user's).
const char REAL[] = "ELSEWHERE/REAL.BIN";

void planted(const Work &w, const char *to, uid_t owner)
{
    w.shared(0);
    w.subdir("ELSEWHERE");
    w.file(REAL, OLD);
    w.link("OLD.BIN", to, owner);
}

std::map<std::string, std::string> real_is_dump(const Work &w, bool)
{
    return {{REAL, entry(w.dump)}};
}

const Row RACE_ROWS[] = {
    {"LinkPlantedByAnotherUserRefused", false, false,
     [](const Work &w) { planted(w, REAL, nobody_uid()); }, {}, 0, "OLD.BIN", 1, no_change,
     "Backup refused: OLD.BIN leads to ELSEWHERE/REAL.BIN through a link that another user made in "
     "a shared directory"},
    {"DanglingLinkPlantedByAnotherUserMakesNothing", false, false,
     [](const Work &w) { planted(w, "ELSEWHERE/MADE.BIN", nobody_uid()); }, {}, 0, "OLD.BIN", 1,
     no_change, "Backup refused: OLD.BIN leads to ELSEWHERE/MADE.BIN through a link"},
    {"OwnLinkInASharedDirectoryFollowedAndNamed", false, false,
     [](const Work &w) { planted(w, REAL, 0); }, {}, 0, "OLD.BIN", 0, real_is_dump,
     "Overwrite OLD.BIN (a link to ELSEWHERE/REAL.BIN)?(Y/N)"},
    {"DirectoryOwnersLinkFollowedAndNamed", false, false,
     [](const Work &w) {
         planted(w, REAL, nobody_uid());
         w.shared(nobody_uid());
     },
     {}, 0, "OLD.BIN", 0, real_is_dump, "Overwrite OLD.BIN (a link to ELSEWHERE/REAL.BIN)?(Y/N)"},
    {"FifoWithoutAReaderRefused", false, false,
     [](const Work &w) { mkfifo((w.dir + "/PIPE").c_str(), 0644); }, {}, 0, "PIPE", 1, no_change,
     "Backup refused: PIPE: a FIFO that no process reads"},
    {"FifoReplacedByALinkWhileAsked", false, false,
     [](const Work &w) {
         mkfifo((w.dir + "/PIPE").c_str(), 0644);
         w.file("VICTIM.BIN", OLD);
     },
     {}, 0, "PIPE", 1,
     [](const Work &, bool) { return std::map<std::string, std::string>{{"PIPE", "link to VICTIM.BIN"}}; },
     "Backup refused: PIPE changed while the question waited", false,
     [](const Work &w) {
         std::remove((w.dir + "/PIPE").c_str());
         w.link("PIPE", "VICTIM.BIN");
     }},
    {"OldFileReplacedWhileAsked", false, false,
     [](const Work &w) {
         old_file(w);
         w.file("THEIRS.BIN", "someone else's");
     },
     {}, 0, "OLD.BIN", 1,
     [](const Work &, bool) {
         return std::map<std::string, std::string>{{"OLD.BIN", entry("someone else's")},
                                                   {"THEIRS.BIN", ""}};
     },
     "Backup refused: OLD.BIN changed while the question waited", false,
     [](const Work &w) { std::rename((w.dir + "/THEIRS.BIN").c_str(), (w.dir + "/OLD.BIN").c_str()); }},
};

struct Outcome {
    int status = -1;
    std::string stdout_text;
};

// Runs a row's hook at the first key wait, then lets the script answer.
class AtTheQuestion : public SimObserver {
public:
    AtTheQuestion(const Row &row, const Work &w) : row_(row), w_(w) {}
    void bus_access() override {}
    void download_begins() override {}
    void delayed() override {}
    bool key(uint8_t *) override
    {
        if (row_.at_question && !done_) {
            done_ = true;
            row_.at_question(w_);
        }
        return false;
    }
    bool keys_of_its_own() const override { return false; }

private:
    const Row &row_;
    const Work &w_;
    bool done_ = false;
};

// A run that waits for ever (a FIFO that nobody reads, opened as it is)
// fails its row instead of the suite's time.
const unsigned CHILD_SECONDS = 30;

// The run in a child: another user, a file-size limit, and the simulated
// PC's state all stay there.
Outcome run_in_child(const Row &row, const Work &w, const std::string &flash,
                     const std::string &program)
{
    const std::string &dir = w.dir;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        alarm(CHILD_SECONDS);
        umask(022);
        if (row.as_nobody && (setgid(nobody_uid()) != 0 || setuid(nobody_uid()) != 0))
            _exit(3);
        if (row.file_limit != 0) {
            signal(SIGXFSZ, SIG_IGN);  // a refused write is an error, not the end
            rlimit limit{row.file_limit, row.file_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        // (Under a file-size limit the flash file's write-back at the end
        // is cut short too: it is not looked at again.)
        std::vector<std::string> args{"--dir", dir, "--keys", "y", "--flash", flash};
        if (!program.empty())
            args.insert(args.end(), {"--dos-program", program});
        args.insert(args.end(), row.bench.begin(), row.bench.end());
        args.insert(args.end(), {"--", "/B", "/S1", row.target});
        AtTheQuestion hook(row, w);
        RunResult r = run_sim(args, &hook);
        std::string out = std::to_string(r.status) + "\n" + r.stdout_text;
        (void)!write(pipe_fds[1], out.data(), out.size());
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        got.append(buffer, size_t(n));
    close(pipe_fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    Outcome o;
    size_t line = got.find('\n');
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0 || line == std::string::npos)
        return o;
    o.status = std::stoi(got.substr(0, line));
    o.stdout_text = got.substr(line + 1);
    return o;
}

// Rows whose set-up gives files or links to another user.
bool needs_root(const Row &row)
{
    for (const char *name : {"ModeAndOwnerOfTheOldFileKept", "LinkPlantedByAnotherUserRefused",
                             "DanglingLinkPlantedByAnotherUserMakesNothing",
                             "DirectoryOwnersLinkFollowedAndNamed"})
        if (row.name == std::string(name))
            return true;
    return false;
}

void run_row(const Row &row, const std::string &program)
{
    // A dump cut short is a handshake time-out: minutes under valgrind, and
    // CI's memcheck has its own rows of those.
    if (std::getenv("KELVAROS_CI_MEMCHECK") != nullptr && !row.bench.empty())
        GTEST_SKIP() << "a handshake time-out, left to the fault matrix's memcheck rows";
    if ((row.as_nobody || needs_root(row)) && geteuid() != 0)
        GTEST_SKIP() << "needs root, to make another user's files and to run as nobody";
    TempDir top;
    chmod(top.path().c_str(), 0755);
    Work w{top.file("work"), ""};
    fs::create_directory(w.dir);
    // Three inodes: the directory, the burner file and the old file.
    if (row.no_free_inode && mount("none", w.dir.c_str(), "tmpfs", 0, "nr_inodes=3,size=1m") != 0)
        GTEST_SKIP() << "a tmpfs of its own cannot be mounted here: " << std::strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount()
        {
            if (!dir.empty())
                umount(dir.c_str());
        }
    } unmount{row.no_free_inode ? w.dir : ""};
    if (row.as_nobody)
        (void)!chown(w.dir.c_str(), nobody_uid(), nobody_uid());
    std::vector<uint8_t> image = zero_sum_image(0x10000, "$Rev: 9.99 old backups $");
    for (size_t i = 0; i < image.size(); i += 7)
        image[i] = uint8_t(i >> 3);  // no run of equal bytes: a shifted dump shows
    top.write("flash.img", image);
    (void)!chown(top.file("flash.img").c_str(), nobody_uid(), nobody_uid());
    w.dump.assign(image.begin(), image.begin() + DUMP_SIZE);
    w.file("KELVAROS.B02", burner_hex(0xFE00, 0xFFFF));
    row.before(w);
    std::map<std::string, std::string> expected = tree_snapshot(w.dir);
    for (const auto &change : row.after(w, !program.empty()))
        if (change.second.empty())
            expected.erase(change.first);
        else
            expected[change.first] = change.second;

    Outcome o = run_in_child(row, w, top.file("flash.img"), program);
    EXPECT_EQ(o.status, row.status) << o.stdout_text;
    EXPECT_NE(o.stdout_text.find(row.message), std::string::npos) << o.stdout_text;
    chmod(w.dir.c_str(), 0755);  // a read-only row's directory, to list it
    EXPECT_EQ(tree_snapshot(w.dir), expected);
    struct stat st;  // a device is written as it is, never renamed over
    EXPECT_TRUE(lstat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode));
}

class BackupFiles : public ::testing::TestWithParam<Row> {};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

TEST_P(BackupFiles, NativeCore) { run_row(GetParam(), ""); }

std::string row_name(const ::testing::TestParamInfo<Row> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(DirectorySetUps, BackupFiles, ::testing::ValuesIn(ROWS), row_name);
INSTANTIATE_TEST_SUITE_P(LinksAndRaces, BackupFiles, ::testing::ValuesIn(RACE_ROWS), row_name);

// Without the live view (output not a terminal, or --screen text) a
// signal before the download ends kelvaros-sim as it ends the live view:
// the temporary file goes, the old file stays, the process dies by it.
TEST(BackupSignals, SignalWithoutTheLiveViewLeavesNoTemporaryFile)
{
    const std::vector<std::string> modes[] = {{}, {"--screen", "text"}};
    for (const auto &mode : modes) {
        SCOPED_TRACE(mode.empty() ? "output to a pipe" : "--screen text");
        TempDir dir;
        dir.write("KELVAROS.B02", burner_hex(0xFE00, 0xFFFF));
        dir.write("OLD.BIN", OLD);
        std::vector<std::string> args{KELVAROS_SIM_BIN, "--dir", dir.path()};
        args.insert(args.end(), mode.begin(), mode.end());
        args.insert(args.end(), {"--", "/B", "OLD.BIN"});
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        if (pid == 0) {
            // The key comes from standard input, which never gives one.
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            for (int fd : {in[0], in[1], out[0], out[1]})
                close(fd);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        // The question waits with the temporary file made.
        for (int i = 0; i < 1000 && !dir.exists("KELVAROS.$00"); ++i)
            usleep(10000);
        EXPECT_TRUE(dir.exists("KELVAROS.$00"));
        kill(pid, SIGTERM);
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, size_t(n));
        close(out[0]);
        close(in[1]);
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM) << wstatus;
        EXPECT_NE(text.find("Overwrite OLD.BIN?(Y/N)"), std::string::npos) << text;
        EXPECT_FALSE(dir.exists("KELVAROS.$00"));
        EXPECT_EQ(dir.read("OLD.BIN"), OLD);
    }
}

// An update killed (SIGKILL: nothing of the tool runs) while it saves the
// old flash: a controller that stops answering half way holds the save
// there, and the kill comes once half of it is on the disk. No name of a
// saved copy may hold less than the whole flash: an operator would flash it
// back as the old firmware. The native core, and KELVAROS.COM on the
// emulated CPU.
TEST(LinksAndRacesKilled, SavedCopyGetsItsNameOnlyWhenWhole)
{
    // A process killed by SIGKILL leaves memcheck nothing to say.
    if (std::getenv("KELVAROS_CI_MEMCHECK") != nullptr)
        GTEST_SKIP() << "the run is killed by design";
    std::vector<std::string> programs{""};
#ifdef KELVAROS_COM
    programs.push_back(KELVAROS_COM);
#endif
    for (const std::string &program : programs) {
        SCOPED_TRACE(program.empty() ? "native core" : "KELVAROS.COM");
        TempDir dir;
        dir.write("KELVAROS.B02", burner_hex(0xFE00, 0xFFFF));
        dir.write("fw.bin", zero_sum_image(0x10000, "$Rev: 2.00 new $"));
        std::vector<uint8_t> old = zero_sum_image(0x10000, "$Rev: 1.00 old $");
        dir.write("flash.img", old);
        // The compare reads 64 KB, then the save: its read 32768 stalls.
        std::vector<std::string> args{KELVAROS_SIM_BIN, "--dir", dir.path(), "--flash",
                                      dir.file("flash.img"), "--screen", "none", "--fault",
                                      "stall=a0:98304"};
        if (!program.empty())
            args.insert(args.end(), {"--dos-program", program});
        args.insert(args.end(), {"--", "/U", "/V", "fw.bin"});
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // Half of the copy on the disk, under whatever name it has.
        auto on_disk = [&] {
            struct stat st;
            for (const char *name : {"KVOLD000.BIN", "KELVAROS.$00"})
                if (stat(dir.file(name).c_str(), &st) == 0 && st.st_size >= 0x4000)
                    return true;
            return false;
        };
        bool saving = false;
        for (int i = 0; i < 20000 && !(saving = on_disk()); ++i)
            usleep(500);
        kill(pid, SIGKILL);
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        ASSERT_TRUE(saving) << "the save was never seen on the disk";
        EXPECT_TRUE(WIFSIGNALED(wstatus)) << "the run ended before the kill";
        if (dir.exists("KVOLD000.BIN")) {
            EXPECT_TRUE(dir.read("KVOLD000.BIN") == std::string(old.begin(), old.end()))
                << "KVOLD000.BIN holds " << dir.read("KVOLD000.BIN").size() << " bytes, not the old flash";
        }
    }
}

#ifdef KELVAROS_COM
class BackupFilesOnDos : public BackupFiles {};

TEST_P(BackupFilesOnDos, DosProgram) { run_row(GetParam(), KELVAROS_COM); }

std::vector<Row> dos_rows()
{
    std::vector<Row> rows;
    for (const Row &row : ROWS)
        if (row.dos)
            rows.push_back(row);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(DirectorySetUps, BackupFilesOnDos, ::testing::ValuesIn(dos_rows()),
                         row_name);
#endif

}  // namespace
