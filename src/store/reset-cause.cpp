#include "reset-cause.h"

#include <cstdlib>
#include <glib.h>
#include <linux/watchdog.h>

namespace usage_statistics {

namespace {

// What a watchdog's boot status flags say (linux/watchdog.h), in words.
struct status_flag {
    unsigned long flag;
    const char *meaning;
};
constexpr status_flag WATCHDOG_STATUS[] = {
    {WDIOF_CARDRESET, "the watchdog reset the system"},
    {WDIOF_OVERHEAT, "overheating"},
    {WDIOF_FANFAULT, "a fan failure"},
    {WDIOF_EXTERN1, "external relay 1"},
    {WDIOF_EXTERN2, "external relay 2"},
    {WDIOF_POWERUNDER, "a power failure"},
    {WDIOF_POWEROVER, "overvoltage"},
};

// How deep below devices/platform a device with a power-on reason is looked
// for: the reset controllers that report one sit on a bus or two below it.
constexpr int PLATFORM_DEPTH = 4;

// A sysfs attribute's first line, newly allocated, or null.
char *read_attribute(const char *path) {
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(path, &text, nullptr, nullptr))
        return nullptr;
    g_strchomp(text);
    return *text ? static_cast<char *>(g_steal_pointer(&text)) : nullptr;
}

// The entries of a directory, sorted so that a line names them in one order.
GPtrArray *sorted_entries(const char *dir) {
    GPtrArray *names = g_ptr_array_new_with_free_func(g_free);
    g_autoptr(GDir) d = g_dir_open(dir, 0, nullptr);
    if (!d)
        return names;
    while (const char *name = g_dir_read_name(d))
        g_ptr_array_add(names, g_strdup(name));
    g_ptr_array_sort(names, [](gconstpointer a, gconstpointer b) {
        return g_strcmp0(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
    });
    return names;
}

void add_watchdogs(const char *sysfs_dir, GPtrArray *found) {
    g_autofree char *class_dir = g_build_filename(sysfs_dir, "class", "watchdog", nullptr);
    g_autoptr(GPtrArray) names = sorted_entries(class_dir);
    for (guint i = 0; i < names->len; i++) {
        const char *name = static_cast<const char *>(names->pdata[i]);
        g_autofree char *path = g_build_filename(class_dir, name, "bootstatus", nullptr);
        g_autofree char *text = read_attribute(path);
        unsigned long status = text ? strtoul(text, nullptr, 0) : 0;
        if (status == 0)
            continue;
        GString *line = g_string_new(nullptr);
        g_string_printf(line, "%s boot status 0x%lx", name, status);
        const char *separator = " (";
        for (const auto &f : WATCHDOG_STATUS) {
            if (status & f.flag) {
                g_string_append_printf(line, "%s%s", separator, f.meaning);
                separator = ", ";
            }
        }
        if (*separator == ',')
            g_string_append_c(line, ')');
        g_ptr_array_add(found, g_string_free(line, FALSE));
    }
}

// Device directories only: their links (driver, subsystem, suppliers) lead
// elsewhere in the tree, or back.
void add_power_on_reasons(const char *dir, int depth, GPtrArray *found) {
    g_autofree char *path = g_build_filename(dir, "power_on_reason", nullptr);
    g_autofree char *reason = read_attribute(path);
    if (reason) {
        g_autofree char *device = g_path_get_basename(dir);
        g_ptr_array_add(found, g_strdup_printf("%s power-on reason \"%s\"", device, reason));
    }
    if (depth == 0)
        return;
    g_autoptr(GPtrArray) names = sorted_entries(dir);
    for (guint i = 0; i < names->len; i++) {
        g_autofree char *child = g_build_filename(dir, static_cast<const char *>(names->pdata[i]), nullptr);
        if (g_file_test(child, G_FILE_TEST_IS_DIR) && !g_file_test(child, G_FILE_TEST_IS_SYMLINK))
            add_power_on_reasons(child, depth - 1, found);
    }
}

}  // namespace

char *kernel_reset_cause(const char *sysfs_dir) {
    g_autoptr(GPtrArray) found = g_ptr_array_new_with_free_func(g_free);
    add_watchdogs(sysfs_dir, found);
    g_autofree char *platform = g_build_filename(sysfs_dir, "devices", "platform", nullptr);
    add_power_on_reasons(platform, PLATFORM_DEPTH, found);
    if (found->len == 0)
        return nullptr;
    g_ptr_array_add(found, nullptr);
    return g_strjoinv("; ", reinterpret_cast<char **>(found->pdata));
}

}  // namespace usage_statistics
