// The PCI BIOS of INT 1Ah AH=B1h, answered from libpci. Only the kernel's
// own interfaces (sysfs, then /proc) are used: libpci's direct methods would
// program ports 0xCF8/0xCFC behind the kernel's back.
// The register map comes first: libpci's headers define some of its names
// as macros (of the same values).
#include "../../maps/pci_regs.h"
#include "linux_backend.h"
#include "linux_host.h"

extern "C" {
#include <pci/pci.h>
}

#include <csetjmp>

// An access abandoned after a libpci error: its state is not to be trusted,
// so it is never cleaned up, only kept within reach to the end.
pci_access *linux_pci_abandoned[2];

namespace {

const uint8_t PCI_SET_FAILED = 0x88;  // AH: the write did not take

pci_access *pci = nullptr;
bool pci_tried = false;
uint8_t last_bus = 0;
sigjmp_buf pci_escape;

// libpci's error callback must not return; its messages must not reach
// the screen. Warnings and debugging are dropped for the same reason. The
// GNU attribute, as libpci declares the hook: clang takes it into the
// function's type, which the standard attribute is not.
__attribute__((noreturn)) void pci_fail(char *, ...) { siglongjmp(pci_escape, 1); }
void pci_quiet(char *, ...) {}

bool reaches_config_space(pci_access *a)
{
    pci_scan_bus(a);
    bool any = false;
    for (pci_dev *d = a->devices; d != nullptr; d = d->next) {
        if (pci_read_word(d, PCI_VENDOR_ID) != PCI_ABSENT)
            any = true;
        if (d->bus > last_bus)
            last_bus = uint8_t(d->bus);
    }
    return any;
}

// libpci reads the kernel's files under the same root as the rest.
void set_root(pci_access *a)
{
    if (host_root().empty())
        return;
    std::string sysfs = host_root() + "/sys/bus/pci", proc = host_root() + "/proc/bus/pci";
    pci_set_param(a, const_cast<char *>("sysfs.path"), const_cast<char *>(sysfs.c_str()));
    pci_set_param(a, const_cast<char *>("proc.path"), const_cast<char *>(proc.c_str()));
}

pci_access *pci_open()
{
    if (pci_tried)
        return pci;
    pci_tried = true;
    const int methods[] = {PCI_ACCESS_SYS_BUS_PCI, PCI_ACCESS_PROC_BUS_PCI};
    for (size_t i = 0; i < 2; ++i) {
        int method = methods[i];
        pci_access *volatile a = pci_alloc();
        linux_pci_abandoned[i] = a;
        a->error = pci_fail;
        a->warning = pci_quiet;
        a->debug = pci_quiet;
        a->method = unsigned(method);
        if (sigsetjmp(pci_escape, 0) == 0) {
            set_root(a);
            pci_init(a);
            if (reaches_config_space(a)) {
                pci = a;
                return pci;
            }
            pci_cleanup(a);
            linux_pci_abandoned[i] = nullptr;
        }
        // After an error libpci's state is not to be trusted: leave it.
    }
    return nullptr;
}

uint16_t read_word(uint8_t bus, uint8_t devfn, uint8_t reg)
{
    volatile uint16_t value = PCI_ABSENT;
    if (sigsetjmp(pci_escape, 0) == 0) {
        pci_dev *d = pci_get_dev(pci, 0, bus, devfn >> 3, devfn & 7);
        value = pci_read_word(d, reg);  // all ones when nothing answers
        pci_free_dev(d);
    }
    return value;
}

bool write_byte(uint8_t bus, uint8_t devfn, uint8_t reg, uint8_t value)
{
    volatile bool done = false;
    if (sigsetjmp(pci_escape, 0) == 0) {
        pci_dev *d = pci_get_dev(pci, 0, bus, devfn >> 3, devfn & 7);
        done = pci_write_byte(d, reg, value) != 0;
        pci_free_dev(d);
    }
    return done;
}

void set_ah(BiosRegs *r, uint8_t ah) { r->ax = uint16_t((r->ax & 0x00FF) | ah << 8); }

}  // namespace

void linux_pci_bios(BiosRegs *r)
{
    uint8_t function = uint8_t(r->ax & 0xFF);
    if (pci_open() == nullptr) {
        // No PCI BIOS: carry set, AH as it was.
        r->carry = 1;
        return;
    }
    uint8_t bus = uint8_t(r->bx >> 8), devfn = uint8_t(r->bx & 0xFF), reg = uint8_t(r->di);
    switch (function) {
    case PCI_BIOS_PRESENT:
        r->ax = PCI_MECHANISM_1;
        r->bx = PCI_INTERFACE_2_10;
        r->cx = last_bus;
        r->dx = PCI_SIGNATURE_LOW;
        r->carry = 0;
        return;
    case PCI_READ_CONFIG_WORD:
        r->cx = read_word(bus, devfn, reg);
        set_ah(r, PCI_SUCCESSFUL);
        r->carry = 0;
        return;
    case PCI_WRITE_CONFIG_BYTE: {
        linux_before_change();  // a refusal comes before the legacy traps are cleared
        bool done = write_byte(bus, devfn, reg, uint8_t(r->cx & 0xFF));
        set_ah(r, done ? PCI_SUCCESSFUL : PCI_SET_FAILED);
        r->carry = done ? 0 : 1;
        return;
    }
    default:
        set_ah(r, PCI_FUNC_NOT_SUPPORTED);
        r->carry = 1;
    }
}
