/*
 * Measures text, probes image and PDF files, scans PDF fonts, renders previews and compares
 * rasters for the back-end contract, on top of a few services built lazily once per process. The
 * font provider and the preview cache live under one non-recursive mutex, so nothing that calls
 * provider() or preview_cache() may already hold it. Text calls resolve a family to faces, plan
 * the text against their coverage, and then shape or report. PDF sizes are tried in this process
 * first and go to the render child only when that gives no answer; probe answers are memoised as
 * JSON text. Raster work decodes here, under a pixel limit.
 */
#include "quorvel/rendercore/facade.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/atomicio.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "quorvel/rendercore/codecs/pixelmetrics.h"
#include "quorvel/rendercore/codecs/raster.h"
#include "quorvel/rendercore/codecs/rasterio.h"
#include "quorvel/rendercore/pdfpagesize.h"
#include "quorvel/rendercore/plan/sources.h"
#include "quorvel/rendercore/text/fonts.h"

namespace quorvel::rendercore::facade {

namespace fs = std::filesystem;
using core::Json;

namespace {

std::mutex g_mu;  // the provider and the preview cache
std::unique_ptr<hbshaper::HbFaceProvider> g_provider;
std::shared_ptr<PreviewCache> g_cache;
// Folder and host that g_cache was built with; preview_cache compares both with the current ones
// to decide whether to rebuild. reset() leaves the folder in place, but a null g_cache still
// obliges the next caller to name one.
fs::path g_cache_dir;
std::shared_ptr<RenderHost> g_cache_host;

// Shared by the single and the batched probes, so either finds what the other stored. A
// function-local static is built on first use, and the language makes that construction
// thread-safe.
sources::FingerprintMemo& probe_memo() {
  static sources::FingerprintMemo memo(4096);
  return memo;
}

// The warm-up's guard of the native stage and its cancel flag.
std::mutex g_native_mu;
std::atomic<bool> g_cancel{false};
// Never cleared, not even by reset(): the warm-up starts at most once per process.
std::atomic<bool> g_prewarm_started{false};

// The whole file, read in large blocks (a character-wise stream copy costs
// more than the header decode of a small raster).
std::string read_all(const fs::path& path) { return atomicio::read_file(path); }

void write_all(const fs::path& path, std::string_view data) {
  // A bare file name has no parent path, and there is then no folder to make.
  if (path.has_parent_path()) core::makefolders::make(path.parent_path());
  atomicio::write_unsynced(path, data);
}

// Exact, case-sensitive match against the canvas families; whatever else comes in, the empty
// string included, becomes "serif". So "monospace" stays, while "Arial" and "Monospace" both turn
// into "serif".
std::string family_of(const std::string& family) {
  for (const char* f : CANVAS_TEXT_FAMILIES)
    if (family == f) return family;
  return "serif";
}

// The faces one text call works with. cjk_record is borrowed from the provider's registry and may
// be null, so a FaceSet must not be kept across reset().
struct FaceSet {
  hbshaper::FacePtr primary;
  const fonts::FaceRecord* cjk_record = nullptr;
  std::string family;
  bool bold = false;
  glyphplan::Coverage coverage() const {
    glyphplan::Coverage c;
    // The predicates capture copies of the pointers, not this FaceSet: text_plan and
    // missing_glyphs call coverage() on a temporary, and a captured `this` would dangle as soon as
    // the planner ran later.
    auto p = primary;
    c.primary = [p](char32_t cp) { return p->covers(cp); };
    // Without a record c.cjk stays unset, which is how the planner learns that there is no CJK
    // layer.
    if (cjk_record) {
      auto r = cjk_record;
      c.cjk = [r](char32_t cp) { return r->covers(cp); };
    }
    return c;
  }
};

// Calls provider(), which locks g_mu, so the caller must not hold it. The CJK record is chosen by
// family and weight only; italic affects the primary face alone.
FaceSet faces_for(const std::string& family, bool bold, bool italic) {
  auto& prov = provider();
  FaceSet s;
  s.family = family_of(family);
  s.bold = bold;
  s.primary = prov.face_for(s.family, bold, italic);
  s.cjk_record = prov.registry().cjk_record(s.family, bold);
  return s;
}

// Brings a buffer to four channels so that two rasters can be compared byte for byte. Input that
// does not have four is read as three bytes per pixel and gains an opaque alpha: pixel x = 2 takes
// row bytes 6, 7 and 8 and becomes output bytes 8 to 11 of its row.
RasterBuffer to_rgba(const RasterBuffer& b) {
  if (b.channels() == 4) return b;
  std::string out;
  // The cast comes first so that the product is computed in size_t; width times height times 4 in
  // int could overflow on large images.
  out.resize(static_cast<size_t>(b.width()) * b.height() * 4);
  size_t o = 0;
  for (int y = 0; y < b.height(); ++y) {
    // Rows are fetched one at a time, so the copy does not depend on how the source lays out the
    // end of a row.
    auto row = b.row(y);
    for (int x = 0; x < b.width(); ++x) {
      out[o++] = row[x * 3];
      out[o++] = row[x * 3 + 1];
      out[o++] = row[x * 3 + 2];
      out[o++] = static_cast<char>(255);
    }
  }
  return RasterBuffer::from_bytes(b.width(), b.height(), 4, std::move(out));
}

RasterBuffer decode_file(const fs::path& path) {
  std::string bytes = read_all(path);
  return rasterio::decode(bytes, rasterio::kind_of(path), SOURCE_PIXEL_LIMIT);
}

}  // namespace

// An exception_ptr can be inspected only by rethrowing it, so the type is found by which handler
// catches it. Null means no error and gives false.
bool is_unavailable(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CandidatePackagesMissing&) {
    return true;
  } catch (const fonts::FontsUnavailable&) {
    return true;
  } catch (...) {
    return false;
  }
}

