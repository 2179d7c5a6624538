#include "quorvel/diag/contactinbox.h"

#include "core/atomicio.h"
#include "core/filelock.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>

namespace quorvel::contactinbox {

namespace {

constexpr const char* INBOX_LOGGER = "quorvel.contactinbox";
std::atomic<long> g_lock_wait_ms{10000};

std::recursive_mutex& mu() {
  static std::recursive_mutex m;
  return m;
}
size_t g_sweep_cursor = 0;

double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The in-process lock, then the cross-process one; `locked()` is false when
// the file lock could not be had (the operation then changes nothing). A
// reader passes `reading`: without an inbox file there is nothing to lock,
// and neither the data folder nor the lock file is made for it.
class Guard {
 public:
  explicit Guard(bool reading = false) : g_(mu()) {
    std::error_code missing;
    if (reading && !fs::exists(inbox_path(), missing)) return;
    try {
      std::error_code ec;
      core::makefolders::make(config::data_dir(), ec);
      lock_ = core::FileLock::acquire(config::data_dir() / LOCK_FILENAME,
                                      std::chrono::milliseconds(g_lock_wait_ms.load()));
    } catch (const std::exception&) {
      log::warning(INBOX_LOGGER, "联系作者: 本机收件记录锁不可用，本次不写入");
    }
  }
  bool locked() const { return lock_ && lock_->locked(); }

