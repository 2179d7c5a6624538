/*
 * Takes an edit of a figure script from a private copy, through checks, to a guarded write into
 * the project. create_candidate copies the script and records the starting state; precommit and
 * agent_check measure the edited copy against it; BridgeExecutor::commit writes the result, and
 * render_checks then compares the new figures with the earlier ones. FigureCandidate is the shared
 * state, and its extras carry baselines, the retired flag and dependency records from one step to
 * the next. Order matters: precommit fills new_bytes, which commit writes, and commit fills
 * before_manifests, which render_checks needs.
 */
#include "quorvel/ai/figure/figure_edit.h"

#include "core/atomicio.h"
#include "core/error.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/ai/figure/figureverify.h"
#include "quorvel/ai/tasks/prompt_pack.h"
#include "quorvel/base/config.h"
#include "quorvel/inputs/scriptlock.h"
#include "quorvel/project/registry/discover.h"
#include "quorvel/workers/runs/syncnoise.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace quorvel::ai_figure_edit {

namespace {

using ai_tasks::CheckResult;

// Matched against the bare folder name at any depth of the project walk, so a nested __pycache__
// is left out as well.
const std::set<std::string> SKIPPED_DIRS = {"__pycache__", ".hg", ".git", ".svn", ".ipynb_checkpoints", STORE_DIRNAME};

std::string rel_of(const fs::path& p, const fs::path& root) { return p.lexically_relative(root).generic_string(); }

// Joins seconds and nanoseconds into one integer, so 2 s and 5 ns become 2000000005. The cast
// comes before the multiplication so that it is done in 64 bits.
long long mtime_ns(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Returns the target as written in the link, without following it, or null when the link cannot be
// read.
Json link_target(const fs::path& p) {
  std::error_code ec;
  fs::path t = fs::read_symlink(p, ec);
  return ec ? Json(nullptr) : Json(t.string());
}

// Builds a level L1 result. The id decides the kind: "project.target" becomes persistence,
// "candidate.tree" becomes figure. The stage defaults to precommit, so checks made after the write
// must pass their own.
CheckResult check(const std::string& id, const std::string& role, const std::string& verdict,
                  std::optional<std::string> reason = std::nullopt, Json observed = Json::object(),
                  const std::string& stage = "precommit") {
  CheckResult::Details d;
  d.kind = id.rfind("project.", 0) == 0 ? "persistence" : "figure";
  d.reason_code = std::move(reason);
  d.observed = std::move(observed);
  return CheckResult(id, "L1", stage, role, verdict, std::move(d));
}

// Throws for a null pointer as well as for a candidate of another type, so callers can dereference
// the result directly.
std::shared_ptr<FigureCandidate> as_figure(const ai_tasks::CandidatePtr& c) {
  auto f = std::dynamic_pointer_cast<FigureCandidate>(c);
  if (!f) throw std::invalid_argument("not a figure-edit candidate");
  return f;
}

// Confirms that the real project stayed as it was while the copy was edited. The script is
// compared byte by byte, and an unreadable script counts as changed; the other files go through a
// new fingerprint, which must use the same exclude set as the first one or excluded files would
// show up as differences.
void project_checks(FigureCandidate& c, std::vector<CheckResult>& out) {
  const auto now = atomicio::try_read_file(c.script_path);
  out.push_back(now && *now == c.base_bytes ? check("project.target", "integrity", "verified")
                                            : check("project.target", "integrity", "failed",
                                                    "target_changed_in_project"));
  const auto changes = fingerprint_changes(c.project_before, project_fingerprint(c.project_root, c.exclude));
  // No value means that one of the fingerprints hit its file limit, so the verdict is unknown
  // instead of failed.
  if (!changes) {
    out.push_back(check("project.untouched", "integrity", "unknown", "project_over_budget"));
  } else if (!changes->empty()) {
    // Only the names are capped. With 120 changed files the result lists 50 of them and still
    // reports a total of 120.
    std::vector<std::string> first(changes->begin(), changes->begin() + std::min<size_t>(50, changes->size()));
    out.push_back(check("project.untouched", "integrity", "failed", "project_files_changed",
                        Json{{"files", first}, {"total", changes->size()}}));
  } else {
    out.push_back(check("project.untouched", "integrity", "verified"));
  }
}

}  // namespace

fs::path candidate_root() { return config::data_path({"cache", "ai_candidates"}); }

// Requires a JSON boolean true. A string "true", the number 1 or any other type leaves the feature
// off.
bool enabled() {
  const Json cfg = config::load();
  const Json& taf = core::json_at(core::json_at(cfg, "ai"), "taf");
  const Json& on = core::json_at(taf, "enabled");
  return on.is_boolean() && on.get<bool>();
}

// Tells whether a failed run belongs to the codes that mean "could not be measured". Either the
// code itself or its cause may match, and agent_check then passes the edit with a note instead of
// rejecting it.
bool tripped_write_roots(const std::string& code, const std::string& cause) {
  for (const char* c : NOT_MEASURABLE_CODES)
    if (code == c || cause == c) return true;
  return false;
}

// Recognises an environment by its marker, whatever the folder is called. A lookup error reads as
// false, so the folder is then walked like any other.
bool is_python_env_dir(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / "pyvenv.cfg", ec) || fs::is_directory(folder / "conda-meta", ec);
}

