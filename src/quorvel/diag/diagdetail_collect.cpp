// The detail files' shared forms, the detail request, the collectors of
// the engine's own logs and requests, the per-category quotas, the inner
// zips, the fit under the upload limit and the compression-ratio rewrite.
#include "core/hashing.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/base/logsafe.h"
#include "quorvel/diag/bundlezip.h"
#include "quorvel/diag/diagdetail.h"
#include "quorvel/maker/diagnostictext.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <fstream>
#include <future>
#include <set>

namespace quorvel::diagdetail {

namespace {
constexpr const char* LOGGER = "quorvel.diagnostics";
}

// ---------------------------------------------------------- shared forms

std::string json_form(const Json& value) {
  // The collectors' documents, the failure items and the rewritten index.json all pass through
  // here, so the sizes that quotas and shrinkers measure are sizes of this one form.
  return core::dump_json(value, {core::DumpOptions::Separators::Python, 1, false, false});
}

std::string local_iso(double epoch_seconds) {
  std::time_t t = static_cast<std::time_t>(std::floor(epoch_seconds));
  std::tm tm;
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  // strftime writes the offset as +0800; the colon goes in before the last two digits to give
  // +08:00.
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

// Broken UTF-8 is replaced before hashing, so names that differ only in invalid bytes can share an
// id.
std::string name_id(std::string_view raw) { return diagnostictext::digest(core::decode_utf8_lossy(raw)); }

// Works by code point and stops after 120 of them, so a long name is never cut inside a character
// and the byte length can exceed 120. Each code point that is not a word character, a dot or a
// dash becomes one underscore.
std::string safe_name(std::string_view name) {
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < name.size() && count < 120;) {
    size_t j = i;
    long cp = core::decode_utf8(name, j);
    // An invalid byte is replaced alone and the scan moves on by one byte, so the valid text after
    // it is still read.
    if (cp < 0) {
      out += '_';
      ++i;
    } else if (cp == '.' || cp == '-' || diagnostictext::is_word_char(static_cast<char32_t>(cp))) {
      out.append(name.substr(i, j - i));
      i = j;
    } else {
      out += '_';
      i = j;
    }
    ++count;
  }
  return out.empty() ? "file" : out;
}

// The fixed text takes 34 bytes with "last", which leaves 30 digits for the two numbers within the
// 64 bytes that the log shrinkers hold back for it.
std::string truncation_marker(const char* how, size_t kept, size_t original) {
  return std::string("[truncated: kept ") + how + " " + std::to_string(kept) + " of " + std::to_string(original) +
         " bytes]\n";
}

// The cap covers the kept data only: the marker comes on top, so a cut result can be longer than
// the cap. Callers with a hard limit must pass a smaller one. Data within the cap comes back
// unchanged and without a marker.
std::string tail_cut(std::string_view data, size_t cap) {
  if (data.size() <= cap) return std::string(data);
  std::string_view tail = data.substr(data.size() - cap);
  const size_t nl = tail.find('\n');
  // The partial first line is dropped so that the tail starts on a whole line. If the only newline
  // is the last byte, or there is none, the partial line is kept rather than returning nothing.
  if (nl != std::string_view::npos && nl + 1 < tail.size()) tail.remove_prefix(nl + 1);
  return truncation_marker("last", tail.size(), data.size()) + std::string(tail);
}

std::string head_cut(std::string_view data, size_t cap) {
  if (data.size() <= cap) return std::string(data);
  std::string_view head = data.substr(0, cap);
  const size_t nl = head.rfind('\n');
  // Ends the head after its last whole line. A newline at position 0 does not count, as cutting
  // there would leave just an empty line.
  if (nl != std::string_view::npos && nl != 0) head = head.substr(0, nl + 1);
  return std::string(head) + "\n" + truncation_marker("first", head.size(), data.size());
}

// Counts code points, not bytes, and keeps both ends, since a traceback has its start at the front
// and its exception at the back. With a cap of 4, a text of 10 keeps the first 2 and the last 2
// and says that 6 were omitted. The note itself is not counted in the cap.
std::string middle_cap(std::string_view text, size_t cap) {
  const size_t n = core::utf8_code_points(text);
  if (n <= cap) return std::string(text);
  const size_t half = cap / 2;
  return core::utf8_prefix(text, half) + "\n[... " + std::to_string(n - cap) + " chars omitted ...]\n" +
         core::utf8_suffix(text, half);
}


// Returns nullopt when the file cannot be opened or measured, while an empty file gives a tail
// with empty text. The size is the whole file's, not that of the part read. For a file of 1000
// bytes and a limit of 400, reading starts at byte 600 and the text begins after the first newline
// found there.
std::optional<LogTail> read_log_tail(const fs::path& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end < 0) return std::nullopt;
  LogTail t;
  t.size = static_cast<uint64_t>(end);
  const uint64_t take = std::min<uint64_t>(t.size, limit);
  in.seekg(static_cast<std::streamoff>(t.size - take));
  std::string bytes(take, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(take));
  // The log can shrink between measuring and reading, so the buffer is cut to the bytes that
  // really arrived; otherwise zero bytes would trail the text.
  bytes.resize(static_cast<size_t>(in.gcount()));
  // The seek can land inside a multi-byte character, so the decoding has to tolerate broken UTF-8.
  t.text = lf_line_ends(core::decode_utf8_lossy(bytes));
  t.uncertain = t.size > limit;
  if (t.uncertain) {
    const size_t nl = t.text.find('\n');
    // The first line is probably a fragment and is dropped. When the part read has no newline,
    // nothing in it is known to be a whole line and the text becomes empty.
    t.text = nl == std::string::npos ? std::string() : t.text.substr(nl + 1);
  }
  return t;
}

