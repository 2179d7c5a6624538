/*
 * Guards reduce single values to permitted shapes, `fit` squeezes a projection into a byte limit,
 * and `Store` keeps the resulting text, which the document functions parse again when a record is
 * read. A projection enters through `Store::record`, which fits it, links it to a failed
 * predecessor and evicts older entries to make room. Entries and tombstones share one
 * non-recursive mutex: helpers ending in `_locked` expect it held, while public methods take it
 * themselves and so must not be called under it. A published entry is never modified, merely
 * replaced, so readers can copy pointers under the lock and do slower work after releasing it.
 */
#include "quorvel/base/taskdiag.h"

#include "core/strutil.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace quorvel::taskdiag {

namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_lower(c) || is_digit(c) || (c >= 'A' && c <= 'Z'); }

template <class Set>
Json closed_in(const Json& v, const Set& allowed) {
  if (!v.is_string()) return nullptr;
  const std::string& s = v.get_ref<const std::string&>();
  return std::any_of(allowed.begin(), allowed.end(), [&](const auto& a) { return std::string_view(a) == s; })
             ? v
             : Json(nullptr);
}

// Compact JSON, keys sorted, ASCII only: its length is its size in bytes.
std::string canonical(const Json& v) {
  // Json keeps insertion order, so sorting gives equal snapshots equal text however they were
  // assembled. Escapes count towards the limits: é takes six bytes here, not two.
  return core::dump_json(v, {core::DumpOptions::Separators::Compact, -1, true, true});
}

double round3(double v) { return core::round_places(v, 3); }

Json collection() { return Json{{"executed_anything", false}, {"current_state_included", false}}; }

bool in_kinds(std::string_view kind) { return std::find(KINDS.begin(), KINDS.end(), kind) != KINDS.end(); }

// Newest first; on equal times the later in the table first.
std::vector<EntryPtr> newest_first(std::vector<EntryPtr> v) {
  // Reversing first lets the stable sort settle ties: A and B, recorded in that order at the same
  // time, come out as B, A.
  std::reverse(v.begin(), v.end());
  std::stable_sort(v.begin(), v.end(), [](const EntryPtr& a, const EntryPtr& b) { return a->recorded_at > b->recorded_at; });
  return v;
}

std::vector<EntryPtr> failures_first(std::vector<EntryPtr> v) {
  v = newest_first(std::move(v));
  std::stable_partition(v.begin(), v.end(), [](const EntryPtr& e) { return e->failed; });
  return v;
}

}  // namespace

// ------------------------------------------------------------ shape guards

Json code(const Json& v) {
  if (!v.is_string()) return nullptr;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 64 || !is_lower(s[0])) return nullptr;
  for (char c : s)
    if (!(is_lower(c) || is_digit(c) || c == '_')) return nullptr;
  return v;
}

Json ident(const Json& v) {
  if (!v.is_string()) return nullptr;
  const std::string& s = v.get_ref<const std::string&>();
  // `job-1_A` passes, `-job` and `a/b` do not. Store::record checks attempt ids with this guard,
  // which also keeps the separator of key_of out of them.
  if (s.empty() || s.size() > 64 || !is_alnum(s[0])) return nullptr;
  for (char c : s)
    if (!(is_alnum(c) || c == '_' || c == '-')) return nullptr;
  return v;
}

Json digest(const Json& v) {
  if (!v.is_string()) return nullptr;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() < 6 || s.size() > 64) return nullptr;
  for (char c : s)
    if (!(is_digit(c) || (c >= 'a' && c <= 'f'))) return nullptr;
  return v;
}

