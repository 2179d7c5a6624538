// The panel routes: the listing of the open project's panels, the figure
// stem of a file, the cached PNG preview of a panel and the raw panel file.
// Panel bytes leave the engine only through safe resolution, and SVG only
// after a check of the very bytes that are sent.
#include "core/atomicio.h"
#include "core/log.h"
#include "core/mappedfile.h"
#include "core/parallel.h"
#include "core/strutil.h"
#include "core/threadcache.h"
#include "quorvel/capture/bakedbaseline.h"
#include "quorvel/rendercore/codecs/originalfacts.h"
#include "quorvel/project/open/assetfacts.h"
#include "quorvel/project/registry/entryfresh.h"
#include "quorvel/project/open/project_refresh.h"
#include "quorvel/project/open/readiness.h"
#include "quorvel/base/config.h"
#include "quorvel/rendercore/preview.h"
#include "quorvel/http/app.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/project/open/panels.h"
#include "quorvel/project/routes.h"
#include "quorvel/rendercore/pdfbackend.h"
#include "quorvel/rendercore/svg/svgasset.h"
#include "quorvel/rendercore/codecs/tiffprobe.h"
#include "quorvel/base/logsafe.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quorvel::http {

namespace fs = std::filesystem;

namespace {

std::mutex g_baked_mu;

Json load_baked_default(const ProjectPtr& ctx) {
  auto text = atomicio::try_read_file(baked_store_path(ctx->id));
  if (!text) return Json::object();
  auto j = core::try_parse_json(*text);
  return j && j->is_object() ? std::move(*j) : Json::object();
}

BakedBaselines& baked_slot() {
  static BakedBaselines b{load_baked_default, [](const Json& version, const fs::path& file) {
                            return bakedbaseline::baseline_matches_file(version, file);
                          }};
  return b;
}

BakedBaselines baked_hooks() {
  std::lock_guard<std::mutex> g(g_baked_mu);
  return baked_slot();
}

struct FileStat {
  long long mtime_s = 0;
  long long mtime_ns = 0;
  long long size = 0;
};

FileStat stat_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat");
  return {static_cast<long long>(st.st_mtim.tv_sec),
          static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
          static_cast<long long>(st.st_size)};
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "open");
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "read");
  return data;
}

std::string http_date(long long t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<long long> parse_http_date(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end) return std::nullopt;
  return static_cast<long long>(timegm(&tm));
}

bool etag_matches(const std::string& header, const std::string& etag) {
  for (const auto& raw : core::split(header, ',')) {
    std::string t = core::trim(raw);
    if (t == "*") return true;
    if (core::starts_with(t, "W/")) t = t.substr(2);
    if (t == etag) return true;
  }
  return false;
}

// Sends bytes with an entity tag and a modification time; answers 304 when
// the request's conditional headers still match (the entity tag first,
// else the modification time).
void send_conditional(const Request& req, Response& res, std::string body, const std::string& content_type,
                      const std::string& tag, long long mtime) {
  const std::string etag = "\"" + tag + "\"";
  res.set_header("ETag", etag);
  res.set_header("Last-Modified", http_date(mtime));
  res.set_header("Cache-Control", "no-cache");
  bool fresh = false;
  if (req.has_header("If-None-Match")) {
    fresh = etag_matches(req.header("If-None-Match"), etag);
  } else if (req.has_header("If-Modified-Since")) {
    auto since = parse_http_date(req.header("If-Modified-Since"));
    fresh = since && mtime <= *since;
  }
  res.content_type = content_type;
  if (fresh) {
    res.status = 304;
    res.body.clear();
    return;
  }
  res.status = 200;
  res.body = std::move(body);
}

std::string panel_content_type(const fs::path& p) {
  std::string ext = core::to_lower_ascii(p.extension().string());
  if (ext == ".pdf") return "application/pdf";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".tif" || ext == ".tiff") return "image/tiff";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

std::string slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

Json unsupported_entry(const std::string& id, const fs::path& file, const std::string& folder,
                       const std::string& code) {
  return Json{{"id", id}, {"name", file.filename().string()}, {"folder", folder}, {"code", code}};
}

// The `w` query: an integer, 400 when absent.
long long width_param(const Request& req) {
  if (!req.has_param("w")) return 400;
  std::string text = core::trim(req.param("w"));
  long long w = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), w);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    throw Error("invalid_width", "预览宽度 w 必须是整数", 400);
  return w;
}

