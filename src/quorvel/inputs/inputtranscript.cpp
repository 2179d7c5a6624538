/*
 * Keeps one JSON store per project, holding transcripts together with the tokens they were made
 * under. Callers take `basis` before a build and pass it to `bind` afterwards, which stores the
 * answers only if the tokens have not moved; `forget` replaces a token, and `lookup` compares the
 * pair once more before it returns anything. These four functions each take the module lock and
 * then read the whole store from disk, so no state is cached between calls, and a change is
 * written back as a whole document.
 */
#include "quorvel/inputs/inputtranscript.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"

#include <algorithm>
#include <mutex>

namespace quorvel::inputtranscript {

namespace {

// One mutex serves the stores of all projects, within this process only. It is not recursive: the
// public functions that take it must not call one another while holding it, and the helpers in
// this namespace rely on the caller to hold it.
std::mutex& module_lock() {
  static std::mutex m;
  return m;
}

const char NUL = '\0';

using core::json_member;

// The separator is there even without a configuration: "a.py" alone gives "a.py\0", with "cfg1" it
// gives "a.py\0cfg1". The bare "a.py" thus stays free as the key of the script-wide token. An
// absent configuration and an empty one share a key.
std::string binding_key(const std::string& script, const std::optional<std::string>& run_config) {
  return script + NUL + run_config.value_or("");
}

struct Store {
  bool existed = false;
  Json doc = Json::object();  // version, bindings, generations and any other key as read

