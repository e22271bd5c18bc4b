// Signals around the flash: before the download they end the run, from it
// on they are held, shown once and dropped, so that the run ends with its
// own exit status. Each case runs in a child.
#include <gtest/gtest.h>
#include <signal.h>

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