// Reads left to right with one cursor and accepts when the grammar ends exactly where the text
// does. `1.26.0rc1` is 1, the groups .26 and .0, then rc and 1; `1.2.3.4.5` stops at its fourth
// dot, which starts no tag.
Json version(const Json& v) {
  if (!v.is_string()) return nullptr;
  const std::string& s = v.get_ref<const std::string&>();
  size_t i = 0;
  // Takes the whole run of digits before judging its length, so `1234` fails as a first number
  // instead of leaving a rest behind. An empty run fails too, which refuses `1.`.
  auto digits = [&](size_t max) {
    size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i - start >= 1 && i - start <= max;
  };
  if (!digits(3)) return nullptr;
  for (int g = 0; g < 3 && i < s.size() && s[i] == '.'; ++g) {
    ++i;
    if (!digits(4)) return nullptr;
  }
  if (i == s.size()) return v;
  for (std::string_view tag : {"rc", "a", "b"}) {
    if (s.compare(i, tag.size(), tag) == 0) {
      i += tag.size();
      return digits(3) && i == s.size() ? v : Json(nullptr);
    }
  }
  return nullptr;
}

Json closed(const Json& v, std::span<const std::string_view> allowed) { return closed_in(v, allowed); }
Json closed(const Json& v, std::span<const std::string> allowed) { return closed_in(v, allowed); }
Json closed(const Json& v, std::initializer_list<std::string_view> allowed) { return closed_in(v, allowed); }

Json count(const Json& v) {
  if (!v.is_number_integer()) return nullptr;
  // is_number_integer also holds for unsigned storage. That case returns first because a value
  // beyond the long long range could turn negative in the conversion below.
  if (v.is_number_unsigned()) return v;
  return v.get<long long>() >= 0 ? v : Json(nullptr);
}

Json number(const Json& v) {
  if (v.is_number_integer()) return v;
  if (!v.is_number_float()) return nullptr;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return nullptr;
  return round3(d);
}

Json flag(const Json& v) { return v.is_boolean() ? v : Json(nullptr); }

// Copies named members, so anything else in the payload stays behind. A refused member remains as
// null and its event is kept; `clean` can remove such nulls afterwards.
Json stages(const Json& payload, std::span<const std::string_view> phases) {
  Json events = Json::array();
  if (!payload.is_object()) return Json{{"events", events}, {"truncated", false}, {"dropped", 0}};
  static constexpr std::array<std::string_view, 3> outcomes = {"ok", "failed", "cancelled"};
  auto field = [](const Json& o, const char* k) {
    auto it = o.find(k);
    return it == o.end() ? Json(nullptr) : *it;
  };
  const Json list = field(payload, "events");
  if (list.is_array())
    for (const auto& e : list) {
      if (!e.is_object()) continue;
      events.push_back(Json{{"phase", closed(field(e, "phase"), phases)},
                            {"at_ms", number(field(e, "at_ms"))},
                            {"outcome", closed_in(field(e, "outcome"), outcomes)},
                            {"code", code(field(e, "code"))}});
    }
  const Json dropped = count(field(payload, "dropped"));
  return Json{{"events", events},
              {"truncated", field(payload, "truncated") == Json(true)},
              {"dropped", dropped.is_null() ? Json(0) : dropped},
              {"failed_phase", closed(field(payload, "failed_phase"), phases)},
              {"failed_code", code(field(payload, "failed_code"))}};
}

// Containers emptied by the removal stay: {"a": null, "b": [1, null, {"c": null}]} becomes {"b":
// [1, {}]}. List elements after a null move up, and a null at the top is returned as it is.
Json clean(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!it.value().is_null()) out[it.key()] = clean(it.value());
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v)
      if (!e.is_null()) out.push_back(clean(e));
    return out;
  }
  return v;
}

// {"script": "a.py", "doc": ["d1", 2], "fig": 5} gives (script, a.py) and (doc, d1): values of
// other types are passed over, and the set absorbs repeats.
Subject subject_of(const Json& tags) {
  Subject out;
  if (!tags.is_object()) return out;
  for (auto it = tags.begin(); it != tags.end(); ++it) {
    if (it.value().is_string()) {
      out.emplace(it.key(), it.value().get<std::string>());
    } else if (it.value().is_array()) {
      for (const auto& v : it.value())
        if (v.is_string()) out.emplace(it.key(), v.get<std::string>());
    }
  }
  return out;
}