// ------------------------------------------------------ process-wide services

hbshaper::HbFaceProvider& provider() {
  // The lock covers the whole first construction, so concurrent first callers wait and then share
  // one provider. It is released on return: the reference stays valid only until reset().
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_provider) {
    hbshaper::require({"harfbuzz", "freetype", "qpdf"});
    // Kept local until the folder and face checks pass; a throw destroys it and g_provider stays
    // null.
    auto p = std::make_unique<hbshaper::HbFaceProvider>();
    if (!fs::is_directory(p->registry().root()))
      throw fonts::FontsUnavailable("fonts_dir_missing", "批准的字体目录不存在: " + p->registry().root().string(),
                                    Json{{"dir", p->registry().root().string()}});
    const auto& missing = p->registry().missing();
    if (!missing.empty()) {
      std::string ids;
      for (const auto& m : missing) ids += (ids.empty() ? "" : ", ") + m;
      throw fonts::FontsUnavailable("face_missing", "批准的字体缺失: " + ids, Json{{"faces", missing}});
    }
    g_provider = std::move(p);
  }
  return *g_provider;
}

std::shared_ptr<RenderHost> host() { return RenderHost::shared(); }

std::shared_ptr<PreviewCache> preview_cache(const std::optional<fs::path>& cache_dir, std::optional<int64_t> max_bytes) {
  // Fetched before g_mu is taken, so obtaining the host never happens under the facade's lock.
  auto h = host();
  std::lock_guard<std::mutex> g(g_mu);
  if (!cache_dir && !g_cache) throw std::invalid_argument("the first preview cache needs a cache folder");
  // A new folder, or a render host replaced after a shutdown, gives a new
  // cache; the files on disk stay valid for it.
  if (!g_cache || (cache_dir && *cache_dir != g_cache_dir) || g_cache_host != h) {
    PreviewSettings s;
    s.cache_dir = cache_dir ? *cache_dir : g_cache_dir;
    s.host = h;
    // Applied only when a cache is built. A call that finds the existing cache suitable returns it
    // with its old limit, whatever max_bytes says.
    if (max_bytes) s.max_bytes = *max_bytes;
    s.allowlist = fonts::allowlist_path();
    // Callers that still hold the previous cache keep it alive through their own shared_ptr; only
    // later calls see the new one.
    g_cache = std::make_shared<PreviewCache>(std::move(s));
    g_cache_dir = cache_dir ? *cache_dir : g_cache_dir;
    g_cache_host = h;
  }
  return g_cache;
}