// Fills what is left of the limit from path.1, path.2 and so on, putting each older text in front
// so the result reads in time order. With a limit of 1000, a current file of 300 and a path.1 of
// 900, the last 700 bytes of path.1 are read, the size becomes 1200 and uncertain turns true,
// which ends the loop.
std::optional<LogTail> read_rotated_log_tail(const fs::path& path, size_t limit) {
  auto t = read_log_tail(path, limit);
  if (!t) return t;
  uint64_t taken = std::min<uint64_t>(t->size, limit);
  for (int n = 1; n <= ROTATED_FILES_MAX && !t->uncertain && taken < limit; ++n) {
    auto older = read_log_tail(fs::path(path.string() + "." + std::to_string(n)), limit - taken);
    // A gap in the numbering ends the search, so a later file is not joined across a missing one.
    if (!older) break;
    std::string text = std::move(older->text);
    // Without this newline the first line of the newer file would be glued to the last line of the
    // older one, and parse_log_records would miss a record that starts there.
    if (!text.empty() && text.back() != '\n' && !t->text.empty()) text += '\n';
    t->text = text + t->text;
    t->size += older->size;
    t->uncertain = older->uncertain;
    taken += std::min<uint64_t>(older->size, limit - taken);
  }
  return t;
}

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// A record start at i: "YYYY-MM-DD HH:MM:SS,mmm LEVEL logger: ".
std::optional<LogRecord> record_head(std::string_view s, size_t i, size_t* body) {
  // A d stands for one digit and every other character for itself. The shape is 24 characters long
  // with its final space.
  const char* shape = "dddd-dd-dd dd:dd:dd,ddd ";
  size_t k = 0;
  for (; shape[k]; ++k) {
    if (i + k >= s.size()) return std::nullopt;
    const char c = s[i + k];
    if (shape[k] == 'd' ? !digit(c) : c != shape[k]) return std::nullopt;
  }
  size_t p = i + k, lv = p;
  while (p < s.size() && s[p] >= 'A' && s[p] <= 'Z') ++p;
  if (p == lv || p >= s.size() || s[p] != ' ') return std::nullopt;
  // Steps over the space, so the level ends at lg - 1. In "2026-01-02 03:04:05,678 INFO
  // quorvel.access: GET" the level starts at 24, the logger at 29 and the body at 45.
  size_t lg = ++p;
  while (p < s.size() && (std::isalnum(static_cast<unsigned char>(s[p])) || s[p] == '_' || s[p] == '.' || s[p] == '-'))
    ++p;
  if (p == lg || p + 1 >= s.size() || s[p] != ':' || s[p + 1] != ' ') return std::nullopt;
  LogRecord r;
  // One less than the shape's length leaves the separating space out of the time, which makes it
  // 23 characters.
  r.time = std::string(s.substr(i, k - 1));
  r.level = std::string(s.substr(lv, lg - 1 - lv));
  r.logger = std::string(s.substr(lg, p - lg));
  *body = p + 2;
  return r;
}

std::string rstrip_newlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

// A line that does not match record_head belongs to the record above it, which is how a traceback
// stays with its error. A record is closed only when the next head or the end of the text is
// reached, so its text is cut from the body start to that point. Lines before the first head are
// discarded.
std::vector<LogRecord> parse_log_records(std::string_view s) {
  std::vector<LogRecord> out;
  std::optional<LogRecord> cur;
  size_t body = 0;
  size_t ls = 0;
  // The bound includes s.size() so that an empty last line after a final newline is visited too;
  // the break below then ends the loop.
  while (ls <= s.size()) {
    size_t le = s.find('\n', ls);
    if (le == std::string_view::npos) le = s.size();
    size_t b = 0;
    if (auto head = record_head(s, ls, &b)) {
      if (cur) {
        cur->text = rstrip_newlines(std::string(s.substr(body, ls - body)));
        out.push_back(std::move(*cur));
      }
      cur = std::move(head);
      body = b;
    }
    if (le == s.size()) break;
    ls = le + 1;
  }
  if (cur) {
    cur->text = rstrip_newlines(std::string(s.substr(body)));
    out.push_back(std::move(*cur));
  }
  return out;
}

// The header must stand at the very start of a line; an indented one does not open a block.
// Indented lines after it are taken as frames, then one more line as the exception. Chained
// tracebacks come out as separate blocks, because each has its own header. The blocks keep the
// order of the text, so callers take the newest from the end.
std::vector<std::string> traceback_blocks(std::string_view s) {
  std::vector<std::string_view> lines;
  for (size_t ls = 0; ls <= s.size();) {
    size_t le = s.find('\n', ls);
    if (le == std::string_view::npos) le = s.size();
    lines.push_back(s.substr(ls, le - ls));
    if (le == s.size()) break;
    ls = le + 1;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size();) {
    if (!core::starts_with(lines[i], "Traceback (most recent call last):")) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < lines.size() && !lines[j].empty() && (lines[j][0] == ' ' || lines[j][0] == '\t')) ++j;
    if (j < lines.size()) ++j;  // the exception line
    std::string block;
    for (size_t k = i; k < j; ++k) {
      if (k > i) block += '\n';
      block += lines[k];
    }
    out.push_back(std::move(block));
    i = j;
  }
  return out;
}

