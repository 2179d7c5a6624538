/*
 * Keeps the versions of one document as files in a store directory: an envelope per version, made
 * of a JSON head line followed by the document body, and an index that repeats the heads' metadata
 * with bookkeeping. Store operations reload the index from disk; the fault hook is the only
 * mutable state held in memory. Writers put new envelopes down first, then the index, and unlink
 * old files last, so an interruption leaves extra files rather than index entries without one. An
 * unusable index is rebuilt from the envelope heads. Versions from an older single file come in
 * through a migration record that moves from pending to committed.
 */
#include "quorvel/layout/versionstore.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/base/layoutdoc.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <regex>
#include <set>

namespace quorvel::versionstore {

const char* const MOMENTS[6] = {"open", "save", "close", "export", "writeback", "before_restore"};

namespace {

// Keys that index_entry and rebuild lay over a version's own fields. public_entry strips this
// list, so a new bookkeeping key must be added here too or it will show up in results.
const char* const BOOKKEEPING[] = {"_seq", "_gen", "_bytes", "_legacy_bytes", "_doc_sha"};

std::mutex g_fault_lock;
std::function<void(const fs::path&)> g_fault;

// The hook is copied under the lock and called after the lock is released, so a hook that itself
// calls set_io_fault does not deadlock on the mutex. A throw from the hook acts as an I/O failure
// at that path.
void fault(const fs::path& p) {
  std::function<void(const fs::path&)> f;
  {
    std::lock_guard<std::mutex> g(g_fault_lock);
    f = g_fault;
  }
  if (f) f(p);
}

// Keeps the first 32 hex digits of the SHA-256. Envelope heads, index entries and the migration
// record are compared through this same shortened form, so changing the length makes existing
// stores mismatch.
std::string sha(std::string_view bytes) { return core::sha256_hex(bytes).substr(0, 32); }
std::string dumps(const Json& v) { return atomicio::dumps_json(v); }

// The hook runs before the write, so when it throws the target file has not been touched, and the
// exception reaches the caller.
void write_file(const fs::path& p, std::string_view bytes) {
  fault(p);
  atomicio::write_bytes(p, bytes);
}

// Failure is swallowed because the index has already stopped referring to the file by the time
// this runs. A leftover envelope costs only space until gc_orphans collects it.
void remove_quiet(const fs::path& p) {
  try {
    fault(p);
  } catch (...) {
    return;
  }
  ::unlink(p.c_str());
}

// Accepts non-negative integers only; a float such as 3.0 is refused even though num would convert
// it.
bool whole(const Json& v) { return (v.is_number_integer() && v.get<long long>() >= 0) || v.is_number_unsigned(); }
// Lenient counterpart of whole: floats are truncated, so 2.9 gives 2, and anything that is not a
// number gives the fallback.
long long num(const Json& v, long long fallback = 0) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  return fallback;
}

// The id becomes part of a directory name, so separators and dot names could point outside the
// versions folder, and a NUL would cut the path short once passed as a C string.
void check_doc_id(const std::string& doc_id) {
  if (doc_id.empty() || doc_id == "." || doc_id == ".." || doc_id.find('/') != std::string::npos ||
      doc_id.find('\\') != std::string::npos || doc_id.find('\0') != std::string::npos)
    throw VersionStoreError("不合法的文档 id");
}

fs::path index_path(const fs::path& sd) { return sd / INDEX_NAME; }
// Generation 0 has no number in its name: v1a-2b gives v1a-2b.json, and generation 3 gives
// v1a-2b.3.json. The pattern in rebuild parses these names and has to change together with this.
fs::path envelope_path(const fs::path& sd, const std::string& vid, long long gen) {
  return sd / ENVELOPE_DIR / (gen == 0 ? vid + ".json" : vid + "." + std::to_string(gen) + ".json");
}

// errno of reading a whole file, 0 on success.
int read_whole(const fs::path& p, std::string& out) {
  try {
    out = atomicio::read_file(p);
    return 0;
  } catch (const std::system_error& e) {
    // An error whose code is 0 is turned into EIO, since returning 0 would tell the caller that
    // the read succeeded.
    return e.code().value() ? e.code().value() : EIO;
  }
}

// ENOTDIR counts as absent as well: if a parent in the path is a plain file, the wanted file
// cannot exist.
bool absent_errno(int e) { return e == ENOENT || e == ENOTDIR; }

// Names in s/, sorted; nothing for a missing folder; IndexUnreadable else.
std::vector<std::string> list_envelope_dir(const fs::path& sd) {
  std::vector<std::string> out;
  DIR* d = ::opendir((sd / ENVELOPE_DIR).c_str());
  if (!d) {
    if (absent_errno(errno)) return out;
    throw IndexUnreadable(std::string("信封目录列不出来: ") + strerror(errno));
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool any_json(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return core::ends_with(n, ".json"); });
}

// The migration record, or nothing (missing, unparsable, not an object).
std::optional<Json> read_migration(const fs::path& sd) {
  std::string bytes;
  int e = read_whole(sd / MIGRATION_NAME, bytes);
  if (absent_errno(e)) return std::nullopt;
  if (e) throw IndexUnreadable(std::string("迁移记录读不出来: ") + strerror(e));
  try {
    Json v = layoutdoc::loads_document(bytes);
    if (v.is_object()) return v;
  } catch (...) {
  }
  return std::nullopt;
}

// While this holds, envelopes on disk without an index are a half-done import. load_index and
// has_store then report no store instead of treating the part already written as complete.
bool migration_pending(const fs::path& sd) {
  auto r = read_migration(sd);
  return r && !r->empty() && r->contains("state") && (*r)["state"] == "pending";
}

// A missing _gen is accepted and read as 0 later. One entry that fails here makes load_index
// discard the whole index and rebuild it.
bool valid_meta(const Json& e) {
  if (!e.is_object() || !e.contains("id") || !e["id"].is_string() || !valid_version_id(e["id"])) return false;
  for (const char* k : {"_seq", "_bytes", "_legacy_bytes"})
    if (!e.contains(k) || !whole(e[k])) return false;
  if (e.contains("_gen") && !whole(e["_gen"])) return false;
  return e.contains("_doc_sha") && e["_doc_sha"].is_string();
}

// Size this version is counted at in the single-file layout, used for the byte limit in
// legacy_policy. Public fields that dump to 60 bytes with a 200-byte document give 60 + 9 + 200 =
// 269.
long long legacy_bytes_of(const Json& public_fields, long long doc_len) {
  return static_cast<long long>(dumps(public_fields).size()) + 9 + doc_len;
}

Json empty_index() { return Json{{"format", FORMAT}, {"gen", 0}, {"updated", 0}, {"entries", Json::array()}}; }

// Reads only the head line of each envelope, so the cost does not grow with document size. The
// body is not hashed here; a damaged one is noticed later by parse_envelope.
Json rebuild(const fs::path& sd) {
  // The generation may not start with 0, so v1-2.0.json is ignored and cannot compete with
  // v1-2.json for generation 0. Names of any other shape are passed over.
  static const std::regex name_re(R"(^(v[0-9a-f]+-[0-9a-f]+)(?:\.([1-9][0-9]*))?\.json$)");
  std::map<std::string, Json> best;
  for (const auto& name : list_envelope_dir(sd)) {
    std::smatch m;
    if (!std::regex_match(name, m, name_re)) continue;
    const std::string vid = m[1];
    const long long gen = m[2].matched ? std::stoll(m[2]) : 0;
    const fs::path p = sd / ENVELOPE_DIR / name;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // The file may have been unlinked since the listing, which is no error. Other failures
      // throw, because skipping the file would silently leave a version out of the rebuilt index.
      if (errno == ENOENT) continue;
      throw IndexUnreadable(std::string("信封读不出来: ") + strerror(errno));
    }
    std::string line;
    char buf[8192];
    bool done = false;
    while (!done) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        // errno is saved first because close may overwrite it.
        int e = errno;
        ::close(fd);
        throw IndexUnreadable(std::string("信封读不出来: ") + strerror(e));
      }
      if (n == 0) break;
      // Stops at the first newline. A head longer than the 8192-byte buffer is pieced together
      // over several reads, and a file without a newline is read to its end.
      const char* nl = static_cast<const char*>(memchr(buf, '\n', static_cast<size_t>(n)));
      line.append(buf, nl ? static_cast<size_t>(nl - buf) : static_cast<size_t>(n));
      done = nl != nullptr;
    }
    struct stat st;
    const long long size = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    ::close(fd);
    auto head = core::try_parse_json(line);
    if (!head || !head->is_object() || !head->contains("entry") || !(*head)["entry"].is_object()) continue;
    const Json& entry = (*head)["entry"];
    // The id inside the head must match the file name, so a copied or renamed envelope does not
    // enter the index under the wrong id.
    if (!entry.contains("id") || entry["id"] != vid) continue;
    if (!head->contains("doc_len") || !head->contains("doc_sha")) continue;
    if (head->contains("seq") && !(*head)["seq"].is_number()) continue;
    if (!(*head)["doc_len"].is_number()) continue;
    Json e = entry;
    // Envelopes without a seq get 0 and therefore sort before versions numbered from 1.
    e["_seq"] = head->contains("seq") ? num((*head)["seq"]) : 0;
    e["_gen"] = gen;
    e["_bytes"] = size;
    e["_legacy_bytes"] = legacy_bytes_of(entry, num((*head)["doc_len"]));
    e["_doc_sha"] = (*head)["doc_sha"];
    auto it = best.find(vid);
    // An interrupted update can leave two generations of one version. The higher number wins,
    // compared as a number, so 10 beats 9 although its file name sorts first.
    if (it == best.end() || num(it->second["_gen"]) < gen) best[vid] = e;
  }
  std::vector<Json> list;
  for (auto& [k, v] : best) list.push_back(v);
  // List position stands for age: sacrifice_order drops from the front and spares the last entry.
  // Equal seq values fall back to the id, so the result does not vary between runs.
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    if (num(a["_seq"]) != num(b["_seq"])) return num(a["_seq"]) < num(b["_seq"]);
    return a["id"].get<std::string>() < b["id"].get<std::string>();
  });
  Json idx = empty_index();
  idx["entries"] = list;
  // Marks the result as derived from envelopes. write_index removes the mark before saving, so it
  // exists only in returned values, where gc_orphans looks for it.
  idx["recovered"] = true;
  return idx;
}