// Maps each relative path to a small array that fingerprint_changes can compare. A regular file
// gives size, time and hash; a linked file gives size, time, null and target; a linked folder
// gives "link", target and time. Going over the file limit discards the map and returns just the
// over_budget status, so a partial walk can't be mistaken for a complete one.
Json project_fingerprint(const fs::path& root, const std::set<std::string>& exclude) {
  Json files = Json::object();
  size_t count = 0;
  const Json over = Json{{"status", "over_budget"}};
  std::vector<fs::path> stack = {root};
  // Depth-first, each folder's sub-folders in name order.
  while (!stack.empty()) {
    const fs::path dir = stack.back();
    stack.pop_back();
    std::vector<fs::path> subdirs, regular;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path p = it->path();
      const std::string name = p.filename().string();
      std::error_code e2;
      const auto st = fs::symlink_status(p, e2);
      bool is_dir = !e2 && fs::is_directory(st);
      bool link_to_dir = false;
      // A link to a folder is grouped with the folders so that the skip list applies to its name
      // too, but it is recorded further down and not entered.
      if (!e2 && fs::is_symlink(st)) link_to_dir = fs::is_directory(fs::status(p, e2)) && !e2;
      if (is_dir || link_to_dir) {
        if (SKIPPED_DIRS.count(name) || syncnoise::is_sync_noise(name)) continue;
        if (is_dir && is_python_env_dir(p)) continue;
        subdirs.push_back(p);
      } else {
        regular.push_back(p);
      }
    }
    std::sort(subdirs.begin(), subdirs.end());
    std::sort(regular.begin(), regular.end());
    std::vector<fs::path> enter;
    for (const auto& d : subdirs) {
      struct stat st;
      // Recording the link instead of following it keeps the walk inside the root and free of
      // cycles.
      if (::lstat(d.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        const std::string rel = rel_of(d, root);
        if (exclude.count(rel)) continue;
        if (count >= FINGERPRINT_MAX_FILES) return over;
        files[rel] = Json::array({"link", link_target(d), mtime_ns(st)});
        ++count;
      } else {
        enter.push_back(d);
      }
    }
    for (const auto& f : regular) {
      const std::string name = f.filename().string();
      if (syncnoise::is_sync_noise(name)) continue;
      const std::string rel = rel_of(f, root);
      if (exclude.count(rel)) continue;
      // Tested before counting, so exactly FINGERPRINT_MAX_FILES entries still give "ok" and the
      // next one gives over_budget. Linked folders share the same count.
      if (count >= FINGERPRINT_MAX_FILES) return over;
      ++count;
      struct stat st;
      if (::lstat(f.c_str(), &st) != 0) {
        // Three nulls stand for a file that could not be examined. If it is in that state both
        // times, the entries are equal and no change is reported; if it becomes readable in
        // between, they differ.
        files[rel] = Json::array({nullptr, nullptr, nullptr});
        continue;
      }
      Json entry = Json::array({static_cast<long long>(st.st_size), mtime_ns(st)});
      if (S_ISLNK(st.st_mode)) {
        entry.push_back(nullptr);
        entry.push_back(link_target(f));
      } else if (static_cast<uintmax_t>(st.st_size) <= FINGERPRINT_HASH_MAX_BYTES) {
        const auto bytes = atomicio::try_read_file(f);
        if (!bytes) {
          files[rel] = Json::array({nullptr, nullptr, nullptr});
          continue;
        }
        entry.push_back(core::sha256_hex(*bytes));
      } else {
        // Files above the hashing limit get no hash, so for them a new modification time alone
        // counts as a change.
        entry.push_back(nullptr);
      }
      files[rel] = std::move(entry);
    }
    // Entered in name order: the stack takes them last first.
    for (auto it = enter.rbegin(); it != enter.rend(); ++it) stack.push_back(*it);
  }
  return Json{{"status", "ok"}, {"files", files}};
}

// Returns the sorted paths that were added, removed or altered. An empty list means nothing
// changed, while no value means the two sides can't be compared because one of them is not "ok";
// callers must keep these apart.
std::optional<std::vector<std::string>> fingerprint_changes(const Json& before, const Json& after) {
  if (core::json_str(before, "status") != "ok" || core::json_str(after, "status") != "ok") return std::nullopt;
  const Json& a = before["files"];
  const Json& b = after["files"];
  std::set<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.insert(it.key());
  for (auto it = b.begin(); it != b.end(); ++it) keys.insert(it.key());
  std::vector<std::string> out;
  for (const auto& k : keys) {
    if (!a.contains(k) || !b.contains(k)) {
      out.push_back(k);
      continue;
    }
    const Json& x = a[k];
    const Json& y = b[k];
    if (x == y) continue;
    // A new time with the same size and hash is not a change: [10, 100, "ab"] against [10, 200,
    // "ab"] is dropped. The string test on the third element limits this to hashed files, since
    // links and unhashed files have a null or a number there.
    const bool same_content = x.size() == 3 && y.size() == 3 && x[2].is_string() && y[2].is_string() &&
                              x[0] == y[0] && x[2] == y[2];
    if (!same_content) out.push_back(k);
  }
  return out;
}

// Hashes the files of a candidate folder by relative path, giving no value once there are more
// than CANDIDATE_MAX_FILES. A folder that can't be opened gives an empty object.
std::optional<Json> tree(const fs::path& folder) {
  Json out = Json::object();
  size_t count = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
  std::vector<fs::path> files;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    std::error_code e2;
    const auto st = it->symlink_status(e2);
    if (fs::is_directory(st)) {
      // The redirect folder is left out only at the top level; a folder of the same name deeper
      // down is walked. __pycache__ is left out everywhere, so running the script does not alter
      // the result through its bytecode.
      if (name == "__pycache__" || (it.depth() == 0 && name == REDIRECT_DIRNAME)) it.disable_recursion_pending();
      continue;
    }
    files.push_back(p);
  }
  std::sort(files.begin(), files.end());
  for (const auto& p : files) {
    if (count >= CANDIDATE_MAX_FILES) return std::nullopt;
    ++count;
    const std::string rel = rel_of(p, folder);
    std::error_code e2;
    if (fs::is_symlink(fs::symlink_status(p, e2))) {
      out[rel] = "link";
      continue;
    }
    const auto bytes = atomicio::try_read_file(p);
    out[rel] = bytes ? core::sha256_hex(*bytes) : "unreadable";
  }
  return out;
}