// --------------------------------------------------------- request ring

Json requests_document(const std::vector<Json>& records, size_t capacity) {
  Json list = Json::array();
  for (const auto& r : records) list.push_back(r);
  return Json{{"schema", DETAIL_SCHEMA},
              {"capacity", capacity},
              {"count", list.size()},
              {"note",
               "each record holds only the method, the route rule, the status, the milliseconds and the error code; "
               "no body, query string or arguments"},
              {"records", list}};
}

// ------------------------------------------------------- detail request

const std::vector<std::string> OPTION_KEYS = {"source", "crash_reports", "corrupt_sessions"};

// Kinds without an option also answer false. This is harmless in collect, which asks only for
// categories that name an option.
bool DetailOptions::on(const std::string& kind) const {
  if (kind == "source") return source;
  if (kind == "crash_reports") return crash_reports;
  if (kind == "corrupt_sessions") return corrupt_sessions;
  return false;
}

DetailOptions parse_options(const Json& value) {
  DetailOptions o;
  if (!value.is_object()) return o;
  // Only a real boolean true switches a kind on; 1 or "true" leaves it off. A value that is not an
  // object leaves every option as it is by default.
  auto yes = [&](const char* k) { return value.contains(k) && value[k].is_boolean() && value[k].get<bool>(); };
  o.source = yes("source");
  o.crash_reports = yes("crash_reports");
  o.corrupt_sessions = yes("corrupt_sessions");
  return o;
}

// Returns the form that parse_options reads: "source, x" gives an object with only source set to
// true. Unknown names are ignored without an error.
Json options_from_query(std::string_view text) {
  Json out = Json::object();
  for (const auto& part : core::split(text, ',')) {
    const std::string name = core::trim(part);
    if (std::find(OPTION_KEYS.begin(), OPTION_KEYS.end(), name) != OPTION_KEYS.end()) out[name] = true;
  }
  return out;
}

// ------------------------------------------------------------ categories

const std::vector<Category> CATEGORIES = {
    {"errors", 1, 1048576, "detail-errors.json", false, ""},
    {"logs", 2, 8388608, "detail-app-log.txt", false, ""},
    {"state", 3, 2097152, "detail-state.zip", true, ""},
    {"requests", 4, 262144, "detail-requests.json", false, ""},
    {"overrides", 5, 2097152, "detail-overrides.zip", true, ""},
    {"render_env", 6, 262144, "detail-render-env.json", false, ""},
    {"runs", 7, 1048576, "detail-runs.json", false, ""},
    {"shell", 8, 65536, "detail-shell.json", false, ""},
    {"storage", 9, 65536, "detail-storage.json", false, ""},
    {"console", 10, 524288, "detail-frontend-console.json", false, ""},
    {"display", 11, 32768, "detail-display.json", false, ""},
    {"network", 12, 32768, "detail-network.json", false, ""},
    {"source", 13, 16777216, "optional-source.zip", true, "source"},
    {"crash_reports", 14, 16777216, "optional-crash-reports.zip", true, "crash_reports"},
    {"corrupt_sessions", 15, 4194304, "optional-corrupt-sessions.zip", true, "corrupt_sessions"},
};

// Null for an unknown kind. The pointer leads into the constant table and stays valid, but callers
// handling foreign kinds must test it.
const Category* category(const std::string& kind) {
  for (const auto& c : CATEGORIES)
    if (c.kind == kind) return &c;
  return nullptr;
}

namespace {

std::mutex g_collectors_lock;
// The map is created on first use, so a collector can be registered during static initialisation
// in any order. It has no lock of its own: hold g_collectors_lock while touching it.
std::map<std::string, Collector>& collectors() {
  static std::map<std::string, Collector> m;
  return m;
}

// A higher number is given up earlier by fit. An unknown kind gets 99 and so goes before all those
// in the table.
int priority_of(const std::string& kind) {
  const Category* c = category(kind);
  return c ? c->priority : 99;
}
size_t quota_of(const std::string& kind) {
  const Category* c = category(kind);
  return c ? c->quota : 65536;
}
bool container(const std::string& kind) {
  const Category* c = category(kind);
  return c && c->container;
}

}  // namespace

// An empty function removes the collector, after which collect leaves the category out altogether.
// A second call for the same kind replaces the first.
void set_collector(const std::string& kind, Collector collector) {
  std::lock_guard<std::mutex> g(g_collectors_lock);
  if (!collector)
    collectors().erase(kind);
  else
    collectors()[kind] = std::move(collector);
}

bool has_collector(const std::string& kind) {
  std::lock_guard<std::mutex> g(g_collectors_lock);
  return collectors().count(kind) > 0;
}

// Drops records from the front until the document fits, so the last ones survive. The whole
// document is rebuilt each time, because its size depends on the frame and the scrubbing as well
// as on the records. If one record alone is too big, the list becomes empty. Even that document
// can exceed the cap, so the caller must check the size it gets.
std::function<std::optional<std::string>(size_t)> list_shrinker(
    std::vector<Json> records, std::function<std::string(const std::vector<Json>&)> build) {
  return [records = std::move(records), build = std::move(build)](size_t cap) -> std::optional<std::string> {
    size_t from = 0;
    std::vector<Json> cur(records.begin(), records.end());
    std::string doc = build(cur);
    while (doc.size() > cap && records.size() - from > 1) {
      ++from;
      cur.assign(records.begin() + static_cast<long>(from), records.end());
      doc = build(cur);
    }
    if (doc.size() > cap) doc = build({});
    return doc;
  };
}

