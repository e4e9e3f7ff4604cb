// Unit tests of what the kernel's sysfs says of the last reset, on a tree of
// the test's own in a temporary directory.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>

#include "file_fixture.h"
#include "reset-cause.h"

using namespace usage_statistics;

namespace {

// A reset controller as an at91 SoC has it, a bus or two below the platform.
const std::string RESET_CONTROLLER = "devices/platform/ahb/ahb:apb/fffffe00.reset-controller";

TEST_F(FileTest, KernelResetCauseTable) {
    struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files;  // path below the sysfs root, contents
        std::vector<std::pair<std::string, std::string>> links;  // path, where it leads
        std::optional<std::string> cause;
    } cases[] = {
        {"nothing reported", {}, {}, std::nullopt},
        {"a watchdog without a reset", {{"class/watchdog/watchdog0/bootstatus", "0\n"}}, {}, std::nullopt},
        {"a watchdog's reset", {{"class/watchdog/watchdog0/bootstatus", "32\n"}}, {},
         "watchdog0 boot status 0x20 (the watchdog reset the system)"},
        {"a watchdog's reset for a power failure", {{"class/watchdog/watchdog0/bootstatus", "48\n"}}, {},
         "watchdog0 boot status 0x30 (the watchdog reset the system, a power failure)"},
        {"a flag without a meaning", {{"class/watchdog/watchdog0/bootstatus", "256\n"}}, {},
         "watchdog0 boot status 0x100"},
        {"two watchdogs, one with a reset",
         {{"class/watchdog/watchdog0/bootstatus", "0\n"}, {"class/watchdog/watchdog1/bootstatus", "32\n"}}, {},
         "watchdog1 boot status 0x20 (the watchdog reset the system)"},
        {"a power-on reason", {{RESET_CONTROLLER + "/power_on_reason", "watchdog timeout\n"}}, {},
         "fffffe00.reset-controller power-on reason \"watchdog timeout\""},
        {"an empty power-on reason", {{RESET_CONTROLLER + "/power_on_reason", "\n"}}, {}, std::nullopt},
        {"both",
         {{"class/watchdog/watchdog0/bootstatus", "32\n"}, {RESET_CONTROLLER + "/power_on_reason", "brown-out reset\n"}},
         {},
         "watchdog0 boot status 0x20 (the watchdog reset the system); "
         "fffffe00.reset-controller power-on reason \"brown-out reset\""},
        // The walk follows no link (sysfs links lead back into the tree) and
        // goes only so deep.
        {"only through a link", {{"elsewhere/reset/power_on_reason", "software reset\n"}},
         {{"devices/platform/reset", "../../elsewhere/reset"}}, std::nullopt},
        {"too deep", {{"devices/platform/a/b/c/d/e/power_on_reason", "software reset\n"}}, {}, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = dir / c.name;
        fs::create_directories(root / "devices/platform");
        for (const auto &[path, text] : c.files)
            put(root / path, text);
        for (const auto &[path, target] : c.links)
            fs::create_symlink(target, root / path);
        g_autofree char *cause = kernel_reset_cause(root.c_str());
        EXPECT_EQ(cause ? std::optional<std::string>(cause) : std::nullopt, c.cause);
    }
    // No sysfs at all.
    g_autofree char *none = kernel_reset_cause(p("missing").c_str());
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(logged, std::vector<log_line>{});
}

}  // namespace
