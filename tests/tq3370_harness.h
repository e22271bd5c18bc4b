// A simulated PC with its TQ3370 for the host-interface and model tests.
#ifndef KELVAROS_TESTS_TQ3370_HARNESS_H
#define KELVAROS_TESTS_TQ3370_HARNESS_H

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "display/display.h"
#include "ports/hostif.h"
#include "steps/image.h"
#include "platform/machine/tq3370.h"
#include "sim_harness.h"

// Powers the PC on with kelvaros-sim's own options and paints the frame,
// as the run does before any controller traffic. The machine has no USB
// legacy traps unless the options choose a chipset: these tests talk to the
// controller itself.
inline Tq3370 &boot(const std::vector<std::string> &sim_args = {})
{
    SimOptions options;
    std::string error;
    std::vector<std::string> args{"--chipset", "no-pci"};
    args.insert(args.end(), sim_args.begin(), sim_args.end());
    if (!sim_parse_options(args, options, error))
        throw std::runtime_error(error);
    sim_reset(options.config);
    kbc_start();
    display_start();
    images_start();
    paint_frame();
    return *tq3370();
}

// The burner record as load_burner_code would leave it.
inline void set_burner_image(const std::vector<uint8_t> &bytes)
{
    burner_image.base = far_alloc(uint32_t(bytes.size()));
    burner_image.length = uint32_t(bytes.size());
    FarPtr p = burner_image.base;
    for (uint8_t b : bytes)
        *p++ = b;
    burner_image.pos = p;
}

// Bytes that look like code, different for each length.
inline std::vector<uint8_t> code_bytes(size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = uint8_t(i * 37 + length);
    return bytes;
}

// One port access seen on its way to the devices behind.
struct Access {
    bool write;
    uint16_t port;
    uint8_t value;
    bool interrupts_enabled;
};

// Sits in front of the model on the bus and logs what passes.
class Recorder : public SimPortDevice {
public:
    explicit Recorder(std::shared_ptr<SimPortDevice> behind) : behind_(behind) {}
    bool claims(uint16_t port) const override { return behind_->claims(port); }
    uint8_t in(uint16_t port, uint64_t now) override
    {
        uint8_t value = behind_->in(port, now);
        log.push_back(Access{false, port, value, sim().interrupts_enabled});
        return value;
    }
    void out(uint16_t port, uint8_t value, uint64_t now) override
    {
        log.push_back(Access{true, port, value, sim().interrupts_enabled});
        behind_->out(port, value, now);
    }
    std::vector<Access> writes() const
    {
        std::vector<Access> w;
        for (const Access &a : log)
            if (a.write)
                w.push_back(a);
        return w;
    }
    std::vector<Access> log;

private:
    std::shared_ptr<SimPortDevice> behind_;
};

// Puts a recorder in front of the model.
inline Recorder &record_model()
{
    std::shared_ptr<SimPortDevice> model;
    for (auto &d : sim().devices)
        if (dynamic_cast<Tq3370 *>(d.get()) != nullptr)
            model = d;
    auto recorder = std::make_shared<Recorder>(model);
    sim().devices.insert(sim().devices.begin(), recorder);
    return *recorder;
}

// Columns from..to of the current step line.
inline std::string step_line_span(int from, int to)
{
    return screen_span(step_screen_row(step_cursor.row), from, to);
}

#endif