// ------------------------------------------------------------ collection

std::vector<Item> collect(const Sources& sources, const DetailOptions& options) {
  // Declared ahead of the future and therefore destroyed after it. The future's destructor waits
  // for its thread, so the scrubber outlives the log collector even when an exception leaves this
  // function.
  const Scrubber scrubber;
  std::vector<Item> items;
  std::map<std::string, Collector> table;
  {
    // The table is copied so that collectors run without the lock; one that is slow, or that
    // itself calls set_collector, cannot block here.
    std::lock_guard<std::mutex> g(g_collectors_lock);
    table = collectors();
  }
  // The log tails are most of the work (files of megabytes, scrubbed):
  // their collector starts at once on a thread of its own, reading only
  // files and the immutable scrubber, while the others run here in order;
  // its items still take their place in the order of the categories.
  std::future<std::vector<Item>> logs;
  if (auto it = table.find("logs"); it != table.end())
    logs = std::async(std::launch::async, [&sources, &options, &scrubber, collector = it->second] {
      return collector(sources, options, scrubber);
    });
  for (const auto& cat : CATEGORIES) {
    if (!cat.option.empty() && !options.on(cat.option)) continue;
    auto it = table.find(cat.kind);
    if (it == table.end()) continue;
    try {
      // An exception on the log thread is rethrown by get(), so it lands in the same handler as
      // those of the collectors run here.
      auto got = cat.kind == "logs" && logs.valid() ? logs.get() : it->second(sources, options, scrubber);
      for (auto& i : got) {
        // Collectors need not fill in the kind; it is set here, and quotas, grouping and fit all
        // depend on it.
        i.kind = cat.kind;
        items.push_back(std::move(i));
      }
    } catch (const std::exception& e) {
      // One failing category must not cost the others, so its error becomes an item in its place.
      // The message can quote paths or log text and is scrubbed and shortened before it is stored.
      std::string what = std::string("std::exception: ") + e.what();
      if (auto* qe = dynamic_cast<const std::runtime_error*>(&e)) what = std::string("RuntimeError: ") + qe->what();
      Item failed;
      failed.kind = cat.kind;
      failed.path = cat.container ? "error.json" : cat.entry;
      failed.data = json_form(Json{{"schema", DETAIL_SCHEMA},
                                   {"collection_error", core::utf8_prefix(scrubber.text(what), 500)}});
      items.push_back(std::move(failed));
      static const std::set<std::string> kinds = [] {
        std::set<std::string> k;
        for (const auto& c : CATEGORIES) k.insert(c.kind);
        return k;
      }();
      log::warning(LOGGER, "detail 采集失败: %s", logsafe::known(cat.kind, kinds));
    }
  }
  return apply_quotas(std::move(items));
}

// Items of one kind share a quota in order, so earlier ones get their room first. With the 8 MiB
// of logs and items of 6, 1 and 3 MiB, the third has 1 MiB left and must shrink to that or be
// dropped.
std::vector<Item> apply_quotas(std::vector<Item> items) {
  std::map<std::string, size_t> total, dropped;
  std::vector<Item> kept;
  for (auto& item : items) {
    const size_t quota = quota_of(item.kind);
    const size_t used = total[item.kind];
    const size_t room = quota > used ? quota - used : 0;
    if (item.size() > room) {
      std::optional<std::string> smaller;
      if (item.shrink && room > SHRINK_MIN_ROOM) smaller = item.shrink(room);
      // A shrinker may return more than it was asked for, so its result counts only if it really
      // fits.
      if (smaller && smaller->size() <= room) {
        // A collector that read just a file's tail has already stored the file's true size, which
        // must not be overwritten by the smaller size held here.
        if (!item.original_bytes) item.original_bytes = item.size();
        item.data = std::move(*smaller);
      } else {
        dropped[item.kind] += item.size();
        continue;
      }
    }
    // The size has to be added before the move below empties the item.
    total[item.kind] += item.size();
    kept.push_back(std::move(item));
  }
  // The bytes of dropped items are booked on the first kept item of the kind; fit reads them from
  // there for the truncation record.
  for (auto& [kind, bytes] : dropped) {
    for (auto& k : kept)
      if (k.kind == kind) {
        k.dropped_bytes += bytes;
        break;
      }
  }
  return kept;
}

// Reports what the kept items contain, not what was requested: an option whose items were all cut
// comes out false.
Json options_of(const std::vector<Item>& kept) {
  Json out = Json::object();
  for (const auto& k : OPTION_KEYS) {
    bool any = false;
    for (const auto& i : kept) any = any || i.kind == k;
    out[k] = any;
  }
  return out;
}

namespace {

// Every map of an index document whose `file` names a member that is not
// present marked skipped_over_budget.
void mark_skipped(Json& v, const std::set<std::string>& present) {
  if (v.is_object()) {
    if (v.contains("file") && v["file"].is_string() && !present.count(v["file"].get<std::string>()))
      v["skipped_over_budget"] = true;
    for (auto& [k, child] : v.items()) mark_skipped(child, present);
  } else if (v.is_array()) {
    for (auto& child : v) mark_skipped(child, present);
  }
}

}  // namespace

