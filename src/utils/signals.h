// The interrupt watcher. SIGINT and SIGTERM are blocked in every thread of the
// process and taken by one background thread, which reacts to the first of
// them only; later ones stay blocked and have no effect.
#pragma once

#include <string>

#include "utils/context.h"

namespace kelvora::utils {

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards
// inherit the mask. Call before any other thread exists.
void BlockInterruptSignals();

// Starts the one-shot watcher: it waits for the first SIGINT or SIGTERM, writes
// `message` to `outFd`, cancels `ctx` and ends. `ctx` must outlive the process's
// main flow.
void StartInterruptWatcher(Context& ctx, int outFd, std::string message);

}  // namespace kelvora::utils
