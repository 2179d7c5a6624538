// The layout session routes: the current project's last, previous and
// pending layouts, recording a newly opened layout, owner evidence of a
// slot, the paged read-only discovery of recoverable slots, and the
// per-user export defaults. Slot files are always found by listing the
// autosave folder, never by joining a request value into a path, and no
// answer holds a local absolute path.
#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/layoutdoc.h"
#include "quorvel/http/app.h"
#include "quorvel/http/bodyfields.h"
#include "quorvel/layout/autosave.h"
#include "quorvel/layout/doclock.h"
#include "quorvel/layout/layouts.h"
#include "quorvel/layout/layoutsession.h"
#include "quorvel/layout/routes.h"
#include "quorvel/layout/timeline.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

namespace quorvel::layout {

namespace fs = std::filesystem;
using core::Json;
using http::Request;
using http::Response;
namespace ls = quorvel::layoutsession;

namespace {

constexpr int CANDIDATE_DEFAULT_LIMIT = 50;
constexpr int CANDIDATE_MAX_LIMIT = 100;
// 33554432 bytes is 32 MiB. A slot above it is listed as too_large without being read, so it has
// no revision.
constexpr long long CANDIDATE_MAX_BYTES = 33554432;
// 268435456 bytes is 256 MiB, the room for eight slots of the largest readable size on one page.
constexpr long long CANDIDATE_PAGE_BYTES = 268435456;
// Counts folder entries of any kind except . and .., so a folder full of other files is bounded as
// well.
constexpr int CANDIDATE_MAX_ENTRIES = 20000;
// Applies to the runtime list and the panels list separately, so an item can carry five of each.
constexpr size_t CANDIDATE_LIST_CAP = 5;

Error bad_request(const std::string& message) { return Error("bad_request", message, 400); }

Json session_unavailable_body() {
  return Json{{"error", "会话状态此刻读不到或写不进去，上次打开的排版没有记下"}, {"code", "session_unavailable"}};
}

// Requests without a project share the key Key::none(), so they have a session group of their own
// instead of failing.
ls::Key request_key(const http::ProjectPtr& ctx) {
  return ctx ? ls::Key::of(ls::project_key(ctx->path)) : ls::Key::none();
}

// The regular file <slot>.json of a folder, found by listing.
std::optional<fs::path> file_named(const fs::path& folder, const std::string& slot) {
  // The wanted name is compared with the entries read, and a path is built after a match. An
  // unreadable folder gives the same answer as a missing file.
  DIR* d = ::opendir(folder.c_str());
  if (!d) return std::nullopt;
  std::optional<fs::path> out;
  const std::string want = slot + ".json";
  while (struct dirent* ent = ::readdir(d)) {
    if (want != ent->d_name) continue;
    struct stat st;
    // lstat does not follow links, so a symbolic link with the right name counts as no file.
    if (::lstat((folder / want).c_str(), &st) == 0 && S_ISREG(st.st_mode)) out = folder / want;
    break;
  }
  ::closedir(d);
  return out;
}

// The directory counterpart of file_named: a link to a directory does not count, and a folder that
// cannot be opened gives false.
bool dir_named(const fs::path& folder, const std::string& name) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return false;
  bool found = false;
  while (struct dirent* ent = ::readdir(d)) {
    if (name != ent->d_name) continue;
    struct stat st;
    found = ::lstat((folder / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    break;
  }
  ::closedir(d);
  return found;
}

// Handed to view_for as its way to ask for a slot's current revision. An invalid id, an absent
// slot and an unreadable file are all answered with nullopt.
std::optional<std::string> slot_revision(const std::string& slot) {
  if (!ls::valid_doc_id(slot)) return std::nullopt;
  auto f = file_named(autosave::autosave_dir(), slot);
  return f ? atomicio::content_revision(*f) : std::nullopt;
}

std::optional<std::pair<long long, long long>> slot_signature(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                        static_cast<long long>(st.st_size));
}

// (recoverable, revision of the bytes read).
std::pair<bool, std::optional<std::string>> slot_recoverable(const fs::path& path) {
  auto bytes = atomicio::try_read_file(path);
  if (!bytes) return {false, std::nullopt};
  // The revision is taken from the same bytes that are validated below, so both results describe
  // one state of the file. It is returned for an invalid document too.
  const std::string rev = atomicio::revision_of(*bytes);
  try {
    layoutdoc::validate_document(layoutdoc::loads_document(*bytes));
    return {true, rev};
  } catch (...) {
    return {false, rev};
  }
}

// Turns a stored file name into one that shows no local folder. "C:\data\fig.png" first becomes
// "C:/data/fig.png", is recognised by its drive letter and ends as "fig.png"; "sub/../../x.png"
// ends as "x.png"; "ok/y.png" is kept whole.
std::string relative_name(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  const bool drive = name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
  bool dotdot = false;
  for (const auto& seg : core::split(name, '/'))
    if (seg == "..") dotdot = true;
  // Trailing slashes go first, since otherwise the part after the last slash of "/a/b/" would be
  // empty instead of "b".
  if (core::starts_with(name, "/") || drive || dotdot) {
    while (!name.empty() && name.back() == '/') name.pop_back();
    auto slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
  }
  return name;
}

// The caller must have checked the "runtime:" prefix, because substr throws on a shorter text.
// "runtime:/home/u/plot.py#fig1" gives script "plot.py" and figure "fig1"; without a # the whole
// rest is the script and the figure is empty.
Json runtime_ref(const std::string& file_id) {
  std::string rest = file_id.substr(std::string("runtime:").size());
  auto hash = rest.find('#');
  std::string script = hash == std::string::npos ? rest : rest.substr(0, hash);
  std::string figure = hash == std::string::npos ? "" : rest.substr(hash + 1);
  return Json{{"script", relative_name(script)}, {"figure", figure}};
}

std::vector<Json> panels_of(const Json& doc) {
  std::vector<Json> out;
  for (const auto& o : layouts::doc_objects(doc))
    if (o.contains("type") && o["type"] == "panel") out.push_back(o);
  return out;
}

// Side evidence of ownership: the project's version history of the
// document, or every static panel an existing file of the project.
std::pair<std::string, Json> project_owner_evidence(const http::ProjectPtr& ctx, const std::string& slot,
                                                   const std::optional<Json>& body) {
  // The checks run from cheap to costly: the version folder by name first, then the panels' files
  // on disk. Anything undecided is "unknown"; this function never answers "other".
  if (!ctx) return {"unknown", nullptr};
  const fs::path versions = config::project_store_dir(ctx->path) / "versions";
  if (file_named(versions, slot) || dir_named(versions, slot + ".vx")) return {"this", "versions"};
  if (!body) return {"unknown", nullptr};
  // Panels that are generated at run time, or have no text fileId, prove nothing and are left out.
  // A document with no other panels therefore stays unknown.
  std::vector<std::string> ids;
  for (const auto& p : panels_of(*body))
    if (p.contains("fileId") && p["fileId"].is_string() && !core::starts_with(p["fileId"].get<std::string>(), "runtime:"))
      ids.push_back(p["fileId"]);
  if (ids.empty()) return {"unknown", nullptr};
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(ctx->path, ec);
  if (ec) return {"unknown", nullptr};
  // A single panel that is missing or lies outside the project makes the whole answer unknown.
  // "../outside.png" fails even when the file exists, because weakly_canonical resolves the dots
  // and links before the comparison.
  for (const auto& id : ids) {
    const fs::path real = fs::weakly_canonical(root / id, ec);
    if (ec) return {"unknown", nullptr};
    const std::string r = real.string();
    // The slash added to the root keeps a sibling such as /work/ab from passing as a file inside
    // /work/a.
    if (r.rfind(root.string() + "/", 0) != 0 || !fs::is_regular_file(real, ec)) return {"unknown", nullptr};
  }
  return {"this", "assets"};
}

void get_session(Request&, Response& res) {
  const auto key = request_key(http::request_ctx());
  Json view;
  try {
    // view_for gets two callbacks, one reading a slot's revision and one creating its document
    // lock. The lock is returned as a shared_ptr<void>, so it is held for as long as view_for
    // keeps that pointer.
    view = ls::view_for(key, slot_revision, [](const std::string& slot) -> std::shared_ptr<void> {
      return std::make_shared<doclock::DocumentLock>(autosave::autosave_path(slot));
    });
  } catch (const std::system_error&) {
    // A system error still gives a normal answer with empty entries; "degraded" tells the client
    // that the nulls do not mean that nothing was recorded.
    view = Json{{"last", nullptr}, {"prev", nullptr}, {"pending", nullptr}, {"index", "degraded"}};
  }
  res.set_json(view);
  res.set_header("Cache-Control", "no-store");
}

void put_last(Request& req, Response& res) {
  const auto key = request_key(http::request_ctx());
  auto parsed = req.json();
  // A body that is not a JSON object becomes {}, which then fails the doc_id check below and ends
  // as a 400.
  const Json body = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
  const Json doc_id = body.contains("doc_id") ? body["doc_id"] : Json();
  const Json name = body.contains("name") ? body["name"] : Json("");
  if (!doc_id.is_string() || !ls::valid_doc_id(doc_id) || !name.is_string()) throw bad_request("doc_id / name 不合法");
  const std::string slot = doc_id;
  try {
    // The lock is taken before the slot is looked up and held until the answer is set, so the
    // revision read here and the one recorded belong to one locked step.
    doclock::DocumentLock lock(autosave::autosave_path(slot));
    bool recoverable = false;
    std::optional<std::string> revision;
    std::optional<std::pair<long long, long long>> seen;
    if (auto path = file_named(autosave::autosave_dir(), slot)) {
      // The file is read between two signatures. If they differ, the file changed during the read
      // and the slot is not reported as recoverable, even when the bytes read were a valid
      // document.
      auto before = slot_signature(*path);
      auto [ok, rev] = slot_recoverable(*path);
      auto after = slot_signature(*path);
      revision = rev;
      recoverable = ok && before && after && *before == *after;
      seen = before;
    }
    const fs::path slot_path = autosave::autosave_dir() / (slot + ".json");
    // The callback lets set_last check that the slot is still as it was seen here. When no file
    // was found, seen is empty, and the check holds as long as there is still no file.
    Json result = ls::set_last(key, slot, name, recoverable, revision, [&] { return slot_signature(slot_path) == seen; });
    result["ok"] = true;
    // The answer is rebuilt with ok inserted first; the loop skips that key because it is already
    // there.
    Json ordered{{"ok", true}};
    for (auto it = result.begin(); it != result.end(); ++it)
      if (it.key() != "ok") ordered[it.key()] = it.value();
    res.set_json(ordered);
  } catch (const std::system_error&) {
    // Lock, file system and atomic write failures end as a 503. Other exceptions, such as a
    // refusal of a slot owned by another project, leave the handler unchanged.
    res.set_json(session_unavailable_body(), 503);
  } catch (const atomicio::AtomicWriteError&) {
    res.set_json(session_unavailable_body(), 503);
  }
}

void get_owner(Request& req, Response& res) {
  const auto ctx = http::request_ctx();
  const auto key = request_key(ctx);
  const std::string slot = req.param("doc_id");
  if (!ls::valid_doc_id(slot)) throw bad_request("doc_id 不合法");
  // The answer for everything that cannot be decided. Later steps copy it and fill in what they
  // can prove.
  Json unknown{{"owner", "unknown"}, {"evidence", nullptr}, {"verified", false}, {"revision", nullptr}};
  res.set_header("Cache-Control", "no-store");
  // Held through a pointer so that a failure to lock can be caught on its own while the lock
  // itself lives to the end of the function.
  std::unique_ptr<doclock::DocumentLock> lock;
  try {
    lock = std::make_unique<doclock::DocumentLock>(autosave::autosave_path(slot));
  } catch (const std::system_error&) {
    return res.set_json(unknown);
  }
  auto [state, status] = ls::load(true);
  std::optional<std::string> revision;
  std::optional<Json> body;
  if (auto path = file_named(autosave::autosave_dir(), slot)) {
    if (auto bytes = atomicio::try_read_file(*path)) {
      // Revision and body come from one read. Bytes that do not parse still give a revision, but
      // no body, so the panels cannot serve as evidence later.
      revision = atomicio::revision_of(*bytes);
      try {
        Json v = layoutdoc::loads_document(*bytes);
        if (v.is_object()) body = v;
      } catch (...) {
      }
    }
  }
  Json answer = unknown;
  answer["revision"] = revision ? Json(*revision) : Json(nullptr);
  // With an untrusted session state no owner is claimed, not even from side evidence; the revision
  // is still reported, as it comes from the file.
  if (status == "degraded") return res.set_json(answer);
  const auto verdict = ls::owner_status_in(state, slot, key, revision);
  // Three cases: a recorded "this" or "other" is passed on, "unverified" stays unknown without a
  // look at side evidence, and no verdict at all falls through to project_owner_evidence, whose
  // result keeps verified at false.
  if (verdict.verdict) {
    if (*verdict.verdict != "unverified") {
      answer["owner"] = *verdict.verdict;
      answer["evidence"] = "owners";
      answer["verified"] = verdict.verified;
    }
    return res.set_json(answer);
  }
  auto [owner, evidence] = project_owner_evidence(ctx, slot, body);
  answer["owner"] = owner;
  answer["evidence"] = evidence;
  res.set_json(answer);
}

// One directory entry of the listing. The name keeps its .json ending, and a size of -1 marks an
// entry whose lstat failed.
struct Row {
  std::string name;
  long long mtime_ns;
  long long size;
};

// Hashes the rows in the order given, so they must be sorted first. The zero bytes and line ends
// keep fields apart: size 12 after time 3 cannot look like size 2 after time 31. Any saved, added
// or removed slot that alters a row gives another value.
std::string fingerprint(const std::vector<Row>& rows) {
  std::string text;
  for (const auto& r : rows) text += r.name + '\0' + std::to_string(r.mtime_ns) + '\0' + std::to_string(r.size) + "\n";
  return core::sha1_hex(text).substr(0, 16);
}

// Maps the URL alphabet back to the standard one and restores the dropped padding; a text of 6
// characters gets two = signs.
std::optional<std::string> base64url_decode(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (s.size() % 4) s.push_back('=');
  return core::base64_decode_strict(s);
}

// Names the last row looked at, plus the fingerprint of the listing the first page was made from.
struct Cursor {
  long long mtime_ns;
  std::string name;
  std::string fingerprint;
};

// The text comes from the client, so the shape is checked before each element is used: exactly
// three elements, an integer, a text and a text, in the order make_cursor writes them. Anything
// else gives nullopt.
std::optional<Cursor> parse_cursor(const std::string& text) {
  auto raw = base64url_decode(text);
  if (!raw) return std::nullopt;
  auto j = core::try_parse_json(*raw);
  if (!j || !j->is_array() || j->size() != 3) return std::nullopt;
  const Json& a = *j;
  if (!(a[0].is_number_integer() || a[0].is_number_unsigned()) || !a[1].is_string() || !a[2].is_string())
    return std::nullopt;
  return Cursor{a[0].get<long long>(), a[1], a[2]};
}

std::string make_cursor(const Row& r, const std::string& fp) {
  return core::base64url_nopad(core::dump_compact(Json::array({r.mtime_ns, r.name, fp})));
}

// One slot as a candidate item; nothing when it is outside the scope.
// `degraded` is set when the session state could not be trusted.
std::optional<Json> candidate_item(const Row& row, const http::ProjectPtr& ctx, const ls::Key& key,
                                   const std::string& scope, bool& degraded) {
  const fs::path path = autosave::autosave_dir() / row.name;
  // Five is the length of ".json"; the listing admits just longer names with that ending.
  const std::string slot = row.name.substr(0, row.name.size() - 5);
  auto [state, status] = ls::load(true);
  const bool deg = status == "degraded";
  if (deg) degraded = true;
  std::string item_status = "ok";
  std::optional<std::string> revision;
  Json schema = nullptr;
  std::optional<Json> body;
  // The size decides before the file is opened, so an entry that failed lstat and an oversized one
  // are never read.
  if (row.size < 0) {
    item_status = "invalid";
  } else if (row.size > CANDIDATE_MAX_BYTES) {
    item_status = "too_large";
  } else if (auto bytes = atomicio::try_read_file(path)) {
    revision = atomicio::revision_of(*bytes);
    try {
      Json v = layoutdoc::loads_document(*bytes);
      if (!v.is_object()) throw std::invalid_argument("not an object");
      body = v;
      if (v.contains("schema") && v["schema"].is_number_integer()) schema = v["schema"];
      // A document that parses but fails validation keeps its body, so a too_new slot can still
      // show its name, schema and time. A parse error or a non-object reaches the outer handler,
      // which drops the body.
      try {
        layoutdoc::validate_document(v);
      } catch (const layoutdoc::DocumentError& e) {
        item_status = e.code() == "schema_too_new" ? "too_new" : "invalid";
      }
    } catch (...) {
      item_status = "invalid";
      body.reset();
    }
  } else {
    item_status = "invalid";
  }
  std::string owner = "unknown";
  Json evidence = nullptr;
  // With a degraded state the owner stays unknown, so the slot appears under the unknown scope
  // alone. Otherwise a slot recorded for another project is left out of both scopes, and an
  // "unverified" one stays unknown without side evidence.
  if (!deg) {
    const auto verdict = ls::owner_status_in(state, slot, key, revision);
    if (verdict.verdict && *verdict.verdict == "other") return std::nullopt;
    if (verdict.verdict && *verdict.verdict == "this") {
      owner = "this";
      evidence = "owners";
    } else if (!verdict.verdict) {
      auto [o, ev] = project_owner_evidence(ctx, slot, body);
      if (o == "this") {
        owner = "this";
        evidence = ev;
      }
    }
  }
  // The two scopes do not overlap: project keeps the slots owned by this project, unknown keeps
  // the rest.
  if (scope == "project" ? owner != "this" : owner == "this") return std::nullopt;
  Json item = Json::object();
  item["doc_id"] = slot;
  const bool readable = item_status == "ok" || item_status == "too_new";
  item["name"] = "";
  item["updatedAt"] = nullptr;
  if (readable && body) {
    const Json& b = *body;
    if (b.contains("project") && b["project"].is_object() && b["project"].contains("name") &&
        b["project"]["name"].is_string())
      item["name"] = core::utf8_prefix(b["project"]["name"].get<std::string>(), ls::MAX_NAME_CHARS);
    if (b.contains("updatedAt") && b["updatedAt"].is_number() && !b["updatedAt"].is_boolean()) {
      const double u = b["updatedAt"].get<double>();
      // The range is checked before the cast, because converting a double that does not fit into
      // long long is undefined. 12.7 becomes 12.
      if (std::isfinite(u) && std::fabs(u) < 1e15) item["updatedAt"] = static_cast<long long>(std::trunc(u));
    }
  }
  // Nanoseconds to milliseconds: 1500000000 becomes 1500. The cursor keeps the full nanoseconds,
  // so ordering loses nothing.
  item["mtime"] = row.mtime_ns / 1000000;
  item["revision"] = revision ? Json(*revision) : Json(nullptr);
  item["schema"] = schema;
  item["status"] = item_status;
  item["canvases"] = nullptr;
  item["objects"] = nullptr;
  item["owner"] = owner;
  item["evidence"] = evidence;
  item["runtime"] = Json::array();
  item["panels"] = Json::array();
  if (item_status == "ok" && body) {
    try {
      const Json& b = *body;
      // A document without a canvases array counts as one canvas.
      item["canvases"] = b.contains("canvases") && b["canvases"].is_array() ? b["canvases"].size() : size_t(1);
      item["objects"] = layouts::doc_object_count(b);
      for (const auto& p : panels_of(b)) {
        if (!p.contains("fileId") || !p["fileId"].is_string()) continue;
        const std::string id = p["fileId"];
        if (core::starts_with(id, "runtime:")) {
          if (item["runtime"].size() < CANDIDATE_LIST_CAP) item["runtime"].push_back(runtime_ref(id));
        } else if (item["panels"].size() < CANDIDATE_LIST_CAP) {
          item["panels"].push_back(relative_name(id));
        }
      }
      if (auto sk = timeline::version_sketch(Json{{"doc", b}}, 40, 0)) item["sketch"] = *sk;
    } catch (const std::exception&) {
      // An exception part way through would leave half-filled details, so they are all put back to
      // empty and the item is kept as invalid. Name, time and revision stay.
      item["status"] = "invalid";
      item["canvases"] = nullptr;
      item["objects"] = nullptr;
      item["runtime"] = Json::array();
      item["panels"] = Json::array();
      item.erase("sketch");
    }
  }
  return item;
}

void get_candidates(Request& req, Response& res) {
  const auto ctx = http::request_ctx();
  const auto key = request_key(ctx);
  const std::string scope = req.has_param("scope") ? req.param("scope") : "project";
  if (scope != "project" && scope != "unknown") throw bad_request("scope 不合法");
  int limit = CANDIDATE_DEFAULT_LIMIT;
  if (req.has_param("limit")) {
    // Text that is not a whole number is refused, while a number out of range is clamped: 0
    // becomes 1 and 500 becomes 100.
    auto n = http::whole_number(Json(req.param("limit")));
    if (!n) throw bad_request("limit 不合法");
    limit = static_cast<int>(std::clamp(*n, 1LL, static_cast<long long>(CANDIDATE_MAX_LIMIT)));
  }
  std::optional<Cursor> cursor;
  if (req.has_param("cursor")) {
    cursor = parse_cursor(req.param("cursor"));
    if (!cursor) throw bad_request("cursor 不合法");
  }
  std::string index;
  try {
    index = ls::read_status();
  } catch (...) {
    index = "degraded";
  }
  bool truncated = false;
  std::vector<Row> rows;
  const fs::path dir = autosave::autosave_dir();
  DIR* d = ::opendir(dir.c_str());
  // A missing folder just means that nothing was saved yet and gives an empty list. Other failures
  // answer 503, so they are not mistaken for "no slots".
  if (!d && errno != ENOENT)
    return res.set_json(Json{{"error", "本机排版目录此刻读不出来"}, {"code", "candidates_unavailable"}}, 503);
  if (d) {
    int looked = 0;
    while (struct dirent* ent = ::readdir(d)) {
      const std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      if (++looked > CANDIDATE_MAX_ENTRIES) {
        truncated = true;
        break;
      }
      if (name.size() <= 5 || !core::ends_with(name, ".json") || !ls::valid_doc_id(name.substr(0, name.size() - 5)))
        continue;
      struct stat st;
      if (::lstat((dir / name).c_str(), &st) != 0) {
        // The entry is kept with size -1, so it shows up as an invalid item instead of vanishing.
        // Its time of 0 puts it behind slots with ordinary dates.
        rows.push_back({name, 0, -1});
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      rows.push_back({name, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                      static_cast<long long>(st.st_size)});
    }
    ::closedir(d);
  }
  // Newest first, with the name breaking ties. readdir promises no order, so without this total
  // order neither the fingerprint nor the cursor position would be stable.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.mtime_ns != b.mtime_ns ? a.mtime_ns > b.mtime_ns : a.name < b.name;
  });
  const std::string listing_fp = fingerprint(rows);
  std::string fp = listing_fp;
  size_t start = 0;
  if (cursor) {
    // The first page's fingerprint is carried on through the following cursors, so once the folder
    // has changed, later pages stay marked as truncated.
    fp = cursor->fingerprint;
    if (listing_fp != cursor->fingerprint) truncated = true;
    // The position is found by value, so it works even when the cursor's own row is gone. For a
    // cursor at time 100 and "b.json", rows at 200 and "a.json" at 100 are skipped, and "c.json"
    // at 100 comes next.
    while (start < rows.size() && (rows[start].mtime_ns > cursor->mtime_ns ||
                                   (rows[start].mtime_ns == cursor->mtime_ns && rows[start].name <= cursor->name)))
      ++start;
  }
  Json items = Json::array();
  long long budget = 0;
  size_t taken_end = start;
  // The limit counts rows looked at, not items returned. A page can thus be short or empty and
  // still have a next cursor, so clients must follow the cursor and not the item count.
  for (size_t i = start; i < rows.size() && static_cast<int>(i - start) < limit; ++i) {
    // Failed entries cost 0, and oversized ones cost the 32 MiB maximum although they are not
    // read. With slots of that size, eight fit and the ninth starts the next page.
    const long long cost = std::max(0LL, std::min(rows[i].size, CANDIDATE_MAX_BYTES));
    if (i > start && budget + cost > CANDIDATE_PAGE_BYTES) break;
    budget += cost;
    bool degraded = false;
    std::optional<Json> item;
    try {
      // Locked for one row at a time, so a page never holds several document locks. If one lock
      // fails, the whole page answers 503.
      doclock::DocumentLock lock(dir / rows[i].name);
      item = candidate_item(rows[i], ctx, key, scope, degraded);
    } catch (const std::system_error&) {
      return res.set_json(Json{{"error", "本机排版此刻读不出来"}, {"code", "candidates_unavailable"}}, 503);
    }
    if (degraded) index = "degraded";
    if (item) items.push_back(std::move(*item));
    // Advances for rows outside the scope too; otherwise the next page would look at them again.
    taken_end = i + 1;
  }
  Json next = nullptr;
  if (taken_end > start && taken_end < rows.size()) next = make_cursor(rows[taken_end - 1], fp);
  res.set_json(Json{{"items", items}, {"next_cursor", next}, {"index", index}, {"truncated", truncated}});
  res.set_header("Cache-Control", "no-store");
}

void get_export_defaults(Request&, Response& res) {
  auto d = ls::read_export_defaults();
  res.set_json(Json{{"defaults", d ? *d : Json(nullptr)}});
  res.set_header("Cache-Control", "no-store");
}

void put_export_defaults(Request& req, Response& res) {
  auto parsed = req.json();
  try {
    // An unparsable body is passed on as null, so it is refused by the same check as any other
    // unfit value. Just invalid_argument becomes a 400 here; other failures leave the handler.
    Json value = parsed ? ls::write_export_defaults(*parsed) : ls::write_export_defaults(Json());
    res.set_json(Json{{"ok", true}, {"defaults", value}});
  } catch (const std::invalid_argument&) {
    throw bad_request("导出默认值不合法");
  }
}

}  // namespace

void register_layout_session_routes(http::App& app) {
  app.get("/api/layout-session", get_session);
  app.route("PUT", "/api/layout-session/last", put_last);
  app.get("/api/layout-session/owner", get_owner);
  app.get("/api/layout-session/candidates", get_candidates);
  app.get("/api/preferences/export-defaults", get_export_defaults);
  app.route("PUT", "/api/preferences/export-defaults", put_export_defaults);
}

}  // namespace quorvel::layout
