#include "quorvel/project/trial/cmddiag.h"

#include "core/json.h"
#include "core/process.h"
#include "testpaths.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvel::cmddiag {
namespace {

// The worker's own tables, as its module gives them.
core::Json worker_tables() {
  core::SpawnOptions o;
  o.argv = {QUORVEL_TEST_PYTHON, "-c",
            "import json, sys; sys.path.insert(0, sys.argv[1]); import cmddiag; "
            "print(json.dumps({'commands': sorted(cmddiag.PUBLIC_COMMANDS), 'dirs': sorted(cmddiag.dir_names())}))",
            std::string(QUORVEL_SOURCE_DIR) + "/worker"};
  o.stdin_mode = core::Stdio::Null;
  auto r = core::run_process(o, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.err;
  return core::parse_json(r.out);
}

TEST(CmdDiagTables, EqualTheWorkersTables) {
  const core::Json t = worker_tables();
  std::set<std::string> commands, dirs;
  for (const auto& c : t["commands"]) commands.insert(c.get<std::string>());
  for (const auto& d : t["dirs"]) dirs.insert(d.get<std::string>());
  EXPECT_EQ(commands, PUBLIC_COMMANDS);
  EXPECT_EQ(dirs, dir_names());
}

}  // namespace
}  // namespace quorvel::cmddiag