 private:
  std::lock_guard<std::recursive_mutex> g_;
  std::optional<core::FileLock> lock_;
};

const std::regex& message_id_shape() {
  static const std::regex r("QXM-[0-9A-HJKMNP-TV-Z]{4}(?:-[0-9A-HJKMNP-TV-Z]{4}){3}");
  return r;
}

const std::string* text_at(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool integer_at(const Json& o, const char* key, long long& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_boolean() || !(it->is_number_integer() || it->is_number_unsigned())) return false;
  out = it->get<long long>();
  return true;
}

const std::vector<std::string> IMAGE_TYPES = {"image/png", "image/jpeg", "image/gif", "image/webp"};

// One reply by the acceptance rules, or nothing.
std::optional<Json> clean_reply(const Json& r) {
  if (!r.is_object()) return std::nullopt;
  const std::string* id = text_at(r, "id");
  const std::string* created = text_at(r, "created_at");
  const std::string* body = text_at(r, "body");
  if (!id || !valid_reply_id(*id) || !created || core::utf8_code_points(*created) > 40 || !body) return std::nullopt;
  Json out{{"id", *id}, {"created_at", *created}, {"body", core::utf8_prefix(*body, MAX_REPLY_CHARS)}};
  const std::string* html = text_at(r, "html");
  if (html && !html->empty() && html->size() <= MAX_REPLY_HTML_BYTES) {
    out["html"] = *html;
    Json assets = Json::array();
    std::set<long long> seen;
    auto list = r.find("assets");
    if (list != r.end() && list->is_array()) {
      size_t looked = 0;
      for (const Json& a : *list) {
        if (looked++ >= MAX_ASSETS_PER_REPLY) break;
        if (!a.is_object()) continue;
        long long n = 0, size = 0;
        const std::string* type = text_at(a, "content_type");
        if (!integer_at(a, "n", n) || n < 0 || n > 19 || seen.count(n)) continue;
        if (!type || std::find(IMAGE_TYPES.begin(), IMAGE_TYPES.end(), *type) == IMAGE_TYPES.end()) continue;
        if (!integer_at(a, "size", size) || size < 1 || size > MAX_ASSET_BYTES) continue;
        seen.insert(n);
        Json img{{"n", n}, {"content_type", *type}, {"size", size}};
        if (const std::string* sk = text_at(a, "skipped"); sk && *sk == "quota") img["skipped"] = "quota";
        assets.push_back(std::move(img));
      }
    }
    out["assets"] = std::move(assets);
  }
  return out;
}

Json clean_replies(const Json& list) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  std::set<std::string> ids;
  size_t looked = 0;
  for (const Json& r : list) {
    if (looked++ >= MAX_REPLIES_PER_MESSAGE) break;
    auto c = clean_reply(r);
    if (!c || ids.count((*c)["id"].get<std::string>())) continue;
    ids.insert((*c)["id"].get<std::string>());
    out.push_back(std::move(*c));
  }
  return out;
}

bool known_state(const std::string& s) { return s == "new" || s == "replied" || s == "closed"; }

// A stored or new record normalised to exactly its members, or nothing.
std::optional<Json> normalise(const Json& r) {
  if (!r.is_object()) return std::nullopt;
  std::string kind = "letter";
  if (auto it = r.find("kind"); it != r.end()) {
    if (!it->is_string() || (*it != "letter" && *it != "report")) return std::nullopt;
    kind = it->get<std::string>();
  }
  std::string report_id;
  if (kind == "report") {
    const std::string* rid = text_at(r, "report_id");
    if (!rid || !valid_report_id(*rid)) return std::nullopt;
    report_id = *rid;
  }
  const std::string* mid = text_at(r, "message_id");
  const std::string* token = text_at(r, "reply_token");
  const std::string* route = text_at(r, "route");
  auto sent = r.find("sent_at");
  if (!mid || !valid_message_id(*mid) || !token || !valid_token(*token) || !route ||
      (*route != "cn" && *route != "global") || sent == r.end() || sent->is_boolean() || !sent->is_number())
    return std::nullopt;
  auto text = [&](const char* key, size_t cap) {
    const std::string* v = text_at(r, key);
    return v ? core::utf8_prefix(*v, cap) : std::string();
  };
  Json names = Json::array();
  if (auto it = r.find("attachment_names"); it != r.end() && it->is_array()) {
    for (const Json& n : *it) {
      if (names.size() >= MAX_ATTACHMENT_NAMES) break;
      if (n.is_string() && !n.get<std::string>().empty())
        names.push_back(core::utf8_prefix(n.get<std::string>(), ATTACHMENT_NAME_CHARS));
    }
  }
  auto delivered = r.find("delivered");
  std::string state = text("state", 16);
  if (!known_state(state)) state.clear();
  Json replies = clean_replies(r.value("replies", Json::array()));
  std::set<std::string> ids;
  for (const Json& rep : replies) ids.insert(rep["id"].get<std::string>());
  Json read = Json::array();
  if (auto it = r.find("read"); it != r.end() && it->is_array()) {
    std::set<std::string> taken;
    for (const Json& id : *it)
      if (id.is_string() && ids.count(id.get<std::string>()) && taken.insert(id.get<std::string>()).second)
        read.push_back(id);
  }
  std::string poll_error = text("poll_error", 16);
  if (poll_error != "too_large" && poll_error != "bad_response") poll_error.clear();
  return Json{{"message_id", *mid},
              {"reply_token", *token},
              {"route", *route},
              {"sent_at", sent->get<double>()},
              {"kind", kind},
              {"report_id", report_id},
              {"subject", text("subject", SUBJECT_CHARS)},
              {"body", text("body", BODY_CHARS)},
              {"attachment_names", std::move(names)},
              {"delivered", delivered != r.end() && delivered->is_boolean() && delivered->get<bool>()},
              {"state", state},
              {"replies", std::move(replies)},
              {"read", std::move(read)},
              {"poll_error", poll_error}};
}

std::vector<Json> read_records() {
  std::vector<Json> out;
  auto text = atomicio::try_read_file(inbox_path());
  if (!text) return out;
  auto doc = core::try_parse_json(*text);
  if (!doc || !doc->is_object()) return out;
  auto list = doc->find("messages");
  if (list == doc->end() || !list->is_array()) return out;
  for (const Json& r : *list)
    if (auto n = normalise(r)) out.push_back(std::move(*n));
  return out;
}

bool write_records(const std::vector<Json>& records) {
  Json doc{{"version", 1}, {"messages", Json::array()}};
  for (const Json& r : records) doc["messages"].push_back(r);
  core::DumpOptions d;
  d.separators = core::DumpOptions::Separators::Compact;
  try {
    core::makefolders::make(config::data_dir());
    atomicio::write_bytes(inbox_path(), core::dump_json(doc, d), 0600u);
    return true;
  } catch (const std::exception&) {
    log::warning(INBOX_LOGGER, "联系作者: 本机收件记录写入失败");
    return false;
  }
}

void remove_folder(const fs::path& dir, const std::string& mid, const std::string& rid = "") {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    const std::string which = rid.empty() ? mid : mid + ", " + rid;
    log::warning(INBOX_LOGGER, "联系作者: 回信附图目录删除失败，稍后重试 (%s, %s)", which,
                 std::string("OSError"));
  }
}

