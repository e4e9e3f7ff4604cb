// The unit tests' fixture: a temporary directory of their own, GLib's log
// captured, and the fault seam reset for every test and every case of a table.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fault_seam.h"

namespace fs = std::filesystem;

struct log_line {
    int level;
    std::string text;
    bool operator==(const log_line &) const = default;
};
inline std::vector<log_line> logged;

inline void capture_log(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
    EXPECT_EQ(domain, nullptr);
    // The user level 256 lies outside the enumeration's range, so it is read
    // as bytes: loading it as a GLogLevelFlags is undefined.
    int bits = 0;
    std::memcpy(&bits, &level, sizeof bits);
    logged.push_back({bits & G_LOG_LEVEL_MASK, message});
}

inline constexpr int ERROR_LEVEL = 1 << G_LOG_LEVEL_USER_SHIFT;

inline std::vector<log_line> errors(std::initializer_list<std::string> texts) {
    std::vector<log_line> lines;
    for (const auto &t : texts)
        lines.push_back({ERROR_LEVEL, t});
    return lines;
}

inline std::optional<std::string> contents_of(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void put(const fs::path &path, const std::string &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline mode_t mode_of(const fs::path &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class FileTest : public ::testing::Test {
public:
    fs::path dir;
    GLogFunc old_handler = nullptr;
    mode_t old_umask = 0;

    void SetUp() override {
        char tmpl[] = "/tmp/usage_statistics_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        old_umask = umask(022);
        next_case();
        old_handler = g_log_set_default_handler(capture_log, nullptr);
    }

    void TearDown() override {
        g_log_set_default_handler(old_handler, nullptr);
        reset_seams();
        umask(old_umask);
        fs::remove_all(dir);
    }

    // Every case of a table starts as a test does: no fault armed, nothing logged.
    void next_case() {
        reset_seams();
        logged.clear();
    }

    std::string p(const std::string &rel) const { return (dir / rel).string(); }

    std::vector<std::string> entries(const fs::path &d) const {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(d))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};
