// Judges statements about a figure on the figure manifests the worker
// produced, before a change (the baseline) and after it, never on pixels
// and never on an agent's own account. Every answer is a check record of
// the task core. What a manifest cannot show is unknown, never verified; a
// subject that existed before and is gone or replaced afterwards fails.
//
// Pure functions over manifests; callable from any thread. Only
// `layout_regressions` reads the publication profile in force when it is
// given none.
#pragma once

#include "core/json.h"
#include "quorvel/ai/tasks/tasks.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::figureverify {

using ai_tasks::CheckResult;
using core::Json;

inline constexpr double TOLERANCE = 0.006;
inline constexpr double FIG_SIZE_TOLERANCE_IN = 0.003937008874015749;

// kind -> layer
const std::map<std::string, std::string>& kinds();
// kind -> what the manifest cannot show
const std::map<std::string, std::string>& not_observable();
const std::set<std::string>& rename_aware_kinds();

inline constexpr const char* RENAMED = "renamed";
inline constexpr const char* SWAPPED = "swapped";
inline constexpr const char* REPLACED = "replaced";

CheckResult check(const Json& assertion, const Json& after, const Json& baseline, const std::string& role,
                  const std::string& stage = "postcommit");
std::vector<CheckResult> verify(const Json& goals, const Json& preserves, const Json& after, const Json& baseline,
                                const std::string& stage = "postcommit");
std::vector<CheckResult> data_unchanged(const Json& after, const Json& baseline,
                                        const std::string& stage = "postcommit");
// Expected items {label, part, digest {sha256, shape}}.
std::vector<CheckResult> data_matches_expected(const Json& manifest, const Json& expected,
                                               const std::string& stage = "postcommit");
// scope: element, axes, figure or none; gid: the target or none.
std::vector<CheckResult> changes_outside_target(const Json& after, const Json& baseline, const std::string& scope,
                                                const std::optional<std::string>& gid,
                                                const std::string& stage = "postcommit");
// profile null: the profile in force.
CheckResult layout_regressions(const Json& after, const Json& baseline, const Json& profile = nullptr,
                               const std::string& stage = "postcommit");

// Exposed for the render checks: sameness of editable values, and the
// identity change of one gid between two manifests' elements.
bool same_value(const Json& a, const Json& b);
struct IdentityChange {
  std::string kind;  // empty: none
  std::vector<std::string> taken_from;
};
IdentityChange identity_change(const std::string& gid, const Json& before_el, const Json& after_el,
                               const Json& baseline);

}  // namespace quorvel::figureverify
