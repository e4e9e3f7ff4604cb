// The fault-injection seam of the unit tests. Each test executable is linked
// with --wrap for open, openat, pread, write, fsync, g_close, close,
// renameat, unlinkat and sysinfo (see CMakeLists.txt), so the calls that the
// code under test makes of them come to fault_seam.cpp first; a test arms a
// fault and every other call passes straight through. With 64-bit file
// offsets the C library's open, openat and pread are open64, openat64 and
// pread64, on the device as here. A call on a name in a directory handle
// counts as a call on its whole path (open and openat share one seam).
#pragma once

#include <deque>
#include <string>
#include <sys/sysinfo.h>

// One call of a wrapped function: `error` above 0 fails it with that errno;
// otherwise it runs, and a `value` of 0 or more changes what it does: write
// writes only that many bytes (or claims so, if more than it was given),
// sysinfo reports that uptime. A failed g_close closes the descriptor all the
// same, as the kernel's close does, and reports the `error`.
struct step {
    int error = 0;
    long value = -1;
};
inline constexpr step PASS{};

// The calls of one function: the script's steps in order, then PASS. With
// `path` set, only the calls on that path follow the script (and count).
struct seam {
    std::deque<step> script;
    std::string path;
    int calls = 0;

    step next(const char *called_path = nullptr);
};

extern seam open_seam, pread_seam, write_seam, fsync_seam, close_seam, rename_seam, unlink_seam, sysinfo_seam;

// No fault armed, no call counted.
void reset_seams();

// The C library's own sysinfo, past the seam.
extern "C" int __real_sysinfo(struct sysinfo *info);