// This gen counts writes of the index file and is unrelated to an entry's _gen. An empty index
// starts at 0, so its first saved form has gen 1.
Json write_index(const fs::path& sd, Json index, long long now) {
  index.erase("recovered");
  index["gen"] = (index.contains("gen") ? num(index["gen"]) : 0) + 1;
  index["updated"] = now;
  write_file(index_path(sd), dumps(index));
  return index;
}

// Returns nothing when there is no store, and throws when one exists but cannot be read. With
// write false a rebuilt index is handed back without changing the disk.
std::optional<Json> load_index(const fs::path& sd, bool write, long long now) {
  std::string bytes;
  const int e = read_whole(index_path(sd), bytes);
  bool have_bytes = false;
  if (absent_errno(e)) {
    // With a migration pending, the answer is no store even if envelopes exist, which sends
    // migrate_legacy down its full path again.
    if (migration_pending(sd) || !any_json(list_envelope_dir(sd))) return std::nullopt;
  } else if (e) {
    throw IndexUnreadable(std::string("索引读不出来: ") + strerror(e));
  } else {
    have_bytes = true;
    std::optional<Json> v;
    try {
      v = layoutdoc::loads_document(bytes);
    } catch (...) {
    }
    if (v && v->is_object()) {
      const Json fmt = v->contains("format") ? (*v)["format"] : Json();
      // A newer format number must throw and not fall through to the rebuild, which would replace
      // a valid newer index with one in this format.
      if ((fmt.is_number_integer() || fmt.is_number_unsigned()) && num(fmt) > FORMAT)
        throw IndexUnreadable("索引来自更新的格式 " + fmt.dump());
      if (fmt == FORMAT && v->contains("entries") && (*v)["entries"].is_array() &&
          std::all_of((*v)["entries"].begin(), (*v)["entries"].end(), valid_meta))
        return v;
    }
  }
  Json rebuilt = rebuild(sd);
  if (!write) return rebuilt;
  // The rejected bytes are set aside before write_index replaces them; if this write throws, the
  // index file is still as it was. The name comes from the content hash, so the same bytes land in
  // the same file.
  if (have_bytes) write_file(sd / ("index.corrupt-" + sha(bytes) + ".json"), bytes);
  Json written = write_index(sd, rebuilt, now);
  written["recovered"] = true;
  return written;
}

