// The remedy router: the one next step a failure card offers when a
// user's script could not be run or drew no figure. `choose` picks it
// from the failure code and a few facts the caller measured; the router
// starts nothing, reads no file and keeps no record of its own (what was
// already tried in a run comes from the caller's attempt ledger and
// dependency jobs). The preparation sessions store its answer in the
// report as `remedy`.
//
// It lives beside the preparation sessions, the lowest folder every
// caller (sessions, AI repair, diagnostics) can reach.
#pragma once

#include "core/json.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::fixrouter {

using core::Json;

// The remedy kinds, in order.
extern const std::vector<std::string> REMEDY_KINDS;
// switch_native, install_packages, change_python, convert_to_matplotlib,
// choose_environment, ai_fix, connect_ai, feedback, revert_ai_edit.

// At most this many different remedies are tried in one run.
inline constexpr size_t MAX_REMEDIES_PER_RUN = 3;

// The Python version codes.
extern const std::vector<std::string> PYTHON_VERSION_CODES;
// The failure codes the router recognises (the version codes included).
extern const std::vector<std::string> CODES;

bool is_python_version_code(std::string_view code);

// The facts measured by the caller; every field has its default.
struct Ctx {
  bool ai_connected = false;
  bool ai_rounds_exhausted = false;
  // A silent native fallback is allowed.
  bool native_allowed = false;
  // A native run may be offered for the user's confirmation.
  bool confirm_native = false;
  bool missing_installable = false;
  std::vector<std::string> packages;  // distribution names to install
  bool auto_install_allowed = false;
  std::string python_from;
  std::optional<std::string> python_to;
  Json python_env = nullptr;  // {id, generation, name, version} or null
  bool missing_named = false;
  Json no_figure_hint = nullptr;  // {kind, ...} or null
  std::optional<std::string> source_language;  // "r" or "matlab"
  Json history = Json::array();  // the attempt ledger's rows: {run, changed, ...}
  bool installed_this_run = false;
  std::optional<std::string> revertible_ai_edit;  // the AI edit session id
};

// The remedy for a failure code: {kind, ...the kind's extra keys}. Never
// throws, for any code including an empty one.
Json choose(std::string_view code, const Ctx& ctx);

// The kinds already tried in the history's latest run, in the order
// found, without repeats (only install_packages, switch_native and
// change_python are ever counted).
std::vector<std::string> tried_in_run(const Ctx& ctx);

// The distribution name at the start of a requirement text ("scipy>=1.2"
// gives "scipy"): optional leading blanks, a letter or digit, then
// letters, digits, ".", "_" or "-". Empty when there is none.
std::string dist_name(std::string_view requirement);

// What the router asks of dependency repair: whether a distribution (in
// any spelling) is on the list of common distributions that may be
// installed without asking.
struct Services {
  std::function<bool(const std::string& distribution)> in_allowlist;
};
void set_services(Services s);
const Services& services();

}  // namespace quorvel::fixrouter
