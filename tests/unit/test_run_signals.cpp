// Signals around the flash: before the download they end the run, from it
// on they are held, shown once and dropped, so that the run ends with its
// own exit status. Each case runs in a child.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "maps/switches.h"
#include "platform/common/run_signals.h"

namespace {

bool default_action(int sig)
{
    struct sigaction sa {};
    sigaction(sig, nullptr, &sa);
    return sa.sa_handler == SIG_DFL;
}

TEST(RunSignals, BeforeTheDownloadASignalCtrlZAmongThemEndsTheRun)
{
    EXPECT_EXIT(
        {
            run_signals_install();
            if (!default_action(SIGTTOU))
                std::exit(3);
            // Ctrl-Z is taken: the run ends (dying by it would stop this
            // child, so only the record is looked at).
            raise(SIGTSTP);
            if (run_signals_take_end() != SIGTSTP || run_signals_take_held())
                std::exit(4);
            raise(SIGINT);
            if (run_signals_take_end() != SIGTSTP)  // the first one ends it
                std::exit(5);
            run_signals_die(SIGINT);
        },
        ::testing::KilledBySignal(SIGINT), "");
}

TEST(RunSignals, FromTheDownloadOnSignalsCtrlZAmongThemAreHeldAndTheStatusStaysTheRuns)
{
    EXPECT_EXIT(
        {
            run_signals_install();
            run_signals_hold();
            // Looked at before raising: a stop would hang the test, not fail it.
            if (default_action(SIGTSTP) || default_action(SIGTTIN) || default_action(SIGTTOU))
                std::exit(5);
            raise(SIGTERM);
            raise(SIGHUP);
            raise(SIGTSTP);
            raise(SIGTTOU);
            // Those that end a process by default, a fault signal sent by
            // another process among them; SIGPIPE is ignored outright.
            raise(SIGUSR1);
            raise(SIGALRM);
            raise(SIGRTMIN);
            kill(getpid(), SIGSEGV);
            raise(SIGPIPE);
            // Still here: nothing ends the run, the notice is due once.
            if (run_signals_take_end() != 0 || !run_signals_take_held() || run_signals_take_held())
                std::exit(3);
            ConsoleModel screen;
            screen.go_to(5, 9);
            screen.set_attr(0x41);
            run_signals_show_notice(screen);
            if (screen.row_text(24) != "         Interrupt ignored while the controller is being flashed" ||
                screen.col() != 5 || screen.row() != 9 || screen.attr() != 0x41)
                std::exit(4);
            std::exit(7);  // the run's own status
        },
        ::testing::ExitedWithCode(7), "");
}

TEST(RunSignals, TheNoticeSaysWhatTheRunDoes)
{
    const struct {
        uint8_t mode;
        const char *row;
    } cases[] = {
        {MODE_FLASH, "         Interrupt ignored while the controller is being flashed"},
        {MODE_UPDATE, "         Interrupt ignored while the controller is being flashed"},
        {MODE_BACKUP, "         Interrupt ignored while the controller's flash is being backed up"},
        {MODE_COMPARE, "         Interrupt ignored while the controller's flash is being compared"},
    };
    for (const auto &c : cases) {
        run_signals_set_mode(c.mode);
        ConsoleModel screen;
        run_signals_show_notice(screen);
        EXPECT_EQ(screen.row_text(24), c.row);
    }
    run_signals_set_mode(MODE_FLASH);
}

TEST(RunSignals, APipeOnlyLosesOutputButARealFaultStillEndsTheProcess)
{
    // A real fault cannot be held: the instruction would fault again for
    // ever. It ends the process (under the sanitizers by their report).
    EXPECT_EXIT(
        {
            run_signals_install();
            run_signals_hold();
            int fds[2];
            if (pipe(fds) != 0)
                std::exit(2);
            close(fds[0]);
            if (write(fds[1], "x", 1) != -1 || errno != EPIPE)
                std::exit(3);
            signal(SIGALRM, SIG_DFL);  // a fault taken as held would hang
            alarm(10);
            void *page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile char *>(page) = 1;
            std::exit(4);
        },
        [](int status) {
            return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) ||
                   (WIFEXITED(status) && WEXITSTATUS(status) == 1);
        },
        "");
}

// A fault signal that another process sent (kill -SEGV) is no fault of
// the tool's: before the download it ends the run like SIGTERM, from the
// download on it is held, as often as it comes.
TEST(RunSignals, AFaultSignalSentByAnotherProcessIsTakenLikeAnyOther)
{
    EXPECT_EXIT(
        {
            run_signals_install();
            kill(getpid(), SIGSEGV);
            if (run_signals_take_end() != SIGSEGV)
                std::exit(3);
            run_signals_hold();
            (void)run_signals_take_held();
            kill(getpid(), SIGSEGV);
            kill(getpid(), SIGBUS);
            kill(getpid(), SIGSEGV);
            std::exit(run_signals_take_held() && run_signals_take_end() == 0 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RunSignals, CtrlZAloneIsShownAsHeld)
{
    EXPECT_EXIT(
        {
            run_signals_install();
            run_signals_hold();
            if (default_action(SIGTSTP))
                std::exit(5);
            raise(SIGTSTP);
            std::exit(run_signals_take_held() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RunSignals, OneThatCameJustBeforeTheDownloadIsHeldToo)
{
    EXPECT_EXIT(
        {
            run_signals_install();
            raise(SIGTERM);
            run_signals_hold();
            if (run_signals_take_end() != 0 || !run_signals_take_held())
                std::exit(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
