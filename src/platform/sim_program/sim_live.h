// kelvaros-sim's live view: the simulated screen in the terminal as the run
// goes, with the bus paced to the model's clock so that a person sees the
// bar move.
#ifndef KELVAROS_SIM_LIVE_H
#define KELVAROS_SIM_LIVE_H

#include <cstdint>
#include <string>

#include "../machine/sim_machine.h"

class SimLive : public SimObserver {
public:
    // paced: hold the bus to about real speed; terminal_keys: the operator
    // types at the terminal (or standard input) rather than from a key
    // script; plain: the screen as plain lines rather than live.
    SimLive(bool paced, bool terminal_keys, bool plain);

    void bus_access() override;
    void download_begins() override;
    void delayed() override;
    bool key(uint8_t *key) override;
    void drop_typeahead() override;

    // The end of the run: the terminal given back with the final screen.
    // A signal held during the flash is the caller's to act on after it.
    void finish();

private:
    void poll();
    void pace();
    void show_lines_before_clear();
    void end_lines_before_clear();
    void show_final_screen();

    bool paced_;
    bool terminal_keys_;
    bool plain_;
    bool started_ = false;
    uint64_t start_us_ = 0, start_clock_ = 0, paced_clock_ = 0;
    size_t lines_shown_ = 0;  // bytes of the text before the clear already shown
    bool ending_ = false;
};

#endif
