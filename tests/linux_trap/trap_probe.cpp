// trap_probe: a program of the test's own for kelvaros-sim --linux-program,
// in place of kelvaros. It executes every form of IN and OUT and prints
// what it got, then shows that its own SIGSEGV handling works as without
// the trap: a real fault reaches its handler (si_code from the kernel), a
// SIGSEGV another process sends reaches it (si_code SI_USER), sigaction
// gives back the action it set, and with the default action back a real
// fault ends it. One line on standard output for each step:
//
//   in-al-imm 1c      the value read (AL, AX or EAX) and for IN the whole
//   in-ax-dx ...      RAX after it, whose upper bits an 8/16-bit IN keeps
//   fault 1 SEGV_MAPERR
//
//   trap_probe ports | faults | die | loop N   (the last: N reads of port 0x80, for the benchmark)
#include <setjmp.h>
#include <signal.h>
#include <sys/io.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const uint64_t UPPER = 0x1122334455667700ull;

// Each form once, RAX filled with a pattern first.
void ports()
{
    uint64_t rax;
    asm volatile("movq %1, %%rax\n\t.byte 0xE4, 0x64\n\tmovq %%rax, %0" : "=r"(rax) : "r"(UPPER) : "rax");
    std::printf("in-al-imm %016llx\n", (unsigned long long)rax);
    asm volatile("movq %1, %%rax\n\t.byte 0x66, 0xE5, 0x64\n\tmovq %%rax, %0" : "=r"(rax) : "r"(UPPER) : "rax");
    std::printf("in-ax-imm %016llx\n", (unsigned long long)rax);
    asm volatile("movq %1, %%rax\n\t.byte 0xE5, 0x64\n\tmovq %%rax, %0" : "=r"(rax) : "r"(UPPER) : "rax");
    std::printf("in-eax-imm %016llx\n", (unsigned long long)rax);
    asm volatile("movq %1, %%rax\n\tmovw $0x64, %%dx\n\t.byte 0xEC\n\tmovq %%rax, %0"
                 : "=r"(rax) : "r"(UPPER) : "rax", "rdx");
    std::printf("in-al-dx %016llx\n", (unsigned long long)rax);
    asm volatile("movq %1, %%rax\n\tmovw $0x64, %%dx\n\t.byte 0x66, 0xED\n\tmovq %%rax, %0"
                 : "=r"(rax) : "r"(UPPER) : "rax", "rdx");
    std::printf("in-ax-dx %016llx\n", (unsigned long long)rax);
    asm volatile("movq %1, %%rax\n\tmovw $0x64, %%dx\n\t.byte 0xED\n\tmovq %%rax, %0"
                 : "=r"(rax) : "r"(UPPER) : "rax", "rdx");
    std::printf("in-eax-dx %016llx\n", (unsigned long long)rax);
    // The outs: the bytes go to 0x80, 0x80-0x81 and 0x80-0x83 (nothing
    // there answers, the trace shows them).
    asm volatile("movl $0x44332211, %%eax\n\t.byte 0xE6, 0x80" ::: "rax");
    asm volatile("movl $0x44332211, %%eax\n\t.byte 0x66, 0xE7, 0x80" ::: "rax");
    asm volatile("movl $0x44332211, %%eax\n\t.byte 0xE7, 0x80" ::: "rax");
    asm volatile("movl $0x44332211, %%eax\n\tmovw $0x80, %%dx\n\t.byte 0xEE" ::: "rax", "rdx");
    asm volatile("movl $0x44332211, %%eax\n\tmovw $0x80, %%dx\n\t.byte 0x66, 0xEF" ::: "rax", "rdx");
    asm volatile("movl $0x44332211, %%eax\n\tmovw $0x80, %%dx\n\t.byte 0xEF" ::: "rax", "rdx");
    // The C library's own, as kelvaros uses them.
    std::printf("inb %02x\n", inb(0x64));
    std::printf("done\n");
}

sigjmp_buf back;
volatile sig_atomic_t code = 0, faults = 0;

void on_segv(int, siginfo_t *info, void *)
{
    code = info->si_code;
    ++faults;
    if (info->si_code > 0)
        siglongjmp(back, 1);  // a real fault: the instruction cannot go on
}

const char *code_name(int c)
{
    return c == SEGV_MAPERR ? "SEGV_MAPERR" : c == SI_USER ? "SI_USER" : c == SI_TKILL ? "SI_TKILL" : "other";
}

void faults_kept()
{
    struct sigaction sa {}, old {};
    sa.sa_sigaction = on_segv;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &sa, &old);
    std::printf("old action default %d\n", old.sa_handler == SIG_DFL ? 1 : 0);
    struct sigaction now {};
    sigaction(SIGSEGV, nullptr, &now);
    std::printf("action is ours %d\n", now.sa_sigaction == on_segv ? 1 : 0);
    (void)inb(0x64);  // a port access in between: served, not ours to see
    if (sigsetjmp(back, 1) == 0) {
        volatile int *nowhere = nullptr;
        *nowhere = 1;
    }
    std::printf("fault %d %s\n", int(faults), code_name(code));
    kill(getpid(), SIGSEGV);
    std::printf("sent %d %s\n", int(faults), code_name(code));
    std::printf("port after %02x\n", inb(0x64));
    std::fflush(stdout);
}

[[noreturn]] void dies()
{
    signal(SIGSEGV, SIG_DFL);
    std::printf("port %02x\n", inb(0x64));
    std::fflush(stdout);
    volatile int *nowhere = nullptr;
    *nowhere = 1;
    std::printf("still here\n");
    _exit(3);
}

}  // namespace

int main(int argc, char **argv)
{
    if (ioperm(0x60, 0x30, 1) != 0 || iopl(3) != 0) {
        std::perror("ioperm");
        return 2;
    }
    if (argc == 2 && std::strcmp(argv[1], "ports") == 0)
        ports();
    else if (argc == 2 && std::strcmp(argv[1], "faults") == 0)
        faults_kept();
    else if (argc == 2 && std::strcmp(argv[1], "die") == 0)
        dies();
    else if (argc == 3 && std::strcmp(argv[1], "loop") == 0)
        for (long n = std::atol(argv[2]); n > 0; --n)
            (void)inb(0x80);
    else
        return 2;
    return 0;
}
