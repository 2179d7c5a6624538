// The render core's services: the interpreters of the formula child and the
// folders where source fonts are looked for.
#include "quorvel/host/wiring.h"

#include "quorvel/envs/interpreterpath.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/rendercore/math/mathtypeset.h"
#include "quorvel/rendercore/text/userfonts.h"
#include "quorvel/workers/interp/workerpython.h"

#include <filesystem>
#include <mutex>

namespace quorvel::wiring {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The interpreter the tests and the tutorial use, offered in a source
// checkout only.
std::optional<std::string> own_interpreter() {
  if (runtime::is_frozen()) return std::nullopt;
  return std::string("/usr/bin/python3");
}

}  // namespace

void install_formula_services() {
  rendercore::mathtypeset::Services s;
  s.builtin_interpreter = [] { return runtime::bundled_python(); };
  s.probe_args = [](const std::string&, bool builtin) { return runtime::probe_args(builtin); };
  s.probe_env = [](const std::string& python, bool builtin) { return runtime::probe_env(python, builtin); };
  // The interpreter the project's figures would run in, as far as settings
  // and files tell: the explicit choice, the project's remembered one, else
  // the first interpreter of the default chain that exists.
  s.project_interpreter = [](const std::string& project) -> std::optional<std::string> {
    std::string python = workerpython::likely_worker_python(project);
    if (python.empty()) return std::nullopt;
    return python;
  };
  // A source checkout types formulas with the interpreter the tests and
  // the tutorial use, when it has matplotlib.
  s.own_interpreter = own_interpreter;
  rendercore::mathtypeset::set_services(std::move(s));
}

void install_font_hints() {
  namespace uf = rendercore::userfonts;
  uf::HintServices h;
  // Matplotlib's font folder as the interpreter itself says, started as
  // every child of it is (its Conda activation included).
  h.reported_font_dirs = [](const std::string& python) -> std::vector<fs::path> {
    auto bundled = runtime::bundled_python();
    const bool is_bundled = bundled && interpreterpath::same_python(*bundled, python);
    auto dir = runtime::matplotlib_font_dir(python, is_bundled, launcher::activating());
    if (!dir) return {};
    return {*dir};
  };
  h.project_interpreter = [](const std::string& project) -> std::optional<std::string> {
    std::string python = workerpython::likely_worker_python(project);
    if (python.empty()) return std::nullopt;
    return python;
  };
  uf::set_hint_services(std::move(h));
  // Registered now, found later: nothing is run or walked at start; the
  // interpreters are asked, and the folders searched, when a face is
  // first looked up.
  uf::default_locator().add_hint_dirs_later([] {
    std::vector<fs::path> dirs{uf::approved_font_dir()};
    if (auto b = runtime::bundled_python()) uf::register_interpreter_hints(*b);
    if (auto own = own_interpreter()) uf::register_interpreter_hints(*own);
    return dirs;
  });
}

}  // namespace quorvel::wiring