// Plain items become entries of their own; items of a container kind become members of one inner
// zip named after the category. The groups hold pointers into kept, which must stay unchanged
// meanwhile.
std::vector<std::pair<std::string, std::string>> entries(const std::vector<Item>& kept) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::string> order;
  std::map<std::string, std::vector<const Item*>> groups;
  for (const auto& i : kept) {
    if (!container(i.kind)) {
      out.emplace_back(i.path, i.data);
      continue;
    }
    if (!groups.count(i.kind)) order.push_back(i.kind);
    groups[i.kind].push_back(&i);
  }
  for (const auto& kind : order) {
    std::set<std::string> present;
    for (const Item* i : groups[kind]) present.insert(i->path);
    std::vector<bundlezip::Member> members;
    for (const Item* i : groups[kind]) {
      bundlezip::Member m{i->path, i->data, false, std::nullopt, std::nullopt};
      if (i->path == "index.json") {
        // Quotas or fit may have removed members after the index was made, so it is marked against
        // those still present. Only the copy for the zip changes, so each rebuild marks afresh. An
        // index that cannot be parsed goes in as it is.
        if (auto doc = core::try_parse_json(i->data)) {
          mark_skipped(*doc, present);
          m.bytes = json_form(*doc);
        }
      }
      members.push_back(std::move(m));
    }
    out.emplace_back(category(kind)->entry, bundlezip::write(members));
  }
  // Sorting by name makes the entry order independent of the order of collection.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// ------------------------------------------------------------------- fit

namespace {

// Estimates how many bundle bytes one raw byte of these files costs. Empty data or a failed
// compression counts as incompressible, 1.0. The floor of 0.02 bounds the division in fit, so a
// cut stays below about 58 times the excess plus 1024 bytes.
double deflate_ratio(const std::vector<const Item*>& files) {
  std::string all;
  for (const Item* i : files) all += i->data;
  if (all.empty()) return 1.0;
  uLongf out_len = compressBound(static_cast<uLong>(all.size()));
  std::string out(out_len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &out_len, reinterpret_cast<const Bytef*>(all.data()),
                static_cast<uLong>(all.size()), 6) != Z_OK)
    return 1.0;
  return std::max(0.02, static_cast<double>(out_len) / static_cast<double>(all.size()));
}

size_t total_of(const std::vector<Item>& items, const std::string& kind) {
  size_t n = 0;
  for (const auto& i : items)
    if (i.kind == kind) n += i.size();
  return n;
}

// Each item that can shrink is scaled by the same factor: items of 300 and 100 KiB with a target
// of 200 KiB are asked for 150 and 50.
void shrink_category(std::vector<Item>& items, const std::string& kind, size_t target) {
  const size_t total = total_of(items, kind);
  if (total <= target) return;
  std::vector<Item> next;
  for (auto& i : items) {
    if (i.kind != kind || !i.shrink) {
      next.push_back(std::move(i));
      continue;
    }
    const size_t cap = static_cast<size_t>(static_cast<double>(i.size()) * static_cast<double>(target) /
                                           static_cast<double>(total));
    // Below 512 bytes little of use would remain, so the item is dropped instead.
    std::optional<std::string> smaller = cap >= 512 ? i.shrink(cap) : std::nullopt;
    if (!smaller || smaller->empty()) continue;
    if (!i.original_bytes) i.original_bytes = i.size();
    i.data = std::move(*smaller);
    next.push_back(std::move(i));
  }
  items = std::move(next);
  // Items without a shrinker were kept whole and shrinkers can overshoot, so the target may still
  // be missed. Items are then removed from the back. Each pass removes one of this kind, so the
  // loop ends.
  while (total_of(items, kind) > target) {
    for (size_t k = items.size(); k > 0; --k)
      if (items[k - 1].kind == kind) {
        items.erase(items.begin() + static_cast<long>(k - 1));
        break;
      }
  }
}

}  // namespace

