// The fallback worker environment and the render environment status. When
// no interpreter that can render is found, a virtual environment of the
// engine's own (`worker-env` in the data folder) is made from a real base
// interpreter of the machine and only matplotlib is installed into it with
// pip, from the index the user's pip is configured for. Install forms that
// carry the built-in runtime never build it. The install log is sanitised
// (data folder, URL credentials and queries) before anyone sees it.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::bootstrap {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* VENV_DIR_NAME = "worker-env";
inline constexpr int INSTALL_TIMEOUT_S = 900;
inline constexpr int PROBE_TIMEOUT_S = 30;
inline constexpr int TIMEOUT_EXIT = -256;
inline constexpr size_t EXCERPT_CHARS = 4000;
inline constexpr size_t LOG_CHARS = 8000;
inline constexpr const char* BUSY_MESSAGE = "安装已在进行中";
extern const std::vector<std::string> USER_ENVIRONMENT_CODES;

// The interpreter chosen by the default chain and its source label.
struct Chosen {
  std::string python;
  std::string source;
};
// A candidate of the default chain, in order.
struct ChainCandidate {
  std::string python;
  std::string source;
};

// What the module needs of the worker runtime. The defaults answer as an
// engine whose only interpreter is the built-in runtime.
struct Services {
  // The default chain's interpreter; throws a worker error (quorvel::Error
  // with a code) when none is found.
  std::function<Chosen()> find_worker_python;
  std::function<std::vector<ChainCandidate>()> chain_candidates;
  std::function<Json()> control_plane;
  std::function<void()> reset_worker_python;
  std::function<void(const std::string& python)> set_worker_python;
  std::function<bool()> ships_bundled_runtime;
};
void set_services(Services s);
// The services in force (defaults for members never set).
Services installed_services();

fs::path venv_python();
std::optional<std::string> matplotlib_version(const std::string& python, bool bundled = false);
// A base interpreter that can create virtual environments; `accept` gets
// the path and the full version and may refuse it.
std::optional<std::string> find_base_python(
    const std::function<bool(const std::string& python, const std::string& version)>& accept = nullptr);
// The interpreters `find_base_python` asks, in its order: the chain's
// existing non-built-in ones, each once. Starts nothing.
std::vector<std::string> base_python_candidates();

Json status();
Json progress();
using OnEvent = std::function<void(const Json& progress)>;
Json install(const OnEvent& on_event = nullptr);
void install_async(const OnEvent& on_event = nullptr);

// The sanitising every child text gets before it enters the log.
std::string sanitize(const std::string& text);
std::string boot_id();

// Test seams: the install command time limit, and back to "idle".
void set_install_timeout_for_tests(int seconds);
void reset_for_tests();
// Waits until no installation runs (for tests and shutdown).
void wait_idle();

}  // namespace quorvel::bootstrap
