#include "boot-identity.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include "handles.h"

namespace usage_statistics {

namespace {

constexpr char BOOT_ID_PATH[] = "/proc/sys/kernel/random/boot_id";
// PID 1's own socket: there before the bus runs (the boot step runs before
// it), root's only, and the manager answers on it itself.
constexpr char MANAGER_ADDRESS[] = "unix:path=/run/systemd/private";
constexpr char MANAGER_SERVICE[] = "org.freedesktop.systemd1";
constexpr char MANAGER_PATH[] = "/org/freedesktop/systemd1";
constexpr char MANAGER_INTERFACE[] = "org.freedesktop.systemd1.Manager";
// PID 1 answers within milliseconds; one that does not is taken for one
// that cannot be asked, and the boot step goes on without it.
constexpr uint64_t MANAGER_TIMEOUT_USEC = 5000000;

void read_boot_id(char (&out)[BOOT_IDENTITY_MAX]) {
    out[0] = '\0';
    unique_fd fd{open(BOOT_ID_PATH, O_RDONLY | O_NOCTTY | O_CLOEXEC)};
    if (!fd)
        return;
    char buf[BOOT_IDENTITY_MAX];
    ssize_t n;
    do
        n = read(fd.get(), buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return;
    buf[n] = '\0';
    size_t len = strcspn(buf, " \n");
    if (len == 0 || len >= BOOT_IDENTITY_MAX)
        return;
    memcpy(out, buf, len);
    out[len] = '\0';
}

void read_manager_generation(char (&out)[BOOT_IDENTITY_MAX]) {
    out[0] = '\0';
    US_CLEANUP(sd_bus_unrefp) sd_bus *bus = nullptr;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, MANAGER_ADDRESS) < 0 ||
        sd_bus_set_method_call_timeout(bus, MANAGER_TIMEOUT_USEC) < 0 || sd_bus_start(bus) < 0)
        return;
    // The soft-reboot count where the manager keeps one (systemd 256 and
    // later); else the time its userspace started, which a soft reboot
    // (systemd 254 and 255) sets anew and a restart of a unit keeps.
    uint32_t soft_reboots = 0;
    if (sd_bus_get_property_trivial(bus, MANAGER_SERVICE, MANAGER_PATH, MANAGER_INTERFACE, "SoftRebootsCount",
                                    nullptr, 'u', &soft_reboots) >= 0) {
        (void) snprintf(out, sizeof out, "s%" PRIu32, soft_reboots);
        return;
    }
    uint64_t userspace_usec = 0;
    if (sd_bus_get_property_trivial(bus, MANAGER_SERVICE, MANAGER_PATH, MANAGER_INTERFACE,
                                    "UserspaceTimestampMonotonic", nullptr, 't', &userspace_usec) >= 0 &&
        userspace_usec > 0)
        (void) snprintf(out, sizeof out, "u%" PRIu64, userspace_usec);
}

}  // namespace

void read_boot_identity(boot_identity *ret) {
    read_boot_id(ret->boot_id);
    read_manager_generation(ret->manager);
}

}  // namespace usage_statistics
