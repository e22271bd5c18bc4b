// kelvaros-sim's side of a trapped run: the shared machine, the fake root,
// the terminal, the program started under the seccomp grant with the
// library in it, and what it does until it and its guard have ended.
#include "linux_trap.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "../common/term_view.h"
#include "../machine/chipset_model.h"
#include "../machine/tq3370.h"
#include "disk_faults.h"
#include "fake_root.h"
#include "term_screen.h"
#include "trap_shared.h"

#ifndef KELVAROS_TRAP_INSTALLED
#define KELVAROS_TRAP_INSTALLED ""
#endif

namespace {

const char LIBRARY_NAME[] = "libkelvaros-trap.so";

// The machine of the last trapped run stays mapped (sim() shows it) until
// the next one has powered on its own.
TrapShared *last_block = nullptr;

// Signals meant for the run: kelvaros-sim passes them on to the program,
// which acts on them as it would on its own.
const int FORWARDED[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGTSTP, SIGUSR1, SIGUSR2,
                         SIGALRM, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGXCPU, SIGXFSZ};
const size_t FORWARDED_COUNT = sizeof FORWARDED / sizeof FORWARDED[0];
int signal_pipe[2] = {-1, -1};

void on_signal(int sig)
{
    unsigned char b = static_cast<unsigned char>(sig);
    int saved = errno;
    (void)!write(signal_pipe[1], &b, 1);
    errno = saved;
}

// ---------------------------------------------------------------------------
// The program's process
// ---------------------------------------------------------------------------

// ioperm and iopl granted without effect (or refused), and so are
// real-time priority and locked memory: the program believes it has them,
// and no test takes a processor or memory from the machine it runs on.
bool grant_filter(bool ports)
{
    const unsigned X32_SYSCALL_BIT = 0x40000000;
    const unsigned GRANT = SECCOMP_RET_ERRNO | 0;
    const unsigned PORTS = ports ? GRANT : SECCOMP_RET_ERRNO | EPERM;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, X32_SYSCALL_BIT, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioperm, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_iopl, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, PORTS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sched_setscheduler, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mlockall, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_munlockall, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, GRANT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

void keep_open(int fd)
{
    if (fd >= 0)
        fcntl(fd, F_SETFD, 0);
}

struct Child {
    std::string program, library, root, dir;
    std::vector<std::string> argv;
    int slave = -1, block_fd = -1;
    bool ports = true;
    int listener_socket = -1;  // where the disk faults' listener goes, -1 none
};

// A descriptor over a socket, and back.
bool send_fd(int socket, int fd)
{
    char byte = 'l';
    iovec data{&byte, 1};
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &data;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(socket, &m, 0) == 1;
}

int receive_fd(int socket)
{
    pollfd ready{socket, POLLIN, 0};
    if (poll(&ready, 1, 10000) != 1)
        return -1;
    char byte;
    iovec data{&byte, 1};
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &data;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (recvmsg(socket, &m, 0) != 1)
        return -1;
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

[[noreturn]] void child_fails(const std::string &what)
{
    std::fprintf(stderr, "kelvaros-sim: %s\n", what.c_str());
    _exit(125);
}

// The terminal its controlling one, the descriptors the library needs kept
// across the exec, its own proc/self, the PC's current directory.
void child_takes_its_place(const Child &c, TrapShared *sh)
{
    sh->tool_pid = getpid();
    setsid();
    ioctl(c.slave, TIOCSCTTY, 0);
    dup2(c.slave, 0);
    dup2(c.slave, 1);
    if (c.slave > 2)
        close(c.slave);
    keep_open(c.block_fd);
    keep_open(sh->trace_fd);
    keep_open(sh->master_fd);
    keep_open(sh->notify_fd);
    if (!fake_root_proc_self(c.root, "program"))
        child_fails("cannot make the program's proc/self");
    if (!c.dir.empty() && chdir(c.dir.c_str()) != 0)
        child_fails("cannot enter " + c.dir);
}

void child_environment(const Child &c)
{
    std::string preload = c.library;
    if (const char *other = std::getenv("LD_PRELOAD"))
        preload += std::string(":") + other;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // A program built with AddressSanitizer wants its runtime first of all
    // libraries; the library put before it takes over none of what the
    // sanitizer intercepts for itself.
    std::string asan = "verify_asan_link_order=0";
    if (const char *options = std::getenv("ASAN_OPTIONS"))
        asan = std::string(options) + ":" + asan;
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    setenv("KELVAROS_TEST_ROOT", c.root.c_str(), 1);
    setenv(TRAP_FD_VARIABLE, std::to_string(c.block_fd).c_str(), 1);
    setenv("TERM", TERM_SCREEN_TYPE, 1);
    setenv("LC_ALL", "C.UTF-8", 1);  // the glyphs come back through UTF-8
    unsetenv("LINES");
    unsetenv("COLUMNS");
}

// The grant, and with disk faults the listener handed to kelvaros-sim.
void child_filters(const Child &c)
{
    // What kelvaros-sim ignored and blocked, the program gets as a process would.
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!grant_filter(c.ports))
        child_fails(std::string("cannot install the seccomp filter: ") + std::strerror(errno));
    if (c.listener_socket < 0)
        return;
    // From here on a read or write waits for kelvaros-sim: only the
    // socket's own calls until it has the listener.
    int listener = disk_faults_listen();
    char ack;
    if (listener < 0 || !send_fd(c.listener_socket, listener) || recv(c.listener_socket, &ack, 1, 0) != 1)
        _exit(125);
    close(listener);
    close(c.listener_socket);
}

[[noreturn]] void exec_program(const Child &c, TrapShared *sh)
{
    child_takes_its_place(c, sh);
    child_environment(c);
    child_filters(c);
    std::vector<char *> args;
    for (const std::string &a : c.argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(c.program.c_str(), args.data());
    child_fails("cannot run " + c.program + ": " + std::strerror(errno));
}

std::string absolute(const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return path;
    return std::string(cwd) + "/" + path;
}

// ---------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------

class Run {
public:
    Run(TrapShared *sh, const SimConfig &config, const TrapSetup &setup, int master, int notify, DiskFaults &disk)
        : sh_(sh), config_(config), setup_(setup), master_(master), notify_(notify), disk_(disk)
    {
    }

    void go(pid_t tool, TrapResult &r);

private:
    void read_terminal();
    void show(const char *bytes, size_t length);
    void key_wait();
    bool next_key(uint8_t *key);
    void forward_signals();
    bool reap();

    TrapShared *sh_;
    const SimConfig &config_;
    const TrapSetup &setup_;
    int master_, notify_;
    DiskFaults &disk_;
    TermScreen term_;
    pid_t tool_ = -1;
    int tool_status_ = 0;
    bool tool_ended_ = false;
    bool keys_ran_out_ = false;
    size_t key_pos_ = 0;
    bool to_terminal_ = isatty(STDOUT_FILENO) != 0;
};

// The program's terminal on kelvaros-sim's own standard output: as it is
// on a terminal; into a pipe or a log (its plain lines) with the line ends
// a file has.
void Run::show(const char *bytes, size_t length)
{
    if (!to_terminal_) {
        std::string text;
        for (size_t i = 0; i < length; ++i)
            if (bytes[i] != '\r')
                text += bytes[i];
        (void)!fwrite(text.data(), 1, text.size(), stdout);
        return;
    }
    (void)!fwrite(bytes, 1, length, stdout);
}

void Run::read_terminal()
{
    char buffer[4096];
    for (;;) {
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0)
            return;
        term_.feed(buffer, size_t(n));
        if (setup_.live)
            show(buffer, size_t(n));
        std::string replies = term_.take_replies();
        if (!replies.empty())
            (void)!write(master_, replies.data(), replies.size());
    }
}

bool Run::next_key(uint8_t *key)
{
    if (!setup_.stdin_keys) {
        if (key_pos_ >= config_.keys.size())
            return false;
        *key = uint8_t(config_.keys[key_pos_++]);
        return true;
    }
    if (setup_.live)
        std::fflush(stdout);
    else if (setup_.stdin_terminal)
        std::fprintf(stderr, "kelvaros-sim: a key for: %s\n",
                     term_.shown() ? term_.cursor_line().c_str() : "(the terminal's last line)");
    return term_wait_key(key, [this] { forward_signals(); });
}

// The program waits for a key: everything it wrote before is on the
// screen by now, and the key goes onto its terminal.
void Run::key_wait()
{
    char drained[64];
    while (read(notify_, drained, sizeof drained) > 0) {
    }
    uint32_t seq = __atomic_load_n(&sh_->wait_seq, __ATOMIC_SEQ_CST);
    if (seq == __atomic_load_n(&sh_->wait_ack, __ATOMIC_SEQ_CST))
        return;
    read_terminal();
    uint8_t key;
    bool have = !keys_ran_out_ && next_key(&key);
    pthread_mutex_lock(&sh_->lock);
    sh_->screen_cleared = term_.shown() ? 1 : 0;
    if (have && sh_->typed_len < TRAP_TYPED_MAX) {
        uint32_t at = (sh_->typed_head + sh_->typed_len++) % TRAP_TYPED_MAX;
        sh_->typed[at] = key;
        sh_->typed_codes[at] = 1;
    }
    pthread_mutex_unlock(&sh_->lock);
    if (have) {
        (void)!write(master_, &key, 1);
    } else if (!keys_ran_out_) {
        // No operator left: the program is ended as a signal ends it before
        // the download, the controller given back.
        keys_ran_out_ = true;
        sh_->keys_ran_out = 1;
        std::fprintf(stderr, "kelvaros-sim: no key left for the tool to read\n");
        kill(tool_, SIGTERM);
    }
    __atomic_store_n(&sh_->wait_ack, seq, __ATOMIC_SEQ_CST);
}

void Run::forward_signals()
{
    unsigned char sigs[32];
    ssize_t n;
    while ((n = read(signal_pipe[0], sigs, sizeof sigs)) > 0)
        for (ssize_t i = 0; i < n; ++i)
            if (sigs[i] != SIGCHLD && !tool_ended_)
                kill(tool_, sigs[i]);
}

// True once the program and its guard have both ended.
bool Run::reap()
{
    int status;
    if (!tool_ended_ && waitpid(tool_, &status, WNOHANG) == tool_) {
        tool_ended_ = true;
        tool_status_ = status;
    }
    if (!tool_ended_)
        return false;
    pid_t guard = __atomic_load_n(&sh_->guard_pid, __ATOMIC_SEQ_CST);
    if (guard <= 0)
        return true;
    // Its guard outlives it in a session of its own; once the program has
    // gone it is this process's child (a subreaper's), or gone itself.
    pid_t got = waitpid(guard, &status, WNOHANG);
    return got == guard || (got < 0 && errno == ECHILD);
}

void Run::go(pid_t tool, TrapResult &r)
{
    tool_ = tool;
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    fcntl(notify_, F_SETFL, fcntl(notify_, F_GETFL) | O_NONBLOCK);
    for (;;) {
        pollfd fds[4] = {{master_, POLLIN, 0}, {notify_, POLLIN, 0}, {signal_pipe[0], POLLIN, 0},
                         {disk_.listener(), POLLIN, 0}};
        poll(fds, disk_.listener() >= 0 ? 4 : 3, 100);
        if (disk_.listener() >= 0 && (fds[3].revents & POLLIN))
            disk_.serve();
        read_terminal();
        forward_signals();
        key_wait();
        if (reap())
            break;
    }
    read_terminal();
    term_.end();
    if (setup_.live)
        std::fflush(stdout);
    r.screen = term_.screen();
    r.screen_shown = term_.shown();
    r.lines = term_.lines();
    r.keys_ran_out = keys_ran_out_;
    if (WIFEXITED(tool_status_)) {
        r.status = WEXITSTATUS(tool_status_);
    } else if (WIFSIGNALED(tool_status_)) {
        r.killed_by = WTERMSIG(tool_status_);
        r.status = 128 + r.killed_by;
    }
}

// The machine's block mapped: a memfd of the run's own, or the machine
// file, made new when empty. existing: the file held a machine already.
bool map_block(const std::string &file, int *fd, void **block, bool *existing, std::string &error)
{
    *fd = file.empty() ? memfd_create("kelvaros-machine", MFD_CLOEXEC)
                       : open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat st;
    if (*fd < 0 || fstat(*fd, &st) != 0) {
        error = (file.empty() ? std::string("cannot make the machine's shared memory") : "--machine " + file) +
                ": " + std::strerror(errno);
        return false;
    }
    *existing = st.st_size != 0;
    *block = MAP_FAILED;
    if (*existing && st.st_size != off_t(sizeof(TrapShared)))
        error = "--machine " + file + ": not the machine file of this kelvaros-sim";
    else if (!*existing && ftruncate(*fd, sizeof(TrapShared)) != 0)
        error = std::string("cannot size the machine's memory: ") + std::strerror(errno);
    else
        *block = mmap(nullptr, sizeof(TrapShared), PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
    if (*block == MAP_FAILED && error.empty())
        error = std::string("cannot map the machine's memory: ") + std::strerror(errno);
    return *block != MAP_FAILED;
}

// What belongs to a run, not to the machine, starts afresh; no process of
// an earlier run uses the lock any more.
void start_run_fields(TrapShared *sh)
{
    sh->tool_pid = sh->guard_pid = 0;
    sh->signal_at_count = 0;
    sh->kill_guard_at = 0;
    sh->file_count = 0;
    sh->wait_seq = sh->wait_ack = 0;
    sh->screen_cleared = sh->keys_ran_out = 0;
    sh->typed_head = sh->typed_len = 0;
    sh->traps = sh->slept_us = 0;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&sh->lock, &attr);
    pthread_mutexattr_destroy(&attr);
}

bool shared_block(const std::string &file, int *fd, TrapShared **block, bool *existing, std::string &error)
{
    void *p;
    if (!map_block(file, fd, &p, existing, error)) {
        if (*fd >= 0)
            close(*fd);
        return false;
    }
    TrapShared *sh = static_cast<TrapShared *>(p);
    if (!*existing) {
        new (p) TrapShared();
    } else if (sh->magic != TRAP_MAGIC || sh->size != sizeof(TrapShared) || sh->machine.magic != SIM_STATE_MAGIC) {
        error = "--machine " + file + ": not the machine file of this kelvaros-sim";
        munmap(p, sizeof(TrapShared));
        close(*fd);
        return false;
    }
    start_run_fields(sh);
    *block = sh;
    return true;
}

}  // namespace

std::string linux_trap_library()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    self[n] = '\0';
    std::string dir(self);
    dir.erase(dir.rfind('/'));
    for (std::string path : {dir + "/" + LIBRARY_NAME, dir + "/" + KELVAROS_TRAP_INSTALLED})
        if (access(path.c_str(), R_OK) == 0)
            return path;
    return "";
}

