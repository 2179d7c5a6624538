/*
 * Keeps typed answers in a JSON file of the project and the context of each in a side file of the
 * data folder. The two are joined by a key of script, run configuration, index, kind and prompt,
 * and by a digest of the answer, so a context stops counting once its answer differs. Loading and
 * recalling read leniently; remembering, updating and forgetting read strictly, change the
 * documents in memory and write them back whole. One process-wide lock covers each such read or
 * read-and-write sequence. It is not recursive, so code that holds it must not call the public
 * functions that take it.
 */
#include "quorvel/inputs/scriptanswers.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/layoutdoc.h"

#include <algorithm>
#include <mutex>

namespace quorvel::scriptanswers {

// recall() returns these same words as literals, so a change here has to be made there too.
const std::vector<std::string> RECHECKS = {"context_changed", "config_changed", "legacy_answer"};

namespace {

// A local static is set up on first use, also when several threads arrive together. The lock
// orders threads of this process; it does nothing between processes.
std::mutex& module_lock() {
  static std::mutex m;
  return m;
}

// A char, not a string: adding it to a std::string appends one zero byte, whereas the literal "\0"
// would append nothing and run the key parts together.
const char NUL = '\0';

using core::json_member;

// What a file holds: nothing when it is missing; throws std::system_error
// when it exists and cannot be read.
std::optional<std::string> read_existing(const fs::path& path) {
  // symlink_status does not follow links, so a dangling link counts as existing and goes on to
  // read_file. An error other than "not found" gives another file type and goes the same way, so
  // it is not mistaken for a missing file.
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::nullopt;
  return atomicio::read_file(path);
}

// One answers entry as stored, or nothing when it is not a valid one.
std::optional<Json> clean_entry(const Json& e) {
  // Index, prompt and answer are required with the right types; the rest of the code reads them
  // with get<> and relies on this check having been made.
  const Json* index = json_member(e, "index");
  // A number written as 1.0 is a float in JSON terms and makes the entry invalid.
  if (!index || !index->is_number_integer()) return std::nullopt;
  auto prompt = core::json_text(e, "prompt");
  auto answer = core::json_text(e, "answer");
  if (!prompt || !answer) return std::nullopt;
  Json out = Json::object();
  out["index"] = index->get<long long>();
  out["prompt"] = *prompt;
  out["answer"] = *answer;
  // An entry without a kind counts as "input", since recall() compares the kind.
  out["kind"] = core::json_text(e, "kind").value_or("input");
  // An empty run configuration is stored as none, which keeps one form for "no configuration".
  auto rc = core::json_text(e, "run_config");
  if (rc && !rc->empty()) out["run_config"] = *rc;
  return out;
}

// Absent becomes "", the same value the public functions make from an absent argument, so the two
// compare equal.
std::string rc_of(const Json& entry) { return core::json_text(entry, "run_config").value_or(""); }

// The file's scripts, each a list of valid entries; unknown keys of an
// entry are dropped.
Json scripts_of(const Json& doc) {
  Json out = Json::object();
  const Json* scripts = json_member(doc, "scripts");
  if (!scripts || !scripts->is_object()) return out;
  for (auto it = scripts->begin(); it != scripts->end(); ++it) {
    if (!it.value().is_array()) continue;
    Json list = Json::array();
    for (const auto& e : it.value())
      if (auto c = clean_entry(e)) list.push_back(std::move(*c));
    // A script left without valid entries is omitted, so a script found in the result has at least
    // one entry.
    if (!list.empty()) out[it.key()] = std::move(list);
  }
  return out;
}

// The answers document for answering and listing: empty when damaged.
Json read_answers_lenient(const fs::path& project) {
  auto text = atomicio::try_read_file(answers_path(project));
  if (!text) return Json::object();
  try {
    Json doc = layoutdoc::loads_document(*text);
    if (!doc.is_object()) return Json::object();
    // A document without `scripts` passes and simply holds no answers; one with `scripts` of
    // another type counts as damaged. The version is not looked at, so a newer file can still
    // answer questions.
    if (const Json* s = json_member(doc, "scripts"); s && !s->is_object()) return Json::object();
    return doc;
  } catch (const std::exception&) {
    return Json::object();
  }
}

// The answers document for a write; only a missing file is empty.
Json read_answers_for_write(const fs::path& project) {
  // Reading and parsing have separate handlers, so the message tells a file that cannot be read
  // from one that is damaged.
  std::optional<std::string> text;
  try {
    text = read_existing(answers_path(project));
  } catch (const std::exception& e) {
    throw AnswersUnreadable(std::string("答案文件读不出来: ") + e.what());
  }
  // The first answer of a project starts from here.
  if (!text) return Json::object();
  Json doc;
  try {
    doc = layoutdoc::loads_document(*text);
  } catch (const std::exception& e) {
    throw AnswersUnreadable(std::string("答案文件损坏: ") + e.what());
  }
  if (!doc.is_object()) throw AnswersUnreadable("答案文件形状不对");
  if (const Json* s = json_member(doc, "scripts"); s && !s->is_object()) throw AnswersUnreadable("答案文件形状不对");
  // Reading takes a newer file as this format; writing it back would lose
  // what the newer format holds.
  if (const Json* v = json_member(doc, "version");
      v && v->is_number() && !v->is_boolean() && v->get<double>() > FORMAT_VERSION)
    throw AnswersUnreadable("答案文件是更新版本写的，不会被改写");
  return doc;
}

// Keeps the entries whose context and answer tag are both text. Their other fields, such as the
// time `t`, pass through unchanged.
Json sides_of(const Json& doc) {
  Json out = Json::object();
  const Json* entries = json_member(doc, "entries");
  if (!entries || !entries->is_object()) return out;
  for (auto it = entries->begin(); it != entries->end(); ++it)
    if (core::json_text(it.value(), "context") && core::json_text(it.value(), "answer")) out[it.key()] = it.value();
  return out;
}

// A damaged table gives no contexts, so recall() can still offer the answers as suggestions.
Json read_sides_lenient(const fs::path& project) {
  auto text = atomicio::try_read_file(contexts_path(project));
  if (!text) return Json::object();
  auto doc = core::try_parse_json(*text);
  return doc ? sides_of(*doc) : Json::object();
}

// Holds both the filtered entries to work on and the document as read, because undoing a write
// must restore the file with whatever the filter left out.
struct SideTable {
  bool existed = false;
  Json doc = Json::object();  // as read, for putting it back
  Json entries = Json::object();
};

SideTable read_sides_for_write(const fs::path& project) {
  SideTable t;
  std::optional<std::string> text;
  Json doc;
  try {
    text = read_existing(contexts_path(project));
    if (text) doc = core::parse_json(*text);
  } catch (const std::exception& e) {
    throw AnswersUnreadable(std::string("上下文侧表读不出来: ") + e.what());
  }
  // `existed` stays false, which tells commit_both to remove the file, not restore it, when
  // undoing.
  if (!text) return t;
  const Json* entries = json_member(doc, "entries");
  if (!doc.is_object() || (entries && !entries->is_object())) throw AnswersUnreadable("上下文侧表形状不对");
  if (const Json* v = json_member(doc, "version");
      v && v->is_number() && !v->is_boolean() && v->get<double>() > CONTEXTS_FORMAT_VERSION)
    throw AnswersUnreadable("上下文侧表是更新版本写的，不会被改写");
  t.existed = true;
  t.doc = doc;
  t.entries = sides_of(doc);
  return t;
}

// Script, configuration and index come first so that side_prefix() can select every kind and
// prompt of one question. For b.py, no configuration, index 2, the key starts with b.py, two zero
// bytes, 2 and another zero byte.
std::string side_key(const std::string& script, const std::string& rc, long long index, const std::string& kind,
                     const std::string& prompt) {
  return script + NUL + rc + NUL + std::to_string(index) + NUL + kind + NUL + prompt;
}
// Must match the start of side_key(). The closing zero byte keeps index 1 from also matching 10 or
// 12.
std::string side_prefix(const std::string& script, const std::string& rc, long long index) {
  return script + NUL + rc + NUL + std::to_string(index) + NUL;
}
// The side table stores this shortened digest, not the answer's text; comparing it shows whether
// the answer has changed since the context was recorded.
std::string answer_tag(const std::string& answer) { return core::sha256_hex(answer).substr(0, 32); }

// The side context that still counts for an entry: its key matches and its
// tag is that of the entry's current answer.
std::optional<std::string> valid_context(const Json& sides, const std::string& script, const Json& entry) {
  // The entry must have passed clean_entry(), which guarantees the fields read here.
  const std::string key = side_key(script, rc_of(entry), entry["index"].get<long long>(),
                                   entry["kind"].get<std::string>(), entry["prompt"].get<std::string>());
  auto it = sides.find(key);
  if (it == sides.end()) return std::nullopt;
  // An answer edited by hand in the project file fails here: its key still matches, but its tag
  // does not.
  if (core::json_text(*it, "answer") != answer_tag(entry["answer"].get<std::string>())) return std::nullopt;
  return core::json_text(*it, "context");
}

void check_answer(const std::string& answer) {
  // Counts code points, not bytes: 10000 Chinese characters pass although they take 30000 bytes in
  // UTF-8.
  if (core::utf8_code_points(answer) > MAX_ANSWER_CHARS)
    throw std::invalid_argument("答案太长（上限 " + std::to_string(MAX_ANSWER_CHARS) + " 个字符）");
}

// Orders by index, then by run configuration. The entry without one has "" and so comes before an
// "rc_..." entry of the same index.
void sort_entries(Json& list) {
  std::vector<Json> v(list.begin(), list.end());
  std::stable_sort(v.begin(), v.end(), [](const Json& a, const Json& b) {
    long long ia = a["index"].get<long long>(), ib = b["index"].get<long long>();
    if (ia != ib) return ia < ib;
    return rc_of(a) < rc_of(b);
  });
  list = Json::array();
  for (auto& e : v) list.push_back(std::move(e));
}

// The document to write: unknown top-level keys kept, `version` 2, the
// scripts in sorted order without empty ones.
Json answers_doc(const Json& read, const Json& scripts) {
  Json doc = read.is_object() ? read : Json::object();
  doc["version"] = FORMAT_VERSION;
  // Leaving out empty lists is what makes a script vanish from the file after forget() has emptied
  // its list.
  std::vector<std::string> keys;
  for (auto it = scripts.begin(); it != scripts.end(); ++it)
    if (it.value().is_array() && !it.value().empty()) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json sorted = Json::object();
  for (const auto& k : keys) sorted[k] = scripts[k];
  doc["scripts"] = sorted;
  return doc;
}

void write_answers(const fs::path& project, const Json& doc) { atomicio::write_json(answers_path(project), doc, 2); }

// Keeps the MAX_CONTEXTS newest side entries (a missing time counts as 0).
void write_sides(const fs::path& project, const Json& entries) {
  Json kept = entries;
  if (kept.size() > MAX_CONTEXTS) {
    // Reached only above the limit, so taking the first MAX_CONTEXTS elements below stays in
    // range. With 2001 entries the one with the smallest time is dropped; among equal times, those
    // earlier in the table are kept.
    std::vector<std::pair<double, std::string>> by_time;
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      const Json* t = json_member(it.value(), "t");
      by_time.emplace_back(t && t->is_number() && !t->is_boolean() ? t->get<double>() : 0.0, it.key());
    }
    std::stable_sort(by_time.begin(), by_time.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    Json out = Json::object();
    std::vector<std::string> keep;
    for (size_t i = 0; i < MAX_CONTEXTS; ++i) keep.push_back(by_time[i].second);
    // Walks the table again instead of the sorted list, so the kept entries stay in table order
    // and not in order of age.
    for (auto it = kept.begin(); it != kept.end(); ++it)
      if (std::find(keep.begin(), keep.end(), it.key()) != keep.end()) out[it.key()] = it.value();
    kept = std::move(out);
  }
  atomicio::write_json(contexts_path(project), Json{{"version", CONTEXTS_FORMAT_VERSION}, {"entries", kept}});
}

// The side table first, then the answers; when the answers cannot be
// written the old side table is put back as far as possible.
void commit_both(const fs::path& project, const SideTable& old_sides, const Json& new_sides, const Json& answers) {
  // When this write throws, the answers have not been touched and the error goes straight to the
  // caller.
  write_sides(project, new_sides);
  try {
    write_answers(project, answers);
  } catch (...) {
    // Errors while restoring are swallowed so that the caller gets the error of the answers file.
    // If the new side table does remain, its tag will not match an old answer that differs, and
    // that answer comes back as a suggestion.
    try {
      if (old_sides.existed) {
        atomicio::write_json(contexts_path(project), old_sides.doc);
      } else {
        // There was no table before, so undoing means removing the one just written.
        std::error_code ec;
        fs::remove(contexts_path(project), ec);
      }
    } catch (...) {
    }
    throw;
  }
}

}  // namespace

fs::path answers_path(const fs::path& project) {
  return config::project_store_dir(project) / layoutdoc::SCRIPT_INPUTS_FILENAME;
}

// The file name is a digest of the project's identity, so the projects can share one folder
// without their path showing in the name.
fs::path contexts_path(const fs::path& project) {
  return config::data_path({"scriptanswer-contexts"}) /
         (core::sha256_hex(config::project_identity(project)).substr(0, 24) + ".json");
}

Json load(const fs::path& project) {
  std::lock_guard<std::mutex> g(module_lock());
  return scripts_of(read_answers_lenient(project));
}

// Takes no lock itself because load() does. An unknown script gives an empty array, which callers
// can loop over.
Json entries(const fs::path& project, const std::string& script) {
  Json all = load(project);
  return all.contains(script) ? all[script] : Json::array();
}

// Narrows in steps. No entry with this index, prompt and kind gives an empty Recall; entries under
// other run configurations only give a suggestion with config_changed; an entry of the same
// configuration is reused if its context matches, and is otherwise a suggestion. For example, "5"
// stored under ctx1:C is the answer for ctx1:C and a suggestion for ctx1:D.
Recall recall(const fs::path& project, const std::string& script, long long index, const std::string& prompt,
              const std::string& kind, const std::optional<std::string>& context,
              const std::optional<std::string>& run_config) {
  std::lock_guard<std::mutex> g(module_lock());
  Json scripts = scripts_of(read_answers_lenient(project));
  if (!scripts.contains(script)) return {};
  std::vector<Json> same;
  for (const auto& e : scripts[script])
    if (e["index"] == index && e["prompt"] == prompt && e["kind"] == kind) same.push_back(e);
  if (same.empty()) return {};  // a changed prompt is a new question
  const Json sides = read_sides_lenient(project);
  const std::string rc = run_config.value_or("");
  // These point into `same`, which must not change from here on.
  std::vector<const Json*> own;
  for (const auto& e : same)
    if (rc_of(e) == rc) own.push_back(&e);
  // An empty context is treated like none, so it cannot lead to reuse.
  if (context && !context->empty())
    for (const Json* e : own)
      if (valid_context(sides, script, *e) == context) return Recall{(*e)["answer"].get<std::string>(), {}, {}};
  // context_changed means the entry has a valid context that the caller did not match, or gave
  // none to match. legacy_answer means that no context counts for it, as after copying the project
  // or editing the answer by hand.
  if (!own.empty()) {
    const Json& e = *own.front();
    return Recall{{}, e["answer"].get<std::string>(),
                  valid_context(sides, script, e) ? "context_changed" : "legacy_answer"};
  }
  // Entries exist only under other configurations here; the first in stored order is offered.
  return Recall{{}, same.front()["answer"].get<std::string>(), "config_changed"};
}

void remember(const fs::path& project, const std::string& script, long long index, const std::string& prompt,
              const std::string& answer, const std::string& kind, const std::optional<std::string>& context,
              const std::optional<std::string>& run_config) {
  check_answer(answer);
  std::lock_guard<std::mutex> g(module_lock());
  // This read and the one of the side table both come before the first write, so a refusal by
  // either leaves both files as they were.
  const Json read = read_answers_for_write(project);
  Json scripts = scripts_of(read);
  const std::string rc = run_config.value_or("");
  // Prompt and kind are not compared: a new prompt at the same index and configuration replaces
  // the old entry, while the same index under another configuration stays.
  Json list = Json::array();
  if (scripts.contains(script))
    for (const auto& e : scripts[script])
      if (!(e["index"] == index && rc_of(e) == rc)) list.push_back(e);
  Json entry = Json{{"index", index}, {"prompt", prompt}, {"answer", answer}, {"kind", kind}};
  if (!rc.empty()) entry["run_config"] = rc;
  list.push_back(entry);
  sort_entries(list);
  scripts[script] = list;

  const SideTable old_sides = read_sides_for_write(project);
  Json sides = Json::object();
  // Covers every kind and prompt at this place, so the replaced entry's context goes even when its
  // prompt was different. If no new context is given, the answer later comes back as
  // legacy_answer.
  const std::string prefix = side_prefix(script, rc, index);
  for (auto it = old_sides.entries.begin(); it != old_sides.entries.end(); ++it)
    if (!core::starts_with(it.key(), prefix)) sides[it.key()] = it.value();
  if (context && !context->empty())
    sides[side_key(script, rc, index, kind, prompt)] =
        Json{{"context", *context}, {"answer", answer_tag(answer)}, {"t", core::now_seconds()}};
  commit_both(project, old_sides, sides, answers_doc(read, scripts));
}

bool update(const fs::path& project, const std::string& script, long long index, const std::string& answer,
            const std::optional<std::string>& run_config) {
  check_answer(answer);
  std::lock_guard<std::mutex> g(module_lock());
  const Json read = read_answers_for_write(project);
  Json scripts = scripts_of(read);
  // Read before the entry is looked up, so a damaged side table throws even when the result would
  // have been false.
  const SideTable old_sides = read_sides_for_write(project);
  if (!scripts.contains(script)) return false;
  const std::string rc = run_config.value_or("");
  Json sides = old_sides.entries;
  bool found = false;
  for (auto& e : scripts[script]) {
    if (!(e["index"] == index && rc_of(e) == rc)) continue;
    found = true;
    // Has to be asked before the answer is overwritten, since the tag is compared with the entry's
    // current answer.
    const bool had_context = valid_context(sides, script, e).has_value();
    e["answer"] = answer;
    // Only a context that still counted gets the new tag. Retagging the others would bring back a
    // context that a hand edit had ended. The time stays as it was, so an update does not make the
    // context newer.
    if (had_context) {
      const std::string key = side_key(script, rc, index, e["kind"].get<std::string>(), e["prompt"].get<std::string>());
      sides[key]["answer"] = answer_tag(answer);
    }
    break;
  }
  if (!found) return false;
  commit_both(project, old_sides, sides, answers_doc(read, scripts));
  return true;
}

bool forget(const fs::path& project, const std::string& script, const std::optional<long long>& index,
            const std::optional<std::string>& run_config) {
  // Otherwise the configuration would be ignored and the whole script forgotten.
  if (run_config && !index) throw std::invalid_argument("指定 run_config 时需要 index");
  std::lock_guard<std::mutex> g(module_lock());
  const Json read = read_answers_for_write(project);
  Json scripts = scripts_of(read);
  if (!scripts.contains(script)) return false;
  const std::string rc = run_config.value_or("");
  // Without an index nothing is kept, so the whole script goes. With one, just the entry of that
  // index and configuration is left out.
  Json kept = Json::array();
  for (const auto& e : scripts[script])
    if (index && !(e["index"] == *index && rc_of(e) == rc)) kept.push_back(e);
  // An equal size means that no entry matched, and nothing is written.
  if (kept.size() == scripts[script].size()) return false;
  scripts[script] = kept;
  write_answers(project, answers_doc(read, scripts));
  // The answers are gone; a side table that keeps their contexts only
  // holds digests nobody will match again.
  try {
    // A side table that is damaged or of a newer format throws here and is left alone; the answers
    // are already removed, so the result is still true.
    SideTable old_sides = read_sides_for_write(project);
    // The zero byte after the script name keeps a.py from matching the keys of a.pyx.
    const std::string prefix = index ? side_prefix(script, rc, *index) : script + NUL;
    Json sides = Json::object();
    for (auto it = old_sides.entries.begin(); it != old_sides.entries.end(); ++it)
      if (!core::starts_with(it.key(), prefix)) sides[it.key()] = it.value();
    if (sides.size() != old_sides.entries.size()) write_sides(project, sides);
  } catch (const std::exception&) {
  }
  return true;
}

std::string digest(const fs::path& project, const std::string& script) {
  Json list = entries(project, script);
  if (list.empty()) return "";
  Json triples = Json::array();
  // Run configuration and kind are left out, so the same questions and answers give the same
  // digest under another configuration.
  for (const auto& e : list) triples.push_back(Json::array({e["index"], e["prompt"], e["answer"]}));
  return "sha256:" + core::sha256_hex(core::dump_compact(triples));
}

}  // namespace quorvel::scriptanswers
