// The end of a program whose standard output carries its answer: what was
// written there is flushed, and a program whose answer did not reach its
// reader (a full disk, a closed pipe, /dev/full) says so and fails instead
// of exiting 0 with nothing written.
#pragma once

namespace quorvel::core {

// Flushes std::cout and C's stdout. Gives `status` when everything written
// to standard output reached it; otherwise writes one line naming `program`
// and the cause to standard error and gives `status`, or 1 where `status`
// was 0.
int status_after_output(int status, const char* program);

}  // namespace quorvel::core