// -------------------------------------------------------------------- fit

Fitted fit(const Json& projection, size_t limit) {
  Json snap = projection;
  std::string text = canonical(snap);
  if (text.size() <= limit) return {text, {}};
  std::vector<std::string> cut;
  if (snap.is_object()) {
    // Each step below changes members of `snap` itself, which moves them
    // all: no reference into it is held across one.
    bool stages_cut = false;
    if (Json* st = core::json_member(snap, "stages"); st && st->is_object()) {
      Json* ev = core::json_member(*st, "events");
      if (ev && ev->is_array() && ev->size() > 8) {
        const size_t n = ev->size();
        // Both ends of the trace survive. Of 20 events, 0 to 3 and 16 to 19 remain and `omitted`
        // is 12; the size test above ensures that the two halves do not overlap.
        Json kept = Json::array();
        for (size_t i = 0; i < n; ++i)
          if (i < 4 || i >= n - 4) kept.push_back((*ev)[i]);
        *ev = std::move(kept);
        (*st)["omitted"] = n - 8;
        stages_cut = true;
      }
    }
    if (stages_cut) {
      cut.push_back("stages");
      // The list of cut fields takes up bytes in the snapshot itself, so it has to go in before
      // the text is measured.
      snap["truncated_fields"] = cut;
      text = canonical(snap);
      if (text.size() <= limit) return {text, cut};
    }
    Json* outputs = core::json_member(snap, "outputs");
    if (outputs && outputs->is_array() && outputs->size() > 4) {
      const size_t n = outputs->size();
      outputs->erase(outputs->begin() + 4, outputs->end());
      snap["outputs_omitted"] = n - 4;
      cut.push_back("outputs");
      snap["truncated_fields"] = cut;
      text = canonical(snap);
      if (text.size() <= limit) return {text, cut};
    }
    static const std::vector<std::string> core_keys = {"snapshot_version", "kind", "attempt_id", "outcome",
                                                       "target",           "error", "timing"};
    // Starts again from the untouched `projection`, so earlier partial cuts no longer count:
    // `dropped` names each key left out, stages and outputs among them if present, and replaces
    // `cut`.
    Json core_only = Json::object();
    std::vector<std::string> dropped;
    for (auto it = projection.begin(); it != projection.end(); ++it) {
      if (std::find(core_keys.begin(), core_keys.end(), it.key()) != core_keys.end())
        core_only[it.key()] = it.value();
      else
        dropped.push_back(it.key());
    }
    std::sort(dropped.begin(), dropped.end());
    core_only["truncated_fields"] = dropped;
    core_only["truncated"] = true;
    cut = dropped;
    text = canonical(core_only);
    if (text.size() <= limit) return {text, cut};
    // Reached when the core members are too large themselves, for instance an error of 7000 bytes.
    // The result is not measured again, so its size rests on these four values being short.
    Json least = Json::object();
    for (const char* k : {"snapshot_version", "kind", "attempt_id", "outcome"})
      if (projection.contains(k)) least[k] = projection[k];
    least["truncated"] = true;
    return {canonical(least), cut};
  }
  return {text, cut};
}

// ------------------------------------------------------------------ store

Store::Store(Limits limits) : limits_(limits) {}

// The separator occurs neither in a kind from KINDS nor in an ident, so the parts of a recorded
// key cannot run into one another.
std::string Store::key_of(const std::string& project_id, const std::string& kind, const std::string& ref) {
  return project_id + '\x1f' + kind + '\x1f' + ref;
}