// Cuts one category at a time, the highest priority number first, and rebuilds after each cut
// because the compressed size can only be estimated. The result can still be over the limit when
// the rebuilds are used up or nothing is left to cut, so the caller has to compare sizes.
FitResult fit(std::vector<Item> items, const BuildFn& build, size_t limit) {
  // kind -> original bytes of its open truncation record.
  std::map<std::string, uint64_t> open;
  std::map<std::string, uint64_t> collected;
  for (const auto& i : items) collected[i.kind] += i.size() + i.dropped_bytes;
  for (const auto& i : items)
    if (i.dropped_bytes > 0 || i.original_bytes) open[i.kind] = 0;
  for (auto& [kind, original] : open) {
    uint64_t sum = 0;
    for (const auto& i : items)
      if (i.kind == kind) sum += i.original_bytes ? *i.original_bytes : i.size();
    // The larger figure wins because each one misses something. A log read as 2 MiB of 10 has 2
    // collected but an original of 10; a kept 1 MiB item with 3 MiB dropped beside it has 4
    // collected but an original of 1.
    original = std::max(collected[kind], sum);
  }
  // Reads the current items on every call, so kept_bytes follows each cut and is 0 for a kind that
  // was removed. Rows are sorted with the first to be cut on top.
  auto records = [&] {
    std::vector<std::pair<int, Json>> rows;
    for (const auto& [kind, original] : open)
      rows.emplace_back(priority_of(kind),
                        Json{{"kind", kind}, {"original_bytes", original}, {"kept_bytes", total_of(items, kind)}});
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Json out = Json::array();
    for (auto& r : rows) out.push_back(std::move(r.second));
    return out;
  };
  FitResult r;
  r.truncated = records();
  r.bundle = build(items, r.truncated);
  for (int n = 0; n < FIT_MAX_REBUILDS; ++n) {
    if (r.bundle.size() <= limit) break;
    std::string victim;
    int best = -1;
    // Empty items are passed over, since cutting them would free nothing.
    for (const auto& i : items)
      if (i.size() > 0 && priority_of(i.kind) > best) {
        best = priority_of(i.kind);
        victim = i.kind;
      }
    if (victim.empty()) break;
    std::vector<const Item*> files;
    for (const auto& i : items)
      if (i.kind == victim) files.push_back(&i);
    const double ratio = deflate_ratio(files);
    const size_t excess = r.bundle.size() - limit;
    // Turns excess bundle bytes into raw bytes, with 15 percent and 1 KiB to spare so that one cut
    // is usually enough. An excess of 1000000 at a ratio of 0.25 asks for about 4.6 million raw
    // bytes.
    const size_t cut = static_cast<size_t>(static_cast<double>(excess) / ratio * 1.15) + 1024;
    const size_t current = total_of(items, victim);
    // Must come before the cut, while the original size is still known. A record that is already
    // open keeps its first figure.
    if (!open.count(victim)) open[victim] = collected.count(victim) ? collected[victim] : current;
    // The first test guards the subtraction, which would wrap around for unsigned sizes. A
    // remainder under SHRINK_MIN_ROOM is not worth keeping, so the whole category goes.
    if (current <= cut || current - cut < SHRINK_MIN_ROOM) {
      items.erase(std::remove_if(items.begin(), items.end(), [&](const Item& i) { return i.kind == victim; }),
                  items.end());
    } else {
      shrink_category(items, victim, current - cut);
    }
    r.truncated = records();
    r.bundle = build(items, r.truncated);
    // The first build is not counted, so build has run rebuilds + 1 times.
    r.rebuilds = n + 1;
  }
  r.kept = std::move(items);
  return r;
}

// Rewrites a bundle with large entries that deflate beyond RATIO_MAX, storing those uncompressed.
// This makes the bundle bigger, which is why the benchmark runs it inside the build function,
// where fit sees the final size. A bundle that needs no change or cannot be read comes back as it
// was.
std::string ratio_safe(const std::string& bundle) {
  auto dir = bundlezip::entries(bundle);
  if (!dir) return bundle;
  bool breaks = false;
  for (const auto& e : *dir)
    if (e.size > RATIO_MIN_BYTES && e.size > RATIO_MAX * std::max<uint64_t>(e.compressed, 1)) breaks = true;
  if (!breaks) return bundle;
  std::vector<bundlezip::Member> members;
  for (const auto& e : *dir) {
    auto bytes = bundlezip::read(bundle, e.name, e.size);
    if (!bytes) return bundle;
    const bool stored =
        (e.size > RATIO_MIN_BYTES && e.size > RATIO_MAX * std::max<uint64_t>(e.compressed, 1)) || e.method == 0;
    members.push_back({e.name, std::move(*bytes), stored, e.mtime, std::make_pair(e.opsys, e.attributes)});
  }
  return bundlezip::write(members);
}

// ------------------------------------------------------------ collectors

namespace {

// Source lines stay in only when the user's options include source. The uncertain flag tells the
// stripper that the start of the text was cut away.
std::string clean(const std::string& text, const DetailOptions& o, bool uncertain) {
  return o.source ? text : strip_source_lines(text, uncertain);
}

// Every text of a document stripped of source lines.
Json strip_all(const Json& v) {
  // Keys, numbers, booleans and nulls pass through unchanged; only string values are stripped.
  if (v.is_string()) return strip_source_lines(v.get<std::string>());
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(strip_all(e));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = strip_all(it.value());
    return out;
  }
  return v;
}

// Scrubbing runs over the whole document before the stripping, so every field added by a collector
// that ends here is covered.
Json finish(const Json& doc, const Scrubber& s, const DetailOptions& o) {
  Json out = s.obj(doc);
  return o.source ? out : strip_all(out);
}

// Filters first and then takes the newest, so unwanted records do not use up the count. The text
// is not scrubbed yet; both callers leave that to finish.
std::vector<Json> engine_records(const Sources& src, const DetailOptions& o, bool (*keep)(const LogRecord&),
                                 size_t newest, size_t cap) {
  std::vector<Json> out;
  if (!src.app_log) return out;
  auto tail = read_rotated_log_tail(*src.app_log, ENGINE_LOG_SCAN);
  if (!tail) return out;
  std::vector<LogRecord> recs;
  for (auto& r : parse_log_records(tail->text))
    if (keep(r)) recs.push_back(std::move(r));
  const size_t from = recs.size() > newest ? recs.size() - newest : 0;
  for (size_t k = from; k < recs.size(); ++k) {
    const auto& r = recs[k];
    out.push_back(Json{{"time", r.time},
                       {"level", r.level},
                       {"logger", r.logger},
                       {"text", middle_cap(clean(r.text, o, false), cap)}});
  }
  return out;
}

bool is_error_record(const LogRecord& r) { return r.level == "ERROR" || r.level == "CRITICAL"; }