void preview_route(Request& req, Response& res) {
  rendercore::pdfbackend::selected();
  const long long w = width_param(req);
  const int width = render_bucket(w);
  const std::string id = req.param("id");
  fs::path file = safe_resolve(id);
  if (core::to_lower_ascii(file.extension().string()) == ".svg") return svg_asset_response(file, res);
  auto cache = rendercore::pdfbackend::preview_cache(config::data_dir() / "cache",
                                                     rendercore::PREVIEW_MAX_BYTES);
  fs::path png;
  try {
    png = cache->get(id, file, width, false, 0, true);
  } catch (const rendercore::PreviewError& e) {
    if (e.code() == "render_queue_full") {
      // Back-pressure: the interface retries the image.
      res.set_json(Json{{"error", e.message()}, {"code", e.code()}}, 503);
      res.set_header("Retry-After", "1");
      return;
    }
    log::error("quorvel", "预览渲染失败 %s: %s", id, e.message());
    res.set_json(Json{{"error", e.message()}, {"code", e.code()}}, 500);
    return;
  }
  std::string bytes;
  FileStat st;
  try {
    bytes = read_bytes(png);
    st = stat_of(png);
  } catch (...) {
    cache->release(png);
    throw;
  }
  cache->release(png);
  send_conditional(req, res, std::move(bytes), "image/png", png.stem().string(), st.mtime_s);
}

void file_route(Request& req, Response& res) {
  fs::path file = safe_resolve(req.param("id"));
  if (core::to_lower_ascii(file.extension().string()) == ".svg") return svg_asset_response(file, res);
  FileStat before = stat_of(file);
  std::string bytes = read_bytes(file);
  char tag[64];
  std::snprintf(tag, sizeof tag, "%llx-%llx", before.mtime_ns, before.size);
  send_conditional(req, res, std::move(bytes), panel_content_type(file), tag, before.mtime_s);
}

}  // namespace

int render_bucket(long long w) {
  for (int b : RENDER_BUCKETS)
    if (b >= w) return b;
  return RENDER_BUCKETS.back();
}

BakedBaselines set_baked_baselines(BakedBaselines hooks) {
  std::lock_guard<std::mutex> g(g_baked_mu);
  std::swap(baked_slot(), hooks);
  return hooks;
}

fs::path baked_store_path(const std::string& project_id) {
  return config::data_dir() / "baked_overrides" / (project_id + ".json");
}

std::optional<Json> baseline_version(const std::string& stem, const Json& baked) {
  if (!baked.is_object()) return std::nullopt;
  auto it = baked.find(stem);
  if (it == baked.end() || !it->is_object()) return std::nullopt;
  auto v = it->find("versions");
  if (v == it->end() || !v->is_array() || v->empty()) return std::nullopt;
  return v->back();
}