// Reads the figure names from the script through inspect_script. No names, an unexpected report
// and an exception all give no value, which precommit treats as "not static". Sorting makes two
// results comparable whatever order the names came in.
std::optional<std::vector<std::string>> static_stems(const fs::path& script, const fs::path& root) {
  try {
    const Json report = discover::inspect_script(script, root, std::nullopt, false);
    const Json& stems = core::json_at(core::json_at(report, "info"), "stems");
    if (!stems.is_array() || stems.empty()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& s : stems)
      if (s.is_string()) out.push_back(s.get<std::string>());
    std::sort(out.begin(), out.end());
    if (out.empty()) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Deletes a folder only if, once links are resolved, it is a direct child of the candidate root. A
// path such as root/a/b, the root itself or a link leading elsewhere is left alone, and errors end
// the call quietly, which lets it run inside a catch block.
void remove_candidate(const fs::path& folder) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(folder, ec);
  if (ec) return;
  const fs::path root = fs::weakly_canonical(candidate_root(), ec);
  if (ec || real.parent_path() != root || real == root) return;
  fs::remove_all(real, ec);
}

// Sets up the private copy and every "before" value that later checks rely on. A failure part way
// removes the folder and passes the exception on, so a returned candidate is complete.
CandidatePtr create_candidate(const std::string& sid, const fs::path& script_path, const fs::path& project_root,
                              const std::string& script_rel) {
  auto c = std::make_shared<FigureCandidate>();
  c->sid = sid;
  c->dir = candidate_root() / sid;
  c->project_root = project_root;
  c->script_rel = script_rel;
  c->script_path = script_path;
  core::makefolders::make(candidate_root());
  // create_directory returns false when the folder already exists. This throw stands outside the
  // try block on purpose of ownership: the cleanup there must not delete a folder that this call
  // did not create.
  if (!fs::create_directory(c->dir)) throw std::runtime_error("candidate folder exists: " + sid);
  try {
    c->base_bytes = atomicio::read_file(script_path);
    atomicio::write_bytes(c->target(), c->base_bytes);
    const fs::path style = project_root / SHARED_STYLE;
    struct stat st;
    // lstat with S_ISREG accepts a real file and passes over a link. The copy is skipped when the
    // script being edited is itself the shared style, as it would overwrite the target just
    // written.
    if (c->target_name() != SHARED_STYLE && ::lstat(style.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      atomicio::write_bytes(c->dir / SHARED_STYLE, atomicio::read_file(style));
    // Taken after both copies are in place; otherwise the shared style would be missing from the
    // reference and edits to it would go unnoticed.
    c->tree_before = tree(c->dir).value_or(Json::object());
    c->base_sha256 = core::sha256_hex(c->base_bytes);
    if (::stat(script_path.c_str(), &st) == 0) c->base_mode = st.st_mode & 07777;
    // The script is left out because project_checks compares its bytes separately, and the
    // registry files so that a change to them does not count against the edit.
    c->exclude = {fs::path(script_rel).generic_string()};
    for (const char* r : REGISTRY_FILES) c->exclude.insert(r);
    c->project_before = project_fingerprint(project_root, c->exclude);
    c->stems_before = static_stems(script_path, project_root);
  } catch (...) {
    remove_candidate(c->dir);
    throw;
  }
  return c;
}

std::string prompt_note(const FigureCandidate& candidate) {
  return ai_prompt_pack::candidate_note(ai_prompt_pack::default_pack(), candidate.project_root.string());
}

// Measures the edited copy and also stores its content in new_bytes, which agent_check,
// precommit_verification and commit then use. A missing or unmodified target ends the list early,
// but the project checks are still appended, so damage to the project is reported in those cases
// too.
std::vector<CheckResult> precommit(FigureCandidate& c) {
  std::vector<CheckResult> out;
  const auto now = tree(c.dir);
  if (!now) {
    out.push_back(check("candidate.tree", "integrity", "unknown", "candidate_over_budget"));
  } else {
    std::vector<std::string> changed;
    // Walks the files present at the start, so a changed or deleted one fails while a newly
    // created one does not. The target is passed over because it is meant to change.
    for (auto it = c.tree_before.begin(); it != c.tree_before.end(); ++it) {
      if (it.key() == c.target_name()) continue;
      if (!now->contains(it.key()) || (*now)[it.key()] != it.value()) changed.push_back(it.key());
    }
    out.push_back(changed.empty() ? check("candidate.tree", "integrity", "verified")
                                  : check("candidate.tree", "integrity", "failed", "other_file_changed",
                                          Json{{"files", changed}}));
  }
  // Later steps work on these bytes and not on the file, so what gets written is what was checked
  // here.
  c.new_bytes = atomicio::try_read_file(c.target());
  if (!c.new_bytes) {
    out.push_back(check("candidate.target", "integrity", "failed", "target_missing"));
    project_checks(c, out);
    return out;
  }
  if (*c.new_bytes == c.base_bytes) {
    out.push_back(check("candidate.target", "integrity", "not_applicable", "no_change"));
    project_checks(c, out);
    return out;
  }
  out.push_back(check("candidate.target", "integrity", "verified"));
  const auto parsed = discover::parse_source(core::decode_utf8_lossy(*c.new_bytes));
  const bool syntax_ok = parsed.tree != nullptr;
  if (syntax_ok) {
    out.push_back(check("candidate.syntax", "integrity", "verified"));
  } else {
    out.push_back(check("candidate.syntax", "integrity", "failed", "syntax_error",
                        Json{{"lineno", core::json_at(parsed.problem, "lineno")},
                             {"detail", core::json_str(parsed.problem, "detail")}}));
  }
  // Names that could not be read from the original leave nothing to compare with. A syntax error
  // is already reported above, so it makes this check not applicable instead of failing twice.
  if (!c.stems_before) {
    out.push_back(check("candidate.stems", "preserve", "not_applicable", "stems_not_static"));
  } else if (!syntax_ok) {
    out.push_back(check("candidate.stems", "preserve", "not_applicable", "syntax_error"));
  } else {
    // The copy is inspected with its own folder as root. If its names can no longer be read, the
    // result has no value, differs from stems_before and is reported as a failure with "after" set
    // to null.
    const auto after = static_stems(c.target(), c.dir);
    if (after == c.stems_before)
      out.push_back(check("candidate.stems", "preserve", "verified", std::nullopt, Json{{"stems", *after}}));
    else
      out.push_back(check("candidate.stems", "preserve", "failed", "stems_changed",
                          Json{{"before", *c.stems_before}, {"after", after ? Json(*after) : Json(nullptr)}}));
  }
  project_checks(c, out);
  return out;
}

// Describes the task as JSON and lets from_json parse it. The script is both the one input and the
// one permitted write, which is what FigureEditAdapter::validate asks for. The request id is added
// only when there is one.
ai_tasks::TaskEnvelope envelope_for(const std::string& agent, const std::string& project_key,
                                    const std::string& script_rel, const std::string& prompt,
                                    const std::optional<std::string>& rid, const std::string& base_sha256) {
  Json w{{"schema_version", 1},
         {"task_type", TASK_TYPE},
         {"project_ref", {{"project_key", project_key}}},
         {"user_intent", prompt},
         {"input_refs", Json::array({{{"kind", "script"}, {"path_rel", script_rel}, {"sha256", base_sha256}}})},
         {"output_contract", {{"allowed_writes", Json::array({script_rel})}}},
         {"execution_policy", {{"executor", agent}}},
         {"budget", {{"max_agent_runs", 2}, {"max_corrections", 1}}}};
  if (rid) w["client_request_id"] = *rid;
  return ai_tasks::TaskEnvelope::from_json(w);
}

// ------------------------------------------------------------------ adapter

std::vector<std::string> FigureEditAdapter::validate(const ai_tasks::TaskEnvelope& envelope) {
  // Problems are collected instead of thrown, so one call can report both; an empty list means the
  // envelope is accepted.
  std::vector<std::string> problems;
  if (envelope.executor == ai_tasks::DETERMINISTIC) problems.push_back("executor_must_be_agent");
  if (envelope.allowed_writes.size() != 1) problems.push_back("exactly_one_script");
  return problems;
}

ai_tasks::Plan FigureEditAdapter::plan(const ai_tasks::TaskEnvelope&) { return ai_tasks::Plan{{"execute"}, {}}; }

// Any stage other than "precommit" is handled as the one after the write. An edit that was not
// committed gives a single not_applicable result and no render. A refresh that did not succeed is
// unknown, not failed: the status "not_wired" becomes the reason "refresh_not_wired".
std::vector<CheckResult> FigureEditAdapter::verify(const std::string& stage, ai_tasks::TaskRun& run,
                                                   const ai_tasks::CandidatePtr& candidate) {
  auto c = as_figure(candidate);
  if (stage == "precommit") return precommit_verification(run, *c);
  std::vector<CheckResult> out;
  if (!c->committed) {
    out.push_back(check("commit.refresh", "integrity", "not_applicable", "no_change", Json::object(), "postcommit"));
    return out;
  }
  const std::string status = core::json_str(c->refresh, "status");
  if (status == "ok")
    out.push_back(check("commit.refresh", "integrity", "verified", std::nullopt, Json::object(), "postcommit"));
  else
    out.push_back(check("commit.refresh", "integrity", "unknown", status.empty() ? "refresh_missing" : "refresh_" + status,
                        Json::object(), "postcommit"));
  for (auto& r : render_checks(run, *c, "postcommit")) out.push_back(std::move(r));
  return out;
}

namespace {

const std::vector<std::string> NOT_COVERED = {"坐标范围与刻度", "新出现的版面问题", "用户点名的目标"};

// Builds a level L2 result that also states what it did not look at. The data fingerprint is added
// to that list unless the caller turns it off; the entries of NOT_COVERED are added each time.
CheckResult render_check(const std::string& id, const std::string& role, const std::string& verdict,
                         std::optional<std::string> reason, const std::string& stage, Json observed = Json::object(),
                         bool with_fingerprint = true) {
  CheckResult::Details d;
  d.method = "safe worker manifest";
  d.reason_code = std::move(reason);
  d.observed = std::move(observed);
  if (with_fingerprint) d.not_covered.push_back("数据指纹");
  for (const auto& n : NOT_COVERED) d.not_covered.push_back(n);
  return CheckResult(id, "L2", stage, role, verdict, std::move(d));
}

}  // namespace

// Renders the committed script and compares each figure with the baseline taken by commit. While a
// precondition is missing it returns one unknown result and charges no render. A render that
// breaks gives one failed result, since there is nothing to compare.
std::vector<CheckResult> render_checks(ai_tasks::TaskRun& run, FigureCandidate& c, const std::string& stage) {
  std::vector<CheckResult> out;
  const Json& baseline = core::json_at(c.extras, "before_manifests");
  auto unknown = [&](const char* reason) {
    out.push_back(render_check("render.figure", "integrity", "unknown", reason, stage));
    return out;
  };
  if (!c.hooks.after) return unknown("render_not_wired");
  if (!baseline.is_object() || baseline.empty()) return unknown("no_baseline");
  // When there is a retire hook, commit must have recorded its success; otherwise the old session
  // might still answer with the earlier code.
  if (c.hooks.retire && !core::json_bool(c.extras, "retired")) return unknown("session_not_retired");
  run.charge("renders");
  Json now;
  try {
    now = c.hooks.after(core::sha256_hex(c.new_bytes.value_or("")));
  } catch (const StaleSession&) {
    return unknown("stale_session");
  } catch (const Error& e) {
    out.push_back(render_check("render.figure", "integrity", "failed", "render_failed", stage,
                               Json{{"code", e.code()}}, false));
    return out;
  } catch (const std::exception& e) {
    const char* type = dynamic_cast<const std::runtime_error*>(&e) ? "RuntimeError" : "Exception";
    out.push_back(render_check("render.figure", "integrity", "failed", "render_failed", stage, Json{{"code", type}}, false));
    return out;
  }
  if (!now.is_object()) now = Json::object();
  std::vector<std::string> stems;
  for (auto it = now.begin(); it != now.end(); ++it) stems.push_back(it.key());
  std::sort(stems.begin(), stems.end());
  out.push_back(render_check("render.figure", "integrity", "verified", std::nullopt, stage, Json{{"stems", stems}}, false));
  record_final_labels(c, now);
  // Taken again after the write above, whatever it added to the extras.
  const Json& before = core::json_at(c.extras, "before_manifests");
  std::string run_config;
  if (c.hooks.run_config) {
    try {
      const Json rc = c.hooks.run_config();
      if (rc.is_string()) run_config = rc.get<std::string>();
    } catch (const std::exception&) {
    }
  }
  const Json& target = core::json_at(c.extras, "target");
  std::string scope = core::json_str(target, "scope");
  // A missing or unfamiliar scope falls back to the widest one, the whole figure.
  if (scope != "element" && scope != "axes" && scope != "figure") scope = "figure";
  const std::string target_stem = core::json_str(target, "stem");
  const Json& tg = core::json_at(target, "gid");
  const std::optional<std::string> target_gid = tg.is_string() ? std::optional<std::string>(tg.get<std::string>()) : std::nullopt;
  std::vector<std::string> base_stems;
  for (auto it = before.begin(); it != before.end(); ++it) base_stems.push_back(it.key());
  std::sort(base_stems.begin(), base_stems.end());
  for (const auto& stem : base_stems) {
    const Json& b = before[stem];
    // A null entry means this figure had no usable baseline. It is reported as unknown, and the
    // list of uncovered points is replaced by the data fingerprint alone.
    if (b.is_null()) {
      out.push_back(render_check("render." + stem, "preserve", "unknown", "no_baseline", stage, Json::object(), true));
      out.back().not_covered = {"数据指纹"};
      continue;
    }
    if (!now.contains(stem)) {
      out.push_back(render_check("render." + stem, "preserve", "failed", "stem_not_rendered", stage, Json::object(), false));
      continue;
    }
    std::string stem_scope = scope;
    // With scope "axes" and target figure "a", figure "b" is checked with scope "none", because
    // the request did not concern it. A scope of "figure", or a target without a stem, is applied
    // to every figure unchanged.
    if (scope != "figure" && !target_stem.empty() && target_stem != stem) stem_scope = "none";
    auto checks = figureverify::data_unchanged(now[stem], b, "postcommit");
    for (auto& r : checks) {
      if (r.observed.is_object() && r.observed.contains("relabeled")) {
        r.observed["stem"] = stem;
        // The gid is what follows the first dot of the id, so "data.line1" gives "line1"; without
        // a dot the whole id is kept. This has to happen before the stem is put in front of the id
        // below. renamed_from_verification later reads these fields.
        r.observed["gid"] = r.id.substr(r.id.find('.') + 1);
        if (!run_config.empty()) r.observed["run_config"] = run_config;
      }
    }
    for (auto& r : figureverify::changes_outside_target(now[stem], b, stem_scope, target_gid, "postcommit"))
      checks.push_back(std::move(r));
    // Only layout problems the change brought count against it.
    checks.push_back(figureverify::layout_regressions(now[stem], b, nullptr, "postcommit"));
    for (auto& r : checks) {
      // Without the stem, the same check on two figures would carry the same id.
      r.id = stem + "." + r.id;
      out.push_back(std::move(r));
    }
  }
  return out;
}

// Collects the label changes that passed verification after the write. Entries lacking a stem, gid
// or either identity are dropped, and for a repeated stem and gid pair the first one wins. A
// verification without a checks array gives an empty list.
Json renamed_from_verification(const Json& verification) {
  Json out = Json::array();
  const Json& checks = core::json_at(core::json_at(verification, "figure"), "checks");
  if (!checks.is_array()) return out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& c : checks) {
    if (core::json_str(c, "verdict") != "verified" || core::json_str(c, "stage") != "postcommit") continue;
    const Json& obs = core::json_at(c, "observed");
    const Json& rel = core::json_at(obs, "relabeled");
    if (!rel.is_object()) continue;
    const std::string stem = core::json_str(obs, "stem"), gid = core::json_str(obs, "gid");
    const std::string from = core::json_str(rel, "from_identity"), to = core::json_str(rel, "to_identity");
    if (stem.empty() || gid.empty() || from.empty() || to.empty()) continue;
    if (!seen.insert({stem, gid}).second) continue;
    Json r{{"stem", stem}, {"gid", gid}, {"from_identity", from}, {"to_identity", to}};
    const std::string rc = core::json_str(obs, "run_config");
    if (!rc.empty()) r["run_config"] = rc;
    out.push_back(r);
  }
  return out;
}

namespace {

std::string check_failed(const std::vector<std::string>& sentences) {
  return "check failed: " + core::utf8_prefix(core::join(sentences, " "), 1400);
}

// Tells whether the copy on disk still has exactly these bytes. A link is refused even if its
// content matches, and an unreadable file counts as different.
bool target_holds(const FigureCandidate& c, const std::string& bytes) {
  struct stat st;
  if (::lstat(c.target().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  const auto now = atomicio::try_read_file(c.target());
  return now && *now == bytes;
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// The data of each figure of the baseline compared with the new render;
// one sentence per failure.
std::vector<std::string> data_failures(const Json& now, const Json& baseline) {
  std::vector<std::string> out;
  // Baseline entries that are not objects hold nothing to compare and are passed over; sorting
  // keeps the order of the sentences stable.
  std::vector<std::string> stems;
  for (auto it = baseline.begin(); it != baseline.end(); ++it)
    if (it.value().is_object()) stems.push_back(it.key());
  std::sort(stems.begin(), stems.end());
  for (const auto& stem : stems) {
    if (!now.contains(stem)) {
      out.push_back("figure '" + stem + "' was not produced any more; keep every figure the script drew.");
      continue;
    }
    for (const auto& r : figureverify::data_unchanged(now[stem], baseline[stem], "precommit")) {
      if (r.verdict != "failed") continue;
      const std::string gid = r.id.substr(r.id.find('.') + 1);
      const std::string reason = r.reason_code.value_or("");
      if (reason == "label_swapped") {
        out.push_back("label_swapped in figure '" + stem + "', element " + gid +
                      ": this series now carries the label of another series (labels swapped or reused). Keep "
                      "every series under its own label unless the user asked to rename it.");
        continue;
      }
      std::string sentence = reason + " in figure '" + stem + "', element " + gid;
      const Json& parts = core::json_at(r.observed, "parts");
      if (parts.is_array() && !parts.empty()) {
        std::vector<std::string> names;
        for (const auto& p : parts) names.push_back(text_of(p));
        sentence += " (parts: " + core::join(names, ", ") + ")";
      }
      out.push_back(sentence + ": the plotted data differs from the original. Only presentation may change; restore the data.");
    }
  }
  return out;
}

}  // namespace

// Gives the agent a verdict and a sentence to act on. It starts with the precommit checks, then
// runs the script through the validation callback, and finally compares the data with a baseline
// render. Points that could not be measured become notes in the text and do not fail the check.
std::pair<bool, std::string> agent_check(FigureCandidate& c, const ValidationRun& validation,
                                         std::vector<media::Image>* evidence) {
  const auto& pack = ai_prompt_pack::default_pack();
  std::vector<std::string> failures, notes;
  for (const auto& r : precommit(c)) {
    const std::string reason = r.reason_code.value_or("");
    if (r.verdict == "failed") {
      std::optional<std::string> sentence;
      // Correctable failures are worded by the prompt pack; the others appear as plain "id:
      // reason".
      if (ai_prompt_pack::is_correctable(r.id, reason)) sentence = ai_prompt_pack::fix_text(pack, r.id, reason, r.observed);
      failures.push_back(sentence.value_or(r.id + ": " + reason));
    } else if (r.verdict == "unknown") {
      notes.push_back("not measured (" + r.id + ": " + reason + ")");
    }
  }
  if (!failures.empty()) return {false, check_failed(failures)};
  // Precommit reports an unmodified script as not_applicable, not as failed, so it needs its own
  // refusal here.
  if (!c.new_bytes || *c.new_bytes == c.base_bytes) return {false, "no_change: the target script is not modified yet."};
  if (!c.hooks.runner || !validation)
    return {true, "check passed: syntax, figure names and project integrity are fine; rendering is not available here."};

  // A copy with its hash, so that the file can be compared after validation with what was
  // submitted to it.
  const std::string bytes = *c.new_bytes;
  const std::string digest = core::sha256_hex(bytes);
  const Json result = validation(c, *c.hooks.runner, evidence);
  const std::string status = core::json_str(result, "status");
  if (status == "cancelled") return {false, "check_cancelled"};
  if (status == "no_figure") return {false, "check failed: the edited script ran but no Matplotlib figure was captured."};
  if (status == "error") {
    const std::string code = core::json_str(result, "code");
    // The record is stored under the hash of the tested bytes, and only while the file still holds
    // them. precommit_verification looks it up to retry with the module installed, and commit
    // refuses bytes that still have one. The single missing_dependency_check entry holds the
    // latest record.
    if (code == "missing_dependency" && target_holds(c, bytes)) {
      const Json record{{"sha256", digest}, {"module", text_of(core::json_at(result, "module"))}};
      if (!c.extras["missing_dependency_checks"].is_object()) c.extras["missing_dependency_checks"] = Json::object();
      c.extras["missing_dependency_checks"][digest] = record;
      c.extras["missing_dependency_check"] = record;
    }
    if (tripped_write_roots(code, text_of(core::json_at(result, "cause")))) {
      notes.push_back(
          "rendering not measured: the script writes files outside the work directory (such as savefig/to_csv with a "
          "relative path); that is checked again after your change is applied");
      return {true, "check passed (partly): " + core::join(notes, "; ")};
    }
    const std::string text =
        "check failed (the edited script does not run): " + core::trim(code + " " + core::json_str(result, "message"));
    return {false, core::utf8_prefix(text, 1500)};
  }
  std::vector<std::string> stems;
  const Json& rs = core::json_at(result, "stems");
  if (rs.is_array())
    for (const auto& st : rs) stems.push_back(text_of(st));

  // The original is rendered at most once per candidate. A missing or failing hook is stored as
  // null, so later calls skip the comparison instead of trying again.
  if (!c.extras.contains("check_baseline")) {
    Json baseline = nullptr;
    if (c.hooks.check_before) {
      try {
        baseline = c.hooks.check_before();
      } catch (const std::exception&) {
        baseline = nullptr;
      }
    }
    c.extras["check_baseline"] = baseline;
  }
  const Json baseline = c.extras["check_baseline"];  // a copy: the findings below add to the extras
  const Json now = map_legacy_stems(core::json_at(result, "manifests"), c.sid, c.script_rel);
  std::string text_note;
  if (!baseline.is_object() || baseline.empty() || !now.is_object() || now.empty()) {
    notes.push_back("data fingerprint not measured (no baseline render of the original in this session)");
  } else {
    // Label findings are recorded before the data verdict, so they are kept even when this attempt
    // is rejected.
    record_label_findings(c, baseline, now);
    const auto data = data_failures(now, baseline);
    if (!data.empty()) return {false, check_failed(data)};
    notes.push_back("data unchanged");
    text_note = ". " + text_changes_note(now, baseline);
  }
  const Json& records = core::json_at(c.extras, "missing_dependency_checks");
  // A successful run clears the missing module record, which would otherwise block the commit. The
  // file must still hold the tested bytes, and a runner that requires source identity must also
  // report the same hash; if not, the check fails and the record stays.
  if (status == "ok" && records.is_object() && records.contains(digest)) {
    const bool same = target_holds(c, bytes) &&
                      (!c.hooks.runner->requires_source_identity ||
                       core::json_str(result, "source_sha256") == digest);
    if (!same) return {false, "check failed: candidate changed during validation."};
    c.extras["missing_dependency_checks"].erase(digest);
    if (core::json_str(core::json_at(c.extras, "missing_dependency_check"), "sha256") == digest)
      c.extras.erase("missing_dependency_check");
  }
  return {true, "check passed: " + std::to_string(stems.size()) + " figure(s) rendered; " + core::join(notes, "; ") +
                    text_note};
}

// Lends the dependency hook to the candidate for a single validation and clears it on both the
// normal and the throwing path, so later validations do not inherit it. The caller must already
// have checked that hooks.runner and dependency_validation are set.
Json validate_with_deps(FigureCandidate& c, const convertrunner::DepsHook& deps) {
  c.dep.deps = deps;
  Json result;
  try {
    result = c.dependency_validation(c, *c.hooks.runner, nullptr);
  } catch (...) {
    c.dep.deps = nullptr;
    throw;
  }
  c.dep.deps = nullptr;
  return result;
}

// Adds the dependency step to the precommit checks. Without a missing module record for the
// current bytes the plain checks stand. With one, the script is validated again with installation
// available, and each outcome except a full pass ends in a failed candidate.render check.
std::vector<CheckResult> precommit_verification(ai_tasks::TaskRun& run, FigureCandidate& c) {
  auto out = precommit(c);
  if (!ai_tasks::precommit_admits(out)) return out;
  auto render = [&](const char* reason) {
    out.push_back(check("candidate.render", "integrity", "failed", reason));
    return out;
  };
  const std::string validated = core::json_str(c.extras, "dependency_validated_sha256");
  // Once a version has passed with its dependency installed, the approval holds for that hash
  // alone; other bytes are refused.
  if (!validated.empty() && (!c.new_bytes || core::sha256_hex(*c.new_bytes) != validated))
    return render("candidate_changed_since_validation");
  if (!c.new_bytes) return out;
  const std::string digest = core::sha256_hex(*c.new_bytes);
  const Json& records = core::json_at(c.extras, "missing_dependency_checks");
  if (!records.is_object() || !records.contains(digest)) return out;
  // Copied, because agent_check may erase the entry from the extras further down.
  const Json record = records[digest];
  c.extras["missing_dependency_check"] = record;
  const std::string module = core::json_str(record, "module");
  if (!c.hooks.dependency_plan || !c.hooks.runner || !c.dependency_validation || module.empty())
    return render("missing_dependency");
  c.dep.runtime_modules = {module};
  // The flag is shared, so it must exist before validation starts. A run that is already cancelled
  // sets it first, letting the validation see the request.
  if (!c.dep.cancel) c.dep.cancel = std::make_shared<std::atomic<bool>>(false);
  if (run.cancelled()) c.dep.cancel->store(true);
  const Json result = validate_with_deps(c, c.hooks.dependency_plan);
  const std::string status = core::json_str(result, "status");
  if (!c.dependency_installed_stopped.empty() && status == c.dependency_installed_stopped) {
    // The package was installed but the run stopped before finishing. The hold records this for a
    // decision by the user, and control still falls through to the failed result at the end.
    c.hold = Json{{"notice", "dependency_installed_late"}, {"packages", c.dep.installed}, {"runtime_modules", {module}}};
  } else if (status == "ok") {
    if (c.hooks.runner->requires_source_identity && core::json_str(result, "source_sha256") != digest)
      return render("candidate_changed_since_validation");
    // The lambda hands back the result already obtained, so the script is not run a second time.
    // agent_check then applies its data comparison and clears the dependency record. It also reads
    // the file again into new_bytes, which is why the hash is compared once more afterwards.
    const auto [passed, _] = agent_check(c, [&](FigureCandidate&, const convertrunner::Runner&, std::vector<media::Image>*) {
      return result;
    });
    if (!passed || !c.new_bytes || core::sha256_hex(*c.new_bytes) != digest) return render("candidate_validation_failed");
    c.extras["dependency_validated_sha256"] = digest;
    return out;
  }
  return render("missing_dependency");
}

Json FigureEditAdapter::explain(const std::string& outcome, const std::vector<ai_tasks::UnmetItem>& unmet) {
  Json ids = Json::array();
  for (const auto& u : unmet) ids.push_back(u.constraint_id);
  return Json{{"message_key", std::string("task.figure_edit.") + outcome}, {"params", {{"unmet", ids}}}};
}

// A null hold means there is nothing to ask; otherwise its content is passed on as the question.
std::optional<ai_tasks::NeedsInput> FigureEditAdapter::hold(const ai_tasks::CandidatePtr& candidate) {
  auto c = as_figure(candidate);
  if (c->hold.is_null()) return std::nullopt;
  return ai_tasks::NeedsInput("", "dependency_decision", c->hold);
}

// Returns true when a late installation still awaits a decision, and leaves the hold in place so
// that discard keeps the folder. Any other hold is cleared, after which discard may remove it.
bool FigureEditAdapter::settle_hold_on_cancel(const ai_tasks::CandidatePtr& candidate) {
  auto c = as_figure(candidate);
  if (core::json_str(c->hold, "notice") == "dependency_installed_late") return true;
  c->hold = nullptr;
  return false;
}

// All or nothing: a single failure that is not correctable gives null, even if the others could be
// fixed, since another agent run could not make the whole check pass. Null is also returned when
// no sentence results.
Json FigureEditAdapter::correction(ai_tasks::TaskRun&, const std::vector<CheckResult>& failing) {
  const auto& pack = ai_prompt_pack::default_pack();
  std::vector<std::string> sentences;
  for (const auto& f : failing) {
    const std::string reason = f.reason_code.value_or("");
    if (!ai_prompt_pack::is_correctable(f.id, reason)) return nullptr;
    if (auto s = ai_prompt_pack::fix_text(pack, f.id, reason, f.observed)) sentences.push_back(*s);
  }
  if (sentences.empty()) return nullptr;
  return Json{{"prompt", ai_prompt_pack::correction_prompt(pack, sentences)}};
}

// The adapter is created once, also with concurrent callers, while registration is repeated on
// each call with that same instance.
void ensure_registered() {
  static std::once_flag once;
  static std::shared_ptr<FigureEditAdapter> adapter;
  std::call_once(once, [] { adapter = std::make_shared<FigureEditAdapter>(); });
  ai_tasks::register_adapter(adapter);
}

// ----------------------------------------------------------------- executor

BridgeExecutor::BridgeExecutor(std::string executor_id, CandidatePtr candidate, std::function<void()> wait,
                               std::function<Json()> refresh, std::function<void(const std::string&)> respawn)
    : executor_id_(std::move(executor_id)),
      candidate_(std::move(candidate)),
      wait_(std::move(wait)),
      refresh_(std::move(refresh)),
      respawn_(std::move(respawn)) {}

ai_tasks::CandidatePtr BridgeExecutor::execute(ai_tasks::TaskRun&) {
  wait_();
  return candidate_;
}

// The agent must be started again with the feedback before waiting. The edit happens in the same
// folder, so the same candidate is returned.
ai_tasks::CandidatePtr BridgeExecutor::correct(ai_tasks::TaskRun&, const ai_tasks::CandidatePtr& candidate,
                                               const Json& feedback) {
  respawn_(core::json_str(feedback, "prompt"));
  wait_();
  return candidate;
}

// Writes the bytes stored by precommit into the project script. Missing or unchanged bytes make it
// a no-op with committed left unset, which verify reports as no_change. The refusals throw
// TaskError before anything is written.
void BridgeExecutor::commit(ai_tasks::TaskRun&, const ai_tasks::CandidatePtr& candidate) {
  auto c = as_figure(candidate);
  if (!c->new_bytes || *c->new_bytes == c->base_bytes) return;
  const std::string digest = core::sha256_hex(*c->new_bytes);
  if (core::json_at(core::json_at(c->extras, "missing_dependency_checks"), digest.c_str()).is_object())
    throw ai_tasks::TaskError("missing_dependency", "candidate");
  const std::string validated = core::json_str(c->extras, "dependency_validated_sha256");
  if (!validated.empty() && validated != digest) throw ai_tasks::TaskError("candidate_changed_since_validation");
  {
    // The guard spans both the comparison with base_bytes and the write, so the script can't be
    // changed in between by others using this lock. It is released before the session is retired
    // and refreshed.
    scriptlock::ScriptGuard guard(c->script_path);
    const auto now = atomicio::try_read_file(c->script_path);
    if (!now || *now != c->base_bytes) throw ai_tasks::TaskError("script_changed_since_start", c->script_rel);
    Json before = nullptr;
    if (c->hooks.before) {
      try {
        // The baseline has to come before the write, while the project still has the original
        // script. A failure is logged and leaves null, so the commit goes on and render_checks
        // later reports no_baseline.
        before = c->hooks.before();
      } catch (const std::exception& e) {
        log::warning("quorvel.ai", "改图前的基线取不到: %s", std::string(e.what()));
      }
    }
    c->extras["before_manifests"] = before;
    if (c->before_write) {
      try {
        // The intent must be recorded before the file changes; if that throws, the script is left
        // untouched and the commit ends with an error.
        c->before_write(*c->new_bytes);
      } catch (const std::exception& e) {
        log::warning("quorvel.ai", "改图的写入意图记不下来，没有写入: %s", std::string(e.what()));
        throw ai_tasks::TaskError("commit_intent_unrecorded", c->script_rel);
      }
    }
    scriptlock::write_script(c->script_path, *c->new_bytes, c->base_mode);
    c->committed = true;
  }
  if (c->hooks.retire) {
    // The script is already written here, so a failing hook does not undo the commit. It sets the
    // flag to false, and render_checks then answers session_not_retired.
    try {
      c->hooks.retire();
      c->extras["retired"] = true;
    } catch (const std::exception&) {
      c->extras["retired"] = false;
    }
  }
  c->refresh = refresh_ ? refresh_() : Json{{"status", "not_wired"}};
}

// Keeps the folder while a hold is pending, because the decision still concerns that candidate.
// Unlike the other methods, it ignores a candidate of another type instead of throwing.
void BridgeExecutor::discard(ai_tasks::TaskRun&, const ai_tasks::CandidatePtr& candidate) {
  auto c = std::dynamic_pointer_cast<FigureCandidate>(candidate);
  if (c && c->hold.is_null()) remove_candidate(c->dir);
}

}  // namespace quorvel::ai_figure_edit
