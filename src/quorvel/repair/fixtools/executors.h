// The three executors behind the change tools and rollback: the installer
// and uninstaller (pip with wheels only and the mirror retry, one run per
// requirement, under the environment's exclusive lease) and the Python
// changer. Each can be replaced by a function carried in the fix context.
// Executors never throw: every outcome is a record
// {ok, code, done[, detail | message, to, python]}.
#pragma once

#include "quorvel/repair/fixtools/base.h"

#include <functional>
#include <string>
#include <vector>

namespace quorvel::fixtools::executors {

Json run_installer(FixContext& ctx, const std::string& python, const std::vector<std::string>& requirements);
Json run_uninstaller(FixContext& ctx, const std::string& python, const std::vector<std::string>& distributions);
// {version?, project, script}.
Json run_python_changer(FixContext& ctx, const Json& request);
// Calls an executor; a failure becomes `executor_<kind>`, a result that is
// not a map `executor_bad_result`.
Json call_executor(const std::function<Json()>& fn);
// pip's telling `ERROR:` lines, the last `limit`, scrubbed.
std::string failure_detail(const std::string& out, size_t limit = 2);

}  // namespace quorvel::fixtools::executors
