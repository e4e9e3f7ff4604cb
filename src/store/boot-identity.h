// Who runs now, for the boot step (boot-step.h): the kernel's boot ID and
// the service manager's generation, asked of PID 1 over its private socket.
#pragma once

#include "boot-step.h"

namespace usage_statistics {

// Fills *ret; a part that cannot be read is left empty, which the boot
// step's decision takes for "cannot tell" (see decide_boot_step()). Logs
// nothing: a run by hand, outside the service manager, has no manager to
// ask, and is no failure.
void read_boot_identity(boot_identity *ret);

}  // namespace usage_statistics