std::vector<Json> entry_list(const Json& index) {
  std::vector<Json> out;
  for (const auto& e : index["entries"]) out.push_back(e);
  return out;
}

std::set<std::string> ids_of(const std::vector<Json>& entries) {
  std::set<std::string> out;
  for (const auto& e : entries) out.insert(e["id"].get<std::string>());
  return out;
}

// The index must be written before the unlinks. In the reverse order, a failed index write would
// leave entries whose envelopes are gone. out_index is set only once the write has succeeded.
Json commit(const fs::path& sd, Json index, const std::vector<Json>& kept, const std::vector<Json>& dropped,
            const std::vector<fs::path>& superseded, long long now, Json* out_index) {
  index["entries"] = kept;
  Json written = write_index(sd, std::move(index), now);
  if (out_index) *out_index = written;
  for (const auto& d : dropped) remove_quiet(envelope_path(sd, d["id"], num(d.value("_gen", Json(0)))));
  for (const auto& p : superseded) remove_quiet(p);
  return written;
}

// An empty policy keeps everything. Dropped entries are worked out by id from what the policy
// returned, and the kept ones are saved as returned, so a policy must leave ids and bookkeeping
// keys intact.
std::pair<std::vector<Json>, std::vector<Json>> apply_policy(const std::vector<Json>& all, const Policy& policy,
                                                             const std::optional<std::string>& keep_id) {
  std::vector<Json> kept = policy ? policy(all, keep_id) : all;
  const auto keep = ids_of(kept);
  std::vector<Json> dropped;
  for (const auto& e : all)
    if (!keep.count(e["id"].get<std::string>())) dropped.push_back(e);
  return {kept, dropped};
}

// bytes is the complete file content, head line included; body is only the document part, which
// doc_len and doc_sha describe.
struct Envelope {
  std::string bytes;
  std::string body;
};

// The head has to stay on one line, because parse_envelope and rebuild split at the first newline.
// Facts are stored only if they form an object, so their absence means none were given.
Envelope make_envelope(const Json& entry, const Json& doc, long long seq, long long gen, const Json& facts = nullptr) {
  Envelope env;
  env.body = dumps(doc);
  Json head{{"format", FORMAT}, {"seq", seq}, {"gen", gen}, {"entry", entry},
            {"doc_len", env.body.size()}, {"doc_sha", sha(env.body)}};
  if (facts.is_object()) head["facts"] = facts;
  env.bytes = dumps(head) + "\n" + env.body;
  return env;
}

// (head, body) of a sound envelope.
std::pair<Json, std::string> parse_envelope(const std::string& bytes, const std::string& vid) {
  const auto nl = bytes.find('\n');
  const EnvelopeCorrupt bad("信封损坏: " + vid);
  if (nl == std::string::npos) throw bad;
  auto head = core::try_parse_json(std::string_view(bytes).substr(0, nl));
  if (!head || !head->is_object() || (*head).value("format", Json()) != FORMAT || !head->contains("entry") ||
      !(*head)["entry"].is_object() || !head->contains("doc_len") || !(*head)["doc_len"].is_number() ||
      !head->contains("doc_sha") || !(*head)["doc_sha"].is_string())
    throw bad;
  // Only the first newline separates; later ones belong to the body. doc_len counts bytes, so a
  // truncated body already fails the length test before it is hashed.
  std::string body = bytes.substr(nl + 1);
  if (static_cast<long long>(body.size()) != num((*head)["doc_len"]) || sha(body) != (*head)["doc_sha"]) throw bad;
  return {*head, body};
}

std::pair<Json, std::string> read_envelope(const fs::path& sd, const Json& entry) {
  const std::string vid = entry["id"];
  std::string bytes;
  const int e = read_whole(envelope_path(sd, vid, num(entry.value("_gen", Json(0)))), bytes);
  // read_listing recognises a missing file by the start of this message, so the wording must match
  // there. Other read errors stay system errors, so an I/O problem is not reported as a damaged
  // version.
  if (e == ENOENT) throw EnvelopeCorrupt("信封缺失: " + vid);
  if (e) throw std::system_error(e, std::generic_category(), "envelope " + vid);
  return parse_envelope(bytes, vid);
}

// The pointer refers into the given index and is valid only while that index is alive and
// unchanged.
const Json* find_entry(const Json& index, const std::string& vid) {
  for (const auto& e : index["entries"])
    if (e["id"] == vid) return &e;
  return nullptr;
}

Json with_doc(const Json& entry, const std::string& body) {
  Json out = public_entry(entry);
  out["doc"] = layoutdoc::loads_document(body);
  return out;
}

// Produces the same bookkeeping that rebuild derives from the written file, so an index kept up
// step by step and a rebuilt one agree.
Json index_entry(const Json& public_fields, const Envelope& env, long long seq, long long gen) {
  Json e = public_fields;
  e["_seq"] = seq;
  e["_gen"] = gen;
  e["_bytes"] = env.bytes.size();
  e["_legacy_bytes"] = legacy_bytes_of(public_fields, static_cast<long long>(env.body.size()));
  e["_doc_sha"] = sha(env.body);
  return e;
}

