// Signals around the flash: before the download they end the run, from it
// on they are held and act only at the end. Each case runs in a child.
#include <gtest/gtest.h>
#include <signal.h>

#include "platform/common/run_signals.h"

namespace {

TEST(RunSignals, BeforeTheDownloadASignalEndsTheRun)
{
    EXPECT_EXIT(
        {
            run_signals_install();
            raise(SIGINT);
            if (run_signals_take_end() == SIGINT && !run_signals_take_held())
                run_signals_die(SIGINT);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "");
}

TEST(RunSignals, FromTheDownloadOnSignalsAreHeldAndActAtTheEnd)
{
    EXPECT_EXIT(
        {
            run_signals_install();
            run_signals_hold();
            raise(SIGTERM);
            raise(SIGHUP);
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
            run_signals_act();
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGHUP), "");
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
            run_signals_act();
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

TEST(RunSignals, WithoutASignalTheEndIsNormal)
{
    EXPECT_EXIT(
        {
            run_signals_install();
            run_signals_hold();
            run_signals_act();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
