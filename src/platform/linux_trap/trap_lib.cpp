// The library that kelvaros-sim puts into the trapped Linux program
// (LD_PRELOAD): inside the program's own processes it serves every IN and
// OUT from the machine in the block they share with kelvaros-sim, and the
// kernel's side of the machine that the program reaches through files and
// calls (the PCI configuration space, the i8042 driver's bind and unbind,
// the time it sleeps, the keys at its terminal).
//
// ioperm and iopl were granted without effect (a seccomp filter), so each
// port instruction faults in the processor: SIGSEGV with si_code SI_KERNEL
// and the instruction pointer at the instruction. The handler decodes it,
// makes the accesses on the machine's bus, puts an IN's value into AL, AX
// or EAX and goes on after the instruction. It returns into the program
// itself rather than through rt_sigreturn, a fifth of a trap's cost.
//
// The program installs its own SIGSEGV handler and means it for real
// faults: its sigaction and signal calls for SIGSEGV are kept here as the
// action it believes in, and every SIGSEGV that is no port instruction of
// its own (a real fault, or one another process sent) goes to that action.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../machine/chipset_model.h"
#include "../machine/sim_machine.h"
#include "../machine/tq3370.h"
#include "port_insn.h"
#include "trap_shared.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

// Restores the registers (as mcontext_t's gregs) and the FPU state (an
// XSAVE image when xsave, else FXSAVE's; none when null) and jumps to the
// saved instruction pointer, on the saved stack.
extern "C" [[noreturn]] void kelvaros_trap_resume(const greg_t *regs, const void *fpu, int xsave);

asm(R"(
    .text
    .p2align 4
    .globl kelvaros_trap_resume
    .hidden kelvaros_trap_resume
    .type kelvaros_trap_resume, @function
kelvaros_trap_resume:
    mov %rdi, %r15
    test %rsi, %rsi
    jz 2f
    test %edx, %edx
    jz 1f
    mov %rsi, %rcx
    mov $-1, %eax
    mov $-1, %edx
    xrstor64 (%rcx)
    jmp 2f
1:
    fxrstor64 (%rsi)
2:
    # The jump target goes below the red zone of the program's stack: the
    # kernel's signal frame was there, and nothing of the program.
    mov 15*8(%r15), %rax
    mov 16*8(%r15), %rcx
    mov %rcx, -136(%rax)
    pushq 17*8(%r15)
    popfq
    mov 0*8(%r15), %r8
    mov 1*8(%r15), %r9
    mov 2*8(%r15), %r10
    mov 3*8(%r15), %r11
    mov 4*8(%r15), %r12
    mov 5*8(%r15), %r13
    mov 6*8(%r15), %r14
    mov 8*8(%r15), %rdi
    mov 9*8(%r15), %rsi
    mov 10*8(%r15), %rbp
    mov 11*8(%r15), %rbx
    mov 12*8(%r15), %rdx
    mov 13*8(%r15), %rax
    mov 14*8(%r15), %rcx
    mov 15*8(%r15), %rsp
    mov 7*8(%r15), %r15
    jmp *-136(%rsp)
    .size kelvaros_trap_resume, .-kelvaros_trap_resume
)");