// A key already present keeps its place. The front is the oldest, so beyond max_tombstones the
// oldest are forgotten and `get` then answers not_found for them.
void Store::tombstone_locked(const std::string& key) {
  if (std::find(tombstones_.begin(), tombstones_.end(), key) != tombstones_.end()) return;
  tombstones_.push_back(key);
  while (tombstones_.size() > limits_.max_tombstones) tombstones_.erase(tombstones_.begin());
}

void Store::drop_locked(size_t index) {
  // Copied because the erase releases the table's reference, and the key is built from the entry
  // after that.
  const EntryPtr e = entries_[index];
  entries_.erase(entries_.begin() + static_cast<long>(index));
  tombstone_locked(key_of(e->project_id, e->kind, e->ref));
}

// Scans the whole table, since callers may pass their own `now` and times need not ascend. The
// comparison is strict: with a retention of 21600 seconds, an entry from time 0 is still there at
// 21600 and gone at 21601. After a drop the index stays, because the next entry has moved into it.
void Store::expire_locked(double now) {
  for (size_t i = 0; i < entries_.size();) {
    if (entries_[i]->recorded_at < now - limits_.retention_s)
      drop_locked(i);
    else
      ++i;
  }
}

EntryPtr Store::record(const std::string& project_id, const std::string& kind, const std::string& attempt_id,
                       const Json& projection, const RecordArgs& args) {
  if (!in_kinds(kind) || project_id.empty() || ident(attempt_id).is_null()) return nullptr;
  // Done before locking: this reads just the projection and limits_, which is fixed at
  // construction, so other threads need not wait for it.
  Fitted fitted = fit(projection, limits_.max_entry_bytes);
  const double now = args.now.value_or(core::now_seconds());
  std::lock_guard<std::mutex> g(mu_);
  // Expiry has to precede the duplicate search. Otherwise an id whose entry has aged out would
  // return the old entry instead of being recorded afresh.
  expire_locked(now);
  const std::string key = key_of(project_id, kind, attempt_id);
  for (const auto& e : entries_)
    if (e->project_id == project_id && e->kind == kind && e->ref == attempt_id) return e;
  auto entry = std::make_shared<Entry>();
  entry->project_id = project_id;
  entry->kind = kind;
  entry->ref = attempt_id;
  entry->outcome = args.outcome;
  entry->failed = args.failed;
  entry->recorded_at = now;
  entry->blob = std::move(fitted.text);
  entry->subject = args.subject;
  entry->truncated_fields = std::move(fitted.cut);
  // Looks for the newest attempt of this project and kind that shares at least one subject pair;
  // on equal times the later in the table wins. The link is set if that one failed: after failed,
  // ready, ready, the second points to the first and the third to nothing. The new entry is not in
  // the table yet, so it cannot match itself.
  if (!entry->subject.empty()) {
    EntryPtr latest;
    for (const auto& e : entries_) {
      if (e->project_id != project_id || e->kind != kind) continue;
      const bool shares = std::any_of(e->subject.begin(), e->subject.end(),
                                      [&](const auto& pair) { return entry->subject.count(pair) > 0; });
      if (shares && (!latest || e->recorded_at >= latest->recorded_at)) latest = e;
    }
    if (latest && latest->failed) entry->retry_of = latest->ref;
  }
  entries_.push_back(entry);
  // The attempt is present again, so its key must no longer count as expired or use up a tombstone
  // place.
  tombstones_.erase(std::remove(tombstones_.begin(), tombstones_.end(), key), tombstones_.end());
  auto total = [&] {
    size_t t = 0;
    for (const auto& e : entries_) t += e->size();
    return t;
  };
  // Evicts in table order, first an entry that did not fail and, when there is none, a failed one.
  // The new entry is spared in both passes, so it stays even if it exceeds max_total_bytes alone.
  // With at least two entries one pass must find a victim, which keeps the index passed to
  // drop_locked in range.
  while (entries_.size() > 1 && (entries_.size() > limits_.max_entries || total() > limits_.max_total_bytes)) {
    size_t victim = entries_.size();
    for (size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i] != entry && !entries_[i]->failed) {
        victim = i;
        break;
      }
    if (victim == entries_.size())
      for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i] != entry) {
          victim = i;
          break;
        }
    drop_locked(victim);
  }
  return entry;
}