std::vector<std::string> listed_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void sweep_orphans(const std::vector<Json>& records) {
  std::map<std::string, std::set<std::string>> live;
  for (const Json& r : records) {
    auto& ids = live[r["message_id"].get<std::string>()];
    for (const Json& rep : r["replies"]) ids.insert(rep["id"].get<std::string>());
  }
  struct Orphan {
    fs::path path;
    std::string mid, rid;
  };
  std::vector<Orphan> orphans;
  for (const std::string& name : listed_names(assets_dir())) {
    if (!valid_message_id(name)) continue;
    auto it = live.find(name);
    if (it == live.end()) {
      orphans.push_back({assets_dir() / name, name, ""});
      continue;
    }
    for (const std::string& sub : listed_names(assets_dir() / name))
      if (valid_reply_id(sub) && !it->second.count(sub)) orphans.push_back({assets_dir() / name / sub, name, sub});
  }
  if (orphans.empty()) return;
  const size_t start = g_sweep_cursor % orphans.size();
  const size_t tries = std::min(MAX_ASSET_SWEEP, orphans.size());
  g_sweep_cursor += MAX_ASSET_SWEEP;
  for (size_t i = 0; i < tries; ++i) {
    const Orphan& o = orphans[(start + i) % orphans.size()];
    remove_folder(o.path, o.mid, o.rid);
  }
}

// Reads the records; with `prune` (and the file lock held) drops the
// expired ones, writes when their number changed and sweeps orphans.
std::vector<Json> load(const Guard& guard, bool prune) {
  std::vector<Json> records = read_records();
  if (!prune || !guard.locked()) return records;
  const double now = now_s();
  std::vector<Json> kept;
  std::vector<std::string> dropped;
  for (Json& r : records) {
    const double age = now - r["sent_at"].get<double>();
    const bool expired = age > RETENTION_DAYS * 86400.0 || (!r["delivered"].get<bool>() && age > UNDELIVERED_KEEP_S) ||
                         (r["kind"] == "report" && r["replies"].empty() && age > REPORT_NO_REPLY_DAYS * 86400.0);
    if (expired) dropped.push_back(r["message_id"].get<std::string>());
    else kept.push_back(std::move(r));
  }
  while (kept.size() > MAX_MESSAGES) {
    dropped.push_back(kept.front()["message_id"].get<std::string>());
    kept.erase(kept.begin());
  }
  for (const std::string& mid : dropped) {
    std::error_code ec;
    if (fs::exists(assets_dir() / mid, ec)) remove_folder(assets_dir() / mid, mid);
  }
  if (!dropped.empty()) write_records(kept);
  sweep_orphans(kept);
  return kept;
}

Json* find_record(std::vector<Json>& records, const std::string& mid) {
  for (Json& r : records)
    if (r["message_id"] == mid) return &r;
  return nullptr;
}

Json* find_reply(Json& record, const std::string& rid) {
  for (Json& rep : record["replies"])
    if (rep["id"] == rid) return &rep;
  return nullptr;
}

Json* find_asset(Json& reply, int n) {
  auto it = reply.find("assets");
  if (it == reply.end()) return nullptr;
  for (Json& a : *it)
    if (a["n"] == n) return &a;
  return nullptr;
}

long long folder_bytes(const fs::path& dir) {
  long long total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2)) {
      auto n = it->file_size(e2);
      if (!e2) total += static_cast<long long>(n);
    }
  }
  return total;
}

