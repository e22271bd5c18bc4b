// portless: runs a program that must not reach the machine's I/O ports.
//
//   portless [--user] [--kill | --grant] PROGRAM [ARGS...]
//
// A seccomp filter makes ioperm and iopl fail with EPERM (--kill: ends the
// process at once, to prove that they are never called; --grant: they
// return 0 without being carried out, so that the program believes it has
// the ports and its first IN or OUT instruction faults in the processor,
// before any port is reached: it dies by SIGSEGV there). --user also drops
// to the unprivileged user nobody (65534) and checks that it is refused
// port access (EPERM, or ENOSYS where the kernel has no ioperm) before it
// runs the program. The tests run the real kelvaros
// on the build machine only through this.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/io.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

const uid_t NOBODY = 65534;
const unsigned X32_SYSCALL_BIT = 0x40000000;

int fail(const char *what)
{
    std::fprintf(stderr, "portless: %s: %s\n", what, std::strerror(errno));
    return 125;
}

bool drop_to_nobody()
{
    return setgroups(0, nullptr) == 0 && setresgid(NOBODY, NOBODY, NOBODY) == 0 &&
           setresuid(NOBODY, NOBODY, NOBODY) == 0;
}

// What ioperm and iopl get: EPERM, the end of the process, or a 0 that
// grants nothing.
bool deny_port_syscalls(unsigned deny)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, X32_SYSCALL_BIT, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioperm, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_iopl, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, deny),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    bool user = false;
    unsigned deny = SECCOMP_RET_ERRNO | EPERM;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (std::strcmp(argv[i], "--user") == 0)
            user = true;
        else if (std::strcmp(argv[i], "--kill") == 0)
            deny = SECCOMP_RET_KILL_PROCESS;
        else if (std::strcmp(argv[i], "--grant") == 0)
            deny = SECCOMP_RET_ERRNO | 0;
        else
            break;
    }
    if (i >= argc) {
        std::fprintf(stderr, "usage: portless [--user] [--kill | --grant] PROGRAM [ARGS...]\n");
        return 125;
    }
    // Opened before the user changes: nobody may not be able to walk the
    // directories of the build (a root-only home, say).
    int program = open(argv[i], O_PATH | O_CLOEXEC);
    if (program < 0)
        return fail(argv[i]);
    if (user) {
        if (!drop_to_nobody())
            return fail("cannot become nobody");
        // The user alone must already be refused, before the filter.
        if (ioperm(0x80, 1, 1) == 0) {
            std::fprintf(stderr, "portless: user nobody was given port access; not running\n");
            return 125;
        }
        // EPERM; ENOSYS from a kernel built without ioperm at all.
        if (errno != EPERM && errno != ENOSYS)
            return fail("ioperm as nobody");
    }
    if (!deny_port_syscalls(deny))
        return fail("cannot install the seccomp filter");
    extern char **environ;
    fexecve(program, argv + i, environ);
    return fail(argv[i]);
}