// Gives 0 for an empty index, so the first version gets seq 1. If the version with the highest seq
// is removed, its number is used again.
long long max_seq(const Json& index) {
  long long m = 0;
  for (const auto& e : index["entries"]) m = std::max(m, num(e["_seq"]));
  return m;
}

Json record_without_doc(const Json& record) {
  Json out = record;
  out.erase("doc");
  return out;
}

struct Legacy {
  std::string bytes;
  std::vector<Json> records;  // duplicates included
};

// Read, parse and shape problems all become LegacyUnreadable. A single malformed record rejects
// the whole file, so nothing is imported in part.
Legacy read_legacy(const fs::path& path) {
  Legacy l;
  try {
    l.bytes = atomicio::read_file(path);
  } catch (const std::system_error& e) {
    throw LegacyUnreadable(e.what());
  }
  Json v;
  try {
    v = layoutdoc::loads_document(l.bytes);
  } catch (const std::exception& e) {
    throw LegacyUnreadable(e.what());
  }
  const LegacyUnreadable shape("旧文件形状不是 {versions:[{id,…,doc}]}");
  if (!v.is_object() || !v.contains("versions") || !v["versions"].is_array()) throw shape;
  for (const auto& r : v["versions"]) {
    if (!r.is_object() || !r.contains("id") || !r["id"].is_string() || !valid_version_id(r["id"]) || !r.contains("doc"))
      throw shape;
    l.records.push_back(r);
  }
  return l;
}

// Envelopes of records (seq from `first_seq`), refusing non-finite values
// as an unreadable legacy file.
std::vector<std::pair<Json, Envelope>> legacy_envelopes(const std::vector<Json>& records, long long first_seq) {
  std::vector<std::pair<Json, Envelope>> out;
  long long seq = first_seq;
  for (const auto& r : records) {
    const Json pub = record_without_doc(r);
    try {
      Envelope env = make_envelope(pub, r["doc"], seq, 0);
      out.emplace_back(index_entry(pub, env, seq, 0), std::move(env));
    } catch (const atomicio::AtomicWriteError& e) {
      throw LegacyUnreadable(e.message());
    }
    ++seq;
  }
  return out;
}

// Stands in when a store has an index but no migration record. The null size, time and hash match
// no real file, so import_fork goes on to read the legacy file.
Json baseline_record() {
  return Json{{"format", FORMAT}, {"state", "committed"}, {"name", nullptr}, {"size", nullptr}, {"mtime_ns", nullptr},
              {"sha", nullptr},   {"count", 0},           {"dropped_duplicates", 0}, {"ids", Json::array()}};
}

std::optional<std::pair<long long, long long>> size_mtime(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(static_cast<long long>(st.st_size),
                        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
}

// Picks up versions added to the legacy file after the store came into being. The tests run from
// cheap to costly: size and time first, then the content hash, then the single ids.
Json import_fork(const fs::path& sd, Json index, Json record, const fs::path& legacy, long long now,
                 const Policy& policy) {
  // Taken before the file is read. If the file changes during the read, the saved stamp no longer
  // fits it and the next call looks again.
  const auto sm = size_mtime(legacy);
  if (!sm) return Json{{"status", "already"}, {"imported", 0}};
  if (record["size"] == sm->first && record["mtime_ns"] == sm->second) return Json{{"status", "already"}, {"imported", 0}};
  Legacy l = read_legacy(legacy);
  if (record["sha"] == sha(l.bytes)) return Json{{"status", "already"}, {"imported", 0}};
  // The recorded ids include versions since pruned or deleted from the store. Checking only the
  // index would bring those back on each change of the legacy file.
  std::set<std::string> known;
  for (const auto& id : record["ids"]) known.insert(id.get<std::string>());
  for (const auto& e : index["entries"]) known.insert(e["id"].get<std::string>());
  std::vector<Json> fresh;
  std::set<std::string> taken;
  for (const auto& r : l.records) {
    const std::string id = r["id"];
    if (known.count(id) || taken.count(id)) continue;
    taken.insert(id);
    fresh.push_back(r);
  }
  // Imported versions are numbered after the current ones: with a highest seq of 7, two new
  // records get 8 and 9 and count as the newest.
  auto envs = legacy_envelopes(fresh, max_seq(index) + 1);
  std::vector<Json> all = entry_list(index);
  for (auto& [entry, env] : envs) {
    write_file(envelope_path(sd, entry["id"], 0), env.bytes);
    all.push_back(entry);
  }
  auto [kept, dropped] = apply_policy(all, policy, std::nullopt);
  commit(sd, index, kept, dropped, {}, now, nullptr);
  std::set<std::string> ids;
  for (const auto& id : record["ids"]) ids.insert(id.get<std::string>());
  for (const auto& r : l.records) ids.insert(r["id"].get<std::string>());
  record["size"] = sm->first;
  record["mtime_ns"] = sm->second;
  record["sha"] = sha(l.bytes);
  record["sha_full"] = core::sha256_hex(l.bytes);
  record["count"] = l.records.size();
  record["ids"] = Json(std::vector<std::string>(ids.begin(), ids.end()));
  // Written after the commit. If the ids were recorded first and the commit then failed, the next
  // call would take them as known and never import them.
  write_file(sd / MIGRATION_NAME, dumps(record));
  return Json{{"status", "imported"}, {"imported", fresh.size()}};
}

}  // namespace

void set_io_fault(std::function<void(const fs::path& path)> f) {
  std::lock_guard<std::mutex> g(g_fault_lock);
  g_fault = std::move(f);
}

// Only lowercase hex is accepted: v1a-2b passes, V1a-2b and v1a do not. Ids become file names, and
// this form has no dot or slash that could confuse the generation suffix or the path.
bool valid_version_id(const std::string& vid) {
  static const std::regex re("^v[0-9a-f]+-[0-9a-f]+$");
  return std::regex_match(vid, re);
}

