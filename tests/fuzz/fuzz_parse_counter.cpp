// Checks the counter-file reader against a model of its reading rules, written
// independently of the C library: blanks, an optional sign, the longest run
// of digits, clamped to the int32 range; the content ends at its first NUL.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "counter-store.h"

namespace {

bool is_c_space(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int32_t model(const uint8_t *data, size_t size) {
    size_t i = 0;
    auto more = [&] { return i < size && data[i] != 0; };
    while (more() && is_c_space(data[i]))
        i++;
    bool negative = false;
    if (more() && (data[i] == '+' || data[i] == '-'))
        negative = data[i++] == '-';
    // The magnitude saturates just past the largest one that matters.
    constexpr int64_t limit = int64_t{1} << 31;
    int64_t magnitude = 0;
    while (more() && data[i] >= '0' && data[i] <= '9') {
        magnitude = magnitude * 10 + (data[i++] - '0');
        if (magnitude > limit)
            magnitude = limit;
    }
    if (negative)
        return static_cast<int32_t>(-magnitude);  // -2^31 fits
    return static_cast<int32_t>(magnitude < limit ? magnitude : limit - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A file's contents as the reader gets them: a buffer with a NUL after
    // its last byte, which may hold further NULs of its own.
    const std::string text(reinterpret_cast<const char *>(data), size);
    const int32_t got = usage_statistics::parse_counter(text.c_str());
    const int32_t want = model(data, size);
    if (got != want) {
        fprintf(stderr, "parse_counter gave %d, the reading rules give %d\n", got, want);
        abort();
    }
    return 0;
}