bool prewarm() {
  // The atomic exchange lets exactly one caller through, even when several threads arrive
  // together.
  if (g_prewarm_started.exchange(true)) return false;
  // The exit hook: once it returns, the warm-up has either left the native
  // stage or will never enter it.
  std::atexit([] {
    g_cancel.store(true);
    std::lock_guard<std::mutex> g(g_native_mu);
  });
  std::thread t([] {
    try {
      if (g_cancel.load()) return;
      // Only the render child: the font registry and the faces are read
      // when a text is first laid out, so that an engine that draws nothing
      // never holds them.
      host()->ping();
    } catch (const std::exception& e) {
      // Once the exit hook has run, the process is winding down: nothing
      // more is logged (the log may already be gone).
      std::lock_guard<std::mutex> g(g_native_mu);
      if (!g_cancel.load()) log::warning("quorvel", "RenderCore 预热未完成：%s", e.what());
    }
  });
  // Linux limits a thread name to 15 characters plus the terminator and rejects a longer one,
  // hence the shortened form.
  pthread_setname_np(t.native_handle(), "rendercore-prew");
  // Destroying a joinable std::thread terminates the process, so the thread has to be detached
  // before t goes out of scope.
  t.detach();
  return true;
}

// References and raw records obtained through provider() end here, so no text call may be running.
// Shared caches and hosts survive for as long as others hold them; the shared render host itself
// is not shut down.
void reset() {
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_provider.reset();
    g_cache.reset();
    g_cache_host.reset();
  }
  probe_memo().clear();
}

// ------------------------------------------------------------ contract calls

double text_width(const std::string& text, double size_pt, bool bold, bool italic, const std::string& family) {
  FaceSet s = faces_for(family, bold, italic);
  double width = 0;
  for (const auto& piece : glyphplan::plan(text, s.coverage())) {
    hbshaper::FacePtr face = s.primary;
    if (piece.layer == std::string("cjk")) face = provider().cjk_face(s.family, bold);
    // With no CJK face the piece is measured with the primary one, so it still contributes a
    // width.
    if (!face) face = s.primary;
    int64_t units = 0;
    for (const auto& g : face->shape(piece.text)) units += g.x_advance;
    // Advances are in font units and each face has its own units per em, so conversion happens per
    // piece and not on the total. At 10 pt, 1500 units in a face of 1000 per em add 1500 * 10 /
    // 1000 = 15 pt.
    width += static_cast<double>(units) * size_pt / face->upem();
  }
  return width;
}

std::vector<glyphplan::GlyphRun> text_plan(const std::string& text, const std::string& family, bool bold,
                                           bool italic) {
  return glyphplan::plan(text, faces_for(family, bold, italic).coverage());
}

std::vector<std::string> missing_glyphs(const std::string& text, const std::string& family, bool bold, bool italic) {
  return glyphplan::missing_chars(text, faces_for(family, bold, italic).coverage());
}

