// A bounded set of bus names, each with a small value: once full, the name
// added longest ago is forgotten first. What the service remembers of the
// callers it has met (a caller's user, a caller's refusal) stays bounded,
// however many connections a flood makes. A unique name is never given to
// another connection while the bus runs, so a name remembered stays true of
// its connection for as long as it is remembered.
#pragma once

namespace usage_statistics {

struct name_ring;

name_ring *name_ring_new(unsigned capacity);
// Takes null; gives null.
name_ring *name_ring_free(name_ring *ring);
// Remembers `name` with `value` (above 0), unless it is remembered already.
void name_ring_add(name_ring *ring, const char *name, unsigned value);
// The value of `name`, or 0 when it is not remembered.
unsigned name_ring_get(const name_ring *ring, const char *name);

}  // namespace usage_statistics