namespace {

// What measuring one asset gave: the TIFF code that keeps it out of the
// listing, its facts, or a failure.
struct Measured {
  std::optional<std::string> tiff_code;
  std::shared_ptr<const assetfacts::Facts> facts;
  bool failed = false;
};

Measured measure(const fs::path& file, const std::string& kind) {
  Measured m;
  const std::string ext = core::to_lower_ascii(file.extension().string());
  if (ext == ".tif" || ext == ".tiff") {
    try {
      rendercore::tiffprobe::check(file);
    } catch (const rendercore::tiffprobe::UnsupportedTiff& e) {
      m.tiff_code = e.code();
      return m;
    } catch (const std::exception&) {
      // Unreadable on the way: judged again by the probe below.
    }
  }
  try {
    Json probe, spec;
    if (kind == "raster") {
      // One read of the file gives its header and its declared density,
      // the same answers as the header probe and the density reader give
      // when each reads the file by itself.
      bool regular = false;
      const std::string bytes = atomicio::read_file(file, regular);
      probe = rendercore::pdfbackend::probe_raster_bytes(bytes, file);
      spec = originalfacts::asset_spec(file, kind, probe, bytes, regular);
    } else {
      probe = kind == "svg" ? rendercore::svgasset::measure(file) : rendercore::pdfbackend::probe_asset(file, kind);
      spec = originalfacts::asset_spec(file, kind, probe);
    }
    m.facts = std::make_shared<const assetfacts::Facts>(
        assetfacts::Facts{kind, std::nullopt, std::move(probe), std::move(spec)});
  } catch (const std::exception&) {
    m.failed = true;
  }
  return m;
}

// Builds the facts of a PDF from its probe.
Measured pdf_measured(const fs::path& file, const rendercore::facade::PdfProbe& probe) {
  Measured m;
  if (!probe.probe) {
    m.failed = true;
    return m;
  }
  try {
    Json spec = originalfacts::asset_spec(file, "pdf", *probe.probe);
    m.facts = std::make_shared<const assetfacts::Facts>(assetfacts::Facts{"pdf", std::nullopt, *probe.probe, std::move(spec)});
  } catch (const std::exception&) {
    m.failed = true;
  }
  return m;
}

// A listing body at least this large has its pages made present before it
// is written.
constexpr size_t PREFAULT_BODY_MIN = 1 << 20;

// A large body is filled by up to this many threads, this many entries at a time.
constexpr size_t BODY_THREADS_MAX = 4, BODY_CHUNK = 512;

// At most this many threads measure (and never more than the machine has).
constexpr size_t MEASURE_THREADS_MAX = 8;
// Look-ups that are worth one more thread of their own.
constexpr size_t LOOK_UPS_PER_THREAD = 256;
// New entries that are worth one more thread of their own; they are handed
// to the threads this many at a time.
constexpr size_t ENTRIES_PER_THREAD = 64, ENTRIES_PUBLISHED = 16;

// What the measuring threads do besides measuring, each on the thread that
// does it.
struct MeasuringHooks {
  // Asset i is about to be measured: makes its path.
  std::function<void(size_t)> before;
  // After the measuring, rest(0) to rest(rest_count - 1), in no set order.
  size_t rest_count = 0;
  std::function<void(size_t)> rest;
};

// Measures the given assets on threads that start at once, so that the
// caller goes on meanwhile (the listing works out its readiness facts):
// each thread reads raster headers, SVG files and PDF page sizes (in this
// process where the file allows); the PDFs this process cannot read are
// handed to the render child in batched requests once the threads are
// done. The caller joins them when it asks for the results. Results by
// index.
class Measuring {
 public:
  Measuring(std::vector<std::pair<fs::path, std::string>>& assets, const std::vector<size_t>& todo,
            MeasuringHooks hooks)
      : assets_(assets), todo_(todo), hooks_(std::move(hooks)), out_(assets.size()) {
    const size_t hw = core::usable_cpus();
    const size_t threads = std::min<size_t>(
        {MEASURE_THREADS_MAX, hw, std::max<size_t>(1, todo.size() / 8 + hooks_.rest_count / LOOK_UPS_PER_THREAD)});
    for (size_t t = 1; t < threads; ++t) pool_.emplace_back([this] { lane(); });
  }
  Measuring(const Measuring&) = delete;
  Measuring& operator=(const Measuring&) = delete;
  ~Measuring() { join(); }

  // Takes part in what is left, waits for the other threads, asks the
  // render child for the rest, gives the results.
  std::vector<std::optional<Measured>> finish() {
    lane();
    join();
    std::sort(for_child_.begin(), for_child_.end());
    std::vector<fs::path> files;
    for (size_t i : for_child_) files.push_back(assets_[i].first);
    std::vector<rendercore::facade::PdfProbe> probes;
    try {
      if (!files.empty()) probes = rendercore::pdfbackend::probe_pdf_assets(files);
    } catch (const std::exception& e) {
      // No back end to ask (it cannot be loaded): every PDF fails, as each
      // probe of its own would.
      probes.assign(files.size(), rendercore::facade::PdfProbe{std::nullopt, e.what()});
    }
    for (size_t k = 0; k < files.size(); ++k) out_[for_child_[k]] = pdf_measured(files[k], probes[k]);
    return std::move(out_);
  }

 private:
  void lane() {
    for (size_t k; (k = next_.fetch_add(1)) < todo_.size();) {
      const size_t i = todo_[k];
      hooks_.before(i);
      const auto& [file, kind] = assets_[i];
      if (kind != "pdf") {
        out_[i] = measure(file, kind);
      } else if (std::optional<core::Json> probe = rendercore::pdfbackend::probe_pdf_in_process(file)) {
        out_[i] = pdf_measured(file, rendercore::facade::PdfProbe{std::move(probe), {}});
      } else {
        std::lock_guard<std::mutex> g(mu_);
        for_child_.push_back(i);
      }
    }
    for (size_t k; (k = next_rest_.fetch_add(1)) < hooks_.rest_count;) hooks_.rest(k);
  }
  void join() {
    for (auto& t : pool_)
      if (t.joinable()) t.join();
  }