fs::path store_dir(const fs::path& versions_dir, const std::string& doc_id) {
  check_doc_id(doc_id);
  return versions_dir / (doc_id + STORE_SUFFIX);
}

// Reaches the same yes or no as load_index for a missing index, but does not parse an index that
// exists, so true does not promise a readable one.
bool has_store(const fs::path& dir, const std::string& doc_id) {
  const fs::path sd = store_dir(dir, doc_id);
  struct stat st;
  if (::stat(index_path(sd).c_str(), &st) == 0) return true;
  if (!absent_errno(errno)) throw IndexUnreadable(std::string("索引状态读不出来: ") + strerror(errno));
  if (migration_pending(sd)) return false;
  return any_json(list_envelope_dir(sd));
}

std::optional<Json> list_index(const fs::path& dir, const std::string& doc_id, long long now, bool write) {
  return load_index(store_dir(dir, doc_id), write, now);
}

std::optional<std::vector<Json>> entries(const fs::path& dir, const std::string& doc_id) {
  auto idx = list_index(dir, doc_id);
  if (!idx) return std::nullopt;
  std::vector<Json> out;
  for (const auto& e : (*idx)["entries"]) out.push_back(public_entry(e));
  return out;
}

// An unknown store or id gives nothing, while a listed version whose envelope is missing or
// damaged throws.
std::optional<Json> read(const fs::path& dir, const std::string& doc_id, const std::string& vid) {
  const fs::path sd = store_dir(dir, doc_id);
  auto idx = load_index(sd, false, 0);
  if (!idx) return std::nullopt;
  const Json* entry = find_entry(*idx, vid);
  if (!entry) return std::nullopt;
  auto [head, body] = read_envelope(sd, *entry);
  // parse_envelope shows only that the file agrees with itself. This check shows that it holds the
  // document the index recorded.
  if (head["doc_sha"] != (*entry)["_doc_sha"]) throw EnvelopeCorrupt("信封与索引不符: " + vid);
  return with_doc(*entry, body);
}

std::optional<std::pair<Json, std::vector<Json>>> read_all(const fs::path& dir, const std::string& doc_id) {
  auto listing = read_listing(dir, doc_id, true);
  if (!listing) return std::nullopt;
  std::vector<Json> out;
  out.reserve(listing->second.size());
  for (Listed& v : listing->second) {
    if (v.damaged) v.record["_damaged"] = true;
    out.push_back(std::move(v.record));
  }
  return std::make_pair(std::move(listing->first), std::move(out));
}

std::optional<std::pair<Json, std::vector<Listed>>> read_listing(const fs::path& dir, const std::string& doc_id,
                                                                 bool with_docs) {
  const fs::path sd = store_dir(dir, doc_id);
  // Another writer may replace or drop an envelope between the index load and its read. If one is
  // missing, the second pass starts from a fresh index; if it is still missing then, the version
  // is reported as damaged.
  for (int pass = 0; pass < 2; ++pass) {
    auto idx = load_index(sd, false, 0);
    if (!idx) return std::nullopt;
    bool raced = false;
    std::vector<Listed> out;
    out.reserve((*idx)["entries"].size());
    for (const auto& entry : (*idx)["entries"]) {
      Listed v;
      v.record = public_entry(entry);
      try {
        auto [head, body] = read_envelope(sd, entry);
        if (head["doc_sha"] != entry["_doc_sha"]) {
          v.damaged = true;
        } else {
          if (auto f = head.find("facts"); f != head.end() && f->is_object()) v.facts = std::move(*f);
          // Without facts the document is parsed even if the caller did not ask for it, so an
          // undamaged record has at least one of the two. The body's hash is checked either way.
          if (with_docs || v.facts.is_null()) v.record["doc"] = layoutdoc::loads_document(body);
        }
      } catch (const EnvelopeCorrupt& e) {
        if (std::string(e.what()).rfind("信封缺失", 0) == 0) raced = true;
        v.damaged = true;
      } catch (const layoutdoc::DocumentError&) {
        v.damaged = true;
      }
      // Facts may already have been taken over when parsing the document threw, so both are reset
      // and a damaged record looks the same whatever went wrong.
      if (v.damaged) {
        v.facts = nullptr;
        v.record["doc"] = Json::object();
      }
      out.push_back(std::move(v));
    }
    if (!raced || pass == 1) return std::make_pair(std::move(*idx), std::move(out));
  }
  return std::nullopt;
}

Json append(const fs::path& dir, const std::string& doc_id, Json version, long long now, const Policy& policy,
            const std::optional<std::string>& keep_id, Json* out_index, const Json& facts) {
  const std::string vid = version.contains("id") && version["id"].is_string() ? version["id"].get<std::string>() : "";
  if (!valid_version_id(vid))
    throw VersionStoreError("不合法的版本 id: \"" + (version.contains("id") ? version["id"].dump() : std::string()) + "\"");
  const fs::path sd = store_dir(dir, doc_id);
  auto idx = load_index(sd, true, now);
  if (!idx) {
    // Creating an empty index here would make migrate_legacy take its import_fork branch. There
    // the pending record already matches the legacy file, so its versions would never reach the
    // index.
    if (migration_pending(sd)) throw VersionStoreError("迁移未完成：先 migrate_legacy，再追加");
    idx = write_index(sd, empty_index(), now);
  }
  // Checked before writing, because a second version with the same id would overwrite the first
  // one's envelope.
  if (find_entry(*idx, vid)) throw VersionStoreError("版本 id 已存在: " + vid);
  const long long seq = max_seq(*idx) + 1;
  const Json pub = record_without_doc(version);
  Envelope env = make_envelope(pub, version.contains("doc") ? version["doc"] : Json(), seq, 0, facts);
  write_file(envelope_path(sd, vid, 0), env.bytes);
  std::vector<Json> all = entry_list(*idx);
  all.push_back(index_entry(pub, env, seq, 0));
  auto [kept, dropped] = apply_policy(all, policy, keep_id);
  commit(sd, *idx, kept, dropped, {}, now, out_index);
  // The new entry is returned even if the policy has just dropped it. Pass its id as keep_id to a
  // policy that honours it when it must stay.
  return public_entry(all.back());
}

