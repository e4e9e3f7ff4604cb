// The service's life on its event loop: the loop and its idle exit, the
// signals that stop it, and the orderly end (the termination sequence, the
// hand-over of the name, what is answered before the connection closes).
#pragma once

#include "service.h"

namespace usage_statistics {

// Blocks SIGTERM and SIGINT and routes them into the service's loop, where
// each starts the orderly end. 0, or the negative errno after its line.
int loop_watch_signals(service *s);
// Runs the loop until the orderly end, or until it fails, and answers what
// is still to answer while the connection is open: 0, or the negative errno
// of the step that failed, after its message.
int loop_run(service *s);

}  // namespace usage_statistics
