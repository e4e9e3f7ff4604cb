// What the kernel tells of why the device was last reset, for the one log
// line of a boot that follows an unclean shutdown. Read from sysfs, which
// the units' sandbox leaves readable; most devices report nothing there.
#pragma once

namespace usage_statistics {

inline constexpr char SYSFS_DIR[] = "/sys";

// Names what the kernel below `sysfs_dir` reports: the boot status of each
// watchdog that has one (class/watchdog/*/bootstatus, not 0), and the
// power-on reason of each platform device that gives one
// (devices/platform/.../power_on_reason). A newly allocated text, or null
// where nothing is reported or nothing can be read.
char *kernel_reset_cause(const char *sysfs_dir);

}  // namespace usage_statistics