void make_private_dir(const fs::path& dir) {
  std::error_code ec;
  core::makefolders::make(dir, ec);
  ::chmod(dir.c_str(), 0700);  // best effort
}

std::set<std::string> unread_ids(const Json& r) {
  std::set<std::string> read;
  for (const Json& id : r["read"]) read.insert(id.get<std::string>());
  std::set<std::string> out;
  for (const Json& rep : r["replies"])
    if (!read.count(rep["id"].get<std::string>())) out.insert(rep["id"].get<std::string>());
  return out;
}

int count_unread(const std::vector<Json>& records) {
  int n = 0;
  for (const Json& r : records)
    if (r["delivered"].get<bool>()) n += static_cast<int>(unread_ids(r).size());
  return n;
}

const char* STYLE =
    "html{color-scheme:light}"
    "body{margin:0;padding:16px;overflow-wrap:anywhere;background:#fff;color:#1f2328;font:14px/1.6 -apple-system,"
    "BlinkMacSystemFont,\"Segoe UI\",\"PingFang SC\",\"Microsoft YaHei\",Roboto,Helvetica,Arial,sans-serif}"
    "a{color:#0b57d0}"
    "img{max-width:100%!important;height:auto!important}"
    "table{max-width:100%!important}"
    "pre,code{white-space:pre-wrap;word-break:break-word}";

}  // namespace

fs::path inbox_path() { return config::data_dir() / FILENAME; }
fs::path assets_dir() { return config::data_dir() / ASSETS_DIR; }

