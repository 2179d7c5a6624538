// Records of running child processes, so that a restarted engine can end
// what an engine that died left running: while a child runs, a
// `ChildRecord` names it in `<folder>/<pid>.json` with its identity, the
// identities of its group's members as it started, and the identity of the
// engine that started it. `end_stale_children` ends the process group of
// every recorded child whose engine is gone, also when the child that led
// it is gone too.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <vector>

namespace quorvel::core {

namespace fs = std::filesystem;

// This process's identity as recorded ({pid, start_ticks, boot_id}; null
// when unreadable), and whether the process a recorded identity names is
// gone (an unreadable record counts as gone).
const Json& own_identity();
bool recorded_process_gone(const Json& identity);

class ChildRecord {
 public:
  // Nothing is recorded for an empty folder or a child that is gone.
  ChildRecord(const fs::path& folder, long pid);
  ~ChildRecord();
  ChildRecord(const ChildRecord&) = delete;
  ChildRecord& operator=(const ChildRecord&) = delete;

 private:
  fs::path file_;
};

// Ends the group (led by the recorded child) of every child recorded in
// the folder whose engine is gone, and drops those records; the pids of the
// groups it ended. A child that still runs takes its whole group and every
// descendant with it.
// When the child is gone, the members of its group end one by one, each
// only when it started no earlier than the child and, where the record
// lists its pid, at the listed start time: any other process is left
// alone. A record whose engine is unreadable counts as left by a gone
// engine: nothing else writes there.
std::vector<long> end_stale_children(const fs::path& folder);

}  // namespace quorvel::core
