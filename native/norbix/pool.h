// Worker threads for large arrays: one pool per process, made on first use and
// made again in a child process after fork.
#pragma once

#include <cstdint>
#include <functional>

namespace norbix {

// Threads the library may use (the caller's included): the processors this
// process may run on.
int max_threads();

// How many parts to split `work` items into: one per `grain` items, at least 1,
// at most max_threads().
int parts_for(int64_t work, int64_t grain);

// Runs fn(0) ... fn(parts - 1) on the pool's threads and the caller's, and
// returns when all have finished.  Parts run one at a time in the caller when
// the pool is busy with another caller's work or has no threads.  fn must not throw.
void run_parts(int parts, const std::function<void(int)>& fn);

}  // namespace norbix