bool valid_message_id(const std::string& s) { return std::regex_match(s, message_id_shape()); }
bool valid_report_id(const std::string& s) {
  static const std::regex r("QXD-[0-9A-HJKMNP-TV-Z]{4}(?:-[0-9A-HJKMNP-TV-Z]{4}){3}");
  return std::regex_match(s, r);
}
bool valid_reply_id(const std::string& s) {
  static const std::regex r("r_[0-9A-Za-z]{1,40}");
  return std::regex_match(s, r);
}
bool valid_token(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool add(const std::string& message_id, const std::string& reply_token, const std::string& route, bool delivered,
         const std::string& subject, const std::string& body, const std::vector<std::string>& attachment_names,
         const std::string& kind, const std::string& report_id) {
  Json names = Json::array();
  for (const auto& n : attachment_names) names.push_back(n);
  auto record = normalise(Json{{"message_id", message_id},
                               {"reply_token", reply_token},
                               {"route", route},
                               {"sent_at", now_s()},
                               {"kind", kind},
                               {"report_id", report_id},
                               {"subject", subject},
                               {"body", body},
                               {"attachment_names", names},
                               {"delivered", delivered}});
  if (!record) return false;
  Guard g;
  if (!g.locked()) return false;
  std::vector<Json> records = load(g, true);
  if (Json* r = find_record(records, message_id)) {
    bool changed = false;
    if (delivered && !(*r)["delivered"].get<bool>()) {
      (*r)["delivered"] = true;
      changed = true;
    }
    for (const char* key : {"subject", "body"}) {
      if ((*r)[key].get<std::string>().empty() && !(*record)[key].get<std::string>().empty()) {
        (*r)[key] = (*record)[key];
        changed = true;
      }
    }
    if ((*r)["attachment_names"].empty() && !(*record)["attachment_names"].empty()) {
      (*r)["attachment_names"] = (*record)["attachment_names"];
      changed = true;
    }
    return changed ? write_records(records) : true;
  }
  records.push_back(std::move(*record));
  return write_records(records);
}

int apply_replies(const std::string& message_id, const std::string& state, const Json& replies) {
  Guard g;
  if (!g.locked()) return 0;
  std::vector<Json> records = load(g, false);
  Json* r = find_record(records, message_id);
  if (!r) return 0;
  std::set<std::string> have;
  for (const Json& rep : (*r)["replies"]) have.insert(rep["id"].get<std::string>());
  Json fresh = Json::array();
  for (Json& rep : clean_replies(replies))
    if (!have.count(rep["id"].get<std::string>())) fresh.push_back(std::move(rep));
  const bool changed = !fresh.empty() || !(*r)["delivered"].get<bool>() ||
                       (known_state(state) && (*r)["state"] != state) || !(*r)["poll_error"].get<std::string>().empty();
  if (!changed) return 0;
  const size_t before = (*r)["replies"].size();
  (*r)["poll_error"] = "";
  (*r)["delivered"] = true;
  for (Json& rep : fresh) (*r)["replies"].push_back(std::move(rep));
  while ((*r)["replies"].size() > MAX_REPLIES_PER_MESSAGE) (*r)["replies"].erase((*r)["replies"].size() - 1);
  if (known_state(state)) (*r)["state"] = state;
  const int added = static_cast<int>((*r)["replies"].size() - std::min(before, (*r)["replies"].size()));
  write_records(records);
  return added;
}

bool mark_read(const std::string& message_id) {
  Guard g;
  if (!g.locked()) return false;
  std::vector<Json> records = load(g, false);
  Json* r = find_record(records, message_id);
  if (!r || unread_ids(*r).empty()) return false;
  Json read = Json::array();
  for (const Json& rep : (*r)["replies"]) read.push_back(rep["id"]);
  (*r)["read"] = std::move(read);
  return write_records(records);
}

bool forget(const std::string& message_id) {
  Guard g;
  if (!g.locked()) return false;
  std::vector<Json> records = load(g, false);
  auto it = std::find_if(records.begin(), records.end(), [&](const Json& r) { return r["message_id"] == message_id; });
  if (it == records.end()) return false;
  records.erase(it);
  if (valid_message_id(message_id)) {
    std::error_code ec;
    if (fs::exists(assets_dir() / message_id, ec)) remove_folder(assets_dir() / message_id, message_id);
  }
  write_records(records);
  return true;
}

std::vector<Json> pollable() {
  Guard g(true);
  std::vector<Json> out;
  for (Json& r : load(g, true))
    if (r["state"] != "closed") out.push_back(std::move(r));
  return out;
}

Json public_messages() {
  Guard g(true);
  std::vector<Json> records = load(g, true);
  Json list = Json::array();
  std::vector<const Json*> delivered;
  for (const Json& r : records)
    if (r["delivered"].get<bool>()) delivered.push_back(&r);
  std::stable_sort(delivered.begin(), delivered.end(), [](const Json* a, const Json* b) {
    return (*a)["sent_at"].get<double>() > (*b)["sent_at"].get<double>();
  });
  for (const Json* rp : delivered) {
    const Json& r = *rp;
    const std::set<std::string> unread = unread_ids(r);
    Json replies = Json::array();
    for (const Json& rep : r["replies"])
      replies.push_back(Json{{"id", rep["id"]},
                             {"created_at", rep["created_at"]},
                             {"body", rep["body"]},
                             {"has_html", rep.contains("html")},
                             {"read", !unread.count(rep["id"].get<std::string>())}});
    const std::string state = r["state"].get<std::string>();
    list.push_back(Json{{"message_id", r["message_id"]},
                        {"sent_at", static_cast<long long>(r["sent_at"].get<double>())},
                        {"route", r["route"]},
                        {"kind", r["kind"]},
                        {"report_id", r["report_id"]},
                        {"state", state.empty() ? "new" : state},
                        {"unread", unread.size()},
                        {"subject", r["subject"]},
                        {"body", r["body"]},
                        {"attachment_names", r["attachment_names"]},
                        {"poll_error", r["poll_error"]},
                        {"replies", std::move(replies)}});
  }
  return list;
}

int unread_count() {
  Guard g(true);
  return count_unread(load(g, true));
}

void set_poll_error(const std::string& message_id, const std::string& code) {
  const std::string value = code == "too_large" || code == "bad_response" ? code : "";
  Guard g;
  if (!g.locked()) return;
  std::vector<Json> records = load(g, false);
  Json* r = find_record(records, message_id);
  if (!r || (*r)["poll_error"] == value) return;
  (*r)["poll_error"] = value;
  write_records(records);
}

namespace {

std::vector<PendingAsset> pending_of(Json& r) {
  std::vector<PendingAsset> out;
  const std::string mid = r["message_id"];
  for (Json& rep : r["replies"]) {
    auto assets = rep.find("assets");
    if (assets == rep.end()) continue;
    for (const Json& a : *assets) {
      if (a.contains("skipped")) continue;
      auto path = asset_file(mid, rep["id"], a["n"].get<int>());
      std::error_code ec;
      if (!path || fs::exists(*path, ec)) continue;
      out.push_back({rep["id"], a["n"].get<int>(), a["content_type"], a["size"].get<long long>()});
    }
  }
  return out;
}

}  // namespace

std::vector<PendingAsset> pending_assets(const std::string& message_id) {
  Guard g(true);
  std::vector<Json> records = load(g, false);
  Json* r = find_record(records, message_id);
  return r ? pending_of(*r) : std::vector<PendingAsset>{};
}

std::vector<Json> with_pending_assets(const std::set<std::string>& exclude) {
  Guard g(true);
  std::vector<Json> out;
  for (Json& r : load(g, true))
    if (r["state"] == "closed" && !exclude.count(r["message_id"].get<std::string>()) && !pending_of(r).empty())
      out.push_back(std::move(r));
  return out;
}

bool quota_allows(const std::string& message_id, const std::string& reply_id, int n, long long size) {
  auto path = asset_file(message_id, reply_id, n);
  if (!path) return false;
  Guard g;
  return folder_bytes(assets_dir() / message_id) + size <= MAX_ASSET_BYTES_PER_MESSAGE &&
         folder_bytes(assets_dir()) + size <= MAX_ASSET_BYTES_TOTAL;
}

void mark_asset_skipped(const std::string& message_id, const std::string& reply_id, int n, const std::string& reason) {
  if (reason != "quota") return;
  Guard g;
  if (!g.locked()) return;
  std::vector<Json> records = load(g, false);
  Json* r = find_record(records, message_id);
  Json* rep = r ? find_reply(*r, reply_id) : nullptr;
  Json* a = rep ? find_asset(*rep, n) : nullptr;
  if (!a || a->value("skipped", "") == reason) return;
  (*a)["skipped"] = reason;
  write_records(records);
}

bool save_asset(const std::string& message_id, const std::string& reply_id, int n, const std::string& data) {
  auto path = asset_file(message_id, reply_id, n);
  if (!path || static_cast<long long>(data.size()) > MAX_ASSET_BYTES) return false;
  Guard g;
  if (!g.locked()) return false;
  std::vector<Json> records = load(g, false);
  if (!find_record(records, message_id)) return false;
  make_private_dir(assets_dir());
  make_private_dir(assets_dir() / message_id);
  make_private_dir(path->parent_path());
  try {
    atomicio::write_bytes(*path, data, 0600u);
    return true;
  } catch (const std::exception&) {
    log::warning(INBOX_LOGGER, "联系作者: 回信附图写入失败");
    return false;
  }
}

std::optional<fs::path> asset_file(const std::string& message_id, const std::string& reply_id, int n) {
  if (!valid_message_id(message_id) || !valid_reply_id(reply_id) || n < 0 || n > 99) return std::nullopt;
  return assets_dir() / message_id / reply_id / std::to_string(n);
}

std::optional<std::string> reply_doc(const std::string& message_id, const std::string& reply_id) {
  Guard g(true);
  std::vector<Json> records = load(g, true);
  Json* r = find_record(records, message_id);
  Json* rep = r ? find_reply(*r, reply_id) : nullptr;
  if (!rep || !rep->contains("html")) return std::nullopt;
  long long budget = MAX_REPLY_DOC_IMAGE_BYTES;

  // The data URI of image `digits` and the note it gives its tag, if any.
  auto resolve = [&](const std::string& digits, std::string& note) -> std::string {
    static const std::regex number("0|[1-9][0-9]?");
    if (!std::regex_match(digits, number)) return PLACEHOLDER_GIF;
    const int n = std::stoi(digits);
    auto path = asset_file(message_id, reply_id, n);
    Json* meta = find_asset(*rep, n);
    if (!path || !meta) return PLACEHOLDER_GIF;
    if (meta->contains("skipped")) {
      note = QUOTA_NOTE;
      return PLACEHOLDER_GIF;
    }
    std::error_code ec;
    const auto size = fs::file_size(*path, ec);
    if (ec || size == 0 || static_cast<long long>(size) > MAX_ASSET_BYTES) return PLACEHOLDER_GIF;
    if (static_cast<long long>(size) > budget) {
      note = TOO_BIG_NOTE;
      return PLACEHOLDER_GIF;
    }
    std::ifstream in(*path, std::ios::binary);
    if (!in) return PLACEHOLDER_GIF;
    const long long cap = std::min(MAX_ASSET_BYTES, budget);
    std::string bytes(static_cast<size_t>(cap) + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) return PLACEHOLDER_GIF;
    bytes.resize(static_cast<size_t>(in.gcount()));
    if (bytes.empty() || static_cast<long long>(bytes.size()) > cap) {
      if (!bytes.empty()) note = TOO_BIG_NOTE;
      return PLACEHOLDER_GIF;
    }
    budget -= static_cast<long long>(bytes.size());
    return "data:" + (*meta)["content_type"].get<std::string>() + ";base64," + core::base64_encode(bytes);
  };

  static const std::regex src_attr("\\bsrc\\s*=\\s*(?:\"asset:([0-9]{1,2})\"|'asset:([0-9]{1,2})')", std::regex::icase);
  static const std::regex alt_attr("\\s*\\balt\\s*=\\s*(?:\"[^\"]*\"|'[^']*'|[^\\s>]+)", std::regex::icase);

  const std::string html = (*rep)["html"];
  const std::string lower = core::to_lower_ascii(html);
  std::string body;
  size_t last = 0;
  for (size_t at = lower.find("<img"); at != std::string::npos; at = lower.find("<img", at + 1)) {
    const size_t after = at + 4;
    if (after < lower.size() && (std::isalnum(static_cast<unsigned char>(lower[after])) || lower[after] == '_')) continue;
    const size_t close = lower.find('>', after);
    if (close == std::string::npos) break;
    body.append(html, last, at - last);
    last = close + 1;
    const std::string tag = html.substr(at, close + 1 - at);
    std::string rewritten, note;
    auto tl = tag.cbegin();
    for (std::sregex_iterator s(tag.begin(), tag.end(), src_attr), se; s != se; ++s) {
      rewritten.append(tl, tag.cbegin() + s->position());
      tl = tag.cbegin() + s->position() + s->length();
      std::string this_note;
      const std::string uri = resolve((*s)[1].matched ? (*s)[1].str() : (*s)[2].str(), this_note);
      if (note.empty()) note = this_note;
      rewritten += "src=\"" + uri + "\"";
    }
    rewritten.append(tl, tag.cend());
    if (!note.empty()) {
      rewritten = std::regex_replace(rewritten, alt_attr, "");
      rewritten.pop_back();  // the closing '>'
      while (!rewritten.empty() && (rewritten.back() == '/' || std::isspace(static_cast<unsigned char>(rewritten.back()))))
        rewritten.pop_back();
      rewritten += " alt=\"" + note + "\">";
    }
    body += rewritten;
    at = close;
  }
  body.append(html, last, std::string::npos);
  body = std::regex_replace(body, src_attr, std::string("src=\"") + PLACEHOLDER_GIF + "\"");

  return std::string("<!doctype html><html><head><meta charset=\"utf-8\">"
                     "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
                     "style-src 'unsafe-inline'\"><base target=\"_blank\"><style>") +
         STYLE + "</style></head><body>" + body + "</body></html>";
}

void reset_for_testing() {
  std::lock_guard<std::recursive_mutex> g(mu());
  g_sweep_cursor = 0;
  g_lock_wait_ms.store(10000);
}

void set_lock_wait_for_testing(long ms) { g_lock_wait_ms.store(ms); }

}  // namespace quorvel::contactinbox