// Intersects coverage rather than joining it: a code point counts only if every face has it, so
// the answer holds whichever style is drawn. Primary uses 12 faces (three families, regular and
// bold, upright and italic); CJK uses the three regular records. The scan starts at 32, leaving
// out control characters.
Json coverage_ranges() {
  auto& prov = provider();
  std::vector<hbshaper::FacePtr> latin;
  std::vector<const fonts::FaceRecord*> cjk;
  for (const char* fam : CANVAS_TEXT_FAMILIES) {
    for (bool b : {false, true})
      for (bool i : {false, true}) latin.push_back(prov.face_for(fam, b, i));
    cjk.push_back(prov.registry().cjk_record(fam, false));
  }
  auto ranges_json = [](const std::vector<glyphplan::Range>& rs) {
    Json out = Json::array();
    for (const auto& [a, b] : rs) out.push_back(Json::array({static_cast<int64_t>(a), static_cast<int64_t>(b)}));
    return out;
  };
  auto primary = glyphplan::ranges_of(
      [&](char32_t cp) {
        return std::all_of(latin.begin(), latin.end(), [cp](const hbshaper::FacePtr& f) { return f->covers(cp); });
      },
      32, COVERAGE_MAX_CP);
  // One family without a CJK record leaves the list empty, since no code point could then be drawn
  // in every family. The check also keeps the scan below from dereferencing null.
  bool all_cjk = std::all_of(cjk.begin(), cjk.end(), [](const fonts::FaceRecord* r) { return r != nullptr; });
  std::vector<glyphplan::Range> cjk_ranges;
  if (all_cjk)
    cjk_ranges = glyphplan::ranges_of(
        [&](char32_t cp) {
          return std::all_of(cjk.begin(), cjk.end(), [cp](const fonts::FaceRecord* r) { return r->covers(cp); });
        },
        32, COVERAGE_MAX_CP);
  return Json{{"primary", ranges_json(primary)}, {"cjk", ranges_json(cjk_ranges)}, {"fallback", Json::array()}};
}

namespace {
// The memo key of a probe, and a PDF's probe from the child's size answer.
std::string probe_key(const std::string& kind, bool include_pages) { return kind + (include_pages ? "|pages" : "|"); }
Json pdf_probe_of(const Json& size_reply, bool include_pages) {
  Json out{{"kind", "pdf"}, {"w_pt", size_reply.at("width_pt")}, {"h_pt", size_reply.at("height_pt")}};
  if (include_pages) out["pages"] = size_reply.at("pages");
  return out;
}
}  // namespace

// A raster's probe from its whole bytes; the file's name tells its kind.
// Its values are of the types its text form reads back as (a whole number
// that is not negative reads back unsigned), so that it is the same value
// whether it is handed over as it is or through the memo.
Json raster_probe_of(std::string_view bytes, const fs::path& path) {
  const auto info = rasterio::header_info(bytes, rasterio::kind_of(path));
  const auto whole = [](int v) { return v >= 0 ? Json(static_cast<uint64_t>(v)) : Json(static_cast<int64_t>(v)); };
  return Json{{"kind", "raster"}, {"px_w", whole(info.width)}, {"px_h", whole(info.height)}, {"alpha", info.alpha}};
}

Json probe_asset(const fs::path& path, const std::string& kind, bool include_pages) {
  // An empty kind on a file named as a PDF re-enters as "pdf", so it shares that memo entry
  // instead of getting one under the empty kind. Any other kind that is not "pdf" takes the raster
  // branch.
  if (kind != "pdf" && kind != "raster" && rasterio::kind_of(path) == "pdf" && kind.empty())
    return probe_asset(path, "pdf", include_pages);
  std::string text = probe_memo().get_or_compute(
      path,
      [&] {
        Json out;
        if (kind == "pdf") {
          // The in-process reader gives no page count, so a request for pages goes straight to the
          // render child.
          std::optional<Json> direct = include_pages ? std::nullopt : probe_pdf_in_process(path);
          out = direct ? std::move(*direct) : pdf_probe_of(host()->size(path.string()), include_pages);
        } else {
          out = raster_probe_of(read_all(path), path);
        }
        return core::dump_compact(out);
      },
      probe_key(kind, include_pages));
  // Parsed anew from the text on each call, so a caller may change its result without touching the
  // memo.
  return core::parse_json(text);
}

std::optional<Json> probe_pdf_in_process(const fs::path& path) {
  std::optional<pdfpagesize::PageSize> size = pdfpagesize::first_page(path);
  if (!size) return std::nullopt;
  return Json{{"kind", "pdf"}, {"w_pt", size->w_pt}, {"h_pt", size->h_pt}};
}

Json probe_raster_bytes(std::string_view bytes, const fs::path& path) { return raster_probe_of(bytes, path); }