EntryPtr Store::amend_post_terminal_failure(const std::string& project_id, const std::string& kind,
                                            const std::string& attempt_id, const std::string& error_code) {
  if (code(error_code).is_null()) return nullptr;
  std::lock_guard<std::mutex> g(mu_);
  for (auto& e : entries_) {
    if (e->project_id != project_id || e->kind != kind || e->ref != attempt_id) continue;
    // Works once per attempt: afterwards the outcome is `error`, so a repeated call gets null.
    if (e->outcome != "ready") return nullptr;
    auto snap = core::try_parse_json(e->blob);
    if (!snap || !snap->is_object()) return nullptr;
    (*snap)["outcome"] = "error";
    (*snap)["error"] = Json{{"code", error_code}};
    // Readers may still hold the old entry outside the lock, so a changed copy takes its slot. The
    // copy keeps recorded_at, so the amendment does not extend the entry's life, and its subject
    // and retry_of stay too.
    auto amended = std::make_shared<Entry>(*e);
    amended->outcome = "error";
    amended->failed = true;
    amended->blob = canonical(*snap);
    e = amended;
    return amended;
  }
  return nullptr;
}

Lookup Store::get(const std::string& project_id, const std::string& kind, const std::string& attempt_id,
                  std::optional<double> now) {
  std::lock_guard<std::mutex> g(mu_);
  expire_locked(now.value_or(core::now_seconds()));
  for (const auto& e : entries_)
    if (e->project_id == project_id && e->kind == kind && e->ref == attempt_id) return {e, ""};
  // Expiry ran under this same lock, so an entry dropped by this very call already has its
  // tombstone and is answered as expired.
  const std::string key = key_of(project_id, kind, attempt_id);
  if (std::find(tombstones_.begin(), tombstones_.end(), key) != tombstones_.end()) return {nullptr, REASON_EXPIRED};
  return {nullptr, REASON_NOT_FOUND};
}

EntryPtr Store::latest_failure(const std::string& project_id, const std::optional<std::string>& kind,
                               std::optional<double> now) {
  std::lock_guard<std::mutex> g(mu_);
  expire_locked(now.value_or(core::now_seconds()));
  EntryPtr best;
  for (const auto& e : entries_) {
    if (e->project_id != project_id || !e->failed || (kind && e->kind != *kind)) continue;
    if (!best || e->recorded_at > best->recorded_at) best = e;
  }
  return best;
}

std::vector<EntryPtr> Store::failures(const std::string& project_id, const std::optional<std::set<std::string>>& kinds,
                                      std::optional<double> now) {
  std::vector<EntryPtr> out;
  {
    std::lock_guard<std::mutex> g(mu_);
    expire_locked(now.value_or(core::now_seconds()));
    for (const auto& e : entries_)
      if (e->project_id == project_id && e->failed && (!kinds || kinds->count(e->kind))) out.push_back(e);
  }
  return newest_first(std::move(out));
}

