// Unit tests of the counter store, on temporary directories only, with the
// fault seam of fault_seam.h.

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "counter-store.h"
#include "fault_seam.h"
#include "file_fixture.h"

using namespace usage_statistics;

namespace {

std::string parent_of(const std::string &path) {
    return fs::path(path).parent_path().string();
}

// The steps on the store whose files these are: the usage-time step on the
// total's directory and the snapshot's, as the program's store has them.
int update_files(const std::string &total, const std::string &snapshot, int32_t *out_total) {
    EXPECT_EQ(fs::path(total).filename(), USAGE_TOTAL_NAME);
    EXPECT_EQ(fs::path(snapshot).filename(), SNAPSHOT_NAME);
    const std::string state = parent_of(total), run = parent_of(snapshot);
    return update_usage_time({state.c_str(), run.c_str()}, out_total);
}

// What an increment that fails says last.
constexpr char INCREMENT_FAILED[] = "Failed to update the counter";

// An increment of the counter at `path`, in its store's state directory.
int increment(const std::string &path) {
    const std::string state = parent_of(path), name = fs::path(path).filename().string();
    return increment_counter_file({state.c_str(), state.c_str()}, name.c_str(), "the counter");
}

class Store : public FileTest {
public:
    // A usage-time case also starts without its two state directories.
    void next_usage_case() {
        fs::remove_all(p("persistent"));
        fs::remove_all(p("run"));
        next_case();
    }
};

// ----- The reader -----

struct read_case {
    std::string text;
    int32_t expected;
};

const read_case read_cases[] = {
    {"0", 0},
    {"42", 42},
    {"-3", -3},
    {"+7", 7},
    {"007", 7},
    {" \t\n\v\f\r12", 12},
    {"12\n", 12},
    {"12abc", 12},
    {"12 34", 12},
    {"12.9", 12},
    {"", 0},
    {"abc", 0},
    {"-", 0},
    {"+", 0},
    {"+-5", 0},
    {"- 5", 0},
    {"0x1A", 0},
    {"\x1c" "5", 0},  // a separator, not white space in the C locale
    {"\xa0" "5", 0},  // no-break space is no blank either
    {std::string("1\0" "2", 3), 1},
    {std::string("\0" "5", 2), 0},
    {"2147483647", INT32_MAX},
    {"2147483648", INT32_MAX},
    {"99999999999", INT32_MAX},
    {"99999999999999999999999999", INT32_MAX},
    {"-2147483648", INT32_MIN},
    {"-2147483649", INT32_MIN},
    {"-99999999999", INT32_MIN},
    {"-99999999999999999999999999", INT32_MIN},
};

TEST(ParseCounter, FollowsTheReadingRules) {
    for (const auto &c : read_cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(parse_counter(c.text.c_str()), c.expected);
    }
}

TEST_F(Store, ReadCounterFileConvertsEveryReadableFile) {
    for (const auto &c : read_cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        put(p("counter"), c.text);
        int32_t value = 77;
        _read_counter_file(p("counter").c_str(), &value);
        EXPECT_EQ(value, c.expected);
    }
    EXPECT_EQ(logged, std::vector<log_line>{});
}

TEST_F(Store, ReadCounterFileReadsOnlyTheStartOfTheFile) {
    const std::pair<std::string, int32_t> cases[] = {
        // The whole first page counts...
        {std::string(COUNTER_READ_MAX - 2, ' ') + "42", 42},
        {std::string(COUNTER_READ_MAX - 2, '0') + "42" + std::string(100, '9'), 42},
        // ...and nothing after it.
        {std::string(COUNTER_READ_MAX, ' ') + "42", 0},
    };
    for (const auto &[text, expected] : cases) {
        SCOPED_TRACE(text.size());
        put(p("counter"), text);
        int32_t value = 77;
        _read_counter_file(p("counter").c_str(), &value);
        EXPECT_EQ(value, expected);
    }
}

// What an update reads: the same reader, with the reason when it cannot.
struct stored_case {
    const char *name;
    std::string rel;  // the counter's path in the test's directory
    std::function<void(Store &, const std::string &)> arrange;
    std::deque<step> open_script, pread_script;  // the counter's open() calls, the reader's pread() calls
    std::optional<int32_t> value;                // read; none: it fails
    GFileError code;
    std::string why;  // the message, with %s for the file's name
};

const auto holding_41 = [](Store &, const std::string &path) { put(path, "41"); };
// Root without capabilities, as the units run the program, may not open a
// file of mode 0000: the fault seam stands in for that refusal.
const step refused{.error = EACCES};
const step eio{.error = EIO};

// Whatever stands at the path, the reader neither blocks (a FIFO would wait
// for a writer) nor runs out of memory (/dev/zero never ends; a huge file):
// only the start of a regular file is read.
const stored_case stored_cases[] = {
    {"no file", "counter", [](Store &, const std::string &) {}, {}, {}, 0, {}, ""},
    {"a link to nowhere", "counter",
     [](Store &s, const std::string &path) { fs::create_symlink(s.p("nowhere"), path); }, {}, {}, 0, {}, ""},
    {"no directory", "missing/dir/counter", [](Store &, const std::string &) {}, {}, {}, 0, {}, ""},
    {"a file where a directory should be", "a-file/counter",
     [](Store &s, const std::string &) { put(s.p("a-file"), "7"); }, {}, {}, 0, {}, ""},
    {"a number", "counter", holding_41, {}, {}, 41, {}, ""},
    {"a read interrupted by a signal", "counter", holding_41, {}, {{.error = EINTR}}, 41, {}, ""},
    {"a huge sparse file", "counter",
     [](Store &, const std::string &path) {
         put(path, "41");
         fs::resize_file(path, std::uintmax_t{2} << 30);
     },
     {}, {}, 41, {}, ""},
    {"an I/O error on opening", "counter", holding_41, {{.error = EIO}}, {}, std::nullopt, G_FILE_ERROR_IO,
     "Failed to open file '%s': Input/output error"},
    {"an I/O error on reading", "counter", holding_41, {}, {{.error = EIO}}, std::nullopt, G_FILE_ERROR_IO,
     "Failed to read file '%s': Input/output error"},
    {"a directory", "counter", [](Store &, const std::string &path) { fs::create_directories(path); }, {}, {},
     std::nullopt, G_FILE_ERROR_ISDIR, "Failed to read file '%s': Is a directory"},
    {"a FIFO", "counter", [](Store &, const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, {},
     {}, std::nullopt, G_FILE_ERROR_FAILED, "Failed to read file '%s': not a regular file"},
    {"a link to /dev/zero", "counter", [](Store &, const std::string &path) { fs::create_symlink("/dev/zero", path); },
     {}, {}, std::nullopt, G_FILE_ERROR_FAILED, "Failed to read file '%s': not a regular file"},
    {"a link to /dev/null", "counter", [](Store &, const std::string &path) { fs::create_symlink("/dev/null", path); },
     {}, {}, std::nullopt, G_FILE_ERROR_FAILED, "Failed to read file '%s': not a regular file"},
    // The earlier implementation's files: mode 0000, root's, given back
    // their mode and read...
    {"mode 0000, ours", "counter",
     [](Store &, const std::string &path) {
         put(path, "41");
         ASSERT_EQ(chmod(path.c_str(), 0), 0);
     },
     {refused}, {}, 41, {}, ""},
    // ...but nobody else's file, and no file with a second name.
    {"mode 0000, another user's", "counter",
     [](Store &, const std::string &path) {
         put(path, "41");
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         ASSERT_EQ(chmod(path.c_str(), 0), 0);
     },
     {refused}, {}, std::nullopt, G_FILE_ERROR_ACCES, "Failed to open file '%s': Permission denied"},
    {"mode 0000, a second name of another file", "counter",
     [](Store &s, const std::string &path) {
         put(s.p("other"), "41");
         ASSERT_EQ(chmod(s.p("other").c_str(), 0), 0);
         ASSERT_EQ(link(s.p("other").c_str(), path.c_str()), 0);
     },
     {refused}, {}, std::nullopt, G_FILE_ERROR_ACCES, "Failed to open file '%s': Permission denied"},
    // Refused, and nothing there to look at: a directory this process may not
    // search. It is the refusal that counts, not what the look found.
    {"refused, with nothing to see", "counter", [](Store &, const std::string &) {}, {refused}, {}, std::nullopt,
     G_FILE_ERROR_ACCES, "Failed to open file '%s': Permission denied"},
};

TEST_F(Store, ReadStoredCounterTable) {
    // As an update and `--mode show` read: no file is 0, and nothing logged.
    constexpr unsigned update_read = READ_MISSING_IS_ZERO | READ_QUIET;
    for (const auto &c : stored_cases) {
        SCOPED_TRACE(c.name);
        for (bool property_read : {true, false}) {
            SCOPED_TRACE(property_read ? "as a property read" : "as an update reads");
            next_case();
            for (const char *d : {"counter", "missing", "a-file", "other"})
                fs::remove_all(p(d));
            const std::string path = p(c.rel);
            c.arrange(*this, path);
            open_seam = {.script = c.open_script, .path = path};
            pread_seam.script = c.pread_script;

            int32_t value = 77;
            if (property_read) {
                // A property read gives what it can read, and else leaves the
                // variable (which every caller set to 0).
                _read_counter_file(path.c_str(), &value);
                EXPECT_EQ(value, c.value && fs::exists(path) ? *c.value : 77);
            } else {
                GError *error = nullptr;
                EXPECT_EQ(read_counter_at(AT_FDCWD, nullptr, path.c_str(), update_read, &value, &error) >= 0,
                          c.value.has_value());
                EXPECT_EQ(value, c.value.value_or(77));
                if (c.value) {
                    EXPECT_EQ(error, nullptr);
                } else if (!error) {
                    ADD_FAILURE() << "no error record";
                } else {
                    EXPECT_EQ(error->domain, G_FILE_ERROR);
                    EXPECT_EQ(error->code, c.code);
                    g_autofree char *message = g_strdup_printf(c.why.c_str(), path.c_str());
                    EXPECT_STREQ(error->message, message);
                }
                g_clear_error(&error);
                // Without a slot, the same result.
                value = 77;
                open_seam = {.script = c.open_script, .path = path};
                pread_seam.script = c.pread_script;
                EXPECT_EQ(read_counter_at(AT_FDCWD, nullptr, path.c_str(), update_read, &value, nullptr) >= 0,
                          c.value.has_value());
                EXPECT_EQ(value, c.value.value_or(77));
            }
            EXPECT_EQ(logged, std::vector<log_line>{});
        }
        // Only our own file with one name is given its mode back.
        if (!c.open_script.empty() && c.open_script.front().error == EACCES && fs::is_regular_file(p("counter"))) {
            EXPECT_EQ(mode_of(p("counter")), c.value ? 0644u : 0u);
        }
    }
}

// ----- The writer -----

TEST_F(Store, AnIncrementStoresTheDigitsAlone) {
    const std::pair<int32_t, std::string> cases[] = {
        {1, "1"}, {0, "0"}, {-3, "-3"}, {INT32_MIN, "-2147483648"}, {INT32_MAX, "2147483647"}, {1234, "1234"}};
    for (const auto &[value, text] : cases) {
        SCOPED_TRACE(text);
        fs::remove_all(p("a"));
        const std::string path = p("a/b/c/counter");
        // 1 from nothing: the directories made as well.
        if (value != 1)
            put(path, std::to_string(wrapping_sub(value, 1)));
        ASSERT_EQ(increment(path), 0);
        EXPECT_EQ(contents_of(path), text);
        EXPECT_EQ(mode_of(path), 0644u);
        for (const char *d : {"a", "a/b", "a/b/c"})
            EXPECT_EQ(mode_of(p(d)), 0755u) << d;
        EXPECT_EQ(entries(p("a/b/c")), (std::vector<std::string>{LOCK_FILE_NAME, "counter"}));
        int32_t back = 77;
        _read_counter_file(path.c_str(), &back);
        EXPECT_EQ(back, value);
    }
    EXPECT_EQ(logged, std::vector<log_line>{});
}

TEST_F(Store, AnIncrementReportsADirectoryThatCannotBeMade) {
    put(p("state"), "a regular file");
    ASSERT_EQ(increment(p("state/sub/counter")), STORE_FAILED);
    EXPECT_EQ(logged, errors({"Failed to create directories for " + p("state/sub") + ": Not a directory",
                              INCREMENT_FAILED}));
    EXPECT_EQ(contents_of(p("state")), "a regular file");
}

TEST_F(Store, AnIncrementReportsAFailedReplacement) {
    put(p("state/counter"), "5");
    rename_seam.script = {{.error = EXDEV}};
    ASSERT_EQ(increment(p("state/counter")), STORE_FAILED);
    EXPECT_EQ(logged, errors({"Could not write: Failed to rename file '" + p("state/counter.tmp") + "' to '" +
                                  p("state/counter") + "': g_rename() failed: Invalid cross-device link",
                              INCREMENT_FAILED}));
    EXPECT_EQ(entries(p("state")), (std::vector<std::string>{LOCK_FILE_NAME, "counter"}));
    EXPECT_EQ(contents_of(p("state/counter")), "5");
}

// ----- The usage-time step -----

struct usage_case {
    const char *name;
    std::optional<std::string> total, snapshot;  // stored contents, absent if none
    std::optional<long> uptime;                  // the reading; none: sysinfo fails
    int32_t new_total;
    std::string new_snapshot;
    std::vector<std::string> messages;
};

const usage_case usage_cases[] = {
    {"first update ever", std::nullopt, std::nullopt, 100, 100, "100", {}},
    {"first update of a boot", "500", std::nullopt, 100, 600, "100", {}},
    {"a later update", "500", "90", 100, 510, "100", {}},
    {"within the same second", "500", "100", 100, 500, "100", {}},
    {"the total wraps", "2147483647", "100", 101, INT32_MIN, "101", {}},
    {"a total without digits counts as 0", "none", "90", 100, 10, "100", {}},
#if LONG_MAX > INT32_MAX  // sysinfo's uptime is a long: beyond 32 bits only on 64-bit systems
    {"uptime beyond 32 bits", "0", std::nullopt, (1L << 32) + 5, 5, "5", {}},
#endif
    {"the reading fails", "500", "90", std::nullopt, 500, "90", {"Failed at sysinfo call: Bad address"}},
};

TEST_F(Store, UpdateUsageTimeTable) {
    const std::string total = p("persistent/uptime"), snapshot = p("run/uptime-snapshot");
    for (const auto &c : usage_cases) {
        SCOPED_TRACE(c.name);
        next_usage_case();
        if (c.total)
            put(total, *c.total);
        if (c.snapshot)
            put(snapshot, *c.snapshot);
        sysinfo_seam.script.push_back(c.uptime ? step{.value = *c.uptime} : step{.error = EFAULT});
        int32_t out = 12345;
        EXPECT_EQ(update_files(total, snapshot, &out), 0);
        EXPECT_EQ(out, c.new_total);
        EXPECT_EQ(contents_of(total), std::to_string(c.new_total));
        EXPECT_EQ(contents_of(snapshot), c.new_snapshot);
        EXPECT_EQ(sysinfo_seam.calls, 1);
        std::vector<log_line> expected;
        for (const auto &m : c.messages)
            expected.push_back({ERROR_LEVEL, m});
        EXPECT_EQ(logged, expected);
        EXPECT_EQ(mode_of(p("persistent")), 0755u);
        EXPECT_EQ(mode_of(p("run")), 0755u);
        EXPECT_EQ(entries(p("persistent")), (std::vector<std::string>{LOCK_FILE_NAME, "uptime"}));
        EXPECT_EQ(entries(p("run")), std::vector<std::string>{"uptime-snapshot"});
    }
}

TEST(UsageTotalAfter, AddsTheTimeSinceTheSnapshotIn32Bits) {
    EXPECT_EQ(usage_total_after(500, 90, 100), 510);
    EXPECT_EQ(usage_total_after(500, 0, 100), 600);
    EXPECT_EQ(usage_total_after(INT32_MAX, 100, 101), INT32_MIN);
    EXPECT_EQ(usage_total_after(0, INT32_MAX, INT32_MIN), 1);  // the uptime wrapped past 2^31 seconds
}

TEST_F(Store, UpdateUsageTimeAddsTheRealUptime) {
    const std::string total = p("persistent/uptime"), snapshot = p("run/uptime-snapshot");
    struct sysinfo before {}, after {};
    ASSERT_EQ(__real_sysinfo(&before), 0);
    int32_t out = -1;
    ASSERT_EQ(update_files(total, snapshot, &out), 0);
    ASSERT_EQ(__real_sysinfo(&after), 0);
    EXPECT_GE(out, before.uptime);
    EXPECT_LE(out, after.uptime);
    EXPECT_EQ(contents_of(total), std::to_string(out));
    // The snapshot is the reading that the total was computed with.
    EXPECT_EQ(contents_of(snapshot), std::to_string(out));
    // A null out_total is allowed.
    EXPECT_EQ(update_files(total, snapshot, nullptr), 0);
    EXPECT_EQ(logged, std::vector<log_line>{});
}

// Whichever write fails, the interval is counted once: by this update, or,
// when the snapshot cannot be written or the total certainly was not
// replaced (the snapshot is then put back, or removed if there was none),
// by the next. Only a total that may already have been replaced (its
// directory could not be synced after the rename) keeps the snapshot moved
// on, so that nothing is counted twice.
TEST_F(Store, UpdateUsageTimeNeverCountsAnIntervalTwice) {
    const std::string total = p("persistent/uptime"), snapshot = p("run/uptime-snapshot");
    const std::string total_tmp = total + ".tmp", snapshot_tmp = snapshot + ".tmp";
    // The update's calls: the snapshot's replacement (one write, its file's
    // fsync and its directory's, one close, one rename), then the total's.
    struct {
        const char *name;
        std::function<void()> arm;   // the fault
        std::string why;             // what "Could not write: " says
        bool total_may_be_replaced;  // the failure came after the total's rename
    } cases[] = {
        {"the snapshot cannot be created", [&] { open_seam = {.script = {eio}, .path = snapshot_tmp}; },
         "Failed to create file '" + snapshot_tmp + "': Input/output error", false},
        {"the total cannot be created", [&] { open_seam = {.script = {eio}, .path = total_tmp}; },
         "Failed to create file '" + total_tmp + "': Input/output error", false},
        {"the total cannot be written", [] { write_seam.script = {PASS, {.error = ENOSPC}}; },
         "Failed to write file '" + total_tmp + "': write() failed: No space left on device", false},
        {"the total cannot be synced", [] { fsync_seam.script = {PASS, PASS, eio}; },
         "Failed to sync file '" + total_tmp + "': Input/output error", false},
        {"the total cannot be closed", [] { close_seam.script = {PASS, eio}; }, g_strerror(EIO), false},
        {"the total cannot be renamed", [] { rename_seam.script = {PASS, {.error = EROFS}}; },
         "Failed to rename file '" + total_tmp + "' to '" + total + "': g_rename() failed: Read-only file system",
         false},
        {"the total's directory cannot be synced", [] { fsync_seam.script = {PASS, PASS, PASS, eio}; },
         "Failed to sync directory '" + p("persistent") + "': Input/output error", true},
    };
    for (const auto &c : cases) {
        for (std::optional<int32_t> before : {std::optional<int32_t>{90}, std::optional<int32_t>{}}) {
            SCOPED_TRACE(std::string(c.name) + (before ? "" : ", no snapshot before"));
            next_usage_case();
            put(total, "500");
            if (before)
                put(snapshot, std::to_string(*before));
            c.arm();
            sysinfo_seam.script = {{.value = 100}};
            int32_t out = 12345;
            EXPECT_EQ(update_files(total, snapshot, &out), STORE_FAILED);
            EXPECT_EQ(out, 12345);
            EXPECT_EQ(logged, errors({"Could not write: " + c.why, "Failed to update the total usage time"}));
            const int32_t from = before.value_or(0);
            if (c.total_may_be_replaced) {
                EXPECT_EQ(contents_of(total), std::to_string(500 + 100 - from));
                EXPECT_EQ(contents_of(snapshot), "100");
            } else {
                EXPECT_EQ(contents_of(total), "500");
                EXPECT_EQ(contents_of(snapshot), before ? std::optional(std::to_string(*before)) : std::nullopt);
            }
            // No temporary file is left behind.
            EXPECT_EQ(entries(p("persistent")), (std::vector<std::string>{LOCK_FILE_NAME, "uptime"}));
            EXPECT_EQ(entries(p("run")), before || c.total_may_be_replaced ? std::vector<std::string>{"uptime-snapshot"}
                                                                           : std::vector<std::string>{});

            // The next update, at the uptime 130: everything since the
            // snapshot that the failed update found, counted once.
            next_case();
            sysinfo_seam.script = {{.value = 130}};
            EXPECT_EQ(update_files(total, snapshot, &out), 0);
            EXPECT_EQ(out, 500 + 130 - from);
            EXPECT_EQ(contents_of(total), std::to_string(500 + 130 - from));
            EXPECT_EQ(contents_of(snapshot), "130");
            EXPECT_EQ(logged, std::vector<log_line>{});
        }
    }
}

// When the snapshot cannot be put back either, it stays moved on and the
// interval is lost (never counted twice), and the log says so.
TEST_F(Store, UpdateUsageTimeSaysWhenTheIntervalIsLost) {
    const std::string total = p("persistent/uptime"), snapshot = p("run/uptime-snapshot");
    const std::string total_tmp = total + ".tmp", snapshot_tmp = snapshot + ".tmp";
    const std::string no_space = "Could not write: Failed to write file '" + total_tmp +
                                 "': write() failed: No space left on device";
    const std::string lost = "Failed to put back the uptime snapshot: the interval since the last update is lost";
    const std::string failed = "Failed to update the total usage time";
    struct {
        const char *name;
        bool snapshot_before;  // 90, or none
        std::function<void()> arm;
        std::vector<log_line> messages;
        std::string snapshot_after;
        int32_t total_next;  // after the next update, at the uptime 130
    } cases[] = {
        {"the earlier snapshot cannot be written back", true,
         [] { write_seam.script = {PASS, {.error = ENOSPC}, eio}; },
         errors({no_space,
                 "Could not write: Failed to write file '" + snapshot_tmp + "': write() failed: Input/output error",
                 lost, failed}),
         "100", 500 + 130 - 100},
        {"the new snapshot cannot be removed", false,
         [&] {
             write_seam.script = {PASS, {.error = ENOSPC}};
             unlink_seam = {.script = {{.error = EROFS}}, .path = snapshot};
         },
         errors({no_space, "Failed to remove " + snapshot + ": Read-only file system", lost, failed}), "100",
         500 + 130 - 100},
        // Renamed into place, the earlier snapshot stands: nothing is lost.
        {"the directory of the snapshot written back cannot be synced", true,
         [] { fsync_seam.script = {PASS, PASS, eio, PASS, eio}; },
         errors({"Could not write: Failed to sync file '" + total_tmp + "': Input/output error",
                 "Could not write: Failed to sync directory '" + p("run") + "': Input/output error", failed}),
         "90", 500 + 130 - 90},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        next_usage_case();
        put(total, "500");
        if (c.snapshot_before)
            put(snapshot, "90");
        c.arm();
        sysinfo_seam.script = {{.value = 100}};
        EXPECT_EQ(update_files(total, snapshot, nullptr), STORE_FAILED);
        EXPECT_EQ(logged, c.messages);
        EXPECT_EQ(contents_of(total), "500");
        EXPECT_EQ(contents_of(snapshot), c.snapshot_after);
        EXPECT_EQ(entries(p("run")), std::vector<std::string>{"uptime-snapshot"});

        next_case();
        sysinfo_seam.script = {{.value = 130}};
        int32_t out = 12345;
        EXPECT_EQ(update_files(total, snapshot, &out), 0);
        EXPECT_EQ(out, c.total_next);
        EXPECT_EQ(contents_of(snapshot), "130");
    }
}

// ----- The unclean-shutdown count -----

// The count's files on the test's own directories, as the fixed paths have
// them: the count and the marker on the partition, the flag in the run
// directory, which every boot starts without.
struct boot_files {
    std::string count, marker, checked;

    // The store of these files: the count's directory and the flag's.
    int check(bool *counted = nullptr) const {
        const std::string state = parent_of(count), run = parent_of(checked);
        return check_unclean_shutdown({state.c_str(), run.c_str()}, counted);
    }
    int disarm() const {
        const std::string state = parent_of(marker), run = parent_of(checked);
        return record_orderly_shutdown({state.c_str(), run.c_str()});
    }
};

class UncleanShutdown : public Store {
public:
    boot_files files;

    void SetUp() override {
        Store::SetUp();
        files = {p("persistent/unclean-shutdown-count"), p("persistent/boot-in-progress"), p("run/boot-checked")};
    }
};

struct check_case {
    const char *name;
    bool armed, checked;               // the marker, and this boot's flag, there before
    std::optional<std::string> count;  // the count's contents, absent if none
    std::optional<std::string> count_after;
};

const check_case check_cases[] = {
    {"the first boot: nothing armed", false, false, std::nullopt, std::nullopt},
    {"the boot before ended in order", false, false, "4", "4"},
    {"the boot before did not", true, false, "4", "5"},
    {"the first unclean shutdown", true, false, std::nullopt, "1"},
    {"the count wraps", true, false, "2147483647", "-2147483648"},
    {"a count without digits counts as 0", true, false, "none", "1"},
    {"checked already in this boot", true, true, "5", "5"},
    {"checked, and disarmed since (a restart of the unit)", false, true, "5", "5"},
};

// Whatever a run finds, it leaves the running boot armed and checked, and a
// second run in the same boot does nothing more. A boot writes one file to
// the partition durably (two fsyncs: the file, its directory): the count
// where the boot before did not end in order, the marker where it did.
TEST_F(UncleanShutdown, CheckTable) {
    for (const auto &c : check_cases) {
        SCOPED_TRACE(c.name);
        next_usage_case();
        if (c.count)
            put(files.count, *c.count);
        if (c.armed)
            put(files.marker, "");
        if (c.checked)
            put(files.checked, "");
        const bool counts = c.armed && !c.checked;
        for (bool again : {false, true}) {
            SCOPED_TRACE(again ? "run again" : "the first run");
            next_case();
            bool counted = !(counts && !again);
            EXPECT_EQ(files.check(&counted), 0);
            EXPECT_EQ(counted, counts && !again);
            EXPECT_EQ(contents_of(files.count), c.count_after);
            EXPECT_EQ(contents_of(files.marker), "");
            EXPECT_EQ(mode_of(files.marker), 0644u);
            EXPECT_EQ(contents_of(files.checked), "");
            EXPECT_EQ(fsync_seam.calls, again || (c.armed && c.checked) ? 0 : 2);
            std::vector<std::string> state{LOCK_FILE_NAME, "boot-in-progress"};
            if (c.count_after)
                state.push_back("unclean-shutdown-count");
            std::sort(state.begin(), state.end());
            EXPECT_EQ(entries(p("persistent")), state);
            EXPECT_EQ(entries(p("run")), std::vector<std::string>{"boot-checked"});
            EXPECT_EQ(logged, std::vector<log_line>{});
        }
    }
    // *counted may be left out.
    next_usage_case();
    put(files.marker, "");
    EXPECT_EQ(files.check(), 0);
    EXPECT_EQ(contents_of(files.count), "1");
}

// Boots one after another, as a device has them: each starts without the
// run directory; an orderly end runs the shutdown step, a power cut nothing.
TEST_F(UncleanShutdown, OnlyABootThatDidNotEndInOrderIsCounted) {
    const auto boot = [&] {
        fs::remove_all(p("run"));
        bool counted = false;
        EXPECT_EQ(files.check(&counted), 0);
        return counted;
    };
    EXPECT_FALSE(boot());  // the first boot
    EXPECT_EQ(files.disarm(), 0);
    EXPECT_FALSE(fs::exists(files.marker));
    EXPECT_FALSE(boot());
    EXPECT_FALSE(fs::exists(files.count));
    // A power cut, then another.
    EXPECT_TRUE(boot());
    EXPECT_TRUE(boot());
    EXPECT_EQ(contents_of(files.count), "2");
    // A restart of the boot unit: its stop disarms, its start arms again.
    EXPECT_EQ(files.disarm(), 0);
    bool counted = true;
    EXPECT_EQ(files.check(&counted), 0);
    EXPECT_FALSE(counted);
    EXPECT_TRUE(fs::exists(files.marker));
    // An orderly reboot.
    EXPECT_EQ(files.disarm(), 0);
    EXPECT_FALSE(boot());
    EXPECT_EQ(contents_of(files.count), "2");
    EXPECT_EQ(logged, std::vector<log_line>{});
}

// A step whose write fails says why, and what it left lets a later run
// count once at most: a count that certainly was not written takes this
// boot's flag away, so that the step can be run again; one that may have
// been written keeps it.
TEST_F(UncleanShutdown, AFailedWriteNeverCountsTwice) {
    const std::string count_tmp = files.count + ".tmp", marker_tmp = files.marker + ".tmp";
    const std::string failed = "Failed to check for an unclean shutdown";
    struct {
        const char *name;
        bool armed;
        std::function<void()> arm;  // the fault
        std::vector<log_line> messages;
        std::optional<std::string> count_after;
        bool checked_after, armed_after;
        std::optional<std::string> count_next;  // after a run once the fault has gone
    } cases[] = {
        // A boot starts without the run directory: nothing is opened to look
        // for the flag, and its one open() is its making.
        {"the flag cannot be made", true, [&] { open_seam = {.script = {eio}, .path = files.checked}; },
         errors({"Could not write: Failed to create file '" + files.checked + "': Input/output error", failed}), "4",
         false, true, "5"},
        {"the count cannot be written", true, [] { write_seam.script = {{.error = ENOSPC}}; },
         errors({"Could not write: Failed to write file '" + count_tmp + "': write() failed: No space left on device",
                 failed}),
         "4", false, true, "5"},
        {"the count cannot be renamed", true, [] { rename_seam.script = {{.error = EROFS}}; },
         errors({"Could not write: Failed to rename file '" + count_tmp + "' to '" + files.count +
                     "': g_rename() failed: Read-only file system",
                 failed}),
         "4", false, true, "5"},
        // Renamed into place, the new count may stand: it is not made again.
        {"the count's directory cannot be synced", true, [] { fsync_seam.script = {PASS, eio}; },
         errors({"Could not write: Failed to sync directory '" + p("persistent") + "': Input/output error", failed}),
         "5", true, true, "5"},
        {"the flag cannot be taken back", true,
         [&] {
             write_seam.script = {{.error = ENOSPC}};
             unlink_seam = {.script = {{.error = EROFS}}, .path = files.checked};
         },
         errors({"Could not write: Failed to write file '" + count_tmp + "': write() failed: No space left on device",
                 "Failed to remove " + files.checked + ": Read-only file system",
                 "Failed to take back the check of this boot: its unclean shutdown is not counted", failed}),
         "4", true, true, "4"},
        // Not armed: the boot is checked, and the next run arms it.
        {"the marker cannot be written", false, [&] { open_seam = {.script = {eio}, .path = marker_tmp}; },
         errors({"Could not write: Failed to create file '" + marker_tmp + "': Input/output error", failed}), "4",
         true, false, "4"},
        {"the marker's directory cannot be synced", false, [] { fsync_seam.script = {PASS, eio}; },
         errors({"Could not write: Failed to sync directory '" + p("persistent") + "': Input/output error", failed}),
         "4", true, true, "4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        next_usage_case();
        put(files.count, "4");
        if (c.armed)
            put(files.marker, "");
        c.arm();
        bool counted = false;
        EXPECT_EQ(files.check(&counted), STORE_FAILED);
        EXPECT_EQ(logged, c.messages);
        EXPECT_EQ(contents_of(files.count), c.count_after);
        EXPECT_EQ(fs::exists(files.checked), c.checked_after);
        EXPECT_EQ(fs::exists(files.marker), c.armed_after);
        EXPECT_FALSE(fs::exists(count_tmp));
        EXPECT_FALSE(fs::exists(marker_tmp));

        next_case();
        EXPECT_EQ(files.check(&counted), 0);
        EXPECT_EQ(counted, c.count_next != c.count_after);
        EXPECT_EQ(contents_of(files.count), c.count_next);
        EXPECT_TRUE(fs::exists(files.marker));
        EXPECT_EQ(logged, std::vector<log_line>{});
    }
}

// The shutdown step removes the marker and syncs its directory, so that the
// removal outlives a power cut; where there is no marker it has nothing to
// remove, and the directory is synced all the same (an earlier run may have
// failed after its removal).
TEST_F(UncleanShutdown, RecordOrderlyShutdownTable) {
    const std::string failed = "Failed to record the orderly shutdown";
    struct {
        const char *name;
        std::function<void()> arrange;
        std::vector<log_line> messages;  // none: it succeeds
        bool armed_after;
    } cases[] = {
        {"armed", [&] { put(files.marker, ""); }, {}, false},
        {"not armed", [&] { fs::create_directories(p("persistent")); }, {}, false},
        {"no state directory", [] {}, {}, false},
        {"the marker cannot be removed",
         [&] {
             put(files.marker, "");
             unlink_seam = {.script = {eio}, .path = files.marker};
         },
         errors({"Failed to remove " + files.marker + ": Input/output error", failed}), true},
        {"a directory at the marker", [&] { fs::create_directories(files.marker); },
         errors({"Failed to remove " + files.marker + ": Is a directory", failed}), true},
        {"the directory cannot be synced",
         [&] {
             put(files.marker, "");
             fsync_seam.script = {eio};
         },
         errors({"Could not write: Failed to sync directory '" + p("persistent") + "': Input/output error", failed}),
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        next_usage_case();
        // This boot was checked (see RecordOrderlyShutdownOfABootNeverChecked).
        put(files.checked, "");
        c.arrange();
        EXPECT_EQ(files.disarm(), c.messages.empty() ? 0 : STORE_FAILED);
        EXPECT_EQ(logged, c.messages);
        EXPECT_EQ(fs::exists(files.marker), c.armed_after);
        EXPECT_EQ(fsync_seam.calls, c.messages.empty() || !c.armed_after ? 1 : 0);
        // Nothing is left but the lock (and what could not be removed).
        std::vector<std::string> state{LOCK_FILE_NAME};
        if (c.armed_after)
            state.push_back("boot-in-progress");
        EXPECT_EQ(entries(p("persistent")), state);
    }
}

// A boot whose step never looked at the marker (it failed or was killed
// before) leaves it where it is: it is the boot before's, and the next boot
// counts that boot's unclean end. Once looked at, in whatever way the step
// then went on, the orderly end removes it.
TEST_F(UncleanShutdown, RecordOrderlyShutdownOfABootNeverChecked) {
    const std::string kept = "the mark of the boot before stays";
    struct {
        const char *name;
        std::optional<std::string> record;
        bool armed_after;
    } cases[] = {
        {"no record: the step never ran, or failed before its first write", std::nullopt, true},
        {"stopped before the check", "0123 s0 counting\n", true},
        {"checked", "0123 s0 checked\n", false},
        {"checked by check-unclean-shutdown", "", false},
        {"a record it cannot parse", "garbage", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        next_usage_case();
        put(files.marker, "");
        if (c.record)
            put(files.checked, *c.record);
        EXPECT_EQ(files.disarm(), 0);
        EXPECT_EQ(fs::exists(files.marker), c.armed_after);
        EXPECT_EQ(fsync_seam.calls, c.armed_after ? 0 : 1);
        ASSERT_EQ(logged.size(), c.armed_after ? 1u : 0u);
        if (c.armed_after) {
            EXPECT_EQ(logged[0].level, G_LOG_LEVEL_INFO);
            EXPECT_NE(logged[0].text.find(kept), std::string::npos) << logged[0].text;
        }
    }
}

// ----- The boot step -----

boot_identity identity(const char *boot_id, const char *manager) {
    boot_identity id{};
    g_strlcpy(id.boot_id, boot_id, sizeof id.boot_id);
    g_strlcpy(id.manager, manager, sizeof id.manager);
    return id;
}

// The decision alone: who runs now against the record found. A part that
// is not known (empty) never tells two runs apart, so nothing is counted
// twice where it cannot be read.
TEST(BootStepDecision, Table) {
    const boot_identity a_s0 = identity("aaaa", "s0");
    struct {
        const char *name;
        std::optional<boot_record> found;
        boot_identity now;
        boot_kind count;
        bool check_unclean;
    } cases[] = {
        {"a kernel boot, a kexec too: the run directory is new", std::nullopt, a_s0, boot_kind::kernel_boot, true},
        {"a kernel boot that cannot read its boot ID", std::nullopt, identity("", ""), boot_kind::kernel_boot, true},
        {"a restart of the unit, or a second run", boot_record{true, a_s0, boot_phase::checked}, a_s0,
         boot_kind::none, false},
        {"a second run after one cut off before its check", boot_record{true, a_s0, boot_phase::counting}, a_s0,
         boot_kind::none, true},
        {"a soft reboot", boot_record{true, a_s0, boot_phase::checked}, identity("aaaa", "s1"),
         boot_kind::soft_reboot, true},
        {"a soft reboot after a step cut off before its check", boot_record{true, a_s0, boot_phase::counting},
         identity("aaaa", "s1"), boot_kind::soft_reboot, true},
        {"a soft reboot told by the userspace start", boot_record{true, identity("aaaa", "u100"), boot_phase::checked},
         identity("aaaa", "u900"), boot_kind::soft_reboot, true},
        // A kexec, or any boot, where the run directory outlived the kernel
        // (a container cannot kexec: the decision is shown here).
        {"a new kernel, the run directory kept", boot_record{true, a_s0, boot_phase::checked},
         identity("bbbb", "s0"), boot_kind::kernel_boot, true},
        {"a new kernel and a soft-rebooted manager", boot_record{true, a_s0, boot_phase::checked},
         identity("bbbb", "s3"), boot_kind::kernel_boot, true},
        {"the boot ID cannot be read now", boot_record{true, a_s0, boot_phase::checked}, identity("", "s0"),
         boot_kind::none, false},
        {"the boot ID could not be read then", boot_record{true, identity("", "s0"), boot_phase::checked}, a_s0,
         boot_kind::none, false},
        {"the manager cannot be asked now", boot_record{true, a_s0, boot_phase::checked}, identity("aaaa", ""),
         boot_kind::none, false},
        {"the manager could not be asked then", boot_record{true, identity("aaaa", ""), boot_phase::checked}, a_s0,
         boot_kind::none, false},
        {"the manager's record changed its kind (an upgrade, a re-execution)",
         boot_record{true, identity("aaaa", "u100"), boot_phase::checked}, a_s0, boot_kind::none, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const boot_record found = c.found.value_or(boot_record{false, {}, boot_phase::checked});
        const boot_decision d = decide_boot_step(found, c.now);
        EXPECT_EQ(d.count, c.count);
        EXPECT_EQ(d.check_unclean, c.check_unclean);
    }
}

TEST(BootStepDecision, RecordText) {
    const boot_identity id = identity("6a2f-01", "s12");
    for (boot_phase phase : {boot_phase::counting, boot_phase::checked}) {
        g_autofree char *text = format_boot_record(id, phase);
        boot_record r{};
        parse_boot_record(text, &r);
        EXPECT_TRUE(r.present);
        EXPECT_STREQ(r.identity.boot_id, "6a2f-01");
        EXPECT_STREQ(r.identity.manager, "s12");
        EXPECT_EQ(r.phase, phase);
    }
    g_autofree char *unknown = format_boot_record(identity("", ""), boot_phase::counting);
    EXPECT_STREQ(unknown, "- - counting\n");
    // What is no record stands for a boot checked by someone unknown.
    for (const char *text : {"", "- - counting", "a b c\n", "a b counting extra\n", "- - checked\n"}) {
        SCOPED_TRACE(text);
        boot_record r{};
        parse_boot_record(text, &r);
        EXPECT_TRUE(r.present);
        EXPECT_STREQ(r.identity.boot_id, "");
        EXPECT_STREQ(r.identity.manager, "");
        EXPECT_EQ(r.phase, boot_phase::checked);
    }
}

class BootStep : public Store {
public:
    std::string boots, soft, unclean, marker, record, state_dir, run_dir;

    void SetUp() override {
        Store::SetUp();
        boots = p("persistent/boot-count");
        soft = p("persistent/soft-reboot-count");
        unclean = p("persistent/unclean-shutdown-count");
        marker = p("persistent/boot-in-progress");
        record = p("run/boot-checked");
        state_dir = p("persistent");
        run_dir = p("run");
    }

    int step(const boot_identity &now, boot_step_result *result = nullptr) {
        return count_boot({state_dir.c_str(), run_dir.c_str()}, now, result);
    }
    int orderly_end() { return record_orderly_shutdown({state_dir.c_str(), run_dir.c_str()}); }
    std::string counts() {
        auto n = [](const std::string &f) { return contents_of(f).value_or("0"); };
        return n(boots) + " " + n(soft) + " " + n(unclean);
    }
};

// A device's life, as the units live it: a kernel boot starts without the
// run directory and with a new boot ID; a soft reboot keeps both and its
// manager counts one more; the orderly end of either disarms; a power cut
// does nothing. The counts: boots, soft reboots, unclean ends.
TEST_F(BootStep, ALife) {
    int boot_n = 0, soft_n = 0;
    boot_identity now{};
    const auto kernel_boot = [&] {
        fs::remove_all(p("run"));
        g_autofree char *id = g_strdup_printf("boot%d", ++boot_n);
        soft_n = 0;
        now = identity(id, "s0");
        return step(now);
    };
    const auto soft_reboot = [&] {
        g_autofree char *m = g_strdup_printf("s%d", ++soft_n);
        g_strlcpy(now.manager, m, sizeof now.manager);
        return step(now);
    };
    boot_step_result r{};
    EXPECT_EQ(kernel_boot(), 0);
    EXPECT_EQ(counts(), "1 0 0");
    // A restart of the unit, and a second run: nothing.
    EXPECT_EQ(step(now, &r), 0);
    EXPECT_EQ(r.counted, boot_kind::none);
    EXPECT_EQ(counts(), "1 0 0");
    // A soft reboot, its orderly end first.
    EXPECT_EQ(orderly_end(), 0);
    EXPECT_EQ(soft_reboot(), 0);
    EXPECT_EQ(counts(), "1 1 0");
    EXPECT_TRUE(fs::exists(marker));
    // An orderly reboot.
    EXPECT_EQ(orderly_end(), 0);
    EXPECT_EQ(kernel_boot(), 0);
    EXPECT_EQ(counts(), "2 1 0");
    // A power cut.
    EXPECT_EQ(kernel_boot(), 0);
    EXPECT_EQ(counts(), "3 1 1");
    // Another soft reboot, then a power cut after it: the unclean end is
    // counted once, at the kernel boot.
    EXPECT_EQ(orderly_end(), 0);
    EXPECT_EQ(soft_reboot(), 0);
    EXPECT_EQ(counts(), "3 2 1");
    EXPECT_EQ(kernel_boot(), 0);
    EXPECT_EQ(counts(), "4 2 2");
    // A power cut, and a soft reboot soon after that boot: one unclean end.
    EXPECT_EQ(kernel_boot(), 0);
    EXPECT_EQ(orderly_end(), 0);
    EXPECT_EQ(soft_reboot(), 0);
    EXPECT_EQ(counts(), "5 3 3");
    EXPECT_EQ(logged, std::vector<log_line>{});
}

// Whatever a run finds, the running boot ends armed and its record says
// "checked"; a boot writes to the partition its count, the unclean count
// where the boot before did not end in order, the marker where it did.
TEST_F(BootStep, Table) {
    const boot_identity now = identity("b", "s1");
    struct {
        const char *name;
        std::optional<std::string> record;  // the record found
        bool armed;
        boot_kind counted;
        bool unclean_counted;
        const char *counts_after;  // from "10 20 30"
    } cases[] = {
        {"a boot after an orderly end", std::nullopt, false, boot_kind::kernel_boot, false, "11 20 30"},
        {"a boot after an unclean end", std::nullopt, true, boot_kind::kernel_boot, true, "11 20 31"},
        {"a soft reboot", "b s0 checked\n", false, boot_kind::soft_reboot, false, "10 21 30"},
        {"a soft reboot whose boot before was never checked", "b s0 counting\n", true, boot_kind::soft_reboot,
         true, "10 21 31"},
        {"a restart", "b s1 checked\n", false, boot_kind::none, false, "10 20 30"},
        {"a second run, armed", "b s1 checked\n", true, boot_kind::none, false, "10 20 30"},
        {"a run after one cut off before its check, armed", "b s1 counting\n", true, boot_kind::none, true,
         "10 20 31"},
        {"a run after one cut off before its check", "b s1 counting\n", false, boot_kind::none, false, "10 20 30"},
        {"the run directory outlived its kernel", "a s1 checked\n", true, boot_kind::kernel_boot, true, "11 20 31"},
        {"checked by check-unclean-shutdown", "", true, boot_kind::none, false, "10 20 30"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        next_usage_case();
        put(boots, "10");
        put(soft, "20");
        put(unclean, "30");
        if (c.armed)
            put(marker, "");
        if (c.record)
            put(record, *c.record);
        boot_step_result r{boot_kind::soft_reboot, !c.unclean_counted};
        EXPECT_EQ(step(now, &r), 0);
        EXPECT_EQ(r.counted, c.counted);
        EXPECT_EQ(r.unclean_counted, c.unclean_counted);
        EXPECT_EQ(counts(), c.counts_after);
        EXPECT_EQ(contents_of(marker), "");
        boot_record after{};
        parse_boot_record(contents_of(record).value().c_str(), &after);
        EXPECT_EQ(after.phase, boot_phase::checked);
        EXPECT_EQ(logged, std::vector<log_line>{});
        // Run again: nothing more.
        next_case();
        EXPECT_EQ(step(now, &r), 0);
        EXPECT_EQ(r.counted, boot_kind::none);
        EXPECT_FALSE(r.unclean_counted);
        EXPECT_EQ(counts(), c.counts_after);
        EXPECT_EQ(fsync_seam.calls, 0);
    }
}

// A step that fails says why; a count that certainly was not written gets
// its record back, and the next run makes it; one that may have been
// written (renamed, its directory not synced) is never made again. An
// orderly end after a failed step disarms the boot once the marker was
// looked at and counted (or in flight), so that the next boot counts no
// unclean end of this one; before that it leaves the marker to the next.
TEST_F(BootStep, AFailedWriteNeverCountsTwice) {
    const boot_identity now = identity("b", "s0");
    const std::string failed = "Failed to count the boot";
    struct {
        const char *name;
        std::function<void()> arm;
        const char *counts_after;
        const char *counts_next;  // after a run once the fault has gone
        bool disarmed;            // by an orderly end after the failure
    } cases[] = {
        {"the boot count cannot be written", [] { rename_seam.script = {PASS, {.error = EROFS}}; }, "10 20 30",
         "11 20 31", false},
        {"the boot count's directory cannot be synced", [] { fsync_seam.script = {PASS, PASS, PASS, eio}; },
         "11 20 30", "11 20 31", false},
        // Its record goes back to "counting": the marker stays for the next
        // boot, which counts the unclean end that this one could not.
        {"the unclean count cannot be written", [] { rename_seam.script = {PASS, PASS, PASS, {.error = EROFS}}; },
         "11 20 30", "11 20 31", false},
        {"the unclean count's directory cannot be synced",
         [] { fsync_seam.script = {PASS, PASS, PASS, PASS, PASS, PASS, PASS, eio}; }, "11 20 31", "11 20 31", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        next_usage_case();
        put(boots, "10");
        put(soft, "20");
        put(unclean, "30");
        put(marker, "");
        c.arm();
        EXPECT_EQ(step(now), STORE_FAILED);
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back(), (log_line{ERROR_LEVEL, failed}));
        EXPECT_EQ(counts(), c.counts_after);
        EXPECT_TRUE(fs::exists(marker));
        next_case();
        EXPECT_EQ(step(now), 0);
        EXPECT_EQ(counts(), c.counts_next);
        EXPECT_TRUE(fs::exists(marker));
    }
    // The failed step and the orderly end, without a run between.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", then an orderly end");
        next_usage_case();
        put(boots, "10");
        put(unclean, "30");
        put(marker, "");
        c.arm();
        EXPECT_EQ(step(now), STORE_FAILED);
        next_case();
        EXPECT_EQ(orderly_end(), 0);
        EXPECT_EQ(!fs::exists(marker), c.disarmed);
    }
}

// ----- What an update cannot read -----

// A tree of files as lstat() sees it: type, mode, owner, links and, for a
// small regular file, its contents. The store's lock is left out.
using file_entry = std::tuple<mode_t, uid_t, nlink_t, std::optional<std::string>>;
std::map<std::string, file_entry> tree(const fs::path &root) {
    std::map<std::string, file_entry> entries;
    if (!fs::exists(root))
        return entries;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        if (e.path().filename() == LOCK_FILE_NAME)
            continue;
        struct stat st {};
        EXPECT_EQ(lstat(e.path().c_str(), &st), 0);
        std::optional<std::string> body;
        if (S_ISREG(st.st_mode) && st.st_size < 4096)
            body = contents_of(e.path());
        entries[e.path().string()] = {st.st_mode, st.st_uid, st.st_nlink, body};
    }
    return entries;
}

// What can stand at a counter's path that an update cannot read. Whichever
// file it is (a counter, the usage total or the snapshot), the update fails
// before it writes anything and says why: read as 0, a count would be lost,
// the snapshot would have the boot's whole uptime counted again. Only an
// absent counter starts from 0.
struct unreadable_case {
    const char *name;
    // Puts it at `path`; `text` is the count a readable file there would hold.
    std::function<void(Store &, const std::string &path, const std::string &text)> arrange;
    std::deque<step> open_script, pread_script;  // the file's open() calls, the reader's pread() calls
    std::string why;                             // the message, with %s for the file's name
    bool passes;                                 // a passing fault: the next update reads the file
};

const auto holding = [](Store &, const std::string &path, const std::string &text) { put(path, text); };
const auto not_ours = [](Store &, const std::string &path, const std::string &text) {
    put(path, text);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
};
const unreadable_case unreadable_cases[] = {
    {"an I/O error on opening", holding, {eio}, {}, "Failed to open file '%s': Input/output error", true},
    {"an I/O error on reading", holding, {}, {eio}, "Failed to read file '%s': Input/output error", true},
    // Another user's file: its mode cannot be given back.
    {"a file it may not open", not_ours, {refused}, {}, "Failed to open file '%s': Permission denied", true},
    {"mode 0000, another user's",
     [](Store &s, const std::string &path, const std::string &text) {
         not_ours(s, path, text);
         ASSERT_EQ(chmod(path.c_str(), 0), 0);
     },
     {refused}, {}, "Failed to open file '%s': Permission denied", false},
    {"mode 0000, a second name of another file",
     [](Store &s, const std::string &path, const std::string &text) {
         put(s.p("other"), text);
         ASSERT_EQ(chmod(s.p("other").c_str(), 0), 0);
         fs::create_directories(fs::path(path).parent_path());
         ASSERT_EQ(link(s.p("other").c_str(), path.c_str()), 0);
     },
     {refused}, {}, "Failed to open file '%s': Permission denied", false},
    {"a directory", [](Store &, const std::string &path, const std::string &) { fs::create_directories(path); }, {},
     {}, "Failed to read file '%s': Is a directory", false},
    {"a FIFO",
     [](Store &, const std::string &path, const std::string &) {
         fs::create_directories(fs::path(path).parent_path());
         ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
     },
     {}, {}, "Failed to read file '%s': not a regular file", false},
    {"a link to /dev/zero",
     [](Store &, const std::string &path, const std::string &) {
         fs::create_directories(fs::path(path).parent_path());
         fs::create_symlink("/dev/zero", path);
     },
     {}, {}, "Failed to read file '%s': not a regular file", false},
    {"a link to /dev/null",
     [](Store &, const std::string &path, const std::string &) {
         fs::create_directories(fs::path(path).parent_path());
         fs::create_symlink("/dev/null", path);
     },
     {}, {}, "Failed to read file '%s': not a regular file", false},
};

TEST_F(Store, AnUpdateKeepsWhatItCannotRead) {
    // A FIFO must not keep the update waiting.
    alarm(60);
    const std::string counter = p("state/counter"), total = p("persistent/uptime"),
                      snapshot = p("run/uptime-snapshot");
    struct {
        const char *name;
        std::string path;  // where the unreadable file stands
        bool usage;        // the usage-time step, or an increment of `counter`
    } updates[] = {
        {"an increment", counter, false},
        {"a usage update, at the total", total, true},
        {"a usage update, at the snapshot", snapshot, true},
    };
    for (const auto &u : updates) {
        for (const auto &c : unreadable_cases) {
            SCOPED_TRACE(std::string(u.name) + ": " + c.name);
            for (const char *d : {"state", "persistent", "run", "other"})
                fs::remove_all(p(d));
            next_case();
            if (u.usage) {
                put(total, "500");
                put(snapshot, "90");
            }
            fs::remove(u.path);
            c.arrange(*this, u.path, u.usage ? (u.path == total ? "500" : "90") : "2");
            const auto before = tree(dir);
            open_seam = {.script = c.open_script, .path = u.path};
            pread_seam.script = c.pread_script;
            // The total is read before the snapshot.
            if (u.path == snapshot && !c.pread_script.empty())
                pread_seam.script.push_front(PASS);
            sysinfo_seam.script = {{.value = 100}};

            g_autofree char *why = g_strdup_printf(c.why.c_str(), u.path.c_str());
            int32_t out = 12345;
            if (u.usage) {
                EXPECT_EQ(update_files(total, snapshot, &out), STORE_FAILED);
                EXPECT_EQ(out, 12345);
                EXPECT_EQ(logged,
                          errors({std::string("Could not read: ") + why, "Failed to update the total usage time"}));
                EXPECT_EQ(sysinfo_seam.calls, 0);
            } else {
                EXPECT_EQ(increment(counter), STORE_FAILED);
                EXPECT_EQ(logged, errors({std::string("Could not read: ") + why, INCREMENT_FAILED}));
            }
            // Nothing changed but the lock, made before anything is read.
            EXPECT_EQ(tree(dir), before);
            EXPECT_TRUE(fs::is_regular_file(p(u.usage ? "persistent/.lock" : "state/.lock")));
            if (!c.passes)
                continue;

            // Once the medium reads again, the next update counts on.
            if (u.usage) {
                EXPECT_EQ(update_files(total, snapshot, &out), 0);
                EXPECT_EQ(out, 510);
                EXPECT_EQ(contents_of(total), "510");
                EXPECT_EQ(contents_of(snapshot), "100");
            } else {
                EXPECT_EQ(increment(counter), 0);
                EXPECT_EQ(contents_of(counter), "3");
            }
        }
    }
    alarm(0);
}

// What the boot step of the unclean-shutdown count cannot read: the marker,
// this boot's flag, or the count of an armed boot. It fails before it
// writes anything and says why; once the medium reads again, the next run
// counts as it would have.
TEST_F(UncleanShutdown, TheCheckKeepsWhatItCannotRead) {
    alarm(60);
    const std::string failed = "Failed to check for an unclean shutdown";
    struct {
        const char *name;
        std::string path;  // where the unreadable file stands; the boot before was armed
        std::optional<std::string> count_next;
    } places[] = {
        {"at the marker", files.marker, "3"},
        {"at this boot's flag", files.checked, "2"},
        {"at the count", files.count, "3"},
    };
    for (const auto &where : places) {
        for (const auto &c : unreadable_cases) {
            SCOPED_TRACE(std::string(where.name) + ": " + c.name);
            for (const char *d : {"persistent", "run", "other"})
                fs::remove_all(p(d));
            next_case();
            put(files.count, "2");
            put(files.marker, "");
            fs::remove(where.path);
            c.arrange(*this, where.path, where.path == files.count ? "2" : "");
            const auto before = tree(dir);
            open_seam = {.script = c.open_script, .path = where.path};
            pread_seam.script = c.pread_script;
            // The marker is read first.
            if (where.path != files.marker && !c.pread_script.empty())
                pread_seam.script.push_front(PASS);

            g_autofree char *why = g_strdup_printf(c.why.c_str(), where.path.c_str());
            EXPECT_EQ(files.check(), STORE_FAILED);
            EXPECT_EQ(logged, errors({std::string("Could not read: ") + why, failed}));
            // Nothing changed but the lock, made before anything is read.
            EXPECT_EQ(tree(dir), before);
            if (!c.passes)
                continue;

            next_case();
            EXPECT_EQ(files.check(), 0);
            EXPECT_EQ(contents_of(files.count), where.count_next);
            EXPECT_EQ(logged, std::vector<log_line>{});
        }
    }
    alarm(0);
}

// ----- Serialised updates -----

TEST_F(Store, ConcurrentIncrementsAddUpExactly) {
    constexpr int processes = 12, increments = 25;
    const std::string counter = p("state/counter");
    const std::string total = p("state/uptime"), snapshot = p("run/uptime-snapshot");
    std::vector<pid_t> children;
    for (int i = 0; i < processes; i++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int n = 0; n < increments; n++) {
                failures += increment(counter) != 0;
                // Usage-time updates of the same store take the same lock.
                if (n % 5 == 0)
                    failures += update_files(total, snapshot, nullptr) != 0;
            }
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(contents_of(counter), std::to_string(processes * increments));
    EXPECT_EQ(entries(p("state")), (std::vector<std::string>{LOCK_FILE_NAME, "counter", "uptime"}));
    EXPECT_EQ(entries(p("run")), std::vector<std::string>{"uptime-snapshot"});
}

// The lock file is root's alone: no other user can open it, so none can
// hold the store's updates up.
TEST_F(Store, TheLockFileIsOnlyForItsOwner) {
    ASSERT_EQ(increment(p("state/counter")), 0);
    struct stat st {};
    ASSERT_EQ(lstat(p(std::string("state/") + LOCK_FILE_NAME).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
}

// Another process that takes an exclusive flock on `path` (a file, or a
// directory) and holds it until release().
class held_lock {
public:
    explicit held_lock(const std::string &path) {
        int taken[2], release[2];
        if (pipe(taken) < 0 || pipe(release) < 0)
            abort();
        pid_ = fork();
        if (pid_ < 0)
            abort();
        if (pid_ == 0) {
            close(release[1]);
            int fd = open(path.c_str(), O_RDONLY);
            char c = 0;
            _exit(fd >= 0 && flock(fd, LOCK_EX) == 0 && write(taken[1], "x", 1) == 1 && read(release[0], &c, 1) >= 0
                      ? 0
                      : 1);
        }
        close(taken[1]);
        close(release[0]);
        release_ = release[1];
        // Until the holder says it holds the lock.
        char c = 0;
        held_ = read(taken[0], &c, 1) == 1;
        close(taken[0]);
    }
    held_lock(const held_lock &) = delete;
    held_lock &operator=(const held_lock &) = delete;
    ~held_lock() { (void) release(); }

    // Lets go; true when the holder held the lock until then.
    bool release() {
        if (pid_ <= 0)
            return false;
        close(release_);
        int status = 0;
        bool ended = waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        pid_ = -1;
        return held_ && ended;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

// Any user may open the state directory and lock it, for as long as it likes:
// the store's own lock is another file, so no update waits for that one.
TEST_F(Store, ALockOnTheDirectoryHoldsNothingUp) {
    const std::string counter = p("state/counter");
    fs::create_directories(p("state"));
    held_lock holder(p("state"));

    EXPECT_EQ(increment(counter), 0);
    EXPECT_EQ(update_files(p("state/uptime"), p("run/uptime-snapshot"), nullptr), 0);
    EXPECT_EQ(logged, std::vector<log_line>{});
    EXPECT_EQ(contents_of(counter), "1");
    EXPECT_TRUE(holder.release());
}

// A holder that does not let go (a stuck or stopped updater) makes an update
// fail after a bounded wait, or at once when the wait check gives a reason.
TEST_F(Store, AnUpdateWaitsForTheLockOnlySoLong) {
    const std::string counter = p("state/counter"), lock = p(std::string("state/") + LOCK_FILE_NAME);
    put(counter, "5");
    ASSERT_EQ(increment(counter), 0);
    held_lock holder(lock);

    const std::string timed_out = "Failed to lock " + lock + ": another update has held it for 5 seconds";
    static int checks_asked;
    const lock_wait_check never = [] { return checks_asked++, static_cast<const char *>(nullptr); };
    const lock_wait_check stop = [] { return checks_asked++, "the owner must stop"; };
    struct {
        const char *name;
        lock_wait_check check;
        std::function<int()> update;
        std::vector<log_line> messages;
    } cases[] = {
        {"increment", nullptr, [&] { return increment(counter); }, errors({timed_out, INCREMENT_FAILED})},
        {"usage time", never,
         [&] { return update_files(p("state/uptime"), p("run/uptime-snapshot"), nullptr); },
         errors({timed_out, "Failed to update the total usage time"})},
        {"increment, given up", stop, [&] { return increment(counter); },
         errors({"Failed to lock " + lock + ": the owner must stop", INCREMENT_FAILED})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        checks_asked = 0;
        counter_store_set_lock_wait_check(c.check);
        EXPECT_EQ(c.update(), STORE_FAILED);
        counter_store_set_lock_wait_check(nullptr);
        EXPECT_EQ(logged, c.messages);
        // Asked at every try while it waits, and the wait ends at once when
        // it gives a reason.
        if (c.check == stop) {
            EXPECT_EQ(checks_asked, 1);
        } else if (c.check) {
            EXPECT_GT(checks_asked, 100);
        }
    }
    // Nothing was written while the holder held on.
    EXPECT_EQ(contents_of(counter), "6");
    EXPECT_EQ(entries(p("state")), (std::vector<std::string>{LOCK_FILE_NAME, "counter"}));
    EXPECT_FALSE(fs::exists(p("run")));

    // Once the holder lets go, updates go on.
    EXPECT_TRUE(holder.release());
    EXPECT_EQ(increment(counter), 0);
    EXPECT_EQ(contents_of(counter), "7");
}

// An update runs under the lock or not at all, unless the lock file cannot be
// made because its directory refuses new files: then the update's own writes
// are refused as well, and say why.
TEST_F(Store, TheLockMustBeARegularFile) {
    // A FIFO once kept the update waiting for ever.
    alarm(60);
    const std::string counter = p("state/counter"), lock = p(std::string("state/") + LOCK_FILE_NAME);
    const auto fails = [&](const std::string &why) { return errors({"Failed to lock " + lock + ": " + why}); };
    struct {
        const char *name;
        std::function<void()> arrange;
        std::deque<step> open_script;  // the lock's open() calls
        std::vector<log_line> messages;  // none: the update goes on
    } cases[] = {
        {"a directory", [&] { fs::create_directory(lock); }, {}, fails("Is a directory")},
        {"a link to a file", [&] { put(p("elsewhere"), ""), fs::create_symlink(p("elsewhere"), lock); }, {},
         fails("Too many levels of symbolic links")},
        {"a link to nowhere", [&] { fs::create_symlink(p("nowhere"), lock); }, {},
         fails("Too many levels of symbolic links")},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }, {}, fails("not a regular file")},
        {"a device", [&] { ASSERT_EQ(mknod(lock.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); }, {},
         fails("not a regular file")},
        {"a socket",
         [&] {
             int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_GE(fd, 0);
             struct sockaddr_un addr {};
             addr.sun_family = AF_UNIX;
             ASSERT_LT(lock.size(), sizeof addr.sun_path);
             std::memcpy(addr.sun_path, lock.c_str(), lock.size() + 1);
             ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
             close(fd);
         },
         {}, fails("No such device or address")},
        {"no descriptor left", [] {}, {{.error = EMFILE}}, fails("Too many open files")},
        {"no descriptor left in the system", [] {}, {{.error = ENFILE}}, fails("Too many open files in system")},
        {"a lock file it may not open", [&] { put(lock, ""); }, {{.error = EACCES}}, fails("Permission denied")},
        // A directory that refuses this process new files refuses the
        // update's temporary files too, and so does a read-only one.
        {"a directory that refuses new files", [] {}, {{.error = EACCES}}, {}},
        {"a read-only file system", [] {}, {{.error = EROFS}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        fs::remove_all(p("state"));
        put(counter, "5");
        c.arrange();
        open_seam = {.script = c.open_script, .path = lock};
        EXPECT_EQ(increment(counter), c.messages.empty() ? 0 : STORE_FAILED);
        std::vector<log_line> expected = c.messages;
        if (!expected.empty())
            expected.push_back({ERROR_LEVEL, INCREMENT_FAILED});
        EXPECT_EQ(logged, expected);
        EXPECT_EQ(contents_of(counter), c.messages.empty() ? "6" : "5");
        EXPECT_FALSE(fs::exists(counter + ".tmp"));
    }
    // The usage-time step takes the same lock.
    next_case();
    fs::remove_all(p("state"));
    fs::create_directories(lock);
    EXPECT_EQ(update_files(p("state/uptime"), p("run/uptime-snapshot"), nullptr),
              STORE_FAILED);
    EXPECT_EQ(logged, errors({"Failed to lock " + lock + ": Is a directory", "Failed to update the total usage time"}));
    EXPECT_FALSE(fs::exists(p("state/uptime")));
    EXPECT_FALSE(fs::exists(p("run")));
    alarm(0);
}

// What an increment counts on from: whatever the reader makes of the file,
// 0 for no file; the new count is a regular file of mode 0644, alone in its
// directory with the lock. Counts wrap at 32 bits.
TEST_F(Store, IncrementCounterFileCountsOnFromWhatItReads) {
    const std::string counter = p("state/counter");
    const auto holding = [&](const std::string &text) { return [&, text] { put(counter, text); }; };
    struct {
        const char *name;
        std::function<void()> arrange;
        std::deque<step> open_script;  // the counter's open() calls
        std::string after;
    } cases[] = {
        {"no file", [] {}, {}, "1"},
        {"no file, no directory", [&] { fs::remove_all(p("state")); }, {}, "1"},
        {"a number", holding("41"), {}, "42"},
        {"the largest count", holding("2147483647"), {}, "-2147483648"},
        {"beyond the largest", holding("99999999999"), {}, "-2147483648"},
        {"-1", holding("-1"), {}, "0"},
        {"no digits", holding("junk"), {}, "1"},
        {"a huge sparse file",
         [&] {
             put(counter, "41");
             fs::resize_file(counter, std::uintmax_t{2} << 30);
         },
         {}, "42"},
        // No counter at all: it starts from 0, and replaces the link.
        {"a link to nowhere", [&] { fs::create_symlink(p("nowhere"), counter); }, {}, "1"},
        // As the earlier implementation left it: given back its mode.
        {"mode 0000, ours",
         [&] {
             put(counter, "41");
             ASSERT_EQ(chmod(counter.c_str(), 0), 0);
         },
         {refused}, "42"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        fs::remove_all(p("state"));
        fs::create_directories(p("state"));
        c.arrange();
        open_seam = {.script = c.open_script, .path = counter};
        EXPECT_EQ(increment(counter), 0);
        EXPECT_EQ(contents_of(counter), c.after);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(counter)));
        EXPECT_EQ(mode_of(counter), 0644u);
        EXPECT_EQ(entries(p("state")), (std::vector<std::string>{LOCK_FILE_NAME, "counter"}));
        EXPECT_EQ(logged, std::vector<log_line>{});
    }
}

}  // namespace
