// How each kind of handle is owned, one way each: libsystemd's objects
// through its own cleanup functions (sd_bus_unrefp and the like) with
// US_CLEANUP, GLib's through g_autoptr() and g_autofree, and file
// descriptors through unique_fd.
#pragma once

#include <unistd.h>

#define US_CLEANUP(func) __attribute__((cleanup(func)))

namespace usage_statistics {

// The one owner of a file descriptor: closes it when it goes (ignoring the
// result, as on every failure path), hands it on when moved, and gives it up
// with release(), e.g. to g_close(), which closes it and reports why not.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            (void) close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace usage_statistics
