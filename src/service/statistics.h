// The statistics object: its names on the bus, its member table (the
// counters as properties, and the guarded method UpdateUsageTime), and what
// a grant of that method does. Registered with the service (service.h) as
// its per-object data.
#pragma once

#include <systemd/sd-bus.h>

#include "caller.h"

namespace usage_statistics {

inline constexpr char OBJECT_PATH[] = "/com/norvane/UsageStatistics1";
// The well-known bus name, which is also the object's interface.
inline constexpr char SERVICE_NAME[] = "com.norvane.UsageStatistics1";
// The action that the access policy decides for UpdateUsageTime.
inline constexpr char UPDATE_ACTION[] = "com.norvane.UsageStatistics1.UpdateUsageTime";

extern const sd_bus_vtable usage_statistics_vtable[];

// The door's grant callback (guard_granted, with the service as its
// userdata): updates the usage time once for every call of `c`, and answers
// each with the new total, or with the failure.
void statistics_granted(void *userdata, const caller *c);

}  // namespace usage_statistics