std::vector<EntryPtr> Store::recent(const std::string& project_id, size_t limit, std::optional<double> now) {
  std::vector<EntryPtr> out;
  {
    std::lock_guard<std::mutex> g(mu_);
    expire_locked(now.value_or(core::now_seconds()));
    for (const auto& e : entries_)
      if (e->project_id == project_id) out.push_back(e);
  }
  out = failures_first(std::move(out));
  // Cutting after the ordering means that an old failure displaces a newer success, not the
  // reverse.
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::vector<std::pair<std::string, bool>> Store::attempted_scripts(const std::string& project_id,
                                                                   const std::optional<std::set<std::string>>& kinds,
                                                                   std::optional<double> now) {
  std::vector<EntryPtr> list;
  {
    std::lock_guard<std::mutex> g(mu_);
    expire_locked(now.value_or(core::now_seconds()));
    for (const auto& e : entries_)
      if (e->project_id == project_id && (!kinds || kinds->count(e->kind))) list.push_back(e);
  }
  // With failures first, a script that failed enters `out` as true and its successes do not undo
  // that. For plot.py failed then ready, and other.py ready, the result is (plot.py, true),
  // (other.py, false).
  list = failures_first(std::move(list));
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& e : list)
    for (const auto& [tag, value] : e->subject) {
      if (tag != "script" || value.empty()) continue;
      auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == value; });
      if (it == out.end())
        out.emplace_back(value, e->failed);
      else
        it->second = it->second || e->failed;
    }
  std::stable_partition(out.begin(), out.end(), [](const auto& p) { return p.second; });
  return out;
}

// `retry_of` holds an id alone, which may recur under another project or kind, so all three are
// compared. Nothing is expired here, and retries already dropped are missing from the list.
Json Store::later_attempts(const Entry& entry) {
  std::vector<EntryPtr> list;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& e : entries_)
      if (e->project_id == entry.project_id && e->kind == entry.kind && e->retry_of == entry.ref) list.push_back(e);
  }
  std::stable_sort(list.begin(), list.end(), [](const EntryPtr& a, const EntryPtr& b) { return a->recorded_at < b->recorded_at; });
  Json out = Json::array();
  for (const auto& e : list) {
    if (out.size() >= MAX_LATER_ATTEMPTS) break;
    out.push_back(Json{{"ref", e->ref}, {"outcome", e->outcome}, {"recorded_at", round3(e->recorded_at)}});
  }
  return out;
}

Json Store::stats() {
  std::lock_guard<std::mutex> g(mu_);
  size_t bytes = 0;
  for (const auto& e : entries_) bytes += e->size();
  return Json{{"entries", entries_.size()}, {"bytes", bytes}, {"tombstones", tombstones_.size()}};
}

// The counts cover each run still held, while `recent` details at most `limit` of them, so the
// counts can add up to more than its rows.
Json Store::run_summary(const std::string& project_id, size_t limit, std::optional<double> now) {
  std::vector<EntryPtr> list;
  {
    std::lock_guard<std::mutex> g(mu_);
    expire_locked(now.value_or(core::now_seconds()));
    for (const auto& e : entries_)
      if (e->project_id == project_id &&
          std::find(RUN_KINDS.begin(), RUN_KINDS.end(), e->kind) != RUN_KINDS.end())
        list.push_back(e);
  }
  list = newest_first(std::move(list));
  std::map<std::string, long long> counts, by_code;
  Json recent = Json::array();
  for (const auto& e : list) {
    const std::string outcome =
        std::find(RUN_OUTCOMES.begin(), RUN_OUTCOMES.end(), e->outcome) != RUN_OUTCOMES.end() ? e->outcome : "other";
    ++counts[outcome];
    auto parsed = core::try_parse_json(e->blob);
    const Json snap = parsed && parsed->is_object() ? *parsed : Json::object();
    auto sub = [](const Json& o, const char* k) {
      auto it = o.is_object() ? o.find(k) : o.end();
      return o.is_object() && it != o.end() ? *it : Json(nullptr);
    };
    // `record` stores a projection without checking its members, so the code read back passes the
    // guard again before it becomes a key.
    const Json err = code(sub(sub(snap, "error"), "code"));
    if (!err.is_null()) ++by_code[err.get<std::string>()];
    if (recent.size() < limit) {
      auto nonneg_int = [](const Json& v) { return v.is_number_integer() && !count(v).is_null() ? v : Json(nullptr); };
      recent.push_back(clean(Json{{"kind", e->kind},
                                  {"outcome", outcome},
                                  {"error_code", err},
                                  {"captured_count", nonneg_int(sub(sub(snap, "execution"), "captured_count"))},
                                  {"elapsed_ms", nonneg_int(sub(sub(snap, "timing"), "elapsed_ms"))},
                                  {"at", round3(e->recorded_at)}}));
    }
  }
  Json c = Json::object(), b = Json::object();
  for (const auto& [k, n] : counts) c[k] = n;
  for (const auto& [k, n] : by_code) b[k] = n;
  return Json{{"window", {{"entries", list.size()}, {"retention_s", static_cast<long long>(limits_.retention_s)}}},
              {"counts", c},
              {"by_error_code", b},
              {"recent", recent}};
}

