// Unit tests of the atomic replacement of a file's contents, on temporary
// directories only, with the fault seam of fault_seam.h.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "atomic-file.h"
#include "fault_seam.h"
#include "file_fixture.h"

using namespace usage_statistics;

namespace {

class AtomicFile : public FileTest {
public:
    // Replaces "target" in the test's directory, on a handle of its own as
    // the store's steps open theirs.
    int replace(const char *contents, size_t length, bool *may_be_replaced, GError **error) {
        const std::string path = dir.string();
        dir_handle d{path.c_str(), {}};
        EXPECT_EQ(dir_open(&d), 0);
        return _file_set_contents(d, "target", contents, length, may_be_replaced, error);
    }
};

// Whatever stands at the temporary path is taken for a stale temporary file
// and removed, never opened: through a link or a second name the write would
// reach another file, and a FIFO would never open.
TEST_F(AtomicFile, RemovesWhateverStandsAtTheTemporaryPath) {
    // A FIFO once kept the write waiting for ever.
    alarm(60);
    const std::string target = p("target"), victim = p("victim"), tmp = p("target.tmp");
    struct {
        const char *name;
        std::function<void()> arrange;
    } cases[] = {
        {"a stale file, longer than the new contents",
         [&] {
             put(tmp, "stale and longer than the new contents");
             ASSERT_EQ(chmod(tmp.c_str(), 0602), 0);
         }},
        // As the earlier implementation of the interface left it.
        {"a stale file of mode 0000",
         [&] {
             put(tmp, "");
             ASSERT_EQ(chmod(tmp.c_str(), 0), 0);
         }},
        {"a link to another file", [&] { fs::create_symlink(victim, tmp); }},
        {"a second name of another file", [&] { fs::create_hard_link(victim, tmp); }},
        {"a link to nowhere", [&] { fs::create_symlink(p("nowhere"), tmp); }},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(tmp.c_str(), 0644), 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        for (const char *rel : {"target", "target.tmp", "victim", "nowhere"})
            fs::remove_all(p(rel));
        put(target, "5");
        put(victim, "another file");
        ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
        c.arrange();
        GError *error = nullptr;
        ASSERT_EQ(replace("6", 1, nullptr, &error), 0);
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(contents_of(target), "6");
        EXPECT_EQ(mode_of(target), 0644u);
        EXPECT_EQ(contents_of(victim), "another file");
        EXPECT_EQ(mode_of(victim), 0600u);
        EXPECT_EQ(entries(dir), (std::vector<std::string>{"target", "victim"}));
        EXPECT_EQ(logged, std::vector<log_line>{});
        g_clear_error(&error);
    }
    alarm(0);
}

struct failure_case {
    const char *name;
    std::function<void(AtomicFile &)> arrange;
    GFileError code;
    std::function<std::string(AtomicFile &)> message;
    bool replaced;    // the rename has already happened when the step fails
    int errno_value;  // the failure's cause, returned as -errno
};

const failure_case failure_cases[] = {
    {"creation", [](AtomicFile &s) { fs::create_directory(s.p("target.tmp")); }, G_FILE_ERROR_ISDIR,
     [](AtomicFile &s) { return "Failed to create file '" + s.p("target.tmp") + "': Is a directory"; }, false, EISDIR},
    {"creation refused",
     [](AtomicFile &s) { open_seam = {.script = {{.error = EACCES}}, .path = s.p("target.tmp")}; }, G_FILE_ERROR_ACCES,
     [](AtomicFile &s) { return "Failed to create file '" + s.p("target.tmp") + "': Permission denied"; }, false, EACCES},
    {"write", [](AtomicFile &) { write_seam.script = {{.error = ENOSPC}}; }, G_FILE_ERROR_NOSPC,
     [](AtomicFile &s) {
         return "Failed to write file '" + s.p("target.tmp") + "': write() failed: No space left on device";
     },
     false, ENOSPC},
    {"write after a short one", [](AtomicFile &) { write_seam.script = {{.value = 2}, {.error = EIO}}; },
     G_FILE_ERROR_IO,
     [](AtomicFile &s) { return "Failed to write file '" + s.p("target.tmp") + "': write() failed: Input/output error"; },
     false, EIO},
    {"sync", [](AtomicFile &) { fsync_seam.script = {{.error = EIO}}; }, G_FILE_ERROR_IO,
     [](AtomicFile &s) { return "Failed to sync file '" + s.p("target.tmp") + "': Input/output error"; }, false, EIO},
    {"close", [](AtomicFile &) { close_seam.script = {{.error = EIO}}; }, G_FILE_ERROR_IO,
     [](AtomicFile &) { return std::string(g_strerror(EIO)); }, false, EIO},
    {"rename onto a directory",
     [](AtomicFile &s) {
         fs::remove(s.p("target"));
         fs::create_directory(s.p("target"));
     },
     G_FILE_ERROR_ISDIR,
     [](AtomicFile &s) {
         return "Failed to rename file '" + s.p("target.tmp") + "' to '" + s.p("target") +
                "': g_rename() failed: Is a directory";
     },
     false, EISDIR},
    {"rename", [](AtomicFile &) { rename_seam.script = {{.error = EXDEV}}; }, G_FILE_ERROR_FAILED,
     [](AtomicFile &s) {
         return "Failed to rename file '" + s.p("target.tmp") + "' to '" + s.p("target") +
                "': g_rename() failed: Invalid cross-device link";
     },
     false, EXDEV},
    {"directory sync", [](AtomicFile &) { fsync_seam.script = {PASS, {.error = EIO}}; }, G_FILE_ERROR_IO,
     [](AtomicFile &s) { return "Failed to sync directory '" + s.dir.string() + "': Input/output error"; }, true, EIO},
};

TEST_F(AtomicFile, FailureTable) {
    // With and without a slot, and telling whether the target may have been
    // replaced.
    struct form {
        const char *name;
        bool with_slot, telling;
    };
    const form forms[] = {{"", true, false}, {", no error slot", false, false}, {", telling", true, true}};
    for (const auto &c : failure_cases) {
        for (const form &f : forms) {
            const bool with_slot = f.with_slot;
            SCOPED_TRACE(std::string(c.name) + f.name);
            fs::remove_all(p("target"));
            fs::remove_all(p("target.tmp"));
            reset_seams();
            put(p("target"), "old");
            c.arrange(*this);
            const bool target_was_dir = fs::is_directory(p("target"));
            const bool tmp_was_dir = fs::is_directory(p("target.tmp"));

            GError *error = nullptr;
            if (f.telling) {
                bool may_be_replaced = !c.replaced;
                EXPECT_EQ(replace("12345", 5, &may_be_replaced, &error), -c.errno_value);
                EXPECT_EQ(may_be_replaced, c.replaced);
            } else {
                EXPECT_EQ(replace("12345", 5, nullptr, with_slot ? &error : nullptr), -c.errno_value);
            }
            if (with_slot) {
                ASSERT_NE(error, nullptr);
                EXPECT_EQ(error->domain, G_FILE_ERROR);
                EXPECT_EQ(error->code, c.code);
                EXPECT_EQ(error->message, c.message(*this));
                g_clear_error(&error);
            }
            // The temporary file is gone (or, where a directory stood in
            // its way, never made), and the target is untouched.
            EXPECT_EQ(fs::is_directory(p("target.tmp")), tmp_was_dir);
            EXPECT_EQ(fs::exists(p("target.tmp")), tmp_was_dir);
            if (target_was_dir) {
                EXPECT_TRUE(fs::is_directory(p("target")));
            } else {
                EXPECT_EQ(contents_of(p("target")), c.replaced ? "12345" : "old");
            }
        }
    }
    EXPECT_EQ(logged, std::vector<log_line>{});
}

TEST_F(AtomicFile, WritesOnAfterAShortWriteAndAfterEintr) {
    const step one_byte{.value = 1}, eintr{.error = EINTR};
    struct {
        const char *name;
        std::deque<step> script;
        int write_calls;
    } cases[] = {
        {"EINTR twice", {eintr, eintr}, 3},
        {"a short write", {{.value = 2}}, 2},
        {"one byte at a time", {one_byte, one_byte, one_byte, one_byte}, 5},
        {"EINTR after a short write", {{.value = 2}, eintr, one_byte}, 4},
        {"nothing written, then the rest", {{.value = 0}}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_seams();
        write_seam.script = c.script;
        GError *error = nullptr;
        EXPECT_EQ(replace("12345", 5, nullptr, &error), 0);
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(contents_of(p("target")), "12345");
        EXPECT_EQ(write_seam.calls, c.write_calls);
        EXPECT_EQ(entries(dir), std::vector<std::string>{"target"});
        g_clear_error(&error);
    }
}

// Exactly the bytes it is given, NULs included, and none with length 0.
TEST_F(AtomicFile, StoresWhatItIsGiven) {
    struct {
        const char *name;
        const char *contents;
        size_t length;
        std::string expected;
        int write_calls;
    } cases[] = {
        {"length 0", nullptr, 0, "", 0},
        {"length 0 with contents", "ignored", 0, "", 0},
        {"an explicit length keeps a NUL", "ab\0cd", 5, std::string("ab\0cd", 5), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_seams();
        put(p("target"), "old contents");
        GError *error = nullptr;
        EXPECT_EQ(replace(c.contents, c.length, nullptr, &error), 0);
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(contents_of(p("target")), c.expected);
        EXPECT_EQ(mode_of(p("target")), 0644u);
        EXPECT_EQ(write_seam.calls, c.write_calls);
        EXPECT_EQ(fsync_seam.calls, 2) << "the file and then its directory";
        EXPECT_EQ(close_seam.calls, 1);
        EXPECT_EQ(rename_seam.calls, 1);
        EXPECT_EQ(entries(dir), std::vector<std::string>{"target"});
        g_clear_error(&error);
    }
}

TEST_F(AtomicFile, EndsTheProcessWhenWriteClaimsTooMuch) {
    EXPECT_DEATH(
        {
            g_log_set_default_handler(g_log_default_handler, nullptr);
            write_seam.script = {{.value = 6}};
            (void) replace("12345", 5, nullptr, nullptr);
        },
        "write_all_and_sync: assertion failed");
}


}  // namespace