// Works in two passes: the first answers from the memo or in this process, the second sends the
// rest to the child. Results keep the order of the input, and a path given twice gets an answer in
// both places.
std::vector<PdfProbe> probe_pdf_assets(const std::vector<fs::path>& paths) {
  // As many files per request as keep one request short (a few
  // milliseconds for ordinary figures) while the round trips vanish.
  constexpr size_t BATCH = 64;
  // Must be the key probe_asset uses for a PDF without pages; otherwise the two would not share
  // entries.
  const std::string key = probe_key("pdf", false);
  std::vector<PdfProbe> out(paths.size());
  // What the first pass looked up is kept per path, so that the child's answer can be stored later
  // under that same lookup.
  std::vector<sources::FingerprintMemo::Looked> looked(paths.size());
  std::vector<size_t> misses;
  for (size_t i = 0; i < paths.size(); ++i) {
    looked[i] = probe_memo().look(paths[i], key);
    if (looked[i].value) {
      out[i].probe = core::parse_json(*looked[i].value);
    } else if (std::optional<Json> direct = probe_pdf_in_process(paths[i])) {
      probe_memo().store_looked(looked[i], core::dump_compact(*direct));
      out[i].probe = std::move(direct);
    } else {
      misses.push_back(i);
    }
  }
  // 150 misses go out as requests of 64, 64 and 22.
  for (size_t start = 0; start < misses.size(); start += BATCH) {
    const size_t end = std::min(misses.size(), start + BATCH);
    std::vector<std::string> names;
    for (size_t k = start; k < end; ++k) names.push_back(paths[misses[k]].string());
    std::vector<SizeAnswer> answers;
    bool batched = true;
    try {
      answers = host()->sizes(names);
    } catch (const std::exception&) {
      batched = false;
    }
    for (size_t k = start; k < end; ++k) {
      const size_t i = misses[k];
      try {
        if (!batched) {
          // The request failed as a whole (the child died on one of the
          // files, or timed out): each file is asked alone, as probe_asset
          // asks, so that only the file at fault fails.
          out[i].probe = probe_asset(paths[i], "pdf");
          continue;
        }
        // Answers come in the order of the names sent, so the index is relative to the batch: with
        // start = 64, k = 70 reads answers[6].
        const SizeAnswer& a = answers[k - start];
        // Thrown only to reach the handler below, which records the message for this file and lets
        // the loop go on.
        if (!a.reply) throw renderchild::RenderChildError(a.code, a.message);
        const std::string text = core::dump_compact(pdf_probe_of(*a.reply, false));
        probe_memo().store_looked(looked[i], text);
        out[i].probe = core::parse_json(text);
      } catch (const std::exception& e) {
        out[i].error = e.what();
      }
    }
  }
  return out;
}