bool is_run_record(const LogRecord& r) {
  // Only the first line is searched, so a word deep in a traceback does not make a run record. It
  // is lower-cased, so new words in the list must be lower case as well.
  const std::string first = core::to_lower_unicode(r.text.substr(0, r.text.find('\n')));
  for (const char* w : {"渲染", "导出", "试运行", "准备", "运行", "脚本", "export", "render", "prepar", "worker", "probe"})
    if (first.find(w) != std::string::npos) return true;
  return false;
}

std::vector<Item> collect_errors(const Sources& src, const DetailOptions& o, const Scrubber& s) {
  std::vector<Json> records;
  // Each record is an object with one key that names its list. All three sources can thus share
  // one vector and one shrinker, which drops engine records first, then worker ones, then frontend
  // ones.
  for (auto& r : engine_records(src, o, is_error_record, ERROR_RECORDS, ERROR_RECORD_CHARS))
    records.push_back(Json{{"engine", std::move(r)}});
  size_t taken = 0;
  for (const auto& [path, modified] : src.worker_logs) {
    if (taken++ >= WORKER_LOG_FILES) break;
    auto tail = read_log_tail(path, WORKER_LOG_TAIL);
    if (!tail) continue;
    auto blocks = traceback_blocks(tail->text);
    if (blocks.empty()) continue;
    // Keeps the last blocks of the log, which are the newest.
    const size_t from = blocks.size() > TRACEBACKS_PER_LOG ? blocks.size() - TRACEBACKS_PER_LOG : 0;
    Json tbs = Json::array();
    for (size_t k = from; k < blocks.size(); ++k) tbs.push_back(middle_cap(clean(blocks[k], o, false), ERROR_RECORD_CHARS));
    records.push_back(Json{{"worker", Json{{"modified", local_iso(modified)}, {"tracebacks", tbs}}}});
  }
  if (src.frontend.is_object() && src.frontend.contains("errors") && src.frontend["errors"].is_array())
    for (const auto& e : src.frontend["errors"]) records.push_back(Json{{"frontend", e}});
  // Scrubber and options are captured by value because the shrinker is stored in the item and fit
  // can call it after collect has returned and its scrubber is gone.
  auto build = [s, o](const std::vector<Json>& sel) {
    Json doc{{"schema", DETAIL_SCHEMA},
             {"engine", Json::array()},
             {"worker", Json::array()},
             {"frontend", Json::array()}};
    for (const auto& r : sel) {
      auto it = r.begin();
      // Takes the single key as the name of the list and its value as the entry.
      doc[it.key()].push_back(it.value());
    }
    return json_form(finish(doc, s, o));
  };
  Item item;
  item.path = "detail-errors.json";
  item.data = build(records);
  item.shrink = list_shrinker(records, build);
  return {item};
}

std::vector<Item> collect_logs(const Sources& src, const DetailOptions& o, const Scrubber& s) {
  auto one = [&](const std::optional<fs::path>& path, size_t limit, const char* name) -> std::optional<Item> {
    if (!path) return std::nullopt;
    auto tail = read_rotated_log_tail(*path, limit);
    // A missing or empty log gives no item rather than an empty file in the bundle.
    if (!tail || tail->text.empty()) return std::nullopt;
    Item i;
    i.path = name;
    i.data = s.text(clean(tail->text, o, tail->uncertain));
    // Each call cuts the full scrubbed text again, not an earlier cut, so markers do not pile up
    // and the original size in them stays right.
    i.shrink = [data = i.data](size_t cap) -> std::optional<std::string> { return tail_cut(data, cap > 64 ? cap - 64 : cap); };
    if (tail->uncertain) i.original_bytes = tail->size;
    return i;
  };
  auto workers = [&]() -> std::optional<Item> {
    std::vector<std::string> parts;
    uint64_t original = 0, dropped = 0;
    bool cut = false;
    size_t n = 0;
    for (const auto& [path, modified] : src.worker_logs) {
      if (n++ >= WORKER_LOG_FILES) {
        std::error_code ec;
        auto size = fs::file_size(path, ec);
        // file_size returns a huge value on failure, so the error code decides whether it may be
        // added.
        dropped += ec ? 0 : size;
        continue;
      }
      auto tail = read_log_tail(path, WORKER_LOG_TAIL);
      if (!tail) continue;
      original += tail->size;
      cut = cut || tail->uncertain;
      parts.push_back("===== worker.log (modified " + local_iso(modified) + ") =====\n" +
                      clean(tail->text, o, tail->uncertain));
    }
    // With two logs more than WORKER_LOG_FILES, the text ends with a line saying that 2 were
    // omitted.
    if (src.worker_logs.size() > WORKER_LOG_FILES)
      parts.push_back("===== " + std::to_string(src.worker_logs.size() - WORKER_LOG_FILES) +
                      " older worker.log file(s) omitted (over the count cap of 3) =====");
    if (parts.empty() || n == 0) return std::nullopt;
    Item i;
    i.path = "detail-worker-log.txt";
    i.data = s.text(core::join(parts, "\n"));
    i.shrink = [data = i.data](size_t cap) -> std::optional<std::string> { return tail_cut(data, cap > 64 ? cap - 64 : cap); };
    // Set only when a log was really cut, since fit opens a truncation record for every item that
    // has it.
    if (cut) i.original_bytes = original;
    i.dropped_bytes = dropped;
    return i;
  };
  // The engine log's tail is read and scrubbed on a thread of its own
  // while the sidecar's and the workers' are here; a failure of the
  // engine log's still comes first, as it would reading one after the
  // other.
  auto app = std::async(std::launch::async, [&] { return one(src.app_log, APP_LOG_TAIL, "detail-app-log.txt"); });
  std::optional<Item> sidecar, worker;
  std::exception_ptr failed;
  try {
    sidecar = one(src.sidecar_log, SIDECAR_LOG_TAIL, "detail-sidecar-log.txt");
    worker = workers();
  } catch (...) {
    failed = std::current_exception();
  }
  // Waits for the engine log and throws its error if there is one; the saved error of the others
  // is reached only when this succeeds.
  std::optional<Item> engine = app.get();
  if (failed) std::rethrow_exception(failed);
  std::vector<Item> out;
  // The order counts in apply_quotas, where the engine log gets its share of the quota first and
  // the worker logs get what is left.
  for (auto* item : {&engine, &sidecar, &worker})
    if (*item) out.push_back(std::move(**item));
  return out;
}