namespace {

TrapShared *sh = nullptr;
bool attached = false;        // this process's devices are over the machine
bool manual_return = true;    // else through rt_sigreturn (for the benchmark's comparison)

// The C library's own functions behind the ones this library takes over.
template <typename F> F next(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

// The version of the C library itself, past any other library's
// interception (a sanitizer's): what the kernel gets.
int (*real_sigaction)(int, const struct sigaction *, struct sigaction *);
int (*real_nanosleep)(const timespec *, timespec *);
int (*real_clock_nanosleep)(clockid_t, int, const timespec *, timespec *);
int (*real_usleep)(useconds_t);
int (*real_poll)(pollfd *, nfds_t, int);
ssize_t (*real_read)(int, void *, size_t);
ssize_t (*real_write)(int, const void *, size_t);
ssize_t (*real_pread)(int, void *, size_t, off_t);
ssize_t (*real_pwrite)(int, const void *, size_t, off_t);
pid_t (*real_fork)();
int (*real_ioperm)(unsigned long, unsigned long, int);

// What the program believes SIGSEGV's action is.
struct sigaction program_segv;
bool segv_taken = false;  // the handler below is the kernel's action

void resolve()
{
    real_sigaction = reinterpret_cast<decltype(real_sigaction)>(dlvsym(RTLD_NEXT, "sigaction", "GLIBC_2.2.5"));
    if (real_sigaction == nullptr)
        real_sigaction = next<decltype(real_sigaction)>("sigaction");
    real_nanosleep = next<decltype(real_nanosleep)>("nanosleep");
    real_clock_nanosleep = next<decltype(real_clock_nanosleep)>("clock_nanosleep");
    real_usleep = next<decltype(real_usleep)>("usleep");
    real_poll = next<decltype(real_poll)>("poll");
    real_read = next<decltype(real_read)>("read");
    real_write = next<decltype(real_write)>("write");
    real_pread = next<decltype(real_pread)>("pread");
    real_pwrite = next<decltype(real_pwrite)>("pwrite");
    real_fork = next<decltype(real_fork)>("fork");
    real_ioperm = next<decltype(real_ioperm)>("ioperm");
}

// ---------------------------------------------------------------------------
// The machine, shared
// ---------------------------------------------------------------------------

void lock()
{
    if (pthread_mutex_lock(&sh->lock) == EOWNERDEAD)
        pthread_mutex_consistent(&sh->lock);  // a process killed in between: its last access stands
}

void unlock() { pthread_mutex_unlock(&sh->lock); }

// The kernel's driver takes the keyboard's bytes while it is bound.
bool driver_interrupts() { return sh->driver_bound != 0; }

// A key the driver took goes onto the terminal as typed; its codes are
// the ones just taken.
void typed_push(uint8_t key, bool codes_to_come)
{
    if (sh->typed_len == TRAP_TYPED_MAX)
        return;
    uint32_t at = (sh->typed_head + sh->typed_len++) % TRAP_TYPED_MAX;
    sh->typed[at] = key;
    sh->typed_codes[at] = codes_to_come ? 1 : 0;
}

void key_to_terminal(uint8_t key)
{
    typed_push(key, false);
    (void)!real_write(sh->master_fd, &key, 1);
}

// Under the lock.
bool attach()
{
    if (attached)
        return true;
    SimConfig config;
    if (!sim_config_from_text(sh->config_text, config))
        return false;
    sim_attach(config, &sh->machine, sh->trace_fd);
    sim().interrupt_flag = driver_interrupts;
    sim().key_taken = key_to_terminal;
    attached = true;
    return true;
}

uint64_t now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_nsec) / 1000u;
}

// The program slept: so long the controller's time went on too.
void slept(uint64_t us)
{
    if (sh == nullptr)
        return;
    lock();
    if (attach()) {
        sh->machine.clock += us * SIM_TICKS_PER_MS / 1000;
        sh->slept_us += us;
    }
    unlock();
}

// Before the access of number n: the signals the run was given for it.
// Called with the lock held, which is let go while a signal is delivered:
// the program's handler (or its stop, or its end) holds nothing.
void signals_before(uint64_t n)
{
    if (sh->kill_guard_at == n && sh->guard_pid > 0)
        kill(sh->guard_pid, SIGKILL);
    if (getpid() != sh->tool_pid)
        return;
    for (uint32_t i = 0; i < sh->signal_at_count; ++i) {
        TrapSignalAt &s = sh->signal_at[i];
        if (s.access != n || s.done)
            continue;
        s.done = 1;
        unlock();
        kill(getpid(), s.signal);  // delivered here, before the access
        lock();
    }
}