namespace {

// One trapped run from kelvaros-sim's side, step by step; what each step
// made is undone by the destructor.
class Trapped {
public:
    Trapped(const SimConfig &config, const TrapSetup &setup) : config_(config), setup_(setup) {}
    ~Trapped();
    bool machine(std::string &error);
    bool terminal(std::string &error);
    bool root(std::string &error);
    void command_line(const std::string &program, const std::vector<std::string> &args);
    void run(TrapResult &r);

    Child child;

private:
    void catch_signals();
    void let_signals_go();

    const SimConfig &config_;
    const TrapSetup &setup_;
    TrapShared *sh_ = nullptr;
    bool existing_ = false;  // a machine the machine file kept
    int master_ = -1, notify_[2] = {-1, -1};
    std::string tty_;
    bool temporary_root_ = false;
    int lock_fd_ = -1;
    struct sigaction before_[FORWARDED_COUNT], child_before_;
    bool signals_caught_ = false;
};

Trapped::~Trapped()
{
    if (signals_caught_)
        let_signals_go();
    for (int fd : {child.block_fd, child.slave, master_, notify_[0], notify_[1], lock_fd_})
        if (fd >= 0)
            close(fd);
    if (temporary_root_ && !child.root.empty())
        fake_root_remove(child.root);
}

// Powered on in a block of its own, or the machine file's machine met as
// the last run left it; this process's devices over it either way.
bool Trapped::machine(std::string &error)
{
    if (!shared_block(setup_.machine_file, &child.block_fd, &sh_, &existing_, error))
        return false;
    std::string text = sim_config_text(config_);
    if (existing_ && text != sh_->config_text) {
        error = "--machine " + setup_.machine_file + ": the machine was made with other options (chipset, "
                "faults, timing, version)";
        munmap(sh_, sizeof(TrapShared));
        return false;
    }
    if (existing_)
        sim_attach(config_, &sh_->machine, -1);
    else
        sim_power_on(config_, &sh_->machine);
    if (last_block != nullptr && last_block != sh_)
        munmap(last_block, sizeof(TrapShared));
    last_block = sh_;
    std::snprintf(sh_->config_text, sizeof sh_->config_text, "%s", text.c_str());
    sh_->trace_fd = sim().trace_fd;
    for (const TrapSetup::SignalAt &s : setup_.signals)
        if (sh_->signal_at_count < TRAP_SIGNALS_MAX)
            sh_->signal_at[sh_->signal_at_count++] = TrapSignalAt{s.access, s.signal, 0};
    sh_->kill_guard_at = setup_.kill_guard_at;
    return true;
}

bool Trapped::terminal(std::string &error)
{
    winsize ws{};
    ws.ws_col = ConsoleModel::COLS;
    ws.ws_row = ConsoleModel::ROWS;
    char tty[PATH_MAX];
    if (openpty(&master_, &child.slave, tty, nullptr, &ws) != 0 || pipe2(notify_, O_CLOEXEC) != 0) {
        error = std::string("cannot make the program's terminal: ") + std::strerror(errno);
        return false;
    }
    tty_ = tty;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(child.slave, F_SETFD, FD_CLOEXEC);
    sh_->master_fd = master_;
    sh_->notify_fd = notify_[1];
    return true;
}

// The fake root: --root's, beside the machine file, or a temporary one;
// laid out anew, or as the machine file's earlier run left it.
bool Trapped::root(std::string &error)
{
    std::string &root = child.root;
    root = !setup_.root.empty() ? setup_.root : !setup_.machine_file.empty() ? setup_.machine_file + ".root" : "";
    temporary_root_ = root.empty();
    if (temporary_root_) {
        char pattern[] = "/tmp/kelvaros-root-XXXXXX";
        root = mkdtemp(pattern) != nullptr ? pattern : "";
    }
    root = absolute(root);
    if (root.empty() || !(existing_ ? fake_root_reenter(root, sim_chipset(), tty_, *sh_, error)
                                    : fake_root_make(root, setup_, sim_chipset(), tty_, *sh_, error))) {
        if (error.empty())
            error = "cannot make a fake root";
        return false;
    }
    if (setup_.other_instance && (lock_fd_ = fake_root_hold_lock(root)) < 0) {
        error = "cannot hold the lock in " + root + "/run";
        return false;
    }
    return true;
}

// The program's own options kelvaros-sim passes on, then its arguments.
void Trapped::command_line(const std::string &program, const std::vector<std::string> &args)
{
    child.program = program;
    child.dir = absolute(config_.dir);
    child.ports = !setup_.no_port_access;
    child.argv.push_back(program);
    if (setup_.plain)
        child.argv.push_back("--plain");
    if (!setup_.report_file.empty()) {
        child.argv.push_back("--report");
        child.argv.push_back(absolute(setup_.report_file));
    }
    child.argv.insert(child.argv.end(), args.begin(), args.end());
}

// Signals for the program come here first; its guard, once the program
// has gone, becomes this process's child.
void Trapped::catch_signals()
{
    struct sigaction forward {};
    forward.sa_handler = on_signal;
    sigemptyset(&forward.sa_mask);
    for (size_t i = 0; i < FORWARDED_COUNT; ++i)
        sigaction(FORWARDED[i], &forward, &before_[i]);
    sigaction(SIGCHLD, &forward, &child_before_);
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    signals_caught_ = true;
}

void Trapped::let_signals_go()
{
    for (size_t i = 0; i < FORWARDED_COUNT; ++i)
        sigaction(FORWARDED[i], &before_[i], nullptr);
    sigaction(SIGCHLD, &child_before_, nullptr);
    close(signal_pipe[0]);
    close(signal_pipe[1]);
    signals_caught_ = false;
}

void Trapped::run(TrapResult &r)
{
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        r.error = "cannot pass signals on";
        return;
    }
    catch_signals();
    DiskFaults disk(config_);
    int sockets[2] = {-1, -1};
    if (disk.active() && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) == 0)
        child.listener_socket = sockets[1];
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        exec_program(child, sh_);
    for (int *fd : {&child.slave, &child.block_fd, &notify_[1]}) {
        close(*fd);
        *fd = -1;
    }
    if (sockets[1] >= 0) {
        close(sockets[1]);
        disk.listen(receive_fd(sockets[0]));
        (void)!write(sockets[0], "k", 1);
        close(sockets[0]);
    }
    if (pid < 0)
        r.error = std::string("cannot start the program: ") + std::strerror(errno);
    else
        Run(sh_, config_, setup_, master_, notify_[0], disk).go(pid, r);
    if (disk.listener() >= 0)
        close(disk.listener());
    r.traps = sh_->traps;
    r.slept_us = sh_->slept_us;
}

}  // namespace

TrapResult linux_trap_run(const std::string &program, const SimConfig &config, const TrapSetup &setup,
                          const std::vector<std::string> &args)
{
    TrapResult r;
    Trapped t(config, setup);
    t.child.library = linux_trap_library();
    if (t.child.library.empty()) {
        r.error = std::string("no ") + LIBRARY_NAME + " beside kelvaros-sim or in its " + KELVAROS_TRAP_INSTALLED;
        return r;
    }
    std::string path = absolute(program);
    if (access(path.c_str(), X_OK) != 0) {
        r.error = "--linux-program " + program + ": " + std::strerror(errno);
        return r;
    }
    if (t.machine(r.error) && t.terminal(r.error) && t.root(r.error)) {
        t.command_line(path, args);
        t.run(r);
    }
    return r;
}
