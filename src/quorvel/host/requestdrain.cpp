/*
 * Gives leftover request threads a bounded wait, then leaves through _exit, which skips static
 * destructors.
 */
#include "quorvel/host/requestdrain.h"

#include "core/log.h"
#include "quorvel/http/app.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace quorvel::requestdrain {

void finish(http::App& app, int status) {
  if (app.drain(DRAIN_SECONDS)) return;
  log::warning("quorvel.host", "退出时仍有 %s 个请求线程没有结束，直接结束进程", std::to_string(app.connection_threads()));
  // _exit leaves stdio buffers unwritten.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace quorvel::requestdrain