void serve(const PortInsn &insn, greg_t *g)
{
    uint16_t port = insn.port_in_dx ? uint16_t(g[REG_RDX]) : insn.port_imm;
    lock();
    if (!attach()) {
        unlock();
        std::fputs("kelvaros-trap: the machine's configuration cannot be read\n", stderr);
        _exit(125);
    }
    signals_before(sh->machine.port_accesses + 1);
    ++sh->traps;
    SimMachine &m = sim();
    if (insn.in) {
        uint32_t value = 0;
        for (uint8_t i = 0; i < insn.size; ++i)
            value |= uint32_t(m.bus_in(uint16_t(port + i))) << (8 * i);
        g[REG_RAX] = greg_t(port_insn_result(uint64_t(g[REG_RAX]), insn.size, value));
    } else {
        uint32_t value = uint32_t(g[REG_RAX]);
        for (uint8_t i = 0; i < insn.size; ++i)
            m.bus_out(uint16_t(port + i), uint8_t(value >> (8 * i)));
    }
    unlock();
}

// ---------------------------------------------------------------------------
// SIGSEGV
// ---------------------------------------------------------------------------

const uint32_t FP_XSTATE_MAGIC = 0x46505853;  // "XSFP" in the FXSAVE area's software bytes
const size_t FP_SW_BYTES = 464;

[[noreturn]] void resume(ucontext_t *uc)
{
    greg_t regs[NGREG];
    std::memcpy(regs, uc->uc_mcontext.gregs, sizeof regs);
    const void *fpu = uc->uc_mcontext.fpregs;
    uint32_t magic = 0;
    if (fpu != nullptr)
        std::memcpy(&magic, static_cast<const char *>(fpu) + FP_SW_BYTES, sizeof magic);
    kelvaros_trap_resume(regs, fpu, magic == FP_XSTATE_MAGIC);
}

bool is_default(const struct sigaction &a)
{
    return (a.sa_flags & SA_SIGINFO) ? a.sa_sigaction == nullptr : a.sa_handler == SIG_DFL;
}