// Changes only the fields around a version; the body is copied byte for byte. The result goes to a
// file with the next generation number, so the old envelope stays readable until the index points
// to the new one.
std::optional<Json> update(const fs::path& dir, const std::string& doc_id, const std::string& vid, const Json& changes,
                           long long now, const std::vector<std::string>& remove, const Policy& policy, Json* out_index) {
  const fs::path sd = store_dir(dir, doc_id);
  auto idx = load_index(sd, true, now);
  if (!idx) return std::nullopt;
  const Json* found = find_entry(*idx, vid);
  if (!found) return std::nullopt;
  const Json old = *found;
  auto [head, body] = read_envelope(sd, old);
  Json entry = head["entry"];
  // Removals come before changes, so a key named in both ends up with the new value.
  for (const auto& k : remove) entry.erase(k);
  for (auto it = changes.begin(); it != changes.end(); ++it) entry[it.key()] = it.value();
  const long long gen = num(old.value("_gen", Json(0))) + 1;
  // The seq is carried over, so an edited version keeps its place in the age order.
  const long long seq = num(old["_seq"]);
  Envelope env;
  env.body = body;
  Json new_head{{"format", FORMAT}, {"seq", seq}, {"gen", gen}, {"entry", entry},
                {"doc_len", body.size()}, {"doc_sha", sha(body)}};
  if (auto f = head.find("facts"); f != head.end() && f->is_object()) new_head["facts"] = *f;
  env.bytes = dumps(new_head) + "\n" + body;
  write_file(envelope_path(sd, vid, gen), env.bytes);
  Json ne = index_entry(entry, env, seq, gen);
  // Keeps the hash the index already had. If the body did not match it before, readers still
  // notice the mismatch after the update.
  ne["_doc_sha"] = old["_doc_sha"];
  std::vector<Json> all;
  for (const auto& e : (*idx)["entries"]) all.push_back(e["id"] == vid ? ne : e);
  auto [kept, dropped] = apply_policy(all, policy, vid);
  std::vector<Json> others;
  bool self_dropped = false;
  // If the policy drops the updated version itself, both of its files must go: the old one as
  // superseded in the commit, the new one right after it.
  for (const auto& d : dropped) {
    if (d["id"] == vid) self_dropped = true;
    else others.push_back(d);
  }
  commit(sd, *idx, kept, others, {envelope_path(sd, vid, num(old.value("_gen", Json(0))))}, now, out_index);
  if (self_dropped) remove_quiet(envelope_path(sd, vid, gen));
  return public_entry(ne);
}

bool remove_version(const fs::path& dir, const std::string& doc_id, const std::string& vid, long long now,
                    Json* out_index) {
  const fs::path sd = store_dir(dir, doc_id);
  auto idx = load_index(sd, true, now);
  if (!idx) return false;
  const Json* found = find_entry(*idx, vid);
  if (!found) return false;
  // A copy is taken because commit needs the entry's _gen to find which envelope file to unlink.
  const Json gone = *found;
  std::vector<Json> kept;
  for (const auto& e : (*idx)["entries"])
    if (e["id"] != vid) kept.push_back(e);
  commit(sd, *idx, kept, {gone}, {}, now, out_index);
  return true;
}

// Rebuilds even when the present index is sound. The envelopes are scanned before anything is
// written, so a failing scan leaves the store untouched.
Json rebuild_index(const fs::path& dir, const std::string& doc_id, long long now, bool write) {
  const fs::path sd = store_dir(dir, doc_id);
  Json rebuilt = rebuild(sd);
  if (!write) return rebuilt;
  std::string bytes;
  const int e = read_whole(index_path(sd), bytes);
  if (!e) {
    try {
      write_file(sd / ("index.corrupt-" + sha(bytes) + ".json"), bytes);
    } catch (const std::exception& x) {
      throw IndexUnreadable(std::string("旧索引留不下: ") + x.what());
    }
    // The note made by init_empty about an unreadable legacy file is stored only in the index. A
    // scan of the envelopes cannot recover it, so it is copied from the old one.
    if (auto old = core::try_parse_json(bytes); old && old->is_object() && old->contains("legacy_unreadable") &&
                                                (*old)["legacy_unreadable"].is_object())
      rebuilt["legacy_unreadable"] = (*old)["legacy_unreadable"];
  } else if (!absent_errno(e)) {
    throw IndexUnreadable(std::string("索引读不出来: ") + strerror(e));
  }
  Json written = write_index(sd, rebuilt, now);
  written["recovered"] = true;
  return written;
}

// Zero, null, false and empty strings, arrays or objects count as false. The string "false" is not
// empty and so counts as true.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

Json public_entry(const Json& entry) {
  Json out = entry;
  for (const char* k : BOOKKEEPING) out.erase(k);
  out.erase("_damaged");
  return out;
}

// A named key settles the matter alone, and a value that is not a boolean means no. Otherwise a
// true auto rules it out, and the trimmed name must be neither empty nor a plain time stamp:
// "03-14 09:26" is unnamed, "03-14 draft" is named.
bool is_named(const Json& r) {
  if (r.contains("named")) return r["named"].is_boolean() && r["named"].get<bool>();
  if (r.contains("auto") && truthy(r["auto"])) return false;
  std::string name;
  if (r.contains("name")) {
    if (r["name"].is_string()) name = r["name"];
    else if (!r["name"].is_null()) name = r["name"].dump();
  }
  name = core::trim(name);
  static const std::regex def(R"(^\d{2}-\d{2} \d{2}:\d{2}$)");
  return !name.empty() && !std::regex_match(name, def);
}

