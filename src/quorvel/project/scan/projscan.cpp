/*
 * Scans a project folder and reports, as one JSON object, its scripts, assets, likely targets,
 * environment and dependency clues, and a next phase. Control runs through scan() in a fixed
 * order: the registry is read first, because each script's entry depends on it, then scripts,
 * assets and linkage, and from these the target choice that picks the script for the evidence
 * steps. One Budget is shared by the steps; once it reports a stop, later steps yield "not
 * checked" forms instead of empty results. Interpreter and dependency readers are callbacks held
 * in a mutex-guarded slot, to be installed through set_sources() before evidence is wanted. A
 * parse cache, which the caller may keep between scans, spares unchanged scripts a new inspection.
 */
#include "quorvel/project/scan/projscan.h"

#include "core/hashing.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/project/registry/discover.h"
#include "quorvel/project/trial/probe.h"
#include "quorvel/project/open/project_refresh.h"
#include "quorvel/project/registry/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>

namespace quorvel::projscan {

// scan() itself ends in "complete", "partial" or "cancelled"; phase_of() also accepts "running"
// and "failed" from other callers.
const std::vector<std::string> STATES = {"running", "complete", "partial", "cancelled", "failed"};
const std::vector<std::string> REASONS = {"claim", "restore", "manual", "refresh"};
// Tested by name alone, the contents are not read here. One hit is enough for a folder, so the
// order changes how many lookups are made but not the answer.
const std::vector<std::string> SCOPE_MARKERS = {"requirements.txt", "pyproject.toml", "environment.yml",
                                                "environment.yaml"};
// A source named here gives its row the scope "project", and one outside the list, such as
// "system", gives "machine". "remembered" is listed, so a remembered interpreter counts as project
// scoped even when it lies outside the root.
const std::vector<std::string> PROJECT_SOURCES = {"vscode",      "python_version_file", "environment_yml",
                                                  "shebang",     "project_venv",        "remembered"};

namespace {

using scanbudget::Budget;

// Built on first use, so a call made during another file's static initialisation still finds a
// constructed mutex.
std::mutex& sources_mu() {
  static std::mutex m;
  return m;
}
Sources& sources_slot() {
  static Sources s;
  return s;
}
// Hands out a copy, so the lock is released before a callback runs and a slow callback does not
// block set_sources(). Each evidence function takes its own copy and keeps to it until it returns.
Sources sources() {
  std::lock_guard<std::mutex> g(sources_mu());
  return sources_slot();
}

// Seconds and nanoseconds in one integer: 5 s and 7 ns give 5000000007. The cache compares these
// values for equality, so dropping the nanoseconds would miss edits made within one second.
long long mtime_ns(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Keeps a fixed set of fields, so whatever else the inspection puts in a problem stays out of the
// report. "kind" is present even if null, while the other three appear when they have a value. A
// non-object becomes null.
Json problem_projection(const Json& problem) {
  if (!problem.is_object()) return nullptr;
  Json out = Json{{"kind", problem.value("kind", Json(nullptr))}};
  for (const char* k : {"lineno", "parser_version", "encoding"})
    if (problem.contains(k) && !problem[k].is_null()) out[k] = problem[k];
  return out;
}

// Stands in for the inspection of a file that was not parsed, so that inventory_entry() can still
// build an item of the usual shape.
Json empty_inspection() {
  return Json{{"info", nullptr}, {"problem", nullptr}, {"parser", nullptr}, {"entry_candidates", nullptr}};
}

// Builds the item for a script whose content could not be judged; code says why. The registration
// is still looked up, so a registered script keeps that reason and its role.
Json unchecked_item(const fs::path& path, const fs::path& root, const std::set<std::string>& registered,
                    const std::string& code) {
  Json item = probe::inventory_entry(path, root, registered, empty_inspection());
  // With an empty inspection, "no static output" would claim a finding about a file nobody read,
  // so it is replaced.
  if (item["reason"] == probe::REASON_NO_STATIC_OUTPUT) item["reason"] = probe::REASON_UNPARSEABLE;
  item["problem"] = nullptr;
  item["parser"] = nullptr;
  item["checked"] = false;
  item["unchecked_reason"] = code;
  return item;
}

// The checks run from cheap to costly: file type, placeholder, cache, source budget, and parsing
// last. Each early exit notes a partial issue and returns an unchecked item, so the script stays
// in the report.
Json script_item(const fs::path& path, const fs::path& root, const std::set<std::string>& registered, Budget& budget,
                 ParseCache& cache) {
  const std::string key = discover::rel_key(path, root);
  struct stat st;
  // lstat looks at the link itself, so a redirected script is refused here and not followed to a
  // target that may lie outside the project.
  if (::lstat(path.c_str(), &st) != 0 || scanbudget::is_redirect(st) || !S_ISREG(st.st_mode)) {
    budget.note(scanbudget::ISSUE_UNREADABLE_FILE, scanbudget::SEVERITY_PARTIAL, "file", key);
    return unchecked_item(path, root, registered, scanbudget::ISSUE_UNREADABLE_FILE);
  }
  // Must come before the inspection, which would open the file.
  if (scanbudget::is_placeholder(st)) {
    budget.note(scanbudget::ISSUE_PLACEHOLDER, scanbudget::SEVERITY_PARTIAL, "file", key);
    return unchecked_item(path, root, registered, scanbudget::ISSUE_PLACEHOLDER);
  }
  const long long size = st.st_size, mtime = mtime_ns(st);
  Json inspection;
  auto hit = cache.find(key);
  // Both size and time must match. A file of 120 bytes rewritten to 120 bytes is still parsed
  // again, because its mtime has moved.
  if (hit != cache.end() && hit->second.size == size && hit->second.mtime_ns == mtime) {
    inspection = hit->second.inspection;
    // A hit still counts towards the source total, but does not pass through charge_source(), so
    // it cannot be refused at this point.
    budget.source_bytes += size;
  } else {
    // Charged before the file is read, so a refused file costs no parsing. The refusal code
    // becomes both the issue and the item's unchecked_reason.
    if (auto refused = budget.charge_source(size)) {
      budget.note(*refused, scanbudget::SEVERITY_PARTIAL, "file", key);
      return unchecked_item(path, root, registered, *refused);
    }
    // These three exceptions cost one script its result and the scan goes on; other exception
    // types leave this function.
    try {
      inspection = discover::inspect_script(path, root, std::nullopt, false);
    } catch (const std::bad_alloc&) {
      inspection = nullptr;
    } catch (const std::length_error&) {
      inspection = nullptr;
    } catch (const std::invalid_argument&) {
      inspection = nullptr;
    }
    if (inspection.is_null()) {
      budget.note(scanbudget::ISSUE_PARSE_FAILED, scanbudget::SEVERITY_PARTIAL, "file", key);
      return unchecked_item(path, root, registered, scanbudget::ISSUE_PARSE_FAILED);
    }
    // Reached after an inspection that gave a value. A failed one is not stored, so the next scan
    // tries that file again.
    cache[key] = CacheEntry{size, mtime, inspection};
  }
  // Also runs for a cached inspection, so the issue is noted again on scans that did not parse the
  // file.
  if (inspection["problem"].is_object() && core::json_str(inspection["problem"], "kind") == discover::PROBLEM_IO)
    budget.note(scanbudget::ISSUE_UNREADABLE_FILE, scanbudget::SEVERITY_PARTIAL, "file", key);
  // Built anew on a cache hit too, since the set of registered scripts may have changed while the
  // file did not.
  Json item = probe::inventory_entry(path, root, registered, inspection);
  item["problem"] = problem_projection(item["problem"]);
  item["checked"] = true;
  return item;
}

// The order of the tests matters. A registered script is a plot even if it could not be checked,
// while an unregistered unchecked one is "unknown", which later keeps scan() from settling on a
// single target.
std::string role_of(const Json& item) {
  const std::string reason = item["reason"].get<std::string>();
  if (reason == probe::REASON_REGISTERED) return "plot";
  if (!core::json_bool(item, "checked")) return "unknown";
  if (reason == probe::REASON_STATIC_CANDIDATE || reason == probe::REASON_DYNAMIC_STEMS) return "plot";
  if (reason == probe::REASON_NO_STATIC_OUTPUT || reason == probe::REASON_INFRASTRUCTURE) return "auxiliary";
  return "unknown";
}

// The nearest folder, from the script's up to the root, that holds a
// dependency marker; per-folder answers are remembered for one scan.
class ScopeFinder {
 public:
  ScopeFinder(const fs::path& root, Budget& budget) : root_(root), budget_(budget) {}
  // For "a/b/plot.py" it tries "a/b", then "a", then the root, whose key is ".". The script must
  // be relative to the root, as the walk ends when the parent path becomes empty. An empty result
  // means either no marker or a stopped budget; scan() tells the two apart through scope_checked.
  std::optional<std::string> scope_of(const std::string& script) {
    fs::path rel = fs::path(script).parent_path();
    while (true) {
      if (budget_.stop_reason()) return std::nullopt;
      const std::string key = rel.empty() ? "." : rel.generic_string();
      auto it = seen_.find(key);
      bool holds;
      if (it != seen_.end()) {
        holds = it->second;
      } else {
        holds = false;
        for (const auto& marker : SCOPE_MARKERS) {
          // Leaves before seen_ is written, so a folder whose markers were tested in part is not
          // remembered as having none.
          if (budget_.stop_reason()) return std::nullopt;
          if (marker_present(rel, marker)) {
            holds = true;
            break;
          }
        }
        seen_[key] = holds;
      }
      if (holds) return key;
      if (rel.empty()) return std::nullopt;
      rel = rel.parent_path();
    }
  }

 private:
  // A missing marker is silent, but a redirected one is noted as an issue and counts as absent. A
  // directory bearing a marker's name does not count either.
  bool marker_present(const fs::path& rel, const std::string& marker) {
    const fs::path p = root_ / rel / marker;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return false;
    if (scanbudget::is_redirect(st)) {
      budget_.note(scanbudget::ISSUE_UNREADABLE_FILE, scanbudget::SEVERITY_PARTIAL, "file",
                   (rel / marker).generic_string());
      return false;
    }
    return S_ISREG(st.st_mode);
  }
  fs::path root_;
  // Held by reference, so the budget must outlive the finder.
  Budget& budget_;
  std::map<std::string, bool> seen_;
};

// scan() recognises a skipped step by the presence of the key "checked", not by its value;
// environment_evidence() does not set that key. "truncated" is true because the empty list is not
// a full answer.
Json skipped_environment() {
  return Json{{"verified", false}, {"remembered", nullptr}, {"candidates", Json::array()}, {"truncated", true},
              {"checked", false}};
}
// Has no "checked" key, so a failed reader is not taken for a skipped step. scan() adds the key
// itself when the budget ran out first.
Json unreadable_dependencies() {
  return Json{{"script", nullptr}, {"files", Json::array()}, {"requirements", 0}, {"unsupported", Json::array()},
              {"readable", false}, {"evaluated", false}};
}

// An empty code leaves the key out altogether.
Json check(const std::string& id, const std::string& status, const std::string& code, Json detail) {
  Json c = Json{{"id", id}, {"status", status}};
  if (!code.empty()) c["code"] = code;
  c["detail"] = std::move(detail);
  return c;
}

// Canonical JSON: keys sorted, no spaces, non-ASCII as itself.
std::string canonical(const Json& v) {
  core::DumpOptions o;
  o.sort_keys = true;
  o.ensure_ascii = false;
  o.separators = core::DumpOptions::Separators::Compact;
  return core::dump_json(v, o);
}

}  // namespace

Sources installed_sources() { return sources(); }

// Replaces the whole set at once; a callback left unset in s is gone. Evidence calls already under
// way keep the copy they took.
void set_sources(Sources s) {
  std::lock_guard<std::mutex> g(sources_mu());
  sources_slot() = std::move(s);
}

// Member order in objects does not affect the result, but array order does, so callers must bring
// arrays into a stable order first. The 24 hex digits kept are 96 bits of the hash.
std::string digest(const Json& value) { return core::sha256_hex(canonical(value)).substr(0, 24); }

// State is decided first, then the choice, then partial. So a "partial" scan with the choice
// "single" still gives awaiting_confirmation, while the same scan with "none" gives
// action_required.
Json phase_of(const std::string& state, const std::string& choice, long assets, bool partial) {
  auto out = [](const char* phase, const char* kind, const char* code = nullptr) {
    Json o = Json{{"kind", kind}};
    if (code) o["code"] = code;
    return Json{{"phase", phase}, {"outcome", o}};
  };
  if (state == "running") return out("scanning", "scanning");
  if (state == "cancelled") return out("cancelled", "cancelled");
  if (state == "failed") return out("action_required", "failed", "project_scan_failed");
  if (choice == "incomplete") return out("action_required", "unchecked", "scan_incomplete");
  if (choice == "single") return out("awaiting_confirmation", "target_found");
  if (choice == "ambiguous") return out("awaiting_configuration", "choose_target");
  if (choice == "connected") return out("completed", "already_connected");
  // Must precede the asset tests, or a scan cut short could report "nothing_found" for files it
  // never reached.
  if (partial) return out("action_required", "unchecked", "scan_incomplete");
  if (assets > 0) return out("completed", "static_source");
  return out("completed", "nothing_found");
}

// Collects interpreter candidates without running them, which is why "verified" is false. A row's
// place follows the order of the steps, project environments first and system ones last, so the
// cap at the end drops the least specific rows. With no budget, refused paths are dropped without
// a note.
Json environment_evidence(const fs::path& root, const std::optional<std::string>& script, Budget* budget,
                          bool private_form) {
  const Sources src = sources();
  std::vector<Json> rows;
  std::map<std::string, size_t> by_key;
  // Adds one interpreter; the row, or nothing when its path crosses a link below the project.
  auto add = [&](const std::string& python, const std::string& source, const std::string& label,
                 const Json& extra) -> Json* {
    if (python.empty()) return nullptr;
    const fs::path p = fs::path(python).lexically_normal();
    // Purely textual. For root /p, /p/.venv/bin/python gives ".venv/bin/python" and is inside,
    // while /usr/bin/python gives "../usr/bin/python" and is outside; the link test below applies
    // to inside paths.
    const fs::path rel = p.lexically_relative(root.lexically_normal());
    const bool inside = !rel.empty() && *rel.begin() != "..";
    if (inside) {
      if (auto refused = scanbudget::redirected_component(root, p, true)) {
        if (budget) budget->note(scanbudget::ISSUE_SYMLINK_DIR, scanbudget::SEVERITY_PARTIAL, "file", *refused);
        return nullptr;
      }
    }
    const std::string python_text = p.string();
    // One environment is one row: rows are merged by the environment's
    // identity (bin/python3 and bin/python of one folder are one), and
    // the first path that named it stays the row's.
    const std::string key = src.env_id ? src.env_id(python_text) : digest(Json(python_text)).substr(0, 16);
    const bool project_scoped = core::contains(PROJECT_SOURCES, source);
    // Maps to an index and not to a pointer, because rows may move when the vector grows.
    auto it = by_key.find(key);
    if (it == by_key.end()) {
      // "_python" carries the full machine path and is stripped at the end unless the private form
      // was asked for. An interpreter outside the root has a null python_relative.
      Json row = Json{{"id", key},
                      {"source", source},
                      {"sources", Json::array({source})},
                      {"scope", project_scoped ? "project" : "machine"},
                      {"label", label},
                      {"python_relative", inside ? Json(rel.generic_string()) : Json(nullptr)},
                      {"status", "unchecked"},
                      {"fingerprint", digest(src.fingerprint ? src.fingerprint(python_text) : Json(nullptr))},
                      {"_python", python_text}};
      by_key[key] = rows.size();
      rows.push_back(row);
      it = by_key.find(key);
    } else {
      Json& row = rows[it->second];
      // A merge adds the new source once and can raise the scope from "machine" to "project",
      // never the reverse. Source, label and path remain those of the first finder.
      if (!core::contains(row["sources"].get<std::vector<std::string>>(), source)) {
        row["sources"].push_back(source);
        if (project_scoped) row["scope"] = "project";
      }
    }
    Json& row = rows[it->second];
    // Overwrites what is there: a project environment that is also the remembered one turns from
    // "unchecked" to "remembered_unverified" or "missing".
    if (extra.is_object())
      for (const auto& [k, v] : extra.items()) row[k] = v;
    // Valid until the next add(), which may reallocate the vector.
    return &row;
  };
  // 1. Project virtual environments.
  if (src.project_venvs)
    for (const auto& v : src.project_venvs(root, script, budget))
      add(core::json_str(v, "python"), "project_venv", core::json_str(v, "label"), nullptr);
  // 2. The remembered decision.
  Json remembered = nullptr;
  if (src.remembered_record)
    if (auto rec = src.remembered_record(root)) {
      if (rec->contains("redirected") && (*rec)["redirected"].is_string() && budget)
        budget->note(scanbudget::ISSUE_SYMLINK_DIR, scanbudget::SEVERITY_PARTIAL, "file",
                     (*rec)["redirected"].get<std::string>());
      std::string mode = core::json_str(*rec, "mode");
      if (mode.empty()) mode = "pinned";
      const bool automatic = core::json_bool(*rec, "automatic");
      // In "default" mode "exists" is false whatever the record says, and no candidate row is
      // added for its path below.
      remembered = Json{{"mode", mode},
                        {"automatic", automatic},
                        {"trigger", core::json_str(*rec, "trigger")},
                        {"exists", mode != "default" && core::json_bool(*rec, "exists")}};
      for (const char* k : {"python_version", "matplotlib_version", "support"}) {
        std::string v = core::json_str(*rec, k);
        if (!v.empty()) remembered[k] = v;
      }
      const std::string path = core::json_str(*rec, "path");
      if (!path.empty() && mode != "default") {
        Json extra = Json{{"status", core::json_bool(*rec, "exists") ? "remembered_unverified" : "missing"},
                          {"chosen_by", automatic ? "automatic" : "user"}};
        // The id ties the decision to its row in the candidates. It is absent when the path was
        // refused, while the decision itself is still reported.
        if (Json* row = add(path, "remembered", "", extra)) remembered["id"] = (*row)["id"];
      }
    }
  // 3. User environments.
  if (src.user_environments)
    for (const auto& v : src.user_environments(root, script, budget))
      add(core::json_str(v, "python"), core::json_str(v, "source"), core::json_str(v, "label"), nullptr);
  // 4. System interpreters.
  if (src.system_candidates) {
    // Without a caller's budget the system search still runs under a sub-budget, and its issues
    // are discarded with it. With one, they are folded back into the caller's, and a budget
    // already stopped skips the search.
    if (!budget) {
      Budget fresh;
      Budget sub = scanbudget::system_sub_budget(fresh);
      for (const auto& v : src.system_candidates(&sub)) add(core::json_str(v, "python"), "system", "", nullptr);
    } else if (!budget->stop_reason()) {
      Budget sub = scanbudget::system_sub_budget(*budget);
      for (const auto& v : src.system_candidates(&sub)) add(core::json_str(v, "python"), "system", "", nullptr);
      scanbudget::fold_system_issues(*budget, sub);
    }
  }
  // 5. At most 24 rows; machine paths only in the private form.
  Json candidates = Json::array();
  for (size_t i = 0; i < rows.size() && i < static_cast<size_t>(MAX_ENV_CANDIDATES); ++i) {
    Json row = rows[i];
    if (!private_form) row.erase("_python");
    candidates.push_back(row);
  }
  // Compares the count before the cut: 30 rows give 24 candidates and true, exactly 24 rows give
  // false.
  return Json{{"verified", false},
              {"remembered", remembered},
              {"candidates", candidates},
              {"truncated", rows.size() > static_cast<size_t>(MAX_ENV_CANDIDATES)}};
}

// Summarises declared requirements without evaluating them, hence "evaluated" is false in both
// forms it returns.
Json dependency_evidence(const fs::path& root, const std::optional<std::string>& script, Budget* budget) {
  const Sources src = sources();
  Json intents = Json::array();
  // Without a reader of declarations nothing is known about them: the
  // unreadable form, never an empty readable answer.
  try {
    // Thrown inside the try so that a missing reader and a failing one end in the same unreadable
    // form.
    if (!src.declared_intents) throw std::runtime_error("no reader of declared dependencies");
    intents = src.declared_intents(root, script, budget != nullptr);
  } catch (const std::exception&) {
    Json out = unreadable_dependencies();
    out["script"] = script ? Json(*script) : Json(nullptr);
    return out;
  }
  // Sets remove repeats and sort the names, so the lists do not depend on the reader's order. Two
  // requirements from one requirements.txt give one file and a requirement count of 2.
  std::set<std::string> files, unsupported, unreadable;
  long requirements = 0;
  if (intents.is_array())
    for (const auto& i : intents) {
      if (!i.is_object()) continue;
      const std::string source = core::json_str(i, "source");
      const std::string reason = core::json_str(i, "reason");
      if (!source.empty()) files.insert(source);
      if (core::json_str(i, "kind") == "requirement") ++requirements;
      if (!reason.empty()) unsupported.insert(reason);
      if (reason == "unreadable" && !source.empty()) unreadable.insert(source);
    }
  // Noted after the loop, so a file named by several intents is noted once.
  if (budget)
    for (const auto& s : unreadable) budget->note(scanbudget::ISSUE_UNREADABLE_FILE, scanbudget::SEVERITY_PARTIAL, "file", s);
  return Json{{"script", script ? Json(*script) : Json(nullptr)},
              {"files", Json(std::vector<std::string>(files.begin(), files.end()))},
              {"requirements", requirements},
              {"unsupported", Json(std::vector<std::string>(unsupported.begin(), unsupported.end()))},
              {"readable", true},
              {"evaluated", false}};
}

namespace {

// What stat says of the registry file (the empty text when there is none):
// equal texts mean the same file with the same bytes, as far as anyone can
// tell without reading it.
std::string registry_signature(const fs::path& root) {
  // Inode and change time are included because a file swapped in by rename, or one whose mtime was
  // set back, can match the old size and mtime.
  const auto existing = registry::existing_registry_path(root);
  struct stat st;
  if (!existing || ::stat(existing->c_str(), &st) != 0) return "";
  return existing->string() + "|" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace

// Runs the numbered steps once, in order. A caller's cache is changed in place without a lock, so
// two scans must not share one at the same time. options.limits and options.cancel are used when
// no budget is passed in.
Json scan(const fs::path& root, const ScanOptions& options) {
  // 1.
  std::unique_ptr<Budget> own;
  Budget* budget = options.budget;
  if (!budget) {
    own = std::make_unique<Budget>(options.limits, options.cancel);
    budget = own.get();
  }
  ParseCache fresh_cache;
  ParseCache& cache = options.cache ? *options.cache : fresh_cache;
  auto go_on = [&] { return !budget->stop_reason(); };
  // 2. Registered scripts.
  std::set<std::string> registered;
  Json stems_by_script = Json::object();
  // Each step reads the registry as it is then; a file that has not changed
  // since the last read is not parsed again.
  std::shared_ptr<registry::Registry> reg;
  // Unset means "not read yet", which differs from the empty signature of a missing file; the
  // first call therefore tries to open the registry in either case.
  std::optional<std::string> reg_signature;
  auto current_registry = [&]() -> std::shared_ptr<registry::Registry> {
    // Taken before the file is opened, so a change made during the read shows as a new signature
    // at the next call.
    const std::string sig = registry_signature(root);
    if (reg_signature && *reg_signature == sig) return reg;
    reg_signature = sig;
    try {
      reg = registry::open_registry(root);
    } catch (const std::exception&) {
      // The signature is already stored, so a registry that fails to open is not tried again until
      // its file changes. Meanwhile read_registry() adds nothing.
      reg = nullptr;
    }
    return reg;
  };
  auto read_registry = [&](bool stems) {
    auto r = current_registry();
    if (!r) return;
    for (const auto& s : r->all_scripts()) {
      registered.insert(s);
      if (stems) core::append_new_member(stems_by_script, s, Json(r->stems_of(s)));  // scripts are distinct
    }
  };
  if (go_on()) read_registry(false);
  // 3.-4. Scripts.
  Json items = Json::array();
  std::set<std::string> keys;
  if (go_on()) {
    for (const auto& path : discover::iter_all_scripts(root, false, budget)) {
      if (budget->stop_reason()) break;
      Json item = script_item(path, root, registered, *budget, cache);
      // These names are compared with the cache's keys in the next step, so both must have the
      // same relative form. A stopped scan skips that pruning, because a script it did not reach
      // would look deleted.
      keys.insert(item["script"].get<std::string>());
      items.push_back(std::move(item));
    }
  }
  // 5. The cache keeps only this scan's scripts, unless the scan stopped.
  if (!budget->stopped())
    for (auto it = cache.begin(); it != cache.end();) it = keys.count(it->first) ? std::next(it) : cache.erase(it);
  // 6. Assets.
  long asset_count = 0, pdf = 0, raster = 0;
  Json asset_rows = Json::array();
  if (go_on()) {
    project_refresh::WalkOptions wo;
    wo.budget = budget;
    wo.reg = current_registry();
    for (const auto& [file, kind] : project_refresh::iter_assets(root, wo)) {
      ++asset_count;
      if (kind == "pdf") ++pdf;
      if (kind == "raster") ++raster;
      asset_rows.push_back(Json::array({file.lexically_relative(root).generic_string(), kind}));
    }
    // Sorted because the rows go into the evidence revision, where the order of the directory walk
    // must not matter.
    std::sort(asset_rows.begin(), asset_rows.end());
  }
  // 7. Linkage.
  std::set<std::string> linked;
  // Stays false if the budget is spent before this step; the choice then becomes "incomplete".
  bool linkage_known = false;
  if (go_on()) {
    // Rebuilt from the registry as it is now, this time with stems. The registered set only gains
    // names, and items made earlier keep the registration they were built with.
    stems_by_script = Json::object();
    read_registry(true);
    probe::LinkedOptions lo;
    auto isfile = scanbudget::no_follow_isfile(root, [budget] { return budget->charge_entry(); });
    lo.isfile = isfile;
    lo.stopped = [budget] { return budget->stop_reason().has_value(); };
    lo.charge = [budget] { return budget->charge_entry(); };
    auto [found, complete] = probe::linked_scan(root, stems_by_script, lo);
    linked = found;
    // An interrupted search may have missed links, so absence from linked then proves nothing, and
    // targets report "linked" as null.
    linkage_known = complete && !budget->stop_reason();
  }
  // 8. Targets and the choice.
  Json targets = Json::array();
  ScopeFinder scopes(root, *budget);
  int pending = 0, unknown = 0, plots = 0;
  std::optional<std::string> single;
  Json single_target = nullptr;
  for (const auto& item : items) {
    const std::string role = role_of(item);
    // Auxiliary scripts stay in the scripts list but are not offered as targets.
    if (role == "auxiliary") continue;
    const std::string script = item["script"].get<std::string>();
    // empty() is also true for null, so a script without an inspection gets a null entry.
    const Json entry = item["entry_candidates"].empty() ? Json(nullptr) : item["entry_candidates"][0];
    auto scope = scopes.scope_of(script);
    // Read after the lookup: a null scope with true here means no marker was found, with false
    // that the search may have been cut off.
    const bool scope_checked = !budget->stopped();
    Json session = Json{{"script", script}};
    if (!entry.is_null() && role == "plot" && item["reason"] != probe::REASON_REGISTERED) session["entry"] = entry;
    Json t = Json{{"script", script},
                  {"role", role},
                  {"evidence", item["reason"]},
                  {"registered", item["registered"]},
                  {"entry", entry},
                  {"scope", scope ? Json(*scope) : Json(nullptr)},
                  {"scope_checked", scope_checked},
                  {"checked", item["checked"]},
                  {"session_target", session},
                  {"linked", linkage_known ? Json(linked.count(script) > 0) : Json(nullptr)}};
    if (role == "unknown") ++unknown;
    if (role == "plot") {
      ++plots;
      if (!linkage_known || !linked.count(script)) {
        ++pending;
        // Overwritten by each pending plot, so it is meaningful when pending is 1, the one case in
        // which it is used.
        single = script;
        single_target = t;
      }
    }
    targets.push_back(std::move(t));
  }
  std::string choice;
  Json default_target = nullptr;
  // An unknown script may turn out to be a plot, so one pending plot beside one unknown is
  // "ambiguous", not "single". Two plots, both linked, with no unknowns give "connected".
  if (!linkage_known) {
    choice = "incomplete";
  } else if (pending == 1 && unknown == 0) {
    choice = "single";
    default_target = *single;
  } else if (pending > 1 || unknown > 0) {
    choice = "ambiguous";
  } else if (plots > 0) {
    choice = "connected";
  } else {
    choice = "none";
  }
  // 9.-10. Environment and dependency clues for one script.
  std::optional<std::string> focus;
  // With several targets and no default the focus stays empty, and the evidence is gathered for
  // the project without a script.
  if (!default_target.is_null())
    focus = default_target.get<std::string>();
  else if (targets.size() == 1)
    focus = targets[0]["script"].get<std::string>();
  Json environment = go_on() ? environment_evidence(root, focus, budget) : skipped_environment();
  Json dependencies;
  // Asked again, because the environment step may have used up what was left of the budget.
  if (go_on()) {
    dependencies = dependency_evidence(root, focus, budget);
  } else {
    dependencies = unreadable_dependencies();
    dependencies["script"] = focus ? Json(*focus) : Json(nullptr);
    dependencies["checked"] = false;
  }
  // 11.
  budget->stop_reason();
  // Taken after the evidence steps, so the issues they noted count towards the state.
  const Json issues = budget->issues();
  // 12. The state.
  std::string state = "complete";
  // Cancellation wins over the issues, which would otherwise give "partial".
  if (budget->stopped() == std::optional<std::string>(scanbudget::ISSUE_CANCELLED)) {
    state = "cancelled";
  } else {
    for (const auto& row : issues) {
      const std::string sev = core::json_str(row, "severity"), scope = core::json_str(row, "scope");
      // A mere note makes the scan partial when no scripts were found, since it may explain why.
      // Notes of system or machine scope say nothing about the project and are left out.
      if (sev == scanbudget::SEVERITY_PARTIAL ||
          (items.empty() && sev == scanbudget::SEVERITY_NOTE && scope != scanbudget::SCOPE_SYSTEM &&
           scope != scanbudget::SCOPE_MACHINE)) {
        state = "partial";
        break;
      }
    }
  }
  // 13.
  const bool partial = state == "partial" || state == "cancelled";
  Json po = phase_of(state, choice, asset_count, partial);
  // 14. Checks, actions, evidence revision.
  long unchecked = 0;
  for (const auto& i : items)
    if (!core::json_bool(i, "checked")) ++unchecked;
  const bool env_skipped = environment.contains("checked");
  const bool deps_skipped = dependencies.contains("checked");
  // Environment and dependencies are "unknown" in each case, as nothing here runs an interpreter
  // or resolves a requirement; the code tells why.
  Json checks = Json::array(
      {check("scripts", partial ? "partial" : "ok", "", Json{{"count", items.size()}, {"unchecked", unchecked}}),
       check("environment", "unknown",
             env_skipped ? "scan_incomplete" : !environment["candidates"].empty() ? "candidates_unverified" : "no_candidates",
             Json{{"candidates", environment["candidates"].size()}}),
       check("dependencies", "unknown",
             deps_skipped ? "scan_incomplete" : !dependencies["files"].empty() ? "declared_not_evaluated" : "no_declarations",
             Json{{"files", dependencies["files"].size()}, {"requirements", dependencies["requirements"]}})});
  Json actions = Json::array({Json{{"id", "rescan"}, {"kind", "rescan"}}});
  // single_target is set together with single, so it is an object whenever there is a default
  // target.
  if (!default_target.is_null())
    actions.push_back(Json{{"id", "prepare"}, {"kind", "prepare"}, {"target", single_target["session_target"]}});
  else if (!targets.empty())
    actions.push_back(Json{{"id", "choose_target"}, {"kind", "choose_target"}});
  Json rev_scripts = Json::array();
  for (const auto& i : items) rev_scripts.push_back(Json::array({i["script"], i["reason"], i["checked"], i["registered"]}));
  // Sizes and times let an edited script change the revision even when its reason stays the same.
  // Iteration follows the cache's own order.
  Json sigs = Json::array();
  for (const auto& [k, e] : cache) sigs.push_back(Json::array({k, Json::array({e.size, e.mtime_ns})}));
  Json env_rev = Json::array();
  for (const auto& r : environment["candidates"]) env_rev.push_back(Json::array({r["id"], r["status"], r["fingerprint"]}));
  Json issue_rev = Json::array();
  for (const auto& r : issues)
    issue_rev.push_back(Json::array({r.value("code", ""), r.value("severity", ""), r.value("path", "")}));
  // The budget snapshot is left out, so a difference in what was spent does not by itself change
  // the revision.
  const std::string revision = digest(Json{{"scripts", rev_scripts},
                                           {"sigs", sigs},
                                           {"assets", asset_rows},
                                           {"linked", Json(std::vector<std::string>(linked.begin(), linked.end()))},
                                           {"linkage_known", linkage_known},
                                           {"env", env_rev},
                                           {"deps", dependencies["files"]},
                                           {"issues", issue_rev}});
  return Json{{"scan_version", SCAN_VERSION},
              {"state", state},
              {"phase", po["phase"]},
              {"outcome", po["outcome"]},
              {"budget", budget->snapshot()},
              {"issues", issues},
              {"assets", Json{{"count", asset_count}, {"pdf", pdf}, {"raster", raster}, {"browsable", asset_count > 0}}},
              {"scripts", items},
              {"targets", targets},
              {"default_target", default_target},
              {"target_choice", choice},
              {"checks", checks},
              {"environment", environment},
              {"dependencies", dependencies},
              {"actions", actions},
              {"evidence_revision", revision}};
}

}  // namespace quorvel::projscan