Store& store() {
  // Initialised once even if threads race to the first call, and never destroyed, so code running
  // while the process exits can still use it.
  static Store* s = new Store();
  return *s;
}

// -------------------------------------------------------------- documents

Json document(Store& store, const Entry& entry, std::optional<double> now) {
  auto parsed = core::try_parse_json(entry.blob);
  const Json snapshot = parsed ? *parsed : Json::object();
  // Neither sign covers every case. Trimmed events put a name into truncated_fields but no flag
  // into the snapshot; a projection of core keys alone with an oversized error has no dropped key
  // to name, yet its snapshot carries the flag.
  const bool truncated =
      !entry.truncated_fields.empty() || (snapshot.is_object() && snapshot.value("truncated", Json(false)) == Json(true));
  Json c = collection();
  c["captured_at"] = round3(entry.recorded_at);
  c["generated_at"] = round3(now.value_or(core::now_seconds()));
  Json out = Json::object();
  // Json keeps the order of insertion, so the order of these statements is the order of the
  // document's members.
  out["schema"] = DOCUMENT_SCHEMA;
  out["schema_version"] = DOCUMENT_VERSION;
  out["available"] = true;
  out["collection"] = c;
  out["truncated"] = truncated;
  out["truncated_fields"] = entry.truncated_fields;
  out["retry_of"] = entry.retry_of ? Json(*entry.retry_of) : Json(nullptr);
  out["later_attempts"] = store.later_attempts(entry);
  out["snapshot"] = snapshot;
  return out;
}

Json unavailable(const std::string& reason, const std::optional<std::string>& kind) {
  Json out = Json::object();
  out["schema"] = DOCUMENT_SCHEMA;
  out["schema_version"] = DOCUMENT_VERSION;
  out["available"] = false;
  // Anything but `expired` becomes not_found and an unknown kind becomes null, so the caller's own
  // text never reaches the document.
  out["reason"] = reason == REASON_EXPIRED ? REASON_EXPIRED : REASON_NOT_FOUND;
  out["kind"] = kind && in_kinds(*kind) ? Json(*kind) : Json(nullptr);
  out["collection"] = collection();
  return out;
}

Json bundle_section(Store& store, const std::string& project_id, size_t limit, std::optional<double> now) {
  Json docs = Json::array();
  long long omitted = 0;
  size_t total = 0;
  for (const auto& e : store.recent(project_id, limit, now)) {
    Json d = document(store, *e, now);
    const size_t size = canonical(d).size();
    // A document that does not fit is skipped and the loop goes on, as a smaller one may still
    // fit. `omitted` counts these skips, not the entries that `limit` had already kept out.
    if (total + size > MAX_DOCUMENT_BYTES) {
      ++omitted;
      continue;
    }
    total += size;
    docs.push_back(std::move(d));
  }
  Json out = Json::object();
  out["schema"] = DOCUMENT_SCHEMA;
  out["schema_version"] = DOCUMENT_VERSION;
  out["snapshots"] = docs;
  out["omitted"] = omitted;
  out["collection"] = collection();
  return out;
}

Json run_summary(Store& store, const std::string& project_id, size_t limit, std::optional<double> now) {
  return store.run_summary(project_id, limit, now);
}

}  // namespace quorvel::taskdiag
