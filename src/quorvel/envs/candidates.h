// Candidate interpreters measured against what one script imports: the
// health probe through a process-wide cache (kept while the environment,
// its launch context and its site folders stay as they were), a bounded
// parallel evaluation, the ranking and the best satisfying candidate, the
// stable reason each other candidate was not chosen, and the projection
// that leaves the engine without any path.
#pragma once

#include "core/json.h"
#include "quorvel/envs/rootenv.h"
#include "quorvel/envs/userenvs.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::candidates {

using core::Json;

inline constexpr int PROBE_LIMIT = 12;
inline constexpr int PROBE_WORKERS = 4;
inline constexpr int MAX_REJECTED_COMBOS = 4;

extern const std::vector<std::string> PROBE_STATUSES;  // unchecked … probe_passed
extern const std::vector<std::string> REJECT_CODES;
extern const std::vector<std::string> PUBLIC_FIELDS;

// A candidate with what its evaluation added. `overlay` is a ROOT overlay
// description or null; `python_version` may be known before the probe
// (an overlay base) and is replaced by the verdict's.
struct Entry {
  userenvs::Candidate candidate;
  Json overlay = nullptr;
  bool bundled = false;
  std::string root_build_python;
  std::string overlay_reject;  // root_python_mismatch or root_needs_msvc

  std::optional<bool> ok;
  std::string code;
  std::string support;
  std::string python_version;
  std::string matplotlib_version;
  std::vector<std::string> missing;
  std::vector<std::string> import_failed;
  std::optional<bool> satisfies;
  bool checked = false;
  std::string probe_status = "unchecked";
  bool timed_out = false;
  bool deferred = false;
  bool health_deferred = false;
};

// What one probe is asked.
struct ProbeRequest {
  std::string python;
  std::vector<std::string> modules;
  bool bundled = false;
  bool spec_mode = false;     // locate modules without importing them
  std::string project_root;   // spec mode only
  Json overlay = nullptr;
};

// What this module needs of the health probe and of environment identity.
// Every member has a safe default: a probe that reports the interpreter
// unusable, empty generation and launch-context keys, no overlay keys.
struct Services {
  std::function<Json(const ProbeRequest&)> probe;
  std::function<std::string(const std::string& python)> generation;
  std::function<std::string(const std::string& python)> launch_context_key;
  std::function<std::string(const Json& overlay)> overlay_identity;
  std::function<std::string(const Json& overlay)> overlay_generation;
  std::function<std::string(const Json& overlay)> overlay_label;  // "ROOT 6.30"
};
void set_services(Services s);
std::shared_ptr<const Services> services();

// Pairs of import name and distribution that a script needs.
struct Need {
  std::string import_name;
  std::string distribution;
};

struct EvaluateOptions {
  bool use_cache = true;
  bool cache_only = false;
  std::string root;          // set: the user has not run the script yet (spec mode)
  std::string project_name;  // for the static tiers; defaults to the root's last component
};

// Evaluated entries of the candidates chosen within the probe limit, in
// their input order.
std::vector<Entry> evaluate(const std::vector<Entry>& candidates, const std::vector<Need>& needed,
                            const std::vector<std::string>& unknown, const EvaluateOptions& options = {});

struct ProbeKeyOptions {
  bool bundled = false;
  std::string root;
  Json overlay = nullptr;
};
std::vector<std::string> imports_missing(const std::string& python, const std::vector<std::string>& modules,
                                         const ProbeKeyOptions& options = {});
std::optional<Json> cached_probe(const std::string& python, const std::vector<std::string>& modules,
                                 const ProbeKeyOptions& options = {});
// Stores the verdict of an explicit check under the import-mode key;
// nothing when the environment's generation or launch context moved.
void remember_probe(const std::string& python, const std::vector<std::string>& modules, const Json& verdict,
                    bool bundled = false, const std::optional<std::string>& generation = std::nullopt,
                    const std::optional<std::string>& launch_context = std::nullopt);

// The sort key, smaller first.
struct RankKey {
  int confirmation;
  int tier;
  int support;
  std::vector<long> version;  // negated parts, newer first
  bool operator<(const RankKey& o) const;
};
RankKey rank(const Entry& entry, const std::string& project_name = "");
std::optional<Entry> best(const std::vector<Entry>& entries, const std::string& project_name = "");

Json rejection_reason(const Entry& entry);
Json rejections(const std::vector<Entry>& entries, const std::optional<Entry>& selected = std::nullopt);
// (environment key of the interpreter, the overlay's identity key or empty).
std::pair<std::pair<std::string, std::string>, std::string> entry_key(const Entry& entry);
std::string entry_id(const Entry& entry);
Json public_view(const Entry& entry);

// The ROOT installations on this machine, found by file status and small
// text files only (nothing of ROOT runs).
std::vector<rootenv::Install> root_installs(scanbudget::Budget* budget = nullptr);
// Each base (its python, built-in flag and known python_version) combined
// with each of the two newest installations: the viable combinations, those
// whose library tags name the base's Python minor first, at most
// rootenv::MAX_COMBOS; then at most MAX_REJECTED_COMBOS rejected without
// a probe (ROOT built for another Python minor, or on Windows without the
// compiler tools ROOT's interpreter needs). `windows` defaults to the
// running platform.
std::vector<Entry> overlay_candidates(const std::vector<Entry>& bases, const std::vector<rootenv::Install>& installs,
                                      std::optional<bool> windows = std::nullopt);

// The site fingerprint of a verdict's folders ("" when it lists none).
std::string site_fingerprint(const Json& verdict);
std::string rejection_code_of(const std::string& verdict_code);

void reset_cache();

}  // namespace quorvel::candidates