// The first match wins: a record with auto true and moment "save" is a moment, and a moment
// outside the fixed list falls through to auto or manual.
std::string kind(const Json& r) {
  if (is_named(r)) return "named";
  if (r.contains("moment") && r["moment"].is_string())
    for (const char* m : MOMENTS)
      if (r["moment"] == m) return "moment";
  if (r.contains("auto") && truthy(r["auto"])) return "auto";
  return "manual";
}

// Gives positions to drop, first to last: autos, then moments, then manuals, oldest first within
// each group. The last entry, the one with keep_id and named versions are never offered. For auto,
// manual, moment, auto, manual the result is 0, 3, 2, 1.
std::vector<size_t> sacrifice_order(const std::vector<Json>& list, const std::optional<std::string>& keep_id) {
  std::vector<size_t> autos, moments, manuals;
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    const Json& e = list[i];
    if (keep_id && e.contains("id") && e["id"] == *keep_id) continue;
    const std::string k = kind(e);
    if (k == "auto") autos.push_back(i);
    else if (k == "moment") moments.push_back(i);
    else if (k == "manual") manuals.push_back(i);
  }
  std::vector<size_t> out = autos;
  out.insert(out.end(), moments.begin(), moments.end());
  out.insert(out.end(), manuals.begin(), manuals.end());
  return out;
}

// Applies three limits in turn, each to what the previous one left, so positions are worked out
// anew every time. Protected entries are not dropped, so a result may still exceed a limit.
std::vector<Json> legacy_policy(const std::vector<Json>& in, const std::optional<std::string>& keep_id, int keep_auto,
                                int keep_total, long long keep_bytes) {
  auto drop = [](const std::vector<Json>& list, const std::set<size_t>& gone) {
    std::vector<Json> out;
    for (size_t i = 0; i < list.size(); ++i)
      if (!gone.count(i)) out.push_back(list[i]);
    return out;
  };
  std::vector<Json> list = in;
  {
    long long autos = 0;
    for (const auto& e : list) autos += kind(e) == "auto";
    std::set<size_t> gone;
    for (size_t pos : sacrifice_order(list, keep_id)) {
      // The count includes protected autos. With four autos and a limit of two, up to two of the
      // oldest unprotected ones go.
      if (autos <= keep_auto) break;
      if (kind(list[pos]) != "auto") continue;
      gone.insert(pos);
      --autos;
    }
    list = drop(list, gone);
  }
  {
    long long unnamed = 0;
    for (const auto& e : list) unnamed += !is_named(e);
    // Named versions do not count: 12 unnamed entries with a limit of 10 give an excess of 2,
    // taken from autos first.
    long long excess = unnamed - keep_total;
    std::set<size_t> gone;
    for (size_t pos : sacrifice_order(list, keep_id)) {
      if (excess <= 0) break;
      gone.insert(pos);
      --excess;
    }
    list = drop(list, gone);
  }
  {
    // Same sum as legacy_file_size. Three entries of 100 bytes make 16 + 300 + 4 = 320; with a
    // limit of 250, dropping one takes off 102 and leaves 218.
    long long size = 16;
    for (const auto& e : list) size += num(e.value("_legacy_bytes", Json(0)));
    if (list.size() > 1) size += 2 * static_cast<long long>(list.size() - 1);
    std::set<size_t> gone;
    for (size_t pos : sacrifice_order(list, keep_id)) {
      if (size <= keep_bytes) break;
      gone.insert(pos);
      size -= num(list[pos].value("_legacy_bytes", Json(0))) + 2;
    }
    list = drop(list, gone);
  }
  return list;
}

std::vector<std::string> prune(const fs::path& dir, const std::string& doc_id, const Policy& policy, long long now,
                               const std::optional<std::string>& keep_id, Json* out_index) {
  const fs::path sd = store_dir(dir, doc_id);
  auto idx = load_index(sd, true, now);
  if (!idx) return {};
  auto [kept, dropped] = apply_policy(entry_list(*idx), policy, keep_id);
  std::vector<std::string> ids;
  for (const auto& d : dropped) ids.push_back(d["id"]);
  // If nothing is dropped, the index is not rewritten, its gen does not move and out_index keeps
  // its old value.
  if (!dropped.empty()) commit(sd, *idx, kept, dropped, {}, now, out_index);
  return ids;
}

std::vector<std::string> gc_orphans(const fs::path& dir, const std::string& doc_id, double now, double min_age_s) {
  const fs::path sd = store_dir(dir, doc_id);
  std::optional<Json> idx;
  try {
    idx = load_index(sd, false, 0);
  } catch (const IndexUnreadable&) {
    return {};
  }
  std::vector<std::string> removed;
  // Envelopes are removed only against an index that was read intact. With no index, as during a
  // pending migration, or with a rebuilt one, they are all left alone.
  if (idx && !idx->contains("recovered")) {
    std::set<std::string> live;
    for (const auto& e : (*idx)["entries"])
      live.insert(envelope_path(sd, e["id"], num(e.value("_gen", Json(0)))).filename().string());
    std::vector<std::string> names;
    try {
      names = list_envelope_dir(sd);
    } catch (...) {
    }
    for (const auto& n : names) {
      if (!core::ends_with(n, ".json") || live.count(n)) continue;
      const fs::path p = sd / ENVELOPE_DIR / n;
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) continue;
      const double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
      // append and update write the envelope before the index, so a young unlisted file may belong
      // to a write in progress. With a minimum of 3600 seconds, a file 100 seconds old stays.
      if (now - mtime < min_age_s) continue;
      if (::unlink(p.c_str()) == 0) removed.push_back(n);
    }
  }
  for (const auto& n : atomicio::reap_orphan_tmps(sd / ENVELOPE_DIR, now)) removed.push_back(n);
  for (const auto& n : atomicio::reap_orphan_tmps(sd, now)) removed.push_back(n);
  return removed;
}