  const std::vector<std::pair<fs::path, std::string>>& assets_;
  const std::vector<size_t>& todo_;
  const MeasuringHooks hooks_;
  std::vector<std::optional<Measured>> out_;
  std::atomic<size_t> next_{0}, next_rest_{0};
  std::mutex mu_;
  std::vector<size_t> for_child_;  // PDFs the render child measures
  std::vector<std::thread> pool_;
};

// A panel's fields in the listing's order, each given to put(key, value);
// `baked(put)` gives what a baked baseline adds. Throws where the entry
// cannot be made (a spec without its size, a record that is no object).
template <class Put, class Baked>
void panel_fields(Put&& put, const std::string& id, const fs::path& file, const std::string& kind,
                  const std::string& folder, long long mtime_s, const assetfacts::Facts& known,
                  const std::string& stem, const std::optional<Json>& info, const readiness::CapabilityMap& caps,
                  Baked&& baked) {
  const std::string name = file.stem().string();
  put("id", id);
  put("name", name);
  put("folder", folder);
  put("mtime", mtime_s);
  const Json& spec = known.spec;
  put("kind", kind);
  put("native_w_mm", spec.at("logical_w_mm"));
  put("native_h_mm", spec.at("logical_h_mm"));
  put("original_spec", spec);
  if (spec.contains("px_w") && !spec["px_w"].is_null()) {
    put("px_w", spec["px_w"]);
    put("px_h", spec["px_h"]);
  }
  if (stem != name) put("stem", stem);
  if (info) {
    // A field the record lacks is null, as reading it from a copy of the
    // record gives; a record that is no object cannot be read.
    if (!info->is_object() && !info->is_null()) throw std::invalid_argument("registry record is no object");
    static const Json NONE(nullptr);
    auto field = [&](const char* key) -> const Json& {
      return info->is_object() && info->contains(key) ? (*info)[key] : NONE;
    };
    put("script", field("script"));
    put("cost", field("cost"));
    baked(put);
  }
  if (auto cap = caps.find(id); cap != caps.end()) put("capability", cap->second);
}

// A panel's entry in the listing, with what `baked` adds.
template <class Baked>
Json panel_entry(const std::string& id, const fs::path& file, const std::string& kind, const std::string& folder,
                 long long mtime_s, const assetfacts::Facts& known, const std::string& stem,
                 const std::optional<Json>& info, const readiness::CapabilityMap& caps, Baked&& baked) {
  Json entry = Json::object();
  entry.get_ref<Json::object_t&>().reserve(16);
  panel_fields([&](const char* key, const auto& value) { entry[key] = value; }, id, file, kind, folder, mtime_s,
               known, stem, info, caps, baked);
  return entry;
}

// Whether a panel's entry without a baked baseline can be made: throws as
// making it would, and makes nothing.
void check_panel_entry(const std::string& id, const fs::path& file, const std::string& kind,
                       const std::string& folder, long long mtime_s, const assetfacts::Facts& known,
                       const std::string& stem, const std::optional<Json>& info,
                       const readiness::CapabilityMap& caps) {
  panel_fields([](const char*, const auto&) {}, id, file, kind, folder, mtime_s, known, stem, info, caps,
               [](auto&&) {});
}

// What the writer refused while an entry was written.
struct EntryRefused {
  std::exception_ptr error;
};

// Appends the text dump_json gives of that entry, written field by field
// (no entry is built). Throws what check_panel_entry throws where the entry
// cannot be made, and EntryRefused where the writer refuses a value before
// that: then whether the entry can be made at all is still to be asked.
void write_panel_entry(std::string& out, const std::string& id, const fs::path& file, const std::string& kind,
                       const std::string& folder, long long mtime_s, const assetfacts::Facts& known,
                       const std::string& stem, const std::optional<Json>& info,
                       const readiness::CapabilityMap& caps) {
  bool first = true;
  auto put = [&](const char* key, const auto& value) {
    out += first ? "{\"" : ", \"";
    first = false;
    out += key;  // the keys are plain ASCII names
    out += "\": ";
    using Value = std::decay_t<decltype(value)>;
    try {
      if constexpr (std::is_same_v<Value, Json>) {
        core::append_json(out, value);
      } else if constexpr (std::is_same_v<Value, std::string>) {
        core::append_json_quote(out, value);
      } else {
        static_assert(std::is_same_v<Value, long long>);
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
      }
    } catch (...) {
      throw EntryRefused{std::current_exception()};
    }
  };
  panel_fields(put, id, file, kind, folder, mtime_s, known, stem, info, caps, [](auto&&) {});
  out += '}';
}

}  // namespace

