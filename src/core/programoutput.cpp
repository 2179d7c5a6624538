/*
 * Flushes the C++ stream first and C's stdout second, and folds a failure of either into the exit
 * status.
 */
#include "core/programoutput.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>

namespace quorvel::core {

int status_after_output(int status, const char* program) {
  // Cleared so that an older error is not named as the cause; while it stays 0, the message gives
  // no cause.
  errno = 0;
  std::cout.flush();
  bool failed = !std::cout.good();
  int err = errno;
  if (std::fflush(stdout) != 0) {
    failed = true;
    err = errno;
  }
  if (std::ferror(stdout)) failed = true;
  if (!failed) return status;
  std::string line = std::string(program) + ": 结果没能写到标准输出";
  if (err != 0) line += std::string("（") + std::strerror(err) + "）";
  line += "\n";
  // Straight to the descriptor: standard error's stream may share the fault.
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
  return status == 0 ? 1 : status;
}

}  // namespace quorvel::core
