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

class AtomicFile : public FileTest {};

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
        ASSERT_TRUE(_file_set_contents(target.c_str(), "6", 1, &error));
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
    bool replaced;  // the rename has already happened when the step fails
};

const failure_case failure_cases[] = {
    {"creation", [](AtomicFile &s) { fs::create_directory(s.p("target.tmp")); }, G_FILE_ERROR_ISDIR,
     [](AtomicFile &s) { return "Failed to create file '" + s.p("target.tmp") + "': Is a directory"; }, false},
    {"creation refused",
     [](AtomicFile &s) { open_seam = {.script = {{.error = EACCES}}, .path = s.p("target.tmp")}; }, G_FILE_ERROR_ACCES,
     [](AtomicFile &s) { return "Failed to create file '" + s.p("target.tmp") + "': Permission denied"; }, false},
    {"write", [](AtomicFile &) { write_seam.script = {{.error = ENOSPC}}; }, G_FILE_ERROR_NOSPC,
     [](AtomicFile &s) {
         return "Failed to write file '" + s.p("target.tmp") + "': write() failed: No space left on device";
     },
     false},
    {"write after a short one", [](AtomicFile &) { write_seam.script = {{.value = 2}, {.error = EIO}}; },
     G_FILE_ERROR_IO,
     [](AtomicFile &s) { return "Failed to write file '" + s.p("target.tmp") + "': write() failed: Input/output error"; },
     false},
    {"sync", [](AtomicFile &) { fsync_seam.script = {{.error = EIO}}; }, G_FILE_ERROR_IO,
     [](AtomicFile &s) { return "Failed to sync file '" + s.p("target.tmp") + "': Input/output error"; }, false},
    {"close", [](AtomicFile &) { close_seam.script = {{.error = EIO}}; }, G_FILE_ERROR_IO,
     [](AtomicFile &) { return std::string(g_strerror(EIO)); }, false},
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
     false},
    {"rename", [](AtomicFile &) { rename_seam.script = {{.error = EXDEV}}; }, G_FILE_ERROR_FAILED,
     [](AtomicFile &s) {
         return "Failed to rename file '" + s.p("target.tmp") + "' to '" + s.p("target") +
                "': g_rename() failed: Invalid cross-device link";
     },
     false},
    {"directory sync", [](AtomicFile &) { fsync_seam.script = {PASS, {.error = EIO}}; }, G_FILE_ERROR_IO,
     [](AtomicFile &s) { return "Failed to sync directory '" + s.dir.string() + "': Input/output error"; }, true},
};

TEST_F(AtomicFile, FailureTable) {
    // The interface's routine with and without a slot, and the store's
    // variant, which also says whether the target may have been replaced.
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
                EXPECT_FALSE(replace_file_contents(p("target").c_str(), "12345", 5, &may_be_replaced, &error));
                EXPECT_EQ(may_be_replaced, c.replaced);
            } else {
                EXPECT_FALSE(_file_set_contents(p("target").c_str(), "12345", 5, with_slot ? &error : nullptr));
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
        EXPECT_TRUE(_file_set_contents(p("target").c_str(), "12345", 5, &error));
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(contents_of(p("target")), "12345");
        EXPECT_EQ(write_seam.calls, c.write_calls);
        EXPECT_EQ(entries(dir), std::vector<std::string>{"target"});
        g_clear_error(&error);
    }
}

// The forms of the routine's contract that its one caller in this program
// does not use (-1, no contents with length 0, no error slot above) are
// tested all the same: they are the interface's, kept as it fixes them.
TEST_F(AtomicFile, StoresWhatItIsGiven) {
    struct {
        const char *name;
        const char *contents;
        gssize length;
        std::string expected;
        int write_calls;
    } cases[] = {
        {"length 0", nullptr, 0, "", 0},
        {"length 0 with contents", "ignored", 0, "", 0},
        {"-1: up to the NUL", "abc\0def", -1, "abc", 1},
        {"an explicit length keeps a NUL", "ab\0cd", 5, std::string("ab\0cd", 5), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_seams();
        put(p("target"), "old contents");
        GError *error = nullptr;
        EXPECT_TRUE(_file_set_contents(p("target").c_str(), c.contents, c.length, &error));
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

// GLib's precondition checks of the interface, in its order and with its
// texts; no caller of this program fails them.
TEST_F(AtomicFile, ChecksItsPreconditions) {
    GError *held = g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_EXIST, "held");
    const std::string target = p("target");
    struct {
        const char *expression;
        const char *filename;
        const char *contents;
        gssize length;
        bool slot_holds_record;
    } cases[] = {
        {"filename != NULL", nullptr, "x", 1, false},
        {"error == NULL || *error == NULL", target.c_str(), "x", 1, true},
        {"contents != NULL || length == 0", target.c_str(), nullptr, 1, false},
        {"contents != NULL || length == 0", target.c_str(), nullptr, -1, false},
        {"length >= -1", target.c_str(), "x", -2, false},
        // The order of the checks: the first failing one is reported.
        {"filename != NULL", nullptr, nullptr, -2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expression);
        next_case();
        GError *error = c.slot_holds_record ? held : nullptr;
        EXPECT_FALSE(_file_set_contents(c.filename, c.contents, c.length, &error));
        EXPECT_EQ(error, c.slot_holds_record ? held : nullptr);
        EXPECT_STREQ(held->message, "held");
        EXPECT_EQ(logged, (std::vector<log_line>{
                              {G_LOG_LEVEL_CRITICAL, std::string("_file_set_contents: assertion '") +
                                                         c.expression + "' failed"}}));
        EXPECT_EQ(entries(dir), std::vector<std::string>{});
        EXPECT_EQ(write_seam.calls + fsync_seam.calls + rename_seam.calls + close_seam.calls, 0);
    }
    g_error_free(held);
}

TEST_F(AtomicFile, EndsTheProcessWhenWriteClaimsTooMuch) {
    EXPECT_DEATH(
        {
            g_log_set_default_handler(g_log_default_handler, nullptr);
            write_seam.script = {{.value = 6}};
            (void) _file_set_contents(p("target").c_str(), "12345", 5, nullptr);
        },
        "write_to_temp_file: assertion failed: \\(s <= length\\)");
}


}  // namespace
