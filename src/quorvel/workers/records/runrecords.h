// The run records of a successful build: its execution receipt, kept on the
// session and, per script, in the project's receipt store in the data
// folder (owner-only; it holds machine paths and is never sent anywhere),
// and its launch-context record in the run-configuration store.
#pragma once

#include "core/json.h"
#include "quorvel/workers/records/receipt.h"

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::pool {
class WorkerSession;
}

namespace quorvel::runrecords {

namespace fs = std::filesystem;
using core::Json;

// Issues the receipt of the session's latest build reply and the launch
// record built from it. Failures to store are logged, never raised.
void issue(pool::WorkerSession& session, const Json& reply);
// The receipt of the session's latest successful build, when one was issued.
std::optional<receipt::ExecutionReceipt> of_session(const pool::WorkerSession& session);
// The latest stored receipt of a script, also after a restart; nothing when
// none is stored or the store cannot be read.
std::optional<receipt::ExecutionReceipt> latest(const fs::path& project, const std::string& script);
// The store file of a project.
fs::path store_path(const fs::path& project);

}  // namespace quorvel::runrecords
