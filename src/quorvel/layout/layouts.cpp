#include "quorvel/layout/layouts.h"

#include "core/atomicio.h"
#include "core/threadcache.h"
#include "quorvel/base/config.h"
#include "quorvel/base/layoutdoc.h"
#include "quorvel/http/app.h"
#include "quorvel/layout/docnames.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <mutex>

namespace quorvel::layouts {

namespace {

std::mutex g_services_lock;
Services g_services;

// A plain exception whose type name tells what the file was.
struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

void set_services(Services s) {
  std::lock_guard<std::mutex> g(g_services_lock);
  g_services = std::move(s);
}

Services services() {
  Services s;
  {
    std::lock_guard<std::mutex> g(g_services_lock);
    s = g_services;
  }
  if (!s.bind_figure_snapshots) s.bind_figure_snapshots = [](Json&) { return SnapshotBinding{}; };
  if (!s.package_snapshots) s.package_snapshots = [](const Json&, const fs::path&) { return 0; };
  if (!s.glance_text) s.glance_text = [](const std::string& text, const std::string&) { return text; };
  if (!s.write_json)
    s.write_json = [](const fs::path& p, const Json& v, int indent) { return atomicio::write_json(p, v, indent); };
  return s;
}

namespace {

// Calls `fn` with every object of the document: of every canvas in a
// multi-canvas document, else of its own list; entries that are not
// objects are skipped.
template <typename F>
void for_each_doc_object(const Json& doc, F&& fn) {
  if (!doc.is_object()) return;
  auto schema = doc.find("schema");
  const bool multi = schema != doc.end() && schema->is_number() && !schema->is_boolean() && schema->get<double>() == 3;
  auto add = [&](const Json& list) {
    if (!list.is_array()) return;
    for (const auto& o : list)
      if (o.is_object()) fn(o);
  };
  if (multi) {
    auto canvases = doc.find("canvases");
    if (canvases == doc.end() || !canvases->is_array()) return;
    for (const auto& c : *canvases)
      if (c.is_object() && c.contains("objects")) add(c["objects"]);
  } else if (doc.contains("objects")) {
    add(doc["objects"]);
  }
}

}  // namespace

size_t doc_object_count(const Json& doc) {
  size_t n = 0;
  for_each_doc_object(doc, [&](const Json&) { ++n; });
  return n;
}

std::vector<Json> doc_objects(const Json& doc) {
  std::vector<Json> out;
  for_each_doc_object(doc, [&](const Json& o) { out.push_back(o); });
  return out;
}

fs::path data_layouts_dir() { return config::data_path({"layouts"}); }

fs::path layout_path(const std::string& name, const std::optional<fs::path>& base) {
  const std::string stem = docnames::sanitize(name, true);
  if (stem.empty()) throw http::HttpAbort{400};
  return (base ? *base : data_layouts_dir()) / (stem + ".json");
}

size_t stem_max_bytes() {
  return atomicio::NAME_MAX_BYTES - std::char_traits<char>::length(".json") - atomicio::TMP_SUFFIX_MAX_BYTES;
}

void require_fitting_stem(const std::string& stem) {
  if (stem.size() <= stem_max_bytes()) return;
  throw Error("name_too_long",
              "名字太长，磁盘上的文件名放不下（最多 " + std::to_string(stem_max_bytes()) + " 字节，一个汉字占 3 字节）",
              400, Json{{"max_bytes", stem_max_bytes()}});
}

Json json_body(const http::Request& req) {
  if (auto body = req.json()) return std::move(*body);
  if (layoutdoc::holds_non_finite_number(req.body))
    throw Error("non_finite_number", "排版里含有无法保存的数值（NaN 或 ∞）：non-finite number", 400);
  throw http::HttpAbort{400};
}

namespace {

// The spans in `bytes` of the objects binding reads: those of each canvas
// of a document whose `canvases` is a list, else the document's `objects`.
// `top` is what the rewrite of `bytes` gave; the items it holds are taken.
std::vector<core::JsonSpan> object_spans(const std::string& bytes, std::vector<core::JsonMemberSpan>& top) {
  auto member = [](std::vector<core::JsonMemberSpan>& members, const char* key) -> core::JsonMemberSpan* {
    for (auto& m : members)
      if (m.key == key) return &m;
    return nullptr;
  };
  auto* canvases = member(top, "canvases");
  if (canvases && bytes[canvases->begin] == '[') {
    std::vector<core::JsonSpan> out;
    for (const auto& canvas : canvases->items) {
      auto members = core::written_object_members(bytes, canvas.begin);
      if (const auto* list = member(members, "objects"))
        for (const auto& item : core::written_array_items(bytes, list->begin)) out.push_back(item);
    }
    return out;
  }
  auto* objects = member(top, "objects");
  return objects ? std::move(objects->items) : std::vector<core::JsonSpan>{};
}

}  // namespace

namespace {

// A stand-in member's key: a control character no key of the entry begins
// with, then its number.
constexpr char STAND_IN = '\x01';

bool is_stand_in(std::string_view key) { return !key.empty() && key[0] == STAND_IN; }

// A panel entry as parsed for binding: when only the members that binding
// names were parsed, where in the bytes the members that each stand-in
// member holds the place of lie, and where each member of the entry as
// parsed lies (a stand-in's key and value begin together, where its run
// does).
struct Partial {
  bool partial = false;
  std::vector<std::pair<size_t, size_t>> rest;
  struct Written {
    size_t key_begin, begin, end;
  };
  std::vector<Written> members;
};

// The panel entries of a stored document: each in document order, and
// where it lies in the bytes.
struct PanelEntries {
  Json panels;  // {"objects": [...]}
  std::vector<std::pair<size_t, size_t>> spans;
  std::vector<Partial> partials;
};

// The value of a member written in the stored form: a string with no escape
// is its bytes between the quotes, anything else is parsed.
Json written_value(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.find('\\') == std::string_view::npos)
    return Json(std::string(text.substr(1, text.size() - 2)));
  return core::parse_json(text);
}

// A panel entry (an object in the stored form at `at`) with only the
// members in `wanted` (which names "type") parsed, each run of other members standing
// in as one member whose key is STAND_IN and its number, of value null;
// where each run lies goes to `part.rest`, and where each member of the
// entry as parsed lies to `part.members`. Nothing when a key has an escape
// or begins with STAND_IN (the entry is then parsed whole). `members`
// holds the entry's members while it is read.
std::optional<Json> partial_entry(const std::string& bytes, size_t at, const std::vector<std::string_view>& wanted,
                                  Partial& part, std::vector<core::JsonMemberView>& members) {
  core::written_object_members(bytes, at, members);
  // A run of other members stands in before and after each parsed one.
  const size_t most = std::min(members.size(), 2 * wanted.size() + 1);
  Json entry = Json::object();
  entry.get_ref<Json::object_t&>().reserve(most);
  part.members.reserve(most);
  bool in_run = false;
  for (const auto& m : members) {
    if (is_stand_in(m.key) || m.key.find('\\') != std::string_view::npos) return std::nullopt;
    // The stored form writes a member as `"key": value`.
    const size_t key_begin = m.begin - m.key.size() - 4;
    if (std::find(wanted.begin(), wanted.end(), m.key) != wanted.end()) {
      entry[std::string(m.key)] = written_value(std::string_view(bytes).substr(m.begin, m.end - m.begin));
      part.members.push_back({key_begin, m.begin, m.end});
      in_run = false;
      continue;
    }
    if (in_run) {
      part.rest.back().second = m.end;
      part.members.back().end = m.end;
      continue;
    }
    part.rest.emplace_back(key_begin, m.end);
    part.members.push_back({key_begin, key_begin, m.end});
    entry[std::string(1, STAND_IN) + std::to_string(part.rest.size() - 1)] = nullptr;
    in_run = true;
  }
  return entry;
}

// Whether a bound entry that was parsed in part is written as the entry
// in `bytes` it was parsed from: the same members in the same order, each
// stand-in in its place, each other member's value written as it was.
// `scratch` holds each value's written form in turn.
bool written_as_before(const std::string& bytes, const Json& bound, const Partial& part,
                       std::string& scratch) {
  if (!bound.is_object() || bound.size() != part.members.size()) return false;
  size_t k = 0, stand_ins = 0;
  for (auto it = bound.begin(); it != bound.end(); ++it, ++k) {
    const auto& m = part.members[k];
    const std::string& key = it.key();
    if (m.begin == m.key_begin) {
      // A stand-in: its own key, by number, and still null.
      size_t n = SIZE_MAX;
      if (!is_stand_in(key) || std::from_chars(key.data() + 1, key.data() + key.size(), n).ptr != key.data() + key.size() ||
          n != stand_ins++ || !it->is_null())
        return false;
      continue;
    }
    // The written key has no escape: a key of the same bytes is written so.
    if (m.key_begin + key.size() + 4 != m.begin || bytes.compare(m.key_begin + 1, key.size(), key) != 0) return false;
    // A string written with no escape is written as its bytes between the
    // quotes: the same bytes are the same value.
    const std::string_view was(bytes.data() + m.begin, m.end - m.begin);
    if (it->is_string()) {
      const std::string& now = it->get_ref<const std::string&>();
      if (was.size() == now.size() + 2 && was.front() == '"' && was.substr(1, now.size()) == now &&
          was.find('\\') == std::string_view::npos)
        continue;
    }
    scratch.clear();
    core::append_json(scratch, *it, {core::DumpOptions::Separators::Python, -1, false, false});
    if (bytes.compare(m.begin, m.end - m.begin, scratch) != 0) return false;
  }
  return true;
}

// The stored form of a bound entry that was parsed in part: its members in
// their order, each stand-in replaced by the members it held the place of.
std::string whole_entry(const std::string& bytes, const Json& bound, const std::vector<std::pair<size_t, size_t>>& rest) {
  std::string out = "{";
  for (auto it = bound.begin(); it != bound.end(); ++it) {
    if (out.size() > 1) out += ", ";
    if (is_stand_in(it.key())) {
      const auto [begin, end] = rest.at(std::stoul(it.key().substr(1)));
      out.append(bytes, begin, end - begin);
    } else {
      out += atomicio::dumps_json(Json(it.key()), -1);
      out += ": ";
      out += atomicio::dumps_json(*it, -1);
    }
  }
  out += '}';
  return out;
}

// The entries that may be panels among objects [from, to) of a stored
// document, each with where it lies and how it was parsed.
struct ParsedObjects {
  std::vector<Json> entries;
  std::vector<std::pair<size_t, size_t>> spans;
  std::vector<Partial> partials;
};

ParsedObjects parse_objects(const StoredDocument& doc, size_t from, size_t to,
                            const std::vector<std::string_view>& wanted) {
  // A panel entry's own "type" member is written as `"type": "panel"`: an
  // entry without that text is no panel and is never parsed. When binding names
  // the members it reads, only those are parsed, entry by entry; the
  // others are parsed whole, as one list.
  ParsedObjects out;
  std::vector<core::JsonMemberView> members;
  std::string list = "[";
  std::vector<size_t> whole;  // indexes of the entries in `list`
  static constexpr std::string_view PANEL_TYPE = "\"type\": \"panel\"";
  const std::boyer_moore_horspool_searcher panel_type(PANEL_TYPE.begin(), PANEL_TYPE.end());
  out.spans.reserve(to - from);
  out.partials.reserve(to - from);
  out.entries.reserve(to - from);
  for (size_t k = from; k < to; ++k) {
    const core::JsonSpan span = doc.objects[k];
    const std::string_view text(doc.bytes.data() + span.begin, span.end - span.begin);
    if (text.front() != '{' || std::search(text.begin(), text.end(), panel_type) == text.end()) continue;
    Partial part;
    std::optional<Json> entry;
    if (!wanted.empty()) entry = partial_entry(doc.bytes, span.begin, wanted, part, members);
    if (entry) {
      part.partial = true;
      out.entries.push_back(std::move(*entry));
    } else {
      part.rest.clear();
      part.members.clear();
      if (list.size() > 1) list += ',';
      list += text;
      whole.push_back(out.entries.size());
      out.entries.emplace_back();
    }
    out.spans.emplace_back(span.begin, span.end);
    out.partials.push_back(std::move(part));
  }
  if (!whole.empty()) {
    list += ']';
    Json parsed = core::parse_json(list);
    for (size_t k = 0; k < whole.size(); ++k) out.entries[whole[k]] = std::move(parsed[k]);
  }
  return out;
}

// Objects read on the calling thread alone; a document with more has its
// second half read on a kept thread meanwhile.
constexpr size_t PARSED_ON_ONE_THREAD = 256;

// The panel entries among the objects of a stored document.
PanelEntries panel_entries(const StoredDocument& doc) {
  const std::vector<std::string> named = services().panel_members;
  std::vector<std::string_view> wanted(named.begin(), named.end());
  if (!named.empty() && std::find(named.begin(), named.end(), "type") == named.end()) wanted.emplace_back("type");
  const size_t n = doc.objects.size();
  std::vector<ParsedObjects> parts;
  if (n <= PARSED_ON_ONE_THREAD) {
    parts.push_back(parse_objects(doc, 0, n, wanted));
  } else {
    auto later = core::start_on_kept_thread([&] { return parse_objects(doc, n / 2, n, wanted); }, "panel-parse");
    parts.push_back(parse_objects(doc, 0, n / 2, wanted));
    parts.push_back(later.get());
  }
  PanelEntries out{Json{{"objects", Json::array()}}, {}, {}};
  Json& bound = out.panels["objects"];
  for (auto& part : parts) {
    for (size_t i = 0; i < part.spans.size(); ++i) {
      if (core::json_str(part.entries[i], "type") != "panel") continue;
      bound.push_back(std::move(part.entries[i]));
      out.spans.push_back(part.spans[i]);
      out.partials.push_back(std::move(part.partials[i]));
    }
  }
  return out;
}

}  // namespace

std::optional<StoredDocument> stored_document(const http::Request& req, bool panels, core::JsonSink* sink) {
  std::vector<core::JsonMemberSpan> top;
  auto bytes = core::rewrite_json(req.body, core::DumpOptions{}, core::JSON_MAX_DEPTH, &top, sink);
  if (!bytes || bytes->empty() || (*bytes)[0] != '{') return std::nullopt;
  Json schema;
  bool has_canvases = false;
  for (const auto& m : top) {
    const std::string_view value(bytes->data() + m.begin, m.end - m.begin);
    if (m.key == "schema") schema = core::parse_json(value);
    else if (m.key == "canvases") has_canvases = value.size() > 2 && value.front() == '[';
  }
  layoutdoc::validate_document_head(schema, has_canvases);
  StoredDocument doc{std::move(*bytes), {}};
  if (panels) doc.objects = object_spans(doc.bytes, top);
  return doc;
}

SnapshotBinding bind_stored_document(const StoredDocument& doc, std::optional<std::string>& rebound) {
  PanelEntries entries = panel_entries(doc);
  if (entries.spans.empty()) return {};
  SnapshotBinding binding = services().bind_figure_snapshots(entries.panels);
  const Json& bound = entries.panels["objects"];
  std::string out, scratch;
  size_t copied = 0;
  for (size_t i = 0; i < entries.spans.size(); ++i) {
    const auto [begin, end] = entries.spans[i];
    const Partial& part = entries.partials[i];
    std::string entry;
    if (part.partial) {
      if (written_as_before(doc.bytes, bound.at(i), part, scratch)) continue;
      entry = whole_entry(doc.bytes, bound.at(i), part.rest);
    } else {
      entry = atomicio::dumps_json(bound.at(i), -1);
    }
    if (doc.bytes.compare(begin, end - begin, entry) == 0) continue;
    if (out.empty()) out.reserve(doc.bytes.size() + 256 * entries.spans.size());
    out.append(doc.bytes, copied, begin - copied);
    out += entry;
    copied = end;
  }
  // Hundreds of small values whose freeing would hold up the write.
  core::release_on_kept_thread(std::move(entries));
  if (copied == 0) return binding;
  out.append(doc.bytes, copied, std::string::npos);
  rebound = std::move(out);
  return binding;
}

fs::path project_layout_dir(const http::ProjectPtr& ctx) {
  return ctx ? config::project_store_dir(ctx->path) : data_layouts_dir();
}

std::vector<fs::path> layout_read_dirs(const http::ProjectPtr& ctx) {
  if (!ctx) return {data_layouts_dir()};
  return {config::project_store_dir(ctx->path), ctx->path / "canvases", data_layouts_dir()};
}

fs::path project_layout_target(const std::string& name, const http::ProjectPtr& ctx) {
  const fs::path dir = config::project_store_dir(ctx->path);
  const fs::path target = layout_path(name, dir);
  const Error outside("layout_outside_project", "排版文件只能保存在当前项目的 quorvelfile/ 里", 400);
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(ctx->path, ec);
  if (ec) throw outside;
  const fs::path real_dir = fs::weakly_canonical(dir, ec);
  if (ec) throw outside;
  const std::string root_s = real_root.string(), dir_s = real_dir.string();
  if (!(dir_s == root_s || dir_s.rfind(root_s + "/", 0) == 0)) throw outside;
  if (fs::is_symlink(fs::symlink_status(target, ec))) throw outside;
  return target;
}

void serve_document(const fs::path& path, http::Response& res) {
  std::string bytes;
  try {
    bytes = atomicio::read_file(path);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT || e.code().value() == ENOTDIR || e.code().value() == EISDIR)
      throw http::HttpAbort{404};
    throw;
  }
  try {
    (void)layoutdoc::loads_document(bytes);
  } catch (const layoutdoc::DocumentError& e) {
    if (e.code() == "non_finite_on_disk") throw;
    throw ValueError(e.message());
  }
  res.status = 200;
  res.content_type = "application/json";
  res.body = std::move(bytes);
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Quorvel-Revision", atomicio::revision_of(res.body));
}

