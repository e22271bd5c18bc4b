// A fake sysfs/procfs tree under a test's own directory, for the kernel's
// side of a real PC as the Linux tool reads and writes it.
#ifndef KELVAROS_TESTS_FAKE_ROOT_H
#define KELVAROS_TESTS_FAKE_ROOT_H

#include <cstdint>
#include <filesystem>
#include <string>

#include "sim_harness.h"

struct FakeRoot {
    inline static const std::string UHCI = "sys/bus/pci/devices/0000:00:1d.0/";
    TempDir dir;
    const std::string &path() const { return dir.path(); }

    // A file of the tree, its directories made first.
    void put(const std::string &name, const std::string &bytes) const
    {
        std::filesystem::create_directories(std::filesystem::path(dir.file(name)).parent_path());
        dir.write(name, bytes);
    }
    std::string get(const std::string &name) const { return dir.exists(name) ? dir.read(name) : "(none)"; }

    // The i8042 driver bound to its device, as the kernel shows it; what
    // the tool writes into bind and unbind stays in those files.
    void i8042_bound() const
    {
        put("sys/bus/platform/drivers/i8042/i8042/modalias", "platform:i8042\n");
        put("sys/bus/platform/drivers/i8042/bind", "");
        put("sys/bus/platform/drivers/i8042/unbind", "");
    }

    // The ACPI EC driver on 0x62/0x66, its GPE 0x10 in an SSDT.
    void ec_owned(const std::string &gpe_state = "       3  EN     enabled      unmasked\n") const
    {
        put("proc/ioports", "0000-0cf7 : PCI Bus 0000:00\n  0060-0060 : keyboard\n  0062-0062 : EC data\n"
                            "  0064-0064 : keyboard\n  0066-0066 : EC cmd\n");
        put("sys/firmware/acpi/tables/SSDT1", std::string("SSDT\x40\0\0\0", 8) + "\x5b\x82\x08" +
                                                  std::string("EC0_\x08_GPE\x0a\x10", 11));
        put("sys/firmware/acpi/interrupts/gpe10", gpe_state);
    }

    // The driver's files without its device: unbound.
    void i8042_unbound() const
    {
        put("sys/bus/platform/drivers/i8042/bind", "");
        put("sys/bus/platform/drivers/i8042/unbind", "");
    }

    // ICH9's first UHCI function (00:1d.0) as libpci reads it from sysfs,
    // its legacy-support register 0xC0 holding legacy.
    void ich9_uhci(uint16_t legacy) const
    {
        std::string config(256, '\0');
        const unsigned char head[] = {0x86, 0x80, 0x34, 0x29, 0, 0, 0, 0, 0x03, 0x00, 0x03, 0x0C};
        config.replace(0, sizeof head, reinterpret_cast<const char *>(head), sizeof head);
        config[0xC0] = char(legacy & 0xFF);
        config[0xC1] = char(legacy >> 8);
        put(UHCI + "config", config);
        put(UHCI + "vendor", "0x8086\n");
        put(UHCI + "device", "0x2934\n");
        put(UHCI + "class", "0x0c0300\n");
    }
    uint16_t legacy() const
    {
        std::string config = get(UHCI + "config");
        return uint16_t(uint8_t(config.at(0xC0)) | uint8_t(config.at(0xC1)) << 8);
    }

    // The kernel's log as a plain file, to read what was written into it.
    void kmsg() const { put("dev/kmsg", ""); }

    // A laptop's battery and its adapter.
    void power(const char *battery_status, const char *adapter_online) const
    {
        put("sys/class/power_supply/BAT0/type", "Battery\n");
        put("sys/class/power_supply/BAT0/status", std::string(battery_status) + "\n");
        put("sys/class/power_supply/BAT0/present", "1\n");
        if (adapter_online != nullptr) {
            put("sys/class/power_supply/AC/type", "Mains\n");
            put("sys/class/power_supply/AC/online", std::string(adapter_online) + "\n");
        }
    }
};

#endif