std::vector<Item> collect_requests(const Sources& src, const DetailOptions&, const Scrubber&) {
  const size_t capacity = src.request_capacity;
  // Only the capacity is captured, by value, so the shrinker does not depend on the sources
  // staying alive.
  auto build = [capacity](const std::vector<Json>& sel) { return json_form(requests_document(sel, capacity)); };
  Item i;
  i.path = "detail-requests.json";
  i.data = build(src.requests);
  i.shrink = list_shrinker(src.requests, build);
  return {i};
}

// An audit row's path arguments as irreversible ids, a command only as
// its length (the local log keeps it as its card showed it), and the
// project and script of a command's start line left out.
Json audit_row(const Json& row) {
  static const std::set<std::string> kept = {".py",  ".dmp",  ".ips",  ".log",  ".pdf", ".png", ".svg",
                                             ".txt", ".wer",  ".zip",  ".hdmp", ".json", ".mdmp", ".crash"};
  Json out = row;
  if (out.is_object()) {
    out.erase("project");
    out.erase("script");
  }
  if (!out.is_object() || !out.contains("args")) return out;
  // The length is in code points. Other arguments pass through unchanged here and are scrubbed
  // with the finished document.
  if (out["args"].is_object() && out["args"].contains("argv") && out["args"]["argv"].is_string())
    out["args"]["argv"] = "<str len=" + std::to_string(core::utf8_code_points(out["args"]["argv"].get<std::string>())) + ">";
  // Arguments in any other form cannot be checked key by key, so they are replaced by an empty
  // object.
  if (!out["args"].is_object()) {
    out["args"] = Json::object();
    return out;
  }
  for (const char* k : {"path", "root"}) {
    if (!out["args"].contains(k) || !out["args"][k].is_string()) continue;
    const std::string v = out["args"][k].get<std::string>();
    std::string suffix;
    const std::string name = fs::path(v).filename().string();
    const size_t dot = name.rfind('.');
    // The suffix survives only if it is in the list: "Fig.PY" keeps ".py", "rows.csv" keeps
    // nothing, and ".env" has its dot at 0 and so counts as having no suffix.
    if (dot != std::string::npos && dot > 0) suffix = core::to_lower_ascii(name.substr(dot));
    out["args"][k] = "<path " + name_id(v) + (kept.count(suffix) ? suffix : "") + ">";
  }
  return out;
}

std::vector<Item> collect_runs(const Sources& src, const DetailOptions& o, const Scrubber& s) {
  std::vector<Json> records = engine_records(src, o, is_run_record, RUN_LOG_EVENTS, RUN_RECORD_CHARS);
  Json audit = Json::array();
  if (src.fix_audit.is_array())
    for (const auto& row : src.fix_audit) audit.push_back(audit_row(row));
  Json journey = src.fix_journey.is_array() ? src.fix_journey : Json::array();
  Json tasks = src.task_section;
  // Only the log events can shrink. Snapshots, journey and audit are in every build, so if they
  // alone exceed the cap the item cannot be made to fit and is dropped whole.
  auto build = [s, o, audit, journey, tasks](const std::vector<Json>& sel) {
    Json events = Json::array();
    for (const auto& r : sel) events.push_back(r);
    Json doc{{"schema", DETAIL_SCHEMA},
             {"note",
              "task snapshots are the frozen terminal projections (same as task-diagnostics.json); log_events are raw "
              "engine log records about renders / exports / script runs"},
             {"task_snapshots", tasks},
             {"fix_journey", journey},
             {"fix_audit", audit},
             {"log_events", events}};
    return json_form(finish(doc, s, o));
  };
  Item i;
  i.path = "detail-runs.json";
  i.data = build(records);
  i.shrink = list_shrinker(records, build);
  return {i};
}

std::vector<Item> collect_render_env(const Sources& src, const DetailOptions&, const Scrubber& s) {
  // Without a callback the category is simply absent. The item has no shrinker, so when it is over
  // its quota or fit has to cut it, it goes entirely.
  if (!src.render_env) return {};
  Item i;
  i.path = "detail-render-env.json";
  i.data = json_form(s.obj(src.render_env(s)));
  return {i};
}

}  // namespace

// Runs once per process, so a later call does not bring back a default that set_collector has
// replaced or removed. Categories not named here are skipped by collect until they are given a
// collector.
void register_default_collectors() {
  static std::once_flag once;
  std::call_once(once, [] {
    set_collector("errors", collect_errors);
    set_collector("logs", collect_logs);
    set_collector("requests", collect_requests);
    set_collector("render_env", collect_render_env);
    set_collector("runs", collect_runs);
  });
}

}  // namespace quorvel::diagdetail