namespace {

// Collects font names from a resource dictionary, then descends into its form XObjects. names, the
// seen sets and forms are shared by the whole recursion, so duplicates and the form limit count
// across all levels; depth belongs to the current branch. The page's own resources are depth 0,
// and levels up to 8 are read.
void fonts_of(QPDFObjectHandle resources, int depth, std::vector<std::string>& names,
              std::set<std::pair<int, int>>& seen_indirect, std::vector<QPDFObjectHandle>& seen_direct, int& forms) {
  if (depth > FONT_SCAN_MAX_DEPTH || !resources.isDictionary()) return;
  QPDFObjectHandle font_dict = resources.getKey("/Font");
  if (font_dict.isDictionary()) {
    for (const auto& key : font_dict.getKeys()) {
      QPDFObjectHandle font = font_dict.getKey(key);
      if (!font.isDictionary()) continue;
      QPDFObjectHandle base = font.getKey("/BaseFont");
      if (!base.isName()) continue;
      std::string name = base.getName();
      if (!name.empty() && name[0] == '/') name = name.substr(1);
      auto plus = name.find('+');
      // A subset prefix is six characters and a plus: "ABCDEF+Times" becomes "Times". A plus
      // anywhere else belongs to the name and is kept.
      if (plus == 6) name = name.substr(7);
      if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  QPDFObjectHandle xobjects = resources.getKey("/XObject");
  if (!xobjects.isDictionary()) return;
  for (const auto& key : xobjects.getKeys()) {
    if (forms >= FONT_SCAN_MAX_FORMS) return;
    QPDFObjectHandle x = xobjects.getKey(key);
    if (!x.isStream()) continue;
    QPDFObjectHandle dict = x.getDict();
    QPDFObjectHandle subtype = dict.getKey("/Subtype");
    if (!subtype.isName() || subtype.getName() != "/Form") continue;
    if (x.isIndirect()) {
      // Forms may refer to each other or to themselves; a form already met is skipped, which ends
      // such cycles and does not count towards the limit.
      if (!seen_indirect.insert({x.getObjectID(), x.getGeneration()}).second) continue;
    } else {
      // A direct object has no number to serve as a key, so identity is tested against each one
      // met so far.
      bool seen = std::any_of(seen_direct.begin(), seen_direct.end(),
                              [&](const QPDFObjectHandle& o) { return o.isSameObjectAs(x); });
      if (seen) continue;
      seen_direct.push_back(x);
    }
    ++forms;
    fonts_of(dict.getKey("/Resources"), depth + 1, names, seen_indirect, seen_direct, forms);
  }
}

}  // namespace

std::vector<std::string> pdf_fonts(const fs::path& path) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processFile(path.string().c_str());
  auto pages = QPDFPageDocumentHelper(q).getAllPages();
  std::vector<std::string> names;
  if (pages.empty()) return names;
  std::set<std::pair<int, int>> seen_indirect;
  std::vector<QPDFObjectHandle> seen_direct;
  int forms = 0;
  // Resources may be inherited from a parent node of the page tree, which getAttribute follows and
  // a plain key lookup would miss. The false asks for no private copy of shared resources, as
  // nothing is modified.
  fonts_of(pages[0].getAttribute("/Resources", false), 0, names, seen_indirect, seen_direct, forms);
  return names;
}

// Only the PDF branch needs the render child. The output folder is created when missing.
void render_preview_png(const fs::path& path, int width_px, const fs::path& out) {
  std::string kind = rasterio::kind_of(path);
  RasterBuffer buf = [&] {
    if (kind == "pdf") {
      RenderOptions o;
      o.width_px = width_px;
      return host()->render(path.string(), o);
    }
    std::string bytes = read_all(path);
    return rasterio::preview(bytes, kind, width_px, false, SOURCE_PIXEL_LIMIT);
  }();
  write_all(out, encode_png(buf));
}

Json compare_png(const fs::path& baseline, const fs::path& candidate) {
  // Both sides are brought to RGBA first, so an RGB file and an opaque RGBA file with the same
  // colours compare as equal.
  RasterBuffer a = to_rgba(decode_file(baseline)), b = to_rgba(decode_file(candidate));
  return pixelmetrics::rgba_metrics(a.packed(), b.packed(), {a.width(), a.height()}, {b.width(), b.height()});
}

Json compare_png_extent(const fs::path& baseline, const fs::path& candidate) {
  RasterBuffer a = to_rgba(decode_file(baseline)), b = to_rgba(decode_file(candidate));
  // diff_extent is given a single size for both buffers, so differing sizes must be answered
  // before it is called.
  if (a.width() != b.width() || a.height() != b.height()) return Json{{"ok", false}, {"reason", "size_mismatch"}};
  Json out = Json{{"ok", true}};
  const Json extent = pixelmetrics::diff_extent(a.packed(), b.packed(), {a.width(), a.height()});
  // The extent's entries are placed beside "ok" at the top level, not nested under a key of their
  // own.
  for (auto& [k, v] : extent.items()) out[k] = v;
  return out;
}

double mm2pt(double mm) { return ir::mm2pt(mm); }
ir::RGB hex2rgb(const std::string& colour) { return ir::hex2rgb(colour); }

}  // namespace quorvel::rendercore::facade