bool revision_conflict(const std::string& base, const std::optional<std::string>& current) {
  if (base == REVISION_ABSENT) return current.has_value();
  if (!current) return false;
  return *current != base;
}

Json external_change(const std::optional<std::string>& current, const fs::path& path) {
  return Json{{"error", "磁盘上的这份排版已被 Quorvel 之外的改动覆盖过"},
              {"code", "external_change"},
              {"revision", current ? Json(*current) : Json(nullptr)},
              {"summary", document_summary(path)}};
}

Json revision_unreadable() {
  return Json{{"error", "磁盘上的这份文件读不出来，无法确认它的内容，这次没有写入"}, {"code", "revision_unreadable"}};
}

Json document_summary(const fs::path& path) {
  auto bytes = atomicio::try_read_file(path);
  if (!bytes) return nullptr;
  Json doc;
  try {
    doc = layoutdoc::loads_document(*bytes);
  } catch (...) {
    return nullptr;
  }
  if (!doc.is_object()) return nullptr;
  struct stat st;
  long long mtime_ms = 0;
  if (::stat(path.c_str(), &st) == 0)
    mtime_ms = static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  Json out = Json::object();
  out["schema"] = doc.contains("schema") ? doc["schema"] : Json(nullptr);
  out["canvases"] = doc.contains("canvases") && doc["canvases"].is_array() ? doc["canvases"].size() : size_t(1);
  out["objects"] = doc_object_count(doc);
  out["updatedAt"] = doc.contains("updatedAt") ? doc["updatedAt"] : Json(nullptr);
  out["mtime"] = mtime_ms;
  out["name"] = doc.contains("project") && doc["project"].is_object() && doc["project"].contains("name")
                    ? doc["project"]["name"]
                    : Json(nullptr);
  out["revision"] = atomicio::revision_of(*bytes);
  return out;
}

bool is_read_only_failure(const std::exception& e) {
  const auto* w = dynamic_cast<const atomicio::AtomicWriteError*>(&e);
  if (!w) return false;
  const int c = w->cause_errno();
  return c == EROFS || c == EACCES || c == EPERM;
}

}  // namespace quorvel::layouts