long long legacy_file_size(const std::vector<Json>& list) {
  long long size = 16;
  for (const auto& e : list) size += num(e.value("_legacy_bytes", Json(0)));
  if (list.size() > 1) size += 2 * static_cast<long long>(list.size() - 1);
  return size;
}

// Swaps only the part that depends on the public fields; the document's share is unchanged. An
// entry counted at 300 whose fields grow from 80 to 95 bytes gives 315.
long long legacy_size_with_entry(const Json& entry, const Json& new_public_fields) {
  return num(entry.value("_legacy_bytes", Json(0))) - static_cast<long long>(dumps(public_entry(entry)).size()) +
         static_cast<long long>(dumps(new_public_fields).size());
}

std::vector<Json> read_legacy_versions(const fs::path& legacy_path) {
  Legacy l = read_legacy(legacy_path);
  std::vector<Json> out;
  std::set<std::string> seen;
  // The first record with a given id wins, the same choice migrate_legacy makes, so both show the
  // same versions.
  for (const auto& r : l.records)
    if (seen.insert(r["id"].get<std::string>()).second) out.push_back(r);
  return out;
}

// The order is pending record, envelopes, read-back, index, read-back, committed record. After a
// stop, a new call either repeats the import or, if the index was already written, only finishes
// the record.
Json migrate_legacy(const fs::path& dir, const std::string& doc_id, const fs::path& legacy, long long now,
                    const Policy& policy) {
  struct stat st;
  if (::stat(legacy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Json{{"status", "no_legacy"}, {"imported", 0}};
  const fs::path sd = store_dir(dir, doc_id);
  auto idx = load_index(sd, true, now);
  auto record = read_migration(sd);
  if (idx) {
    Json rec = record ? *record : baseline_record();
    // An index beside a pending record means the earlier run stopped after its commit, so only the
    // state is missing.
    if (rec.contains("state") && rec["state"] == "pending") {
      rec["state"] = "committed";
      write_file(sd / MIGRATION_NAME, dumps(rec));
    }
    return import_fork(sd, *idx, rec, legacy, now, policy);
  }
  Legacy l = read_legacy(legacy);
  std::vector<Json> unique;
  std::set<std::string> seen;
  long long dups = 0;
  for (const auto& r : l.records) {
    if (seen.insert(r["id"].get<std::string>()).second) unique.push_back(r);
    else ++dups;
  }
  // All envelopes are built in memory before the first write, so a record that cannot be encoded
  // stops the migration with no migration files written.
  auto envs = legacy_envelopes(unique, 1);
  const auto sm = size_mtime(legacy);
  Json ids = Json::array();
  for (const auto& r : unique) ids.push_back(r["id"]);
  Json rec{{"format", FORMAT},
           {"state", "pending"},
           {"name", legacy.filename().string()},
           {"size", sm ? Json(sm->first) : Json(nullptr)},
           {"mtime_ns", sm ? Json(sm->second) : Json(nullptr)},
           {"sha", sha(l.bytes)},
           {"sha_full", core::sha256_hex(l.bytes)},
           {"count", l.records.size()},
           {"dropped_duplicates", dups},
           {"ids", ids}};
  // Must precede the first envelope. Without it, a stop halfway would leave envelopes that
  // load_index takes for a whole store and turns into an index.
  write_file(sd / MIGRATION_NAME, dumps(rec));
  std::vector<Json> all;
  for (auto& [entry, env] : envs) {
    const fs::path p = envelope_path(sd, entry["id"], 0);
    std::string have;
    // On a repeated run, envelopes that already hold the right bytes are left alone and the others
    // are written again.
    if (read_whole(p, have) != 0 || have != env.bytes) write_file(p, env.bytes);
    all.push_back(entry);
  }
  // Every envelope is compared with its intended bytes before an index refers to any of them.
  for (auto& [entry, env] : envs) {
    std::string have;
    const int e = read_whole(envelope_path(sd, entry["id"], 0), have);
    if (e) throw std::system_error(e, std::generic_category(), "read back");
    if (have != env.bytes) throw VersionStoreError("迁移读回校验失败: " + entry["id"].get<std::string>());
  }
  auto [kept, dropped] = apply_policy(all, policy, std::nullopt);
  commit(sd, empty_index(), kept, dropped, {}, now, nullptr);
  auto back = load_index(sd, false, 0);
  std::vector<std::string> want, have;
  for (const auto& k : kept) want.push_back(k["id"]);
  if (back)
    for (const auto& e : (*back)["entries"]) have.push_back(e["id"]);
  // Order matters in this comparison, since list position is what the policy treats as age.
  if (!back || want != have) throw VersionStoreError("迁移后索引读回不一致");
  rec["state"] = "committed";
  write_file(sd / MIGRATION_NAME, dumps(rec));
  // imported counts only what import_fork adds later, so it is 0 for a full migration too.
  return Json{{"status", "migrated"}, {"imported", 0}};
}

// Never replaces an index that exists: a sound one comes back as it is, and an unusable one is
// rebuilt for the result without being saved.
Json init_empty(const fs::path& dir, const std::string& doc_id, long long now, const std::optional<fs::path>& legacy) {
  const fs::path sd = store_dir(dir, doc_id);
  struct stat st;
  if (::stat(index_path(sd).c_str(), &st) == 0) {
    auto idx = load_index(sd, false, 0);
    return idx ? *idx : empty_index();
  }
  Json idx = empty_index();
  // Leaves a note in the index about the legacy file that was not taken over. Size and hash are
  // added only if its bytes can be read; otherwise the name stands alone.
  if (legacy) {
    std::string bytes;
    if (read_whole(*legacy, bytes) == 0)
      idx["legacy_unreadable"] = Json{{"name", legacy->filename().string()}, {"size", bytes.size()}, {"sha", sha(bytes)}};
    else
      idx["legacy_unreadable"] = Json{{"name", legacy->filename().string()}};
  }
  return write_index(sd, idx, now);
}

}  // namespace quorvel::versionstore
