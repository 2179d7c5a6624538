// The environment routes: which interpreter renders the current project,
// an import probe of it, the global or per-project choice, adoption of a
// recommended candidate, the fallback environment's install and the
// explicit environment check. Decisions live in the modules behind the
// services; the routes validate, delegate and answer.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::http {
class App;
}

namespace quorvel::envroutes {

namespace fs = std::filesystem;
using core::Json;

// What the routes need of resolution, project environments, the lease
// table, the pool and dependency repair. Empty members answer as an engine
// with no project environment, no lease and no dependency repair.
struct Services {
  // The interpreter a project would use, from file checks (path, source),
  // or nothing; may throw a worker error.
  std::function<std::optional<std::pair<std::string, std::string>>(const fs::path& root)> peek_project_resolution;
  // The default chain's choice (cached per process); may throw.
  std::function<std::pair<std::string, std::string>()> select_worker_python;
  std::function<std::string(const std::string& source)> source_label;
  // The project's decision without any probe (python, automatic, trigger,
  // module, consent, …).
  std::function<Json(const fs::path& root)> record_state;
  std::function<std::vector<std::string>(const fs::path& root)> project_venvs;  // project-relative
  std::function<Json(const fs::path& root)> managed_state;
  std::function<Json(const fs::path& root)> workdir_state;
  std::function<Json(const fs::path& root)> input_remap_state;
  // Runs `f` unless an install mutates any environment (throws the refusal).
  std::function<void(const std::function<void()>& f)> unless_mutating;
  // A relative or absolute path inside the project, pinned, or nothing.
  std::function<std::optional<std::string>(const fs::path& root, const std::string& path)> contained_file;
  std::function<bool(const fs::path& root)> remember_default;
  std::function<void(const fs::path& root)> forget_unreadable_notes;
  // The interpreter of a user environment id from this machine's discovery.
  std::function<std::optional<std::string>(const fs::path& root, const std::optional<std::string>& script,
                                           const std::string& id)>
      user_environment_python;
  // The entry measured again (python, ok, satisfies, missing, health…), or
  // nothing; throws a worker error when it cannot be measured.
  std::function<std::optional<Json>(const fs::path& root, const std::optional<std::string>& script,
                                    const std::string& id)>
      recheck_user_environment;
  std::function<std::string(const std::string& python)> lease_key;
  // Remembers a user's choice: (root, python, trigger, module, health).
  std::function<bool(const fs::path&, const std::string&, const std::string&, const std::string&, const Json&)>
      remember;
};
void set_services(Services s);
// The services in force (defaults for members never set).
Services installed_services();

// The `project` member of the environment answers.
Json project_state(const fs::path* root);
// The message of a failed health record, by its code.
std::string health_message(const Json& health);

}  // namespace quorvel::envroutes

namespace quorvel::http {
void register_environment_routes(App& app);
}
