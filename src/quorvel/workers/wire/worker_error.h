// `WorkerError`: the one error type of every worker session failure, with
// the facts the classification attaches (traceback, module, script, extra
// facts, missing input, working-directory hint, install route).
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <array>
#include <optional>
#include <string_view>
#include <string>

namespace quorvel::pool {

namespace fs = std::filesystem;

// The sources an interpreter is taken from (the source labels of
// workerpython), as a closed set.
inline constexpr std::array<std::string_view, 8> PYTHON_SOURCES = {
    "env_override", "configured",   "managed_venv", "bundled",
    "current_process", "system", "project_venv", "managed_project_env"};
using core::Json;

class WorkerError : public Error {
 public:
  WorkerError(const std::string& message, std::string traceback_text = "", const std::string& code = "",
              std::string module = "", std::string script_name = "", Json extra = Json::object());
  std::string traceback_text;
  std::string module;
  std::string script_name;
  std::string python_source;
  Json extra = Json::object();
  std::optional<Json> missing_input;
  std::optional<Json> workdir_hint;
  std::string install_route;
  std::string engine_module;
};

}  // namespace quorvel::pool