// The program's own action for a SIGSEGV that is no port instruction.
void forward(int sig, siginfo_t *info, void *context)
{
    struct sigaction a = program_segv;
    bool ignored = !(a.sa_flags & SA_SIGINFO) && a.sa_handler == SIG_IGN;
    if (ignored && info->si_code <= 0)
        return;  // sent, and ignored as the program asked
    if (is_default(a) || ignored) {
        // A fault cannot be ignored: it ends the process, as without us.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        real_sigaction(SIGSEGV, &dfl, nullptr);
        segv_taken = false;
        if (info->si_code <= 0)
            raise(sig);
        return;  // a real fault comes again at once, now with the default action
    }
    if (a.sa_flags & SA_RESETHAND) {
        program_segv = {};
        program_segv.sa_handler = SIG_DFL;
    }
    sigset_t mask = a.sa_mask, old;
    if (!(a.sa_flags & SA_NODEFER))
        sigaddset(&mask, sig);
    pthread_sigmask(SIG_BLOCK, &mask, &old);
    if (a.sa_flags & SA_SIGINFO)
        a.sa_sigaction(sig, info, context);
    else
        a.sa_handler(sig);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void on_segv(int sig, siginfo_t *info, void *context)
{
    ucontext_t *uc = static_cast<ucontext_t *>(context);
    greg_t *g = uc->uc_mcontext.gregs;
    PortInsn insn;
    if (sh != nullptr && info->si_code == SI_KERNEL &&
        port_insn_decode(reinterpret_cast<const uint8_t *>(g[REG_RIP]), 15, &insn)) {
        int saved_errno = errno;
        serve(insn, g);
        g[REG_RIP] += insn.length;
        errno = saved_errno;
        if (manual_return)
            resume(uc);
        return;
    }
    forward(sig, info, context);
}

// The kernel's action: this handler, with the program's SA_ONSTACK (a
// program that catches its stack's overflow has its handler run on an
// alternate stack, and so must this one).
void take_segv()
{
    struct sigaction a {};
    a.sa_sigaction = on_segv;
    sigemptyset(&a.sa_mask);
    a.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESTART | (program_segv.sa_flags & SA_ONSTACK);
    real_sigaction(SIGSEGV, &a, nullptr);
    segv_taken = true;
}

__attribute__((constructor)) void start()
{
    resolve();
    const char *fd_text = std::getenv(TRAP_FD_VARIABLE);
    if (fd_text == nullptr)
        return;
    int fd = std::atoi(fd_text);
    void *block = mmap(nullptr, sizeof(TrapShared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (block == MAP_FAILED || static_cast<TrapShared *>(block)->magic != TRAP_MAGIC ||
        static_cast<TrapShared *>(block)->size != sizeof(TrapShared)) {
        std::fputs("kelvaros-trap: no machine to serve the program's ports\n", stderr);
        _exit(125);
    }
    sh = static_cast<TrapShared *>(block);
    manual_return = std::getenv("KELVAROS_TRAP_SIGRETURN") == nullptr;
    real_sigaction(SIGSEGV, nullptr, &program_segv);
    take_segv();
}

// ---------------------------------------------------------------------------
// The kernel's files
// ---------------------------------------------------------------------------

const TrapFile *trap_file(int fd)
{
    if (sh == nullptr || fd <= 2)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return nullptr;
    for (uint32_t i = 0; i < sh->file_count; ++i)
        if (sh->files[i].dev == uint64_t(st.st_dev) && sh->files[i].ino == uint64_t(st.st_ino))
            return &sh->files[i];
    return nullptr;
}

// The driver's device entry in sysfs, as the kernel adds and removes it.
void device_entry(bool present)
{
    std::string dir = std::string(sh->root) + "/sys/bus/platform/drivers/i8042/i8042";
    if (present) {
        mkdir(dir.c_str(), 0755);
        int fd = open((dir + "/modalias").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!real_write(fd, "platform:i8042\n", 15);
            close(fd);
        }
    } else {
        unlink((dir + "/modalias").c_str());
        rmdir(dir.c_str());
    }
}

// A line of the trace for what the program asked of its kernel, among the
// bus's lines: a port grant, the driver bound or unbound, each with the
// controller's count of accesses so far ("@N"). The comparison with the
// native core tells the Linux backend's own steps by them.
void trace_kernel_call(const char *what)
{
    if (!attach())
        return;
    const Tq3370 *model = tq3370();
    char line[80];
    int len = std::snprintf(line, sizeof line, "%s @%llu", what,
                            model != nullptr ? (unsigned long long)model->s.accesses : 0ull);
    sim().trace_line(line, size_t(len));
}

// A write of "i8042" into bind or unbind: the driver bound or unbound, or
// the kernel's errors (bound already, not bound, another device).
ssize_t driver_write(const TrapFile &f, const void *buf, size_t n)
{
    std::string text(static_cast<const char *>(buf), n);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (text != "i8042") {
        errno = ENODEV;
        return -1;
    }
    bool bind = f.kind == TRAP_FILE_I8042_BIND;
    lock();
    bool bound = sh->driver_bound != 0;
    if (bound == bind) {
        unlock();
        errno = bind ? EBUSY : ENODEV;
        return -1;
    }
    Tq3370 *model = attach() ? tq3370() : nullptr;
    // What the keyboard sent until now met the driver as it was; what waits
    // in 0x60 meets a driver that is bound now.
    if (model != nullptr)
        model->catch_up(sh->machine.clock);
    sh->driver_bound = bind ? 1 : 0;
    trace_kernel_call(bind ? "linux bind i8042" : "linux unbind i8042");
    device_entry(bind);
    if (model != nullptr)
        model->interrupts_changed(sh->machine.clock);
    unlock();
    return ssize_t(n);
}

ssize_t config_access(const TrapFile &f, void *buf, size_t n, off_t offset, bool write)
{
    if (offset < 0 || offset >= off_t(PCI_CONFIG_SIZE))
        return 0;
    if (n > size_t(PCI_CONFIG_SIZE - offset))
        n = size_t(PCI_CONFIG_SIZE - offset);
    uint8_t *bytes = static_cast<uint8_t *>(buf);
    lock();
    if (!attach()) {
        unlock();
        errno = EIO;
        return -1;
    }
    ChipsetModel &chipset = sim_chipset();
    char line[80];
    int len = std::snprintf(line, sizeof line, "pci %s %02x:%02x.%u %02x", write ? "write" : "read", 0,
                            f.devfn >> 3, f.devfn & 7, unsigned(offset));
    for (size_t i = 0; i < n; ++i) {
        uint8_t reg = uint8_t(offset + off_t(i));
        if (write)
            chipset.write_byte(0, f.devfn, reg, bytes[i]);
        else
            bytes[i] = chipset.read_byte(0, f.devfn, reg);
        len += std::snprintf(line + len, sizeof line - size_t(len), " %02x", bytes[i]);
        if (len >= int(sizeof line) - 4)
            break;
    }
    sim().trace_line(line, size_t(len));
    unlock();
    return ssize_t(n);
}

// A child has a /proc/self of its own, as on a real system.
void own_proc_self()
{
    std::string dir = std::string(sh->root) + "/proc/" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    int f = open((dir + "/oom_score_adj").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f >= 0) {
        (void)!real_write(f, "0\n", 2);
        close(f);
    }
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (d >= 0 && d != TRAP_PROC_SELF_FD) {
        dup2(d, TRAP_PROC_SELF_FD);
        close(d);
    }
}

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------

bool input_waiting()
{
    int n = 0;
    return ioctl(0, FIONREAD, &n) == 0 && n > 0;
}

// A key wait: kelvaros-sim reads the terminal up to here, then types the
// next key or finds none (and ends the run).
void key_wait()
{
    lock();
    if (attach()) {
        // Codes due by now reach the driver first, as a BIOS's would.
        if (Tq3370 *model = tq3370())
            model->catch_up(sh->machine.clock);
    }
    bool offered = false;
    for (uint32_t i = 0; i < sh->typed_len; ++i)
        offered = offered || sh->typed_codes[(sh->typed_head + i) % TRAP_TYPED_MAX] != 0;
    unlock();
    if (offered || input_waiting())
        return;
    uint32_t seq = __atomic_add_fetch(&sh->wait_seq, 1, __ATOMIC_SEQ_CST);
    (void)!real_write(sh->notify_fd, "k", 1);
    const uint64_t GIVE_UP_US = 60u * 1000000u;  // kelvaros-sim is gone
    timespec slice{0, 100000};
    for (uint64_t start = now_us(); __atomic_load_n(&sh->wait_ack, __ATOMIC_SEQ_CST) != seq;) {
        if (now_us() - start > GIVE_UP_US)
            break;
        real_nanosleep(&slice, nullptr);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// What the program calls
// ---------------------------------------------------------------------------

EXPORT int sigaction(int sig, const struct sigaction *act, struct sigaction *old)
{
    if (sig != SIGSEGV || sh == nullptr || !segv_taken)
        return real_sigaction(sig, act, old);
    if (old != nullptr)
        *old = program_segv;
    if (act != nullptr) {
        program_segv = *act;
        take_segv();
    }
    return 0;
}

EXPORT sighandler_t signal(int sig, sighandler_t handler)
{
    struct sigaction a {}, old {};
    a.sa_handler = handler;
    sigemptyset(&a.sa_mask);
    a.sa_flags = SA_RESTART;  // BSD semantics, as glibc's signal gives
    if (sigaction(sig, &a, &old) != 0)
        return SIG_ERR;
    if (old.sa_flags & SA_SIGINFO) {
        sighandler_t h;  // the three-argument handler as signal gives it back, its bits unchanged
        std::memcpy(&h, &old.sa_sigaction, sizeof h);
        return h;
    }
    return old.sa_handler;
}

EXPORT int nanosleep(const timespec *request, timespec *remain)
{
    uint64_t start = now_us();
    int r = real_nanosleep(request, remain);
    slept(now_us() - start);
    return r;
}

EXPORT int clock_nanosleep(clockid_t clock, int flags, const timespec *request, timespec *remain)
{
    uint64_t start = now_us();
    int r = real_clock_nanosleep(clock, flags, request, remain);
    slept(now_us() - start);
    return r;
}

EXPORT int usleep(useconds_t us)
{
    uint64_t start = now_us();
    int r = real_usleep(us);
    slept(now_us() - start);
    return r;
}

// glibc 2.36 declares poll's array write-only, yet poll reads it as every
// caller means it to.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
EXPORT int poll(pollfd *fds, nfds_t count, int timeout)
{
    if (sh != nullptr && count == 1 && fds[0].fd == 0 && (fds[0].events & POLLIN) && timeout != 0)
        key_wait();
    else if (sh != nullptr && count == 1 && fds[0].fd == 0 && timeout == 0) {
        // Typed-ahead keys are dropped: the driver's due ones among them.
        lock();
        if (attach())
            if (Tq3370 *model = tq3370())
                model->catch_up(sh->machine.clock);
        unlock();
    }
    return real_poll(fds, count, timeout);
}
#pragma GCC diagnostic pop

EXPORT ssize_t read(int fd, void *buf, size_t n)
{
    ssize_t got = real_read(fd, buf, n);
    if (fd != 0 || got <= 0 || sh == nullptr)
        return got;
    // The keys read: a script's key sends its codes now, as a key's
    // release follows its press.
    lock();
    for (ssize_t i = 0; i < got && sh->typed_len > 0; ++i) {
        uint8_t key = sh->typed[sh->typed_head];
        bool codes = sh->typed_codes[sh->typed_head] != 0;
        sh->typed_head = (sh->typed_head + 1) % TRAP_TYPED_MAX;
        --sh->typed_len;
        if (codes && attach())
            if (Tq3370 *model = tq3370())
                model->key_typed(key, sh->machine.clock,
                                 sh->screen_cleared ? model->config.timing.key_codes : 0);
    }
    unlock();
    return got;
}

EXPORT ssize_t write(int fd, const void *buf, size_t n)
{
    const TrapFile *f = trap_file(fd);
    if (f != nullptr && f->kind != TRAP_FILE_PCI_CONFIG)
        return driver_write(*f, buf, n);
    return real_write(fd, buf, n);
}

EXPORT ssize_t pread(int fd, void *buf, size_t n, off_t offset)
{
    const TrapFile *f = trap_file(fd);
    if (f != nullptr && f->kind == TRAP_FILE_PCI_CONFIG)
        return config_access(*f, buf, n, offset, false);
    return real_pread(fd, buf, n, offset);
}

EXPORT ssize_t pwrite(int fd, const void *buf, size_t n, off_t offset)
{
    const TrapFile *f = trap_file(fd);
    if (f != nullptr && f->kind == TRAP_FILE_PCI_CONFIG)
        return config_access(*f, const_cast<void *>(buf), n, offset, true);
    return real_pwrite(fd, buf, n, offset);
}

// Granted without effect by the seccomp filter; noted in the trace.
EXPORT int ioperm(unsigned long from, unsigned long num, int turn_on)
{
    int rc = real_ioperm(from, num, turn_on);
    if (sh != nullptr) {
        char line[48];
        std::snprintf(line, sizeof line, "linux ioperm %lx %lu %d", from, num, turn_on);
        lock();
        trace_kernel_call(line);
        unlock();
    }
    return rc;
}

EXPORT pid_t fork()
{
    pid_t pid = real_fork();
    // The program's first child is its guard, which shares the machine.
    if (sh != nullptr && pid >= 0) {
        pid_t guard = pid == 0 ? getpid() : pid;
        __sync_bool_compare_and_swap(&sh->guard_pid, 0, guard);
    }
    if (sh != nullptr && pid == 0)
        own_proc_self();
    return pid;
}