  // Both accessors insert a null member when the key is absent, so they are meant for a store that
  // came from `read_strict`, which makes sure both objects exist.
  Json& bindings() { return doc["bindings"]; }
  Json& generations() { return doc["generations"]; }
  bool has_tokens() const {
    const Json* g = json_member(doc, "generations");
    return g && g->is_object() && !g->empty();
  }
};

// The store, strictly: only a missing file is the empty store.
Store read_strict(const fs::path& project) {
  const fs::path path = store_path(project);
  Store s;
  std::error_code ec;
  // The link itself is examined, not its target: a dangling link is not "missing" and goes on to
  // fail as unreadable, rather than passing for an empty store that a later write would replace.
  const bool missing = fs::symlink_status(path, ec).type() == fs::file_type::not_found;
  if (!missing) {
    std::string text;
    try {
      text = atomicio::read_file(path);
    } catch (const std::exception& e) {
      throw StoreUnreadable(std::string("转录存储读不出来: ") + e.what());
    }
    Json doc;
    try {
      doc = core::parse_json(text);
    } catch (const std::exception& e) {
      throw StoreUnreadable(std::string("转录存储损坏: ") + e.what());
    }
    const Json* b = json_member(doc, "bindings");
    const Json* g = json_member(doc, "generations");
    if (!doc.is_object() || (b && !b->is_object()) || (g && !g->is_object()))
      throw StoreUnreadable("转录存储形状不对");
    const Json* v = json_member(doc, "version");
    // Refused before the version is overwritten below; otherwise the next write would relabel
    // newer data with this format's number.
    if (v && v->is_number_integer() && v->get<long long>() > FORMAT_VERSION)
      throw StoreUnreadable("转录存储是更新版本写的");
    s.existed = true;
    s.doc = std::move(doc);
  }
  s.doc["version"] = FORMAT_VERSION;
  if (!s.doc.contains("bindings")) s.doc["bindings"] = Json::object();
  if (!s.doc.contains("generations")) s.doc["generations"] = Json::object();
  return s;
}

void write_store(const fs::path& project, const Store& s) { atomicio::write_json(store_path(project), s.doc); }

Json token_or_null(Store& s, const std::string& key) {
  Json& g = s.generations();
  auto it = g.find(key);
  return it != g.end() && it->is_string() ? *it : Json(nullptr);
}

// The order matters, since pairs are compared as whole arrays: script-wide token first, then the
// configuration's. Before any `forget` the pair is [null, null]; after one for all configurations
// it is ["g_…", null].
Json current_basis(Store& s, const std::string& script, const std::optional<std::string>& run_config) {
  return Json::array({token_or_null(s, script), token_or_null(s, binding_key(script, run_config))});
}

// The records of a build as transcript entries; empty beyond the bounds.
Json clean_entries(const Json& records) {
  // Used on fresh records by `bind` and on stored entries by `lookup`, so its own output must pass
  // through unchanged. A record without an integer index is skipped.
  Json out = Json::array();
  if (!records.is_array()) return out;
  size_t chars = 0;
  for (const auto& r : records) {
    const Json* index = json_member(r, "index");
    if (!index || !index->is_number_integer()) continue;
    const bool secret = core::truthy(r.value("secret", Json(false)));
    const Json* kind = json_member(r, "kind");
    const Json* prompt = json_member(r, "prompt");
    const Json* context = json_member(r, "context");
    const Json* answer = json_member(r, "answer");
    const Json* prompt_id = json_member(r, "prompt_id");
    Json e = Json::object();
    e["index"] = index->get<long long>();
    e["kind"] = kind && kind->is_string() ? *kind : Json("input");
    e["prompt"] = prompt && prompt->is_string() ? *prompt : Json("");
    e["context"] = context && context->is_string() ? *context : Json(nullptr);
    // A secret answer is never stored: the entry keeps its prompt, a null answer and the secret
    // mark.
    e["answer"] = !secret && answer && answer->is_string() ? *answer : Json(nullptr);
    if (prompt_id && prompt_id->is_string()) e["prompt_id"] = *prompt_id;
    if (secret) e["secret"] = true;
    chars += core::utf8_code_points(e["prompt"].get<std::string>());
    if (e["answer"].is_string()) chars += core::utf8_code_points(e["answer"].get<std::string>());
    out.push_back(std::move(e));
  }
  // Too long a transcript is dropped whole, not cut, so a replay never sees only part of the
  // answers. Prompts and kept answers count in code points; contexts do not count.
  if (out.size() > MAX_ENTRIES || chars > MAX_CHARS) return Json::array();
  return out;
}

// The binding must hold a string `id`; callers check that or have just built it.
Transcript transcript_of(const Json& binding, Json entries) {
  return Transcript{binding["id"].get<std::string>(), std::move(entries)};
}

// Writes a store whose binding of `key` changed. When that fails, the old
// binding must no longer count: the store as read without it, else no store
// at all when it holds no tokens.
void commit(const fs::path& project, const Store& changed, const Store& read, const std::string& key) {
  try {
    write_store(project, changed);
    return;
  } catch (const std::exception& original) {
    Store without = read;
    without.bindings().erase(key);
    try {
      write_store(project, without);
    } catch (const std::exception& inval) {
      // Deleting the file would also delete the tokens. They would read as null again, and a build
      // that took [null, null] before the first `forget` could then bind outdated answers.
      if (read.has_tokens())
        throw StaleTranscriptError(std::string("转录写入失败且旧绑定无法作废: ") + original.what() + "; " +
                                   inval.what());
      std::error_code ec;
      fs::remove(store_path(project), ec);
      if (ec)
        throw StaleTranscriptError(std::string("转录写入失败且旧绑定无法作废: ") + original.what() + "; " +
                                   ec.message());
    }
    // The inner handler has ended by here, so this rethrows the first write's error: the caller
    // learns of the failure even though the old binding is gone.
    throw;
  }
}

}  // namespace

Json Transcript::counts() const {
  long long secret = 0;
  for (const auto& e : entries)
    if (e.is_object() && core::json_bool(e, "secret")) ++secret;
  return Json{{"id", id}, {"count", entries.size()}, {"secret", secret}};
}

fs::path store_path(const fs::path& project) {
  return config::data_path({"inputtranscripts"}) /
         (core::sha256_hex(config::project_identity(project)).substr(0, 24) + ".json");
}

Json basis(const fs::path& project, const std::string& script, const std::optional<std::string>& run_config) {
  std::lock_guard<std::mutex> g(module_lock());
  Store s = read_strict(project);
  return current_basis(s, script, run_config);
}

std::optional<Transcript> bind(const fs::path& project, const std::string& script,
                               const std::optional<std::string>& run_config, const Json& records,
                               const std::optional<Json>& basis) {
  // Cleaned before the comparison below, so that fresh entries have the same form as stored ones.
  Json entries = clean_entries(records);
  const std::string key = binding_key(script, run_config);
  std::lock_guard<std::mutex> g(module_lock());
  Store read;
  try {
    read = read_strict(project);
  } catch (const StoreUnreadable& e) {
    if (!basis) throw StaleTranscriptError(std::string("没有基线且存储读不出来: ") + e.what());
    throw;
  }
  const bool bound = read.bindings().contains(key);
  if (!basis) {
    // The build's start took no basis: its answers cannot be proved
    // current, and an older binding may be stale.
    if (bound) {
      Store without = read;
      without.bindings().erase(key);
      try {
        write_store(project, without);
      } catch (const std::exception& e) {
        throw StaleTranscriptError(std::string("没有基线且旧绑定无法作废: ") + e.what());
      }
    }
    return std::nullopt;
  }
  // The answers changed while the build ran; their invalidation already
  // dropped the old binding.
  if (*basis != current_basis(read, script, run_config)) return std::nullopt;
  // This successful build yielded no usable entries, so an earlier transcript under the key no
  // longer describes its figures and is dropped.
  if (entries.empty()) {
    if (bound) {
      Store without = read;
      without.bindings().erase(key);
      commit(project, without, read, key);
    }
    return std::nullopt;
  }
  if (bound) {
    const Json& old = read.bindings()[key];
    const Json* id = json_member(old, "id");
    const Json* old_entries = json_member(old, "entries");
    const Json* old_basis = json_member(old, "basis");
    // Equal entries under an equal basis keep the old id and write nothing, so repeating an
    // identical build does not change the transcript's identity.
    if (id && id->is_string() && old_entries && *old_entries == entries && old_basis && *old_basis == *basis)
      return transcript_of(old, entries);
  }
  // A deep copy: `read` must stay as it was on disk, because `commit` falls back to it.
  Store changed = read;
  Json binding = Json{{"id", std::string(ID_PREFIX) + core::random_hex(8)},
                      {"entries", entries},
                      {"created_at", core::now_seconds()},
                      {"basis", *basis}};
  changed.bindings()[key] = binding;
  Json& all = changed.bindings();
  if (all.size() > MAX_BINDINGS) {
    std::vector<std::pair<double, std::string>> by_age;
    for (auto it = all.begin(); it != all.end(); ++it) {
      const Json* t = json_member(it.value(), "created_at");
      // A binding without a numeric time counts as 0.0 and is among the first to go.
      by_age.emplace_back(t && t->is_number() && !t->is_boolean() ? t->get<double>() : 0.0, it.key());
    }
    std::stable_sort(by_age.begin(), by_age.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // With 401 bindings only i = 0 satisfies 0 + 400 < 401, so just the oldest is erased. Tokens
    // are not trimmed along with them.
    for (size_t i = 0; i + MAX_BINDINGS < by_age.size(); ++i) all.erase(by_age[i].second);
  }
  commit(project, changed, read, key);
  return transcript_of(binding, entries);
}

std::optional<Transcript> lookup(const fs::path& project, const std::string& script,
                                 const std::optional<std::string>& run_config) {
  std::lock_guard<std::mutex> g(module_lock());
  Store s;
  try {
    s = read_strict(project);
  } catch (const StoreUnreadable&) {
    return std::nullopt;
  }
  const std::string key = binding_key(script, run_config);
  auto it = s.bindings().find(key);
  if (it == s.bindings().end() || !it->is_object()) return std::nullopt;
  const Json& b = *it;
  const Json* id = json_member(b, "id");
  if (!id || !id->is_string()) return std::nullopt;
  const Json* stored_basis = json_member(b, "basis");
  // A binding stored without a basis is treated as made before any token existed: it counts until
  // the first `forget` that touches its script or configuration.
  const Json basis_pair = stored_basis ? *stored_basis : Json::array({nullptr, nullptr});
  if (basis_pair != current_basis(s, script, run_config)) return std::nullopt;
  const Json* entries = json_member(b, "entries");
  Json cleaned = entries ? clean_entries(*entries) : Json::array();
  if (cleaned.empty()) return std::nullopt;
  return transcript_of(b, std::move(cleaned));
}

bool forget(const fs::path& project, const std::string& script, const std::optional<std::string>& run_config,
            bool all_configurations) {
  std::lock_guard<std::mutex> g(module_lock());
  Store s = read_strict(project);
  const std::string key = binding_key(script, run_config);
  // The script-wide token is part of every configuration's pair, so changing it alone outdates
  // them all; the other key outdates a single configuration.
  s.generations()[all_configurations ? script : key] = "g_" + core::random_hex(8);
  bool dropped = false;
  Json& bindings = s.bindings();
  std::vector<std::string> gone;
  for (auto it = bindings.begin(); it != bindings.end(); ++it)
    if (all_configurations ? core::starts_with(it.key(), script + NUL) : it.key() == key) gone.push_back(it.key());
  for (const auto& k : gone) {
    bindings.erase(k);
    dropped = true;
  }
  // Written also when nothing was dropped: the new token must reach every
  // later basis comparison.
  write_store(project, s);
  return dropped;
}

}  // namespace quorvel::inputtranscript