std::string panels_listing() {
  ProjectPtr ctx = current_ctx();
  BakedBaselines baked_hooks_now = baked_hooks();
  Json baked = baked_hooks_now.load ? baked_hooks_now.load(ctx) : Json::object();
  std::error_code ec;
  fs::path root = fs::weakly_canonical(ctx->path, ec);
  if (ec) root = ctx->path;
  project_refresh::WalkOptions walk;
  walk.reg = ctx->registry;
  walk.threads = true;
  // Below a resolved root each file is root / (the walk's relative path),
  // which is then its id; otherwise the id is worked out from the path.
  const bool resolved_root = !ec && root.is_absolute() && root == root.lexically_normal() &&
                             (root.native().size() == 1 || root.native().back() != '/');
  std::vector<project_refresh::WalkedAsset> walked = project_refresh::walk_assets(root, walk);
  // (file, kind) of each asset; below a resolved root a file's path is made
  // only when something asks for it (most listings need none).
  std::vector<std::pair<fs::path, std::string>> assets(walked.size());
  readiness::AssetRows rows;
  rows.reserve(walked.size());
  for (size_t i = 0; i < walked.size(); ++i) {
    project_refresh::WalkedAsset& a = walked[i];
    assets[i].second = a.kind;
    if (resolved_root) {
      rows.emplace_back(std::move(a.rel), std::move(a.kind));
    } else {
      assets[i].first = root / a.rel;
      rows.emplace_back(assets[i].first.lexically_relative(root).string(), std::move(a.kind));
    }
  }
  // Each file's stat as the walk took it (nothing where that failed).
  auto stat_at = [&](size_t i) -> const std::optional<struct stat>& { return walked[i].st; };
  auto file_of = [&](size_t i) -> const fs::path& {
    fs::path& file = assets[i].first;
    if (file.empty()) file = root / rows[i].first;
    return file;
  };
  // What the cache remembers of every asset, asked once; every asset the
  // walk stat'ed whose facts are not remembered is measured on threads
  // while the readiness facts are worked out here; the listing below takes
  // the results in order.
  const std::shared_ptr<assetfacts::Cache> facts_cache = assetfacts::cache_of(ctx->id);
  std::vector<assetfacts::Remembered> remembered = facts_cache->recall(rows);
  size_t held = 0;  // listed ids the cache holds (found, or stored below)
  std::vector<size_t> todo;
  for (size_t i = 0; i < assets.size(); ++i) {
    if (remembered[i].present) ++held;
    if (stat_at(i) && !remembered[i].facts_for(assets[i].second, assetfacts::identity_of(*stat_at(i)))) todo.push_back(i);
  }
  // Each asset's figure stem and registry record, looked up on the
  // measuring threads where that changes nothing (nothing where the record's
  // script may need its entry reconciled: the listing below asks in order,
  // and reconciles). Each script is judged once.
  std::vector<std::optional<std::pair<std::string, std::optional<Json>>>> looked_up(assets.size());
  std::mutex judged_mu;
  std::unordered_map<std::string, bool> judged;  // script -> whether it may need reconciling
  auto may_reconcile = [&](const std::string& script) {
    {
      std::lock_guard<std::mutex> g(judged_mu);
      if (auto it = judged.find(script); it != judged.end()) return it->second;
    }
    const bool may = entryfresh::may_reconcile(ctx->path, script);
    std::lock_guard<std::mutex> g(judged_mu);
    judged.emplace(script, may);
    return may;
  };
  auto look_up = [&](size_t i) {
    try {
      looked_up[i] = disk_panel_rel_unchanged(ctx, slashes(rows[i].first), may_reconcile);
    } catch (const std::exception&) {
      // Asked again in order, where a failure skips the asset.
    }
  };
  MeasuringHooks hooks;
  hooks.before = file_of;
  hooks.rest_count = assets.size();
  hooks.rest = look_up;
  Measuring measuring(assets, todo, std::move(hooks));
  const std::shared_ptr<const readiness::CapabilityMap> cap_map =
      readiness::capability_map(project_refresh::ProjectRef{ctx->path, ctx->id, ctx->registry}, &rows);
  const readiness::CapabilityMap& caps = *cap_map;
  log::info("quorvel", "素材扫描: %s → %d 个素材", root.string(), static_cast<long long>(assets.size()));
  // The body as the JSON writer writes it: its head, then the panels (put
  // in at the end), the unsupported entries beside them.
  const std::string panels_head = "{\"figures_dir\": " + core::dump_json(Json(ctx->path.string())) + ", \"panels\": [";
  std::string body = panels_head, unsupported_text;
  auto append = [](std::string& out, const std::string& item) {
    if (!out.empty()) out += ", ";
    out += item;
  };
  std::vector<std::optional<Measured>> measured = measuring.finish();
  // An id the cache did not hold counts once it is stored.
  auto stored_new = [&](size_t i, bool& counted) {
    if (!remembered[i].present && !counted) {
      counted = true;
      ++held;
    }
  };
  // The listing is worked out in asset order; the entries that must be made
  // anew (and have no baked baseline, whose check runs here) are made and
  // written on a few threads, each as soon as the loop has passed its asset.
  // Both lists of the body keep asset order: each piece is a text or the
  // entry of one such job.
  struct Job {
    size_t i = 0;
    std::shared_ptr<const assetfacts::Facts> known;
    long long mtime_s = 0;
    std::string stem;
    std::optional<Json> info;
    assetfacts::Identity identity;
    bool counted = false;
    bool failed = false;          // making the entry threw: skipped, as a failed probe
    std::string text;             // the entry, written
    std::string unsupported;      // a failed SVG's entry beside the panels
    std::exception_ptr error;     // what the writer refused: fails the listing
    std::shared_ptr<const assetfacts::Listed> listed;  // the text as remembered for the next listing
  };
  struct Piece {
    const std::string* text = nullptr;  // a text held elsewhere
    std::string own;                    // or held here
    long job = -1;                      // or a job's text
  };
  // The facts measured anew, stored in the cache together once the loop
  // below has passed them (or has failed on the way).
  struct NewFacts {
    assetfacts::Cache& cache;
    std::vector<assetfacts::Cache::StoredFacts> items;
    void store() {
      if (!items.empty()) cache.store(std::exchange(items, {}));
    }
    ~NewFacts() {
      try {
        store();
      } catch (...) {
      }
    }
  } new_facts{*facts_cache, {}};
  new_facts.items.reserve(todo.size());
  std::vector<Job> jobs;
  jobs.reserve(assets.size());  // never moved while the jobs are made
  Job* const job_at = jobs.data();
  auto make = [&](Job& job) {
    const auto& [file, kind] = assets[job.i];
    const std::string& id = rows[job.i].first;
    const fs::path rel(id);
    const std::string folder = rel.has_parent_path() ? rel.parent_path().string() : std::string(".");
    // Written in one pass into this thread's buffer, then kept at its size.
    thread_local std::string written;
    written.clear();
    try {
      write_panel_entry(written, id, file, kind, folder, job.mtime_s, *job.known, job.stem, job.info, caps);
      job.text.assign(written);
    } catch (const EntryRefused& refused) {
      // An entry that cannot be made is skipped whatever the writer
      // refused on the way; otherwise the refusal fails the listing.
      try {
        check_panel_entry(id, file, kind, folder, job.mtime_s, *job.known, job.stem, job.info, caps);
        job.error = refused.error;
        return;
      } catch (const std::exception&) {
        job.failed = true;
      }
    } catch (const std::exception&) {
      job.failed = true;
    }
    try {
      if (job.failed && kind == "svg")
        job.unsupported = core::dump_json(unsupported_entry(id, file, folder, "svg_asset_unsupported"));
    } catch (...) {
      job.error = std::current_exception();
      return;
    }
    // What the next listing may take as it stands (stored below, in order).
    if (!job.failed && stat_at(job.i))
      job.listed = std::make_shared<const assetfacts::Listed>(assetfacts::Listed{
          job.identity, kind, std::move(job.stem), std::move(job.info), cap_map, std::move(job.text)});
  };
  // The new entries are made and written on a few threads while the loop
  // below works out the later assets (one more thread for every so many).
  core::GrowingFor making(std::min<size_t>(MEASURE_THREADS_MAX, core::usable_cpus()), ENTRIES_PER_THREAD,
                          [&](size_t k) { make(job_at[k]); });
  bool registry_asked = false;
  std::vector<Piece> panel_pieces, unsupported_pieces;
  panel_pieces.reserve(assets.size());
  auto unsupported_piece = [&](std::string text) { unsupported_pieces.push_back(Piece{nullptr, std::move(text), -1}); };
  for (size_t i = 0; i < assets.size(); ++i) {
    const std::string& kind = assets[i].second;
    const std::string& id = rows[i].first;
    auto folder_of = [&] {
      const fs::path rel(id);
      return rel.has_parent_path() ? rel.parent_path().string() : std::string(".");
    };
    bool counted = false;
    // The facts of an unchanged file are the ones measured before; a file
    // the walk could not stat is measured (and fails) as before.
    const bool stated = stat_at(i).has_value();
    const assetfacts::Identity identity = stated ? assetfacts::identity_of(*stat_at(i)) : assetfacts::Identity{};
    std::shared_ptr<const assetfacts::Facts> known = stated ? remembered[i].facts_for(kind, identity) : nullptr;
    if (known && known->unsupported) {
      unsupported_piece(core::dump_json(unsupported_entry(id, file_of(i), folder_of(), *known->unsupported)));
      continue;
    }
    if (!known) {
      Measured m = measured[i] ? std::move(*measured[i]) : measure(file_of(i), kind);
      if (m.tiff_code) {
        log::info("quorvel", "素材扫描: %s 不在 TIFF 支持范围内（%s）", file_of(i).string(), 
                  logsafe::known(*m.tiff_code, {"tiff_bigtiff", "tiff_bit_depth", "tiff_color_space", "tiff_compression",
                                                "tiff_planar", "tiff_sample_format", "tiff_unreadable"}));
        unsupported_piece(core::dump_json(unsupported_entry(id, file_of(i), folder_of(), *m.tiff_code)));
        if (stated) {
          new_facts.items.push_back({&id, identity, std::make_shared<const assetfacts::Facts>(
                                                       assetfacts::Facts{kind, *m.tiff_code, nullptr, nullptr})});
          stored_new(i, counted);
        }
        continue;
      }
      if (m.failed) {
        if (kind == "svg") unsupported_piece(core::dump_json(unsupported_entry(id, file_of(i), folder_of(), "svg_asset_unsupported")));
        log::warning("quorvel", "素材扫描跳过 %s（probe 失败）", file_of(i).string());
        continue;
      }
      if (stated) {
        new_facts.items.push_back({&id, identity, m.facts});
        stored_new(i, counted);
      }
      known = std::move(m.facts);
    }
    Json entry;
    bool baked_entry = false;
    std::string stem;
    std::optional<Json> info;
    try {
      FileStat st = stated ? FileStat{static_cast<long long>(stat_at(i)->st_mtim.tv_sec), identity.mtime_ns, identity.size}
                           : stat_of(file_of(i));
      // Once a record was asked for in order (its script may have been
      // reconciled, the registry reloaded), the rest are asked in order too.
      if (!registry_asked && looked_up[i]) {
        std::tie(stem, info) = std::move(*looked_up[i]);
      } else {
        registry_asked = true;
        std::tie(stem, info) = disk_panel_rel(slashes(id));
      }
      std::optional<Json> version = info ? baseline_version(stem, baked) : std::nullopt;
      baked_entry = version && version->is_object() && version->contains("patches") &&
                    (*version)["patches"].is_array() && !(*version)["patches"].empty();
      // An entry made of the same facts as the last listing's is that
      // listing's text. Entries with a baked baseline are made every time:
      // whether it is still burned into the file is asked anew.
      if (!baked_entry && stated) {
        const std::shared_ptr<const assetfacts::Listed>& last = remembered[i].listed;
        if (last && last->identity == identity && last->kind == kind && last->stem == stem && last->info == info &&
            last->capabilities == cap_map) {
          panel_pieces.push_back(Piece{&last->text, {}, -1});
          continue;
        }
      }
      if (!baked_entry) {
        panel_pieces.push_back(Piece{nullptr, {}, static_cast<long>(jobs.size())});
        if (kind == "svg") unsupported_pieces.push_back(Piece{nullptr, {}, static_cast<long>(jobs.size())});
        file_of(i);  // the job's threads read it
        Job& job = jobs.emplace_back();
        job.i = i;
        job.known = std::move(known);
        job.mtime_s = st.mtime_s;
        job.stem = std::move(stem);
        job.info = std::move(info);
        job.identity = identity;
        job.counted = counted;
        if (jobs.size() % ENTRIES_PUBLISHED == 0) making.publish(jobs.size());
        continue;
      }
      entry = panel_entry(id, file_of(i), kind, folder_of(), st.mtime_s, *known, stem, info, caps, [&](auto& put) {
        put("baked_overrides", (*version)["patches"]);
        put("baked_current", Json(baked_hooks_now.matches_file ? baked_hooks_now.matches_file(*version, file_of(i)) : false));
      });
    } catch (const std::exception&) {
      // One asset that cannot be measured never fails the listing; an SVG
      // is reported beside the panels instead of vanishing.
      if (kind == "svg") unsupported_piece(core::dump_json(unsupported_entry(id, file_of(i), folder_of(), "svg_asset_unsupported")));
      log::warning("quorvel", "素材扫描跳过 %s（probe 失败）", file_of(i).string());
      continue;
    }
    // Written outside the guard above: a value the writer refuses fails the
    // whole listing, as it always did.
    panel_pieces.push_back(Piece{nullptr, core::dump_json(entry), -1});
  }
  new_facts.store();  // while the threads still make entries
  making.finish(jobs.size());
  // In asset order: what the writer refused fails the listing there; each
  // entry written is remembered for the next listing.
  std::vector<assetfacts::Cache::StoredListed> new_listed;
  new_listed.reserve(jobs.size());
  for (Job& job : jobs) {
    if (job.error) {
      facts_cache->store_listed(std::move(new_listed));
      std::rethrow_exception(job.error);
    }
    const auto& [file, kind] = assets[job.i];
    if (job.failed) {
      log::warning("quorvel", "素材扫描跳过 %s（probe 失败）", file.string());
      continue;
    }
    if (job.listed) {
      new_listed.push_back({&rows[job.i].first, job.listed});
      bool counted = job.counted;
      stored_new(job.i, counted);
    }
  }
  facts_cache->store_listed(std::move(new_listed));
  auto text_of = [&](const Piece& piece, bool panel) -> const std::string* {
    if (piece.job < 0) return piece.text ? piece.text : &piece.own;
    const Job& job = jobs[static_cast<size_t>(piece.job)];
    if (panel) return job.failed ? nullptr : job.listed ? &job.listed->text : &job.text;
    return job.failed ? &job.unsupported : nullptr;
  };
  // The panels' texts in order, each at its offset in the body: the body
  // is made at its size at once, and a large one is filled on a few
  // threads (the texts lie scattered in memory; copying them is most of
  // what is left of a listing whose entries are all remembered).
  std::vector<const std::string*> texts;
  texts.reserve(panel_pieces.size());
  for (const Piece& piece : panel_pieces)
    if (const std::string* text = text_of(piece, true)) texts.push_back(text);
  for (const Piece& piece : unsupported_pieces)
    if (const std::string* text = text_of(piece, false)) append(unsupported_text, *text);
  facts_cache->retain_rows(rows, held);
  static constexpr std::string_view SEPARATOR = ", ", UNSUPPORTED_HEAD = "], \"unsupported\": [", TAIL = "]}";
  std::vector<size_t> offsets(texts.size());
  size_t at = body.size();
  for (size_t k = 0; k < texts.size(); ++k) {
    if (k > 0) at += SEPARATOR.size();
    offsets[k] = at;
    at += texts[k]->size();
  }
  const size_t panels_end = at;
  const size_t size = panels_end + UNSUPPORTED_HEAD.size() + unsupported_text.size() + TAIL.size();
  body.reserve(size);
  // A large body is written in full at once: its pages are made present in
  // one call rather than one fault each.
  const bool large = size >= PREFAULT_BODY_MIN;
  if (large) core::prefault_for_write(body.data(), body.capacity());
  body.resize(size);
  char* out = body.data();
  const size_t chunks = (texts.size() + BODY_CHUNK - 1) / BODY_CHUNK;
  const size_t hw = core::usable_cpus();
  core::parallel_for(chunks, large ? std::min<size_t>({BODY_THREADS_MAX, hw, chunks}) : 1, [&](size_t c) {
    for (size_t k = c * BODY_CHUNK; k < std::min(texts.size(), (c + 1) * BODY_CHUNK); ++k) {
      if (k > 0) std::memcpy(out + offsets[k] - SEPARATOR.size(), SEPARATOR.data(), SEPARATOR.size());
      std::memcpy(out + offsets[k], texts[k]->data(), texts[k]->size());
    }
  });
  char* tail = out + panels_end;
  std::memcpy(tail, UNSUPPORTED_HEAD.data(), UNSUPPORTED_HEAD.size());
  tail += UNSUPPORTED_HEAD.size();
  std::memcpy(tail, unsupported_text.data(), unsupported_text.size());
  tail += unsupported_text.size();
  std::memcpy(tail, TAIL.data(), TAIL.size());
  // What the listing worked with is freed off the answer's path: for a
  // large project that is tens of thousands of paths, records and texts.
  core::release_on_kept_thread(std::make_tuple(std::move(assets), std::move(walked), std::move(rows),
                                               std::move(remembered), std::move(measured), std::move(looked_up),
                                               std::move(jobs), std::move(panel_pieces), std::move(unsupported_pieces),
                                               std::move(texts), std::move(offsets)));
  return body;
}

void svg_asset_response(const fs::path& file, Response& res) {
  rendercore::svgasset::Asset asset;
  try {
    asset = rendercore::svgasset::read(file);
  } catch (const rendercore::svgasset::UnsupportedSVG& e) {
    res.set_json(Json{{"code", "svg_asset_unsupported"}, {"error", e.reason()}, {"params", Json{{"reason", e.reason()}}}},
                 422);
    return;
  }
  res.status = 200;
  res.content_type = "image/svg+xml";
  res.body = std::move(asset.bytes);
  mark_untrusted_svg(res);
  res.set_header("Cache-Control", "no-cache");
}

void register_panel_routes(App& app) {
  app.get("/api/panels", [](Request&, Response& res) {
    res.body = panels_listing();
    res.content_type = "application/json";
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
  });
  app.get("/api/panel-stem", [](Request& req, Response& res) {
    const std::string id = req.param("id");
    safe_resolve(id);
    res.set_json(Json{{"id", id}, {"stem", disk_panel_rel(slashes(id)).first}});
    res.set_header("Cache-Control", "no-store");
  });
  app.get("/api/render", preview_route);
  app.get("/api/file", file_route);
}

}  // namespace quorvel::http
