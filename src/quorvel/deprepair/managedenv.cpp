/*
 * Keeps one managed Python environment per project below the data folder, with a JSON manifest
 * that records its generations, the active one, a ledger of installs and a change in progress. A
 * new generation is registered as incomplete, built by running a base interpreter's venv module,
 * and put in force by activate. In-place changes are bracketed by a mark in the manifest, and a
 * later engine picks up marks whose owner is gone. The functions that edit the manifest read it,
 * change it and write it back under one recursive lock.
 */
#include "quorvel/deprepair/managedenv.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/logsafe.h"
#include "quorvel/depanalysis/packaging.h"
#include "quorvel/deprepair/privatepython.h"
#include "quorvel/envs/bootstrap.h"
#include "quorvel/envs/interpreterpath.h"
#include "quorvel/envs/runtime.h"

#include <signal.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <unistd.h>

namespace quorvel::managedenv {

namespace {

// Held across each read, change and write of a manifest, so that two threads cannot lose each
// other's edits. It is recursive because mark_ready, for one, holds it while calling
// mark_generation and touch, which lock it again. It does not reach other processes.
std::recursive_mutex& module_lock() {
  static std::recursive_mutex m;
  return m;
}

int64_t now_s() { return static_cast<int64_t>(core::now_seconds()); }

std::string cut(const std::string& text, size_t n) { return core::utf8_prefix(text, n); }

// The file as a JSON value, or nothing when missing, unreadable or not JSON.
std::optional<Json> read_json_file(const fs::path& path) {
  auto text = atomicio::try_read_file(path);
  if (!text) return std::nullopt;
  return core::try_parse_json(*text);
}

// A manifest object that some engine wrote with a schema other than ours:
// readers ignore it and writers leave it alone.
bool foreign_schema(const std::optional<Json>& raw) {
  // An object without a schema member is not foreign and may be overwritten. A schema of "1" as a
  // string differs from the number 1 and does count as foreign.
  return raw && raw->is_object() && raw->contains("schema") && (*raw)["schema"] != Json(1);
}

// The integer test is needed because 1.0 compares equal to 1. The creator flag must be the JSON
// value true; the string "true" fails.
bool valid_manifest(const Json& m) {
  return m.is_object() && m.contains("schema") && m["schema"].is_number_integer() && m["schema"] == 1 &&
         m.contains("created_by_quorvel") && m["created_by_quorvel"] == Json(true);
}

// One interpreter run: argument list, no shell, output and error together,
// standard input from the null device; status 1 with the text on time-out
// or failed start.
// A child that writes into the environment folder `records` (empty for
// none) is recorded there while it runs. Every child leads a group under
// the keeper, which ends the whole group with the engine: `-m venv` starts
// the new interpreter for ensurepip, and that one starts pip.
std::pair<int, std::string> run_child(const std::vector<std::string>& argv, int timeout_s,
                                      const fs::path& records = {}) {
  core::SpawnOptions o;
  o.argv = argv;
  o.stdin_mode = core::Stdio::Null;
  o.stderr_to_stdout = true;
  o.contain_descendants = true;
  o.env = runtime::owned_env(argv[0]);  // unchanged engine environment for a user's base
  std::optional<ChildRecord> record;
  // The record is made as soon as the process id is known, but it is declared outside the callback
  // so that it lasts until this function returns.
  auto r = core::run_process(o, std::chrono::seconds(timeout_s), {}, [&](pid_t pid) {
    if (!records.empty()) record.emplace(records, pid);
  });
  if (!r.started) return {1, r.start_error};
  if (r.timed_out) return {1, "超时（" + std::to_string(timeout_s) + "s）"};
  return {r.status, core::decode_utf8_lossy(r.out)};
}

// Returns at most n bytes from the end, starting at a whole UTF-8 character. The cut may land
// inside a character, so continuation bytes (10xxxxxx) are skipped: if the text ends in a
// three-byte character and n is 2, both bytes are continuations and the result is empty.
std::string tail(const std::string& text, size_t n) {
  if (text.size() <= n) return text;
  size_t start = text.size() - n;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

bool is_blank(const std::string& s) { return core::trim(s).empty(); }

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Makes sure the member can be indexed: a missing value, or one that is not an object, is replaced
// by an empty object inside m itself.
Json& generations_of(Json& m) {
  if (!m.contains("generations") || !m["generations"].is_object()) m["generations"] = Json::object();
  return m["generations"];
}

// Used where going on without the write would be wrong: registering a generation, activating one
// and marking a change. The other edits log a failed write and continue.
void strict_write(const fs::path& project, const Json& manifest) { write_manifest(project, manifest, true); }

// Filled by base_pick after a search without range or specifier, and read through
// rejected_python_versions, where an unset value gives an empty list.
std::optional<std::vector<std::string>> rejected_versions_store;
std::mutex rejected_mu;

}  // namespace

// The first 16 hex digits of the SHA-256 of the project's identity. They name the environment
// folder, so a project whose identity changes gets another folder.
std::string project_fingerprint(const fs::path& project) {
  return core::sha256_hex(config::project_identity(project)).substr(0, 16);
}

fs::path environments_root() { return config::data_dir() / ENVIRONMENTS_DIR; }
namespace {
std::mutex adoption_mu;
Adoption adoption_hooks;
// Projects for which adoption was attempted in this process. The entry is made before the hook
// runs, so a failed attempt is not repeated either.
std::set<std::string> adoption_tried;
}  // namespace

void set_adoption(Adoption adoption) {
  std::lock_guard<std::mutex> g(adoption_mu);
  adoption_hooks = std::move(adoption);
}

bool adoption_check(const fs::path& candidate, const std::function<bool(const std::string&)>& base_available) {
  auto m = read_json_file(candidate / MANIFEST_NAME);
  if (!m || !valid_manifest(*m)) return false;
  fs::path folder = candidate / "venv";
  const std::string active = core::json_str(*m, "active");
  // An empty or legacy value stands for the folder "venv". Another value becomes part of a path,
  // so its shape is checked first and a malformed one refuses the candidate.
  if (!active.empty() && active != LEGACY) {
    try {
      check_generation_id(active);
    } catch (const InvalidArgument&) {
      return false;
    }
    folder = candidate / "envs" / active;
  }
  const fs::path python = runtime::host_windows() ? folder / "Scripts" / "python.exe" : folder / "bin" / "python";
  if (!runtime::is_file(python)) return false;
  std::ifstream in(folder / "pyvenv.cfg", std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string cfg = core::decode_utf8_lossy(ss.str());
  // Keys are trimmed and compared in lower case, so "Home = /usr/bin" yields /usr/bin. The first
  // home line decides. A missing line, an empty value or an absent callback refuses the candidate.
  for (auto line : core::py_splitlines(cfg)) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (core::to_lower_ascii(core::trim(line.substr(0, eq))) != "home") continue;
    const std::string home = core::trim(line.substr(eq + 1));
    return !home.empty() && base_available && base_available(home);
  }
  return false;
}

// Names the project's folder and, on the first call with hooks set, offers to adopt an existing
// one. The manifest, snapshot and generation paths are built on this function, so the attempt
// comes before the first read through them. If the hook throws, the error is logged and the usual
// path is returned.
fs::path env_dir(const fs::path& project) {
  const std::string fp = project_fingerprint(project);
  Adoption hooks;
  {
    std::lock_guard<std::mutex> g(adoption_mu);
    // The set is touched only when a hook exists, so calls made before set_adoption do not use up
    // the single attempt. The hooks are copied here and run after the lock is released, so a hook
    // that comes back to env_dir does not deadlock.
    if (adoption_hooks.adopt_dir && adoption_tried.insert(fp).second) hooks = adoption_hooks;
  }
  if (hooks.adopt_dir) {
    try {
      auto base = hooks.base_runtime_available;
      hooks.adopt_dir({ENVIRONMENTS_DIR, fp}, [base](const fs::path& c) { return adoption_check(c, base); });
    } catch (const std::exception& e) {
      log::warning(LOGGER, "受管环境接管失败: %s", e.what());
    }
  }
  return environments_root() / fp;
}
fs::path manifest_path(const fs::path& project) { return env_dir(project) / MANIFEST_NAME; }
fs::path snapshot_dir(const fs::path& project) { return env_dir(project) / "snapshots"; }

// An id is used as a folder name, so only lower-case ASCII letters, digits and hyphens pass.
// "g12ab-2" is accepted; an empty id, ".." or one with a slash throws.
void check_generation_id(const std::string& generation) {
  bool ok = !generation.empty() && std::all_of(generation.begin(), generation.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!ok) throw InvalidArgument("代号不合形状: '" + generation + "'");
}

fs::path generation_dir(const fs::path& project, const std::string& generation) {
  check_generation_id(generation);
  // The legacy generation keeps its own folder "venv", beside "envs" where the others live. Its id
  // goes through the same shape check.
  if (generation == LEGACY) return env_dir(project) / "venv";
  return env_dir(project) / "envs" / generation;
}

fs::path generation_python(const fs::path& project, const std::string& generation) {
  fs::path dir = generation_dir(project, generation);
  return runtime::host_windows() ? dir / "Scripts" / "python.exe" : dir / "bin" / "python";
}

// Without a generation this means the active one, and legacy when none is active. The result is
// only a path and need not exist.
fs::path venv_dir(const fs::path& project, const std::optional<std::string>& generation) {
  if (generation) return generation_dir(project, *generation);
  return generation_dir(project, active_generation(project).value_or(LEGACY));
}

fs::path venv_python(const fs::path& project, const std::optional<std::string>& generation) {
  if (generation) return generation_python(project, *generation);
  return generation_python(project, active_generation(project).value_or(LEGACY));
}

// Links are resolved first, so two names for one interpreter give the same value; if that fails,
// the path is used as given. The hash covers the path and not the file's content, so an
// interpreter replaced in place keeps its fingerprint.
std::string base_interpreter_fingerprint(const fs::path& python) {
  std::error_code ec;
  fs::path real = fs::canonical(python, ec);
  std::string text = ec ? python.string() : real.string();
  return core::sha256_hex(core::decode_utf8_lossy(text)).substr(0, 16);
}

// A missing file, broken JSON and a foreign schema all give nothing, and callers treat them alike
// as no environment. No lock is taken here: a caller that writes the result back must hold the
// module lock from this read to its write.
std::optional<Json> read_manifest(const fs::path& project) {
  auto raw = read_json_file(manifest_path(project));
  if (!raw || !valid_manifest(*raw)) return std::nullopt;
  return raw;
}

// Only builds the object; register_generation writes it. The state starts as incomplete, so
// python_of offers no interpreter from a manifest that has just been made.
Json new_manifest(const fs::path& project, const fs::path& base) {
  int64_t now = now_s();
  return Json{{"schema", 1},
              {"created_by_quorvel", true},
              {"project_id", project_fingerprint(project)},
              {"python_version", ""},
              {"base_interpreter_fingerprint", base_interpreter_fingerprint(base)},
              {"created_at", now},
              {"last_used", now},
              {"state", STATE_INCOMPLETE},
              {"installed_by_quorvel", Json::array()}};
}

namespace {
bool write_manifest_file(const fs::path& path, const Json& manifest, bool strict);
}  // namespace

bool write_manifest(const fs::path& project, const Json& manifest, bool strict) {
  return write_manifest_file(manifest_path(project), manifest, strict);
}

namespace {
bool write_manifest_file(const fs::path& path, const Json& manifest, bool strict) {
  std::string failure;
  // The file is looked at again right before the write, whatever the caller read earlier. A
  // missing file or one that is not JSON does not count as foreign and is replaced.
  if (foreign_schema(read_json_file(path))) {
    failure = "environment.json 是另一版本的格式，不覆盖它";
  } else {
    try {
      std::error_code ec;
      // The error code is not examined here; whether the write below succeeds is what decides the
      // result.
      core::makefolders::make(path.parent_path(), ec);
      atomicio::write_json(path, manifest, 1);
      return true;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (strict) throw WriteFailed(failure);
  log::warning(LOGGER, "受管环境 manifest 写入失败: %s", failure);
  return false;
}
}  // namespace

// Replaces whole top-level members; nested objects are not merged. Without a valid manifest it
// returns nothing and creates none. A failed write is only logged, so the returned value can be
// newer than the file.
std::optional<Json> update_manifest(const fs::path& project, const Json& fields) {
  std::lock_guard<std::recursive_mutex> g(module_lock());
  auto m = read_manifest(project);
  if (!m) return std::nullopt;
  for (const auto& [k, v] : fields.items()) (*m)[k] = v;
  write_manifest(project, *m, false);
  return m;
}

void touch(const fs::path& project) { update_manifest(project, Json{{"last_used", now_s()}}); }

// Changes a listed generation's state and, if that generation is active, the manifest's own state
// with it. Both must move together: python_of reads the generation's record for ordinary ids but
// the manifest's state for legacy. An id that is not listed changes nothing.
void mark_generation(const fs::path& project, const std::string& generation, const std::string& state,
                     const std::string& reason) {
  std::lock_guard<std::recursive_mutex> g(module_lock());
  auto m = read_manifest(project);
  if (!m) return;
  Json& gens = generations_of(*m);
  if (!gens.contains(generation) || !gens[generation].is_object()) return;
  gens[generation]["state"] = state;
  gens[generation]["incomplete_reason"] = cut(reason, REASON_CHARS);
  if (core::json_str(*m, "active") == generation) {
    (*m)["state"] = state;
    (*m)["incomplete_reason"] = cut(reason, REASON_CHARS);
  }
  write_manifest(project, *m, false);
}

void mark_incomplete(const fs::path& project, const std::string& reason) {
  std::lock_guard<std::recursive_mutex> g(module_lock());
  auto active = active_generation(project);
  // An ordinary active generation has a record of its own to update. For legacy, or with none
  // active, the state at the top of the manifest is the one to set.
  if (active && *active != LEGACY) return mark_generation(project, *active, STATE_INCOMPLETE, reason);
  update_manifest(project, Json{{"state", STATE_INCOMPLETE}, {"incomplete_reason", cut(reason, REASON_CHARS)}});
}

void mark_ready(const fs::path& project) {
  std::lock_guard<std::recursive_mutex> g(module_lock());
  // The erased member is written out at once because mark_generation and touch read the manifest
  // from disk again; an edit kept only in this copy would be lost. The lock held throughout keeps
  // other threads from getting in between the writes.
  if (auto m = read_manifest(project); m && m->contains("needs_repair")) {
    m->erase("needs_repair");
    write_manifest(project, *m, false);
  }
  auto active = active_generation(project);
  if (active && *active != LEGACY) {
    mark_generation(project, *active, STATE_READY, "");
    touch(project);
    return;
  }
  update_manifest(project, Json{{"state", STATE_READY}, {"incomplete_reason", ""}, {"last_used", now_s()}});
}

// A manifest without a filled generations map is shown as if it had one: when the legacy
// interpreter exists, a single legacy record is put together from the top-level members, with an
// empty state read as incomplete. Nothing is written, so callers can treat both layouts alike.
std::vector<std::pair<std::string, Json>> generations(const fs::path& project) {
  std::vector<std::pair<std::string, Json>> out;
  auto m = read_manifest(project);
  if (!m) return out;
  if (m->contains("generations") && (*m)["generations"].is_object() && !(*m)["generations"].empty()) {
    for (const auto& [id, rec] : (*m)["generations"].items())
      if (rec.is_object()) out.emplace_back(id, rec);
    return out;
  }
  if (runtime::is_file(generation_python(project, LEGACY))) {
    std::string st = core::json_str(*m, "state");
    out.emplace_back(LEGACY, Json{{"state", st.empty() ? STATE_INCOMPLETE : st},
                                  {"created_at", m->value("created_at", Json(0))},
                                  {"python_version", core::json_str(*m, "python_version")},
                                  {"requirements", Json::array()},
                                  {"identity", ""},
                                  {"constraints", Json::array()},
                                  {"provisioner", "pip"}});
  }
  return out;
}

// An explicit "active" value is returned without checking that it is listed or ready; python_of
// does that. Without one only legacy can count as active, so a generation that was merely
// registered is not picked up before activate names it.
std::optional<std::string> active_generation(const fs::path& project) {
  auto m = read_manifest(project);
  if (!m) return std::nullopt;
  std::string active = core::json_str(*m, "active");
  if (!active.empty()) return active;
  for (const auto& [id, rec] : generations(project))
    if (id == LEGACY) return id;
  return std::nullopt;
}

// With an identity that begins "0123456789ab" the id is "g0123456789ab"; if that is taken, "-2" is
// appended, then "-3" and so on. The id is not reserved until register_generation has written it.
std::string fresh_generation(const fs::path& project, const std::string& identity) {
  std::set<std::string> taken;
  for (const auto& [id, rec] : generations(project)) taken.insert(id);
  std::string base = "g" + identity.substr(0, 12);
  if (!taken.count(base)) return base;
  for (int n = 2;; ++n) {
    std::string id = base + "-" + std::to_string(n);
    if (!taken.count(id)) return id;
  }
}

// Enters a generation as incomplete. A malformed id, the active id and one that is already ready
// throw InvalidArgument, so a working environment's record is not replaced. An unfinished
// generation that is not active may be registered again, and its record starts afresh. A failed
// write throws.
void register_generation(const fs::path& project, const std::string& generation,
                         const std::vector<std::string>& requirements, const std::vector<std::string>& constraints,
                         const std::string& identity, const fs::path& base, const std::string& runtime_id) {
  std::lock_guard<std::recursive_mutex> g(module_lock());
  check_generation_id(generation);
  Json m = read_manifest(project).value_or(new_manifest(project, base));
  // Must be read before the next line adds the empty map, because afterwards a manifest that never
  // had one looks the same.
  const bool had_generations = m.contains("generations") && m["generations"].is_object();
  generations_of(m);
  // The generations are looked up afresh at each write: a write to the
  // manifest itself (its "active" below) may move every member of it.
  const Json& known = core::json_at(core::json_at(m, "generations"), generation.c_str());
  if (known.is_object()) {
    if (core::json_str(m, "active") == generation || core::json_str(known, "state") == STATE_READY)
      throw InvalidArgument("这一代在册、不能重新登记: " + generation);
  }
  // Once the map holds an entry, generations() no longer makes up a legacy record. The old
  // environment is therefore stored here before the new id is added; otherwise it would vanish
  // from the list, and with no "active" value it would no longer be found as the one in force.
  if (!had_generations && runtime::is_file(generation_python(project, LEGACY))) {
    std::string st = core::json_str(m, "state");
    generations_of(m)[LEGACY] = Json{{"state", st.empty() ? STATE_INCOMPLETE : st},
                        {"created_at", m.value("created_at", Json(now_s()))},
                        {"python_version", core::json_str(m, "python_version")},
                        {"requirements", Json::array()},
                        {"identity", ""},
                        {"constraints", Json::array()},
                        {"provisioner", "pip"}};
    if (core::json_str(m, "active").empty()) m["active"] = LEGACY;
  }
  generations_of(m)[generation] = Json{{"state", STATE_INCOMPLETE},
                          {"created_at", now_s()},
                          {"python_version", ""},
                          {"requirements", requirements},
                          {"constraints", constraints},
                          {"identity", identity},
                          {"base_interpreter_fingerprint", base_interpreter_fingerprint(base)},
                          {"provisioner", "pip"},
                          {"base_source", runtime_id.empty() ? "system" : "private_python"},
                          {"base_runtime", runtime_id},
                          {"incomplete_reason", ""}};
  strict_write(project, m);
}

namespace {

std::pair<bool, std::string> make_venv(const fs::path& folder, const fs::path& python, const fs::path& base) {
  std::error_code ec;
  // What an earlier attempt left behind is removed, so venv starts from a clean place. The
  // argument python must be the interpreter path inside folder, since its presence is the test of
  // success below.
  fs::remove_all(folder, ec);
  core::makefolders::make(folder.parent_path(), ec);
  if (ec) return {false, ec.message()};
  // The child is recorded in the project's environment folder, two levels or more above the
  // interpreter, where end_stale_children looks for it if this engine dies during the run.
  auto [rc, out] = run_child({base.string(), "-m", "venv", folder.string()}, VENV_TIMEOUT_S, folder_of_python(python));
  const bool have = runtime::is_file(python);
  // Exit status 0 alone does not count; the interpreter file must exist too. On failure the detail
  // is the last 2000 bytes of output or, if these are blank, a sentence with the command and its
  // status, so the caller gets a text to show.
  if (rc != 0 || !have) {
    std::string detail = tail(out, 2000);
    if (is_blank(detail))
      detail = "`" + base.string() + " -m venv` 退出码 " + std::to_string(rc) + "，没有任何输出";
    // When venv reports success without an interpreter, its output may say nothing useful, so up
    // to 20 sorted names from the folder are added to show what was made.
    if (rc == 0 && !have) {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      if (names.size() > 20) names.resize(20);
      std::string listing = "[";
      for (size_t i = 0; i < names.size(); ++i) listing += (i ? ", '" : "'") + names[i] + "'";
      listing += "]";
      detail += "；venv 退出 0 但没有 " + python.filename().string() + "（目录里：" + listing + "）";
    }
    return {false, detail};
  }
  // A file in the right place may still fail to start, so it is run once. -I keeps environment
  // variables and the user's site folder out of the test, and -B keeps it from writing bytecode.
  // Only the exit status counts; the printed prefix is not compared.
  auto [prc, pout] = run_child({python.string(), "-I", "-B", "-c", "import sys; print(sys.prefix)"}, CHECK_TIMEOUT_S);
  if (prc != 0) {
    std::string t = core::trim(tail(pout, 800));
    return {false, "venv 建成但里面的解释器起不来（`" + python.string() + "` 退出码 " + std::to_string(prc) +
                       "）: " + (t.empty() ? "没有任何输出" : t)};
  }
  return {true, tail(out, 2000)};
}

}  // namespace

std::pair<bool, std::string> create_generation_venv(const fs::path& project, const std::string& generation,
                                                    const fs::path& base) {
  return make_venv(generation_dir(project, generation), generation_python(project, generation), base);
}

// An interpreter that is already there counts as success without being run. create_generation_venv
// has no such test and rebuilds its folder each time.
std::pair<bool, std::string> create_venv(const fs::path& project, const fs::path& base) {
  fs::path python = venv_python(project);
  if (runtime::is_file(python)) return {true, ""};
  return make_venv(venv_dir(project), python, base);
}

// Puts a registered generation in force. Its state, the manifest's state and the active id go out
// in one strict write, so there is no write in which they disagree, and a failed one throws. The
// interpreter is not looked at here: the caller must have built and checked it.
void activate(const fs::path& project, const std::string& generation, const std::optional<std::string>& python_version,
              const std::optional<std::vector<Json>>& ledger) {
  std::lock_guard<std::recursive_mutex> g(module_lock());
  auto m = read_manifest(project);
  if (!m || !(*m).contains("generations") || !(*m)["generations"].is_object() ||
      !(*m)["generations"].contains(generation))
    throw InvalidArgument("没有登记过的代: " + generation);
  // This reference is last used before "active" is set below. Adding a top-level member may move
  // the generations, after which it would dangle.
  Json& rec = (*m)["generations"][generation];
  rec["state"] = STATE_READY;
  rec["incomplete_reason"] = "";
  if (python_version) rec["python_version"] = *python_version;
  (*m)["active"] = generation;
  (*m)["state"] = STATE_READY;
  (*m)["incomplete_reason"] = "";
  if (python_version) (*m)["python_version"] = *python_version;
  (*m)["last_used"] = now_s();
  // A whole new generation in force repairs a change cut short in another.
  m->erase("needs_repair");
  if (ledger) {
    Json l = Json::array();
    // Keeps the newest entries: with three more than the limit, start is 3 and the first three are
    // left out. An empty ledger clears the stored one, while passing none leaves it as it is.
    size_t start = ledger->size() > LEDGER_LIMIT ? ledger->size() - LEDGER_LIMIT : 0;
    for (size_t i = start; i < ledger->size(); ++i) l.push_back((*ledger)[i]);
    (*m)["installed_by_quorvel"] = l;
  }
  strict_write(project, *m);
}

// Gives the active generation's interpreter only if its state is ready and the file exists.
// Incomplete and needs-repair environments yield nothing, so marking a state is enough to take an
// environment out of use.
std::optional<fs::path> python_of(const fs::path& project) {
  auto m = read_manifest(project);
  if (!m) return std::nullopt;
  auto active = active_generation(project);
  if (!active) return std::nullopt;
  if (*active != LEGACY) {
    // One arm is an existing value and the other a temporary, so the result is a copy whose life
    // this reference extends. A missing map becomes null and fails the object test below.
    const Json& gens = m->contains("generations") ? (*m)["generations"] : Json(nullptr);
    if (!gens.is_object() || !gens.contains(*active) || core::json_str(gens[*active], "state") != STATE_READY)
      return std::nullopt;
  } else if (core::json_str(*m, "state") != STATE_READY) {
    return std::nullopt;
  }
  fs::path python = generation_python(project, *active);
  if (!runtime::is_file(python)) return std::nullopt;
  return python;
}

// Looks through all listed generations and not just the active one, so an interpreter from a
// replaced generation is still recognised until retire_unused drops its record.
bool is_managed_python(const fs::path& project, const fs::path& python) {
  for (const auto& [id, rec] : generations(project))
    if (interpreterpath::same_python(generation_python(project, id).string(), python.string())) return true;
  return false;
}

std::string python_version_of(const fs::path& python) {
  auto [rc, out] = run_child({python.string(), "-B", "-c", "import platform; print(platform.python_version())"},
                             CHECK_TIMEOUT_S);
  if (rc != 0 || is_blank(out)) return "";
  // Error output is merged into the text, so warnings may come before the version; the last line
  // is taken. A failed run or blank output gives an empty string.
  auto lines = core::py_splitlines(core::py_rstrip(out));
  return lines.empty() ? "" : core::trim(lines.back());
}

Json ledger_entry(const std::string& import_name, const std::string& distribution,
                  const std::string& requested_specifier, const std::string& resolved_version,
                  const std::string& reason, const std::string& scope) {
  Json e{{"import_name", import_name},
         {"distribution", distribution},
         {"requested_specifier", requested_specifier},
         {"resolved_version", resolved_version},
         {"reason", reason},
         {"at", now_s()}};
  if (!scope.empty()) e["scope"] = scope;
  return e;
}

// Keeps one entry per distribution. Names are compared in canonical form, so a new entry for
// "Foo_Bar" replaces one for "foo-bar" and goes to the end. That order matters because entries
// beyond the limit are dropped from the front. Elements that are not objects are carried over.
void record_install(const fs::path& project, const Json& entry) {
  std::lock_guard<std::recursive_mutex> g(module_lock());
  auto m = read_manifest(project);
  if (!m) return;
  const std::string name = packaging::canonicalize_name(core::json_str(entry, "distribution"));
  Json kept = Json::array();
  const Json& old = (*m).value("installed_by_quorvel", Json::array());
  if (old.is_array())
    for (const auto& e : old)
      if (!e.is_object() || packaging::canonicalize_name(core::json_str(e, "distribution")) != name) kept.push_back(e);
  kept.push_back(entry);
  while (kept.size() > LEDGER_LIMIT) kept.erase(kept.begin());
  (*m)["installed_by_quorvel"] = kept;
  write_manifest(project, *m, false);
}

// True means an entry was taken out of the ledger, even if the write after it failed and was only
// logged. If nothing matched, the manifest is not written.
bool forget_install(const fs::path& project, const std::string& distribution) {
  std::lock_guard<std::recursive_mutex> g(module_lock());
  auto m = read_manifest(project);
  if (!m) return false;
  const std::string name = packaging::canonicalize_name(distribution);
  Json kept = Json::array();
  bool removed = false;
  const Json& old = (*m).value("installed_by_quorvel", Json::array());
  if (old.is_array())
    for (const auto& e : old) {
      if (e.is_object() && packaging::canonicalize_name(core::json_str(e, "distribution")) == name) removed = true;
      else kept.push_back(e);
    }
  if (!removed) return false;
  (*m)["installed_by_quorvel"] = kept;
  write_manifest(project, *m, false);
  return true;
}

std::vector<Json> ledger_entries(const fs::path& project) {
  std::vector<Json> out;
  auto m = read_manifest(project);
  if (!m) return out;
  const Json& l = (*m).value("installed_by_quorvel", Json::array());
  if (l.is_array())
    for (const auto& e : l)
      if (e.is_object()) out.push_back(e);
  return out;
}

std::optional<Json> installed_entry(const fs::path& project, const std::string& distribution) {
  const std::string name = packaging::canonicalize_name(distribution);
  for (const auto& e : ledger_entries(project))
    if (packaging::canonicalize_name(core::json_str(e, "distribution")) == name) return e;
  return std::nullopt;
}

// An entry for numpy with version 1.26.4 becomes "numpy==1.26.4"; without a resolved version only
// the name is given, and an entry without a distribution is skipped.
std::vector<std::string> installed_requirements(const fs::path& project) {
  std::vector<std::string> out;
  for (const auto& e : ledger_entries(project)) {
    std::string d = core::json_str(e, "distribution"), v = core::json_str(e, "resolved_version");
    if (d.empty()) continue;
    out.push_back(v.empty() ? d : d + "==" + v);
  }
  return out;
}

std::optional<fs::path> record_snapshot(const fs::path& project, const std::string& label, const std::string& text) {
  std::string clean;
  size_t i = 0;
  while (i < label.size()) {
    size_t start = i;
    // Decoding moves i past the character, so start and i enclose its bytes and a multi-byte
    // character is copied whole. The label becomes part of a file name: "a/b c" turns into
    // "a-b-c", while letters outside ASCII are kept.
    long cp = core::decode_utf8(label, i);
    bool keep = cp == '-' || cp == '_' || (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') ||
                (cp >= 'A' && cp <= 'Z') || cp > 0x7F;
    if (cp > 0x7F && cp < 0) keep = false;
    clean += keep ? label.substr(start, i - start) : "-";
  }
  clean = core::utf8_prefix(clean, 40);
  if (clean.empty()) clean = "snapshot";
  const fs::path dir = snapshot_dir(project);
  const fs::path target = dir / (core::local_stamp() + "-" + clean + ".txt");
  try {
    core::makefolders::make(dir);
    atomicio::write_bytes(target, text);
  } catch (const std::exception& e) {
    log::warning(LOGGER, "环境快照写入失败: %s", e.what());
    return std::nullopt;
  }
  auto names = list_snapshots(project);
  std::error_code ec;
  // Removes names from the front of the sorted list until the limit is met; with a limit of 20, 22
  // files would lose the first two. Adding the limit to k, instead of subtracting it from the
  // size, avoids an unsigned wrap when there are fewer files than that.
  for (size_t k = 0; k + SNAPSHOT_LIMIT < names.size(); ++k) fs::remove(dir / names[k], ec);
  return target;
}

std::vector<std::string> list_snapshots(const fs::path& project) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a folder that does not exist gives an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(snapshot_dir(project), ec)) {
    std::error_code e2;
    if (e.is_regular_file(e2) && e.path().extension() == ".txt") out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

Json state(const fs::path& project) {
  auto m = read_manifest(project);
  if (!m)
    return Json{{"exists", false},      {"state", ""},           {"python_version", ""},
                {"active_generation", ""}, {"generations", Json::array()}, {"installed", Json::array()},
                {"created_at", 0}};
  auto gens = generations(project);
  // Sorts positions instead of the records themselves. A creation time that is not a number counts
  // as 0 and comes first, and the stable sort keeps the listed order for equal times.
  std::vector<size_t> order(gens.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto created = [&](size_t i) {
    const Json& v = gens[i].second.value("created_at", Json(0));
    return v.is_number() ? v.get<double>() : 0.0;
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return created(a) < created(b); });
  Json views = Json::array();
  for (size_t i : order) {
    const Json& r = gens[i].second;
    const Json& reqs = r.value("requirements", Json::array());
    views.push_back(Json{{"id", gens[i].first},
                         {"state", core::json_str(r, "state")},
                         {"created_at", r.value("created_at", Json(0))},
                         {"python_version", core::json_str(r, "python_version")},
                         {"requirements", reqs.is_array() ? reqs.size() : 0}});
  }
  Json installed = Json::array();
  for (const auto& e : ledger_entries(project)) {
    std::string reason = core::json_str(e, "reason");
    installed.push_back(Json{{"distribution", core::json_str(e, "distribution")},
                             {"resolved_version", core::json_str(e, "resolved_version")},
                             {"reason", reason.empty() ? REASON_MISSING : reason}});
  }
  const auto active = active_generation(project);
  // python_of gives nothing for an environment that needs repair, so this is worked out apart to
  // report it as existing. It takes the stored mark, the matching state, an active generation and
  // its interpreter file together; if one is missing, the environment counts as absent.
  const bool needs_repair = m->contains("needs_repair") && (*m)["needs_repair"].is_object() &&
                            core::json_str(*m, "state") == STATE_NEEDS_REPAIR && active &&
                            runtime::is_file(generation_python(project, *active));
  Json out{{"exists", python_of(project).has_value() || needs_repair},
              {"state", core::json_str(*m, "state")},
              {"python_version", core::json_str(*m, "python_version")},
              {"created_at", m->value("created_at", Json(0))},
              {"last_used", m->value("last_used", Json(0))},
              {"active_generation", active.value_or("")},
              {"generations", views},
              {"installed", installed}};
  // A change cut short that no check has passed since names its package.
  if (m->contains("needs_repair") && (*m)["needs_repair"].is_object())
    out["needs_repair"] = Json{{"op", core::json_str((*m)["needs_repair"], "op")},
                               {"distribution", core::json_str((*m)["needs_repair"], "distribution")},
                               {"reason", core::json_str(*m, "incomplete_reason")}};
  return out;
}

// Deletes the whole folder, snapshots included, but only if a valid manifest or a "venv" folder is
// found in it. False can mean that there was nothing to remove or that the deletion failed; only
// the latter is logged.
bool remove(const fs::path& project) {
  const fs::path dir = env_dir(project);
  if (!read_manifest(project) && !runtime::is_dir(dir / "venv")) return false;
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    log::warning(LOGGER, "受管环境删除失败: %s: %s", dir.string(), ec.message());
    return false;
  }
  return true;
}

namespace {

// "3.12.4" -> (3, 12, 4); parts that are not numbers end the list.
std::vector<int> numeric_parts(const std::string& version) {
  std::vector<int> out;
  for (const auto& p : core::split(version, '.')) {
    // The list ends at the first odd part instead of skipping it: "3.13.0rc1" gives (3, 13),
    // because "0rc1" is not all digits. A number too large for an int ends it as well, through the
    // catch below.
    if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) break;
    try {
      out.push_back(std::stoi(p));
    } catch (...) {
      break;
    }
  }
  return out;
}

// The lower bound is included and the upper one is not: for (3, 10) to (3, 13), 3.12.4 fits and
// 3.13.0 does not. The version needs at least two parts, which both callers test first.
bool in_range(const std::vector<int>& v, const MinorRange& r) {
  auto mm = std::make_pair(v[0], v[1]);
  return mm >= r.first && mm < r.second;
}

}  // namespace

// Finds a base interpreter on the system and falls back to the private runtime. With a range, the
// highest matching version wins; without one, the first accepted interpreter does. A specifier
// that cannot be parsed gives nothing before the search begins. The version text is "major.minor",
// and it stays empty for a search without range when with_version is false.
std::optional<std::pair<fs::path, std::string>> base_pick(const std::optional<MinorRange>& range, bool with_version,
                                                          const std::string& patch_specifier) {
  std::optional<packaging::SpecifierSet> spec;
  if (!core::trim(patch_specifier).empty()) {
    spec = packaging::SpecifierSet::parse(patch_specifier);
    if (!spec) return std::nullopt;
  }
  std::vector<std::string> rejected;
  std::vector<std::tuple<std::vector<int>, size_t, std::string>> collected;
  std::optional<std::string> accepted;
  auto accept = [&](const std::string& python, const std::string& version) {
    auto parts = numeric_parts(version);
    if (parts.size() < 2) return false;
    // Minor versions 3.10 to 3.14 pass. Those outside are remembered for the list of rejected
    // versions; a mismatch with the range or specifier further down is not.
    if (std::make_pair(parts[0], parts[1]) < std::make_pair(3, 10) ||
        std::make_pair(parts[0], parts[1]) >= std::make_pair(3, 15)) {
      rejected.push_back(version);
      return false;
    }
    if (range && !in_range(parts, *range)) return false;
    if (spec) {
      // A patch specifier is judged only against a plain three-part version. Both tests are
      // needed: "3.12.4.x" yields three numbers, since parsing stops at "x", but splits into four
      // parts and is refused.
      if (parts.size() != 3 || core::split(version, '.').size() != 3) return false;
      if (spec->contains(version, true) != std::optional<bool>(true)) return false;
    }
    // With a range even a match answers false, so the search goes on and the best of all matches
    // can be chosen afterwards.
    if (range) {
      collected.emplace_back(parts, collected.size(), python);
      return false;
    }
    accepted = python;
    return true;
  };
  try {
    bootstrap::find_base_python(accept);
  } catch (const std::exception& e) {
    log::warning(LOGGER, "基础解释器探测失败: %s", e.what());
  }
  // Only an unrestricted search updates the stored list, because with a range or specifier a
  // refusal says little about the machine. When an interpreter was accepted, an empty list is
  // stored and replaces older entries.
  if (!range && !spec) {
    std::vector<std::string> uniq;
    if (!accepted)
      for (const auto& v : rejected)
        if (!core::contains(uniq, v)) uniq.push_back(v);
    std::lock_guard<std::mutex> g(rejected_mu);
    rejected_versions_store = uniq;
  }
  if (range && !collected.empty()) {
    auto best = collected.front();
    // Versions compare number by number, so 3.12.10 beats 3.12.9. The test is strict, so of two
    // interpreters with equal versions the one found first stays.
    for (const auto& c : collected)
      if (std::get<0>(c) > std::get<0>(best)) best = c;
    auto& p = std::get<0>(best);
    return std::make_pair(fs::path(std::get<2>(best)), std::to_string(p[0]) + "." + std::to_string(p[1]));
  }
  if (!range && accepted) {
    if (!with_version) return std::make_pair(fs::path(*accepted), std::string());
    // Runs the chosen interpreter once more. If it does not report a version, the path is still
    // returned, with an empty version text.
    auto parts = numeric_parts(python_version_of(*accepted));
    std::string mm = parts.size() >= 2 ? std::to_string(parts[0]) + "." + std::to_string(parts[1]) : "";
    return std::make_pair(fs::path(*accepted), mm);
  }
  // The engine's own runtime, when offered and already provisioned.
  auto source = privatepython::host_source();
  if (!source || !privatepython::offered(source)) return std::nullopt;
  auto python = privatepython::python_of(source);
  if (!python) return std::nullopt;
  auto parts = numeric_parts(source->version);
  if (parts.size() < 2) return std::nullopt;
  // The private runtime never went through accept, so the range and the specifier are applied to
  // its declared version here.
  if (range && !in_range(parts, *range)) return std::nullopt;
  if (spec && spec->contains(source->version, true) != std::optional<bool>(true)) return std::nullopt;
  return std::make_pair(*python, std::to_string(parts[0]) + "." + std::to_string(parts[1]));
}

std::optional<fs::path> base_python(const std::optional<MinorRange>& range, const std::string& patch_specifier) {
  auto p = base_pick(range, false, patch_specifier);
  if (!p) return std::nullopt;
  return p->first;
}

std::vector<std::string> rejected_python_versions() {
  std::lock_guard<std::mutex> g(rejected_mu);
  return rejected_versions_store.value_or(std::vector<std::string>{});
}

// Reads the manifests as plain JSON, without the schema test of read_manifest, so that a runtime
// named by a manifest of another schema is listed too. The set makes the result sorted and free of
// duplicates.
std::vector<std::string> referenced_base_runtimes() {
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(environments_root(), ec)) {
    auto m = read_json_file(e.path() / MANIFEST_NAME);
    if (!m || !m->is_object() || !m->contains("generations") || !(*m)["generations"].is_object()) continue;
    for (const auto& [id, rec] : (*m)["generations"].items()) {
      std::string r = rec.is_object() ? core::json_str(rec, "base_runtime") : "";
      if (!r.empty()) ids.insert(r);
    }
  }
  return {ids.begin(), ids.end()};
}

std::vector<std::string> retire_unused(const fs::path& project, const std::function<bool(const fs::path&)>& in_use) {
  std::vector<std::string> removed;
  auto active = active_generation(project);
  std::lock_guard<std::recursive_mutex> g(module_lock());
  auto m = read_manifest(project);
  if (!m || !m->contains("generations") || !(*m)["generations"].is_object()) return removed;
  Json& gens = (*m)["generations"];
  // The ids are copied first, since erasing a member while walking the same object would
  // invalidate the loop.
  std::vector<std::string> ids;
  for (const auto& [id, rec] : gens.items()) ids.push_back(id);
  for (const auto& id : ids) {
    if (active && id == *active) continue;
    // A malformed id or an in_use callback that throws counts as still in use, so doubt never
    // leads to a deletion.
    try {
      check_generation_id(id);
      if (in_use(generation_python(project, id))) continue;
    } catch (...) {
      continue;
    }
    const fs::path dir = generation_dir(project, id);
    std::error_code ec;
    // The folder goes first and the record after it. If the deletion fails, the record stays and a
    // later call finds the generation again; the other order would leave a folder that no manifest
    // names. A folder that is already gone just loses its record.
    if (fs::exists(dir, ec)) {
      fs::remove_all(dir, ec);
      if (ec) {
        log::warning(LOGGER, "旧代目录删除失败（下次再试）: %s: %s", dir.string(), ec.message());
        continue;
      }
    }
    gens.erase(id);
    removed.push_back(id);
  }
  if (!removed.empty()) write_manifest(project, *m, false);
  return removed;
}

void require_free_disk(const fs::path& project) {
  fs::path dir = env_dir(project);
  std::error_code ec;
  // statvfs needs an existing path, so before the project has a folder the parent is created and
  // measured instead. If measuring fails the function returns quietly; only a measured shortage
  // throws.
  if (!fs::exists(dir, ec)) {
    dir = dir.parent_path();
    core::makefolders::make(dir, ec);
  }
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return;
  // Counts the blocks open to ordinary users: 1,000,000 blocks of 4096 bytes make 4,096,000,000.
  // Both factors are widened before the multiplication, as this product would not fit into 32
  // bits.
  const auto free_bytes = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  if (free_bytes < MIN_FREE_BYTES) throw Error("package_disk_low", "磁盘剩余空间不足", 507);
}

// ---------------------------------------------------- changes cut short

namespace {

const Json& engine_identity() { return core::own_identity(); }

// Whether the engine a record names is gone (an unreadable owner counts as
// gone: nothing else could have written it).
bool owner_gone(const Json& owner) { return core::recorded_process_gone(owner); }

// An op other than "uninstall" or "update" is worded as an install, so unexpected text in a
// manifest's op does not show up in the message.
std::string interrupted_reason(const std::string& op, const std::string& distribution) {
  const std::string verb = op == "uninstall" ? "卸载" : op == "update" ? "更新" : "安装";
  return verb + " " + distribution + " 时被打断，需要修复";
}

}  // namespace

// An empty folder stays an empty path. Appending the directory name to it would give a relative
// path below the current working directory.
ChildRecord::ChildRecord(const fs::path& folder, long pid)
    : record_(folder.empty() ? fs::path() : folder / RUNNING_DIR, pid) {}

// Maps an interpreter to its project's environment folder: root/ab12/envs/g1/bin/python gives
// root/ab12. The comparison is on path text and does not follow links, because the python in a
// venv is often a link to a base outside the root. Paths outside the root, and the root itself,
// give an empty path, which run_child takes as nothing to record.
fs::path folder_of_python(const fs::path& python) {
  const fs::path root = environments_root().lexically_normal();
  const fs::path rel = fs::absolute(python).lexically_normal().lexically_relative(root);
  if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") return {};
  return root / *rel.begin();
}

int end_stale_children(const fs::path& folder) {
  const auto ended = core::end_stale_children(folder / RUNNING_DIR);
  for (long pid : ended) log::warning(LOGGER, "结束了上一次运行留下、仍在改环境的子进程 %s", std::to_string(pid));
  return static_cast<int>(ended.size());
}

// To be called before packages are changed in place. It throws when the manifest cannot be read or
// written, so that no change starts without its mark. The engine's identity lets take_interrupted
// tell a change still running from one whose owner is gone. There is room for one mark, and a
// second call replaces it.
void mark_mutating(const fs::path& project, const std::string& op, const std::string& distribution) {
  std::lock_guard<std::recursive_mutex> g(module_lock());
  auto m = read_manifest(project);
  if (!m) throw WriteFailed("environment.json 读不出来，不开始改动");
  (*m)["mutating"] = Json{{"generation", core::json_str(*m, "active", LEGACY)},
                          {"op", op},
                          {"distribution", distribution},
                          {"started_at", now_s()},
                          {"engine", engine_identity()}};
  strict_write(project, *m);
}

// Ends what mark_mutating began. If this write fails it is only logged, and the mark left on disk
// is taken for an interrupted change once this engine is gone.
void clear_mutating(const fs::path& project) {
  std::lock_guard<std::recursive_mutex> g(module_lock());
  auto m = read_manifest(project);
  if (!m || !m->contains("mutating")) return;
  m->erase("mutating");
  write_manifest(project, *m, false);
}

// Collects the changes that engines now gone left unfinished. Each is put down as needing repair
// before it is returned, so python_of does not offer the environment while it is checked. The
// caller then passes every item to settle_interrupted with the outcome.
std::vector<Interrupted> take_interrupted() {
  std::lock_guard<std::recursive_mutex> g(module_lock());
  std::vector<Interrupted> out;
  std::error_code ec;
  for (fs::directory_iterator it(environments_root(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // is_directory follows links, so the link test is needed to keep to real folders below the
    // root.
    if (!it->is_directory(e2) || it->is_symlink(e2)) continue;
    const fs::path folder = it->path();
    // Done for every folder, marked or not, and before the manifest is read: creating a venv
    // records its child without setting a mark, and a child left running could still change what
    // is about to be judged.
    end_stale_children(folder);
    const fs::path file = folder / MANIFEST_NAME;
    auto m = read_json_file(file);
    if (!m || !valid_manifest(*m) || !m->contains("mutating") || !(*m)["mutating"].is_object()) continue;
    // A copy, because adding "needs_repair" to the manifest below may move its members while the
    // mark is still in use.
    const Json mark = (*m)["mutating"];
    if (!owner_gone(mark.value("engine", Json(nullptr)))) continue;
    Interrupted i;
    i.folder = folder;
    i.generation = core::json_str(mark, "generation", LEGACY);
    i.op = core::json_str(mark, "op");
    i.distribution = core::json_str(mark, "distribution");
    try {
      check_generation_id(i.generation);
    } catch (const InvalidArgument&) {
      // A malformed id must not become part of a path, so the legacy folder is assumed instead.
      i.generation = LEGACY;
    }
    const fs::path dir = i.generation == LEGACY ? folder / "venv" : folder / "envs" / i.generation;
    i.python = runtime::host_windows() ? dir / "Scripts" / "python.exe" : dir / "bin" / "python";
    const std::string reason = cut(interrupted_reason(i.op, i.distribution), REASON_CHARS);
    if (m->contains("generations") && (*m)["generations"].is_object() && (*m)["generations"].contains(i.generation) &&
        (*m)["generations"][i.generation].is_object()) {
      (*m)["generations"][i.generation]["state"] = STATE_NEEDS_REPAIR;
      (*m)["generations"][i.generation]["incomplete_reason"] = reason;
    }
    if (core::json_str(*m, "active", LEGACY) == i.generation) {
      (*m)["state"] = STATE_NEEDS_REPAIR;
      (*m)["incomplete_reason"] = reason;
    }
    // Taken: this engine verifies it now; the package stays named until a
    // check passes.
    (*m)["mutating"]["engine"] = engine_identity();
    (*m)["needs_repair"] = Json{{"generation", i.generation}, {"op", i.op}, {"distribution", i.distribution}};
    // If this write fails it is logged, and the item is still returned to be checked.
    write_manifest_file(file, *m, false);
    log::warning(LOGGER, "环境的原地改动被打断（%s %s），先标为需要修复再检查", logsafe::known(i.op, {"install", "update", "uninstall"}), i.distribution);
    out.push_back(std::move(i));
  }
  return out;
}

// Closes an item from take_interrupted. It works from the item's folder, since the folder name is
// a hash from which the project's path cannot be recovered. The mark is removed in either case, so
// the same change is not taken again.
void settle_interrupted(const Interrupted& i, bool verified, const std::string& detail) {
  std::lock_guard<std::recursive_mutex> g(module_lock());
  const fs::path file = i.folder / MANIFEST_NAME;
  auto m = read_json_file(file);
  if (!m || !valid_manifest(*m)) return;
  m->erase("mutating");
  std::string reason;
  if (!verified) {
    reason = interrupted_reason(i.op, i.distribution);
    if (!detail.empty()) reason += "：" + detail;
    reason = cut(reason, REASON_CHARS);
  }
  const std::string st = verified ? STATE_READY : STATE_NEEDS_REPAIR;
  if (m->contains("generations") && (*m)["generations"].is_object() && (*m)["generations"].contains(i.generation)) {
    Json& gen = (*m)["generations"][i.generation];
    // Only a state that still says needs repair is changed. If activate or mark_generation set
    // another one while the check ran, the late verdict leaves it alone; the manifest's own state
    // below follows the same rule.
    if (gen.is_object() && core::json_str(gen, "state") == STATE_NEEDS_REPAIR) {
      gen["state"] = st;
      gen["incomplete_reason"] = reason;
    }
  }
  if (core::json_str(*m, "active", LEGACY) == i.generation && core::json_str(*m, "state") == STATE_NEEDS_REPAIR) {
    (*m)["state"] = st;
    (*m)["incomplete_reason"] = reason;
  }
  // After a failed check the member stays, so state() goes on naming the package until mark_ready,
  // activate or a passed check removes it.
  if (verified) m->erase("needs_repair");
  write_manifest_file(file, *m, false);
  if (verified) log::info(LOGGER, "被打断的环境改动检查通过（%s %s）", logsafe::known(i.op, {"install", "update", "uninstall"}), i.distribution);
  else log::warning(LOGGER, "被打断的环境改动没通过检查（%s %s）: %s", logsafe::known(i.op, {"install", "update", "uninstall"}), i.distribution, detail);
}

}  // namespace quorvel::managedenv
