// What more than one wiring file needs: the worker session behind a worker
// handle of the trial run.
#pragma once

#include "quorvel/project/trial/probe.h"
#include "quorvel/workers/pool/pool.h"

#include <memory>

namespace quorvel::wiring {

inline pool::SessionPtr session_of(const probe::Worker& w) {
  return std::static_pointer_cast<pool::WorkerSession>(w);
}

}  // namespace quorvel::wiring
