// quorvel-render: renders a render IR page given as JSON through the render
// facade's job: the canonical PDF, and from it PNG or TIFF rasterised in
// bands by the render child; EPS only as the overlay of a figure's own EPS.
//
//   quorvel-render --ir PAGE.json OUT [--format pdf|svg|eps|png|tiff] [--ppi N]
//                  [--threads N] [--band-rows N] [--eps-overlay FIGURE.eps]
//                  [--text-policy text|outlines]
//   quorvel-render --canvas CANVAS.json --figures DIR [--scope canvas|original]
//                  OUT [--format ...] [--ppi N] [--threads N] [--band-rows N]
//
// SVG is written by the SVG writer (--text-policy is its); an imported PDF
// page goes into an SVG only through its verified SVG representation.
//
// A canvas is {page_w_mm, page_h_mm, objects: [...], background?} in the
// export payload's spelling; its panels are named by their ids in the
// figures folder DIR; the facts line adds the plan's "problems" and
// "dropped_hidden", and a refusal of the plan exits 1 with its code. A
// canvas has no EPS (eps_not_for_canvas).
//
// The format defaults to pdf, the ppi to 600. With --eps-overlay the page is
// the annotation layer drawn over the figure's EPS (format eps). Exit 0 with
// the facts (plus "problems" and "timings") as one JSON line on standard
// output; exit 1 with "code: message" on standard error when the page, a
// face, the writer or the format refuses it; exit 2 for a usage error.
//
// Besides the JSON form of irjson.h the page may use these shorthands,
// resolved against the approved fonts before validation:
//   - a font resource with only "face_id" is completed from the registry;
//   - a file resource with "path" (relative to the page file) has its bytes
//     read, its sha256 computed when absent, and kind, source_id, origin
//     ("static") and semantic_identity filled in when absent; with "svg"
//     (also relative) the bytes of that SVG representation of the same
//     figure are read and its svg_sha256 computed when absent;
//   - a run with "text" in place of "glyphs" is shaped with its font;
//   - a text node with "text", "size" and optionally "family" (serif),
//     "bold", "italic" and no "runs" is split by the glyph plan into the
//     family's face, its CJK face and missing characters (drawn as .notdef
//     boxes in the family's face and reported as glyph_missing).
#include <chrono>
#include "core/programoutput.h"
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "core/makefolders.h"
#include "core/threadcache.h"
#include "core/hashing.h"
#include "core/json.h"
#include "core/scopedtree.h"
#include "quorvel/rendercore/codecs/rasterio.h"
#include "quorvel/rendercore/ir/irjson.h"
#include "quorvel/rendercore/pdf/pdfwriter.h"
#include "quorvel/rendercore/text/glyphplan.h"
#include "quorvel/rendercore/text/hbshaper.h"
#include "quorvel/rendercore/child/child_main.h"
#include "quorvel/rendercore/child/renderhost.h"
#include "quorvel/rendercore/eps/epsoverlay.h"
#include "quorvel/rendercore/eps/epswriter.h"
#include "quorvel/rendercore/ir/geometry.h"
#include "quorvel/rendercore/facade.h"
#include "quorvel/rendercore/job.h"
#include "quorvel/rendercore/plan/plan.h"
#include "quorvel/rendercore/plan/sources.h"
#include "quorvel/rendercore/svg/svgwriter.h"
#include "quorvel/rendercore/text/typography.h"

namespace fs = std::filesystem;
using quorvel::core::Json;
namespace rc = quorvel::rendercore;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw quorvel::Error("source_missing", "读不到文件: " + p.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Json resource_json(const rc::ir::FontResource& r) {
  return Json{{"type", "font"},           {"face_id", r.face_id}, {"sha256", r.sha256},
              {"family", r.family},       {"bold", r.bold},       {"italic", r.italic},
              {"kind", r.kind},           {"postscript_name", r.postscript_name},
              {"units_per_em", r.units_per_em}, {"face_index", r.face_index}};
}

Json glyphs_json(const std::vector<rc::ir::Glyph>& glyphs) {
  Json out = Json::array();
  for (const auto& g : glyphs)
    out.push_back(Json{{"gid", g.gid}, {"text", g.text}, {"x_advance", g.x_advance}, {"x_offset", g.x_offset},
                       {"y_offset", g.y_offset}});
  return out;
}

class Resolver {
 public:
  Resolver(rc::hbshaper::HbFaceProvider& provider, fs::path base) : provider_(provider), base_(std::move(base)) {}

  rc::pdfwriter::Files files;
  rc::pdfwriter::Files svgs;  // SVG representations by file resource key
  Json problems = Json::array();

  void page(Json& doc) {
    if (!doc.is_object()) return;
    if (doc.contains("resources") && doc["resources"].is_object())
      for (auto it = doc["resources"].begin(); it != doc["resources"].end(); ++it) resource(it.key(), it.value());
    if (doc.contains("children")) {
      // Text nodes add their fonts to the page's resources while the walk
      // holds references into the page's children: the page has the key
      // before the walk, so that adding it cannot move the children.
      const bool had_resources = doc.contains("resources");
      if (!had_resources) doc["resources"] = Json::object();
      nodes(doc, doc["children"]);
      if (!had_resources && doc["resources"].empty()) doc.erase("resources");
    }
  }

 private:
  void resource(const std::string& key, Json& r) {
    if (!r.is_object()) return;
    std::string type = r.value("type", "");
    if (type == "font" && !r.contains("sha256") && r.contains("face_id")) {
      std::string id = r["face_id"].get<std::string>();
      for (const auto& [fid, rec] : provider_.registry().faces())
        if (fid == id) {
          r = resource_json(rec.resource());
          return;
        }
      throw rc::fonts::FontsUnavailable("face_missing", "没有批准的字体 " + id, Json{{"face_id", id}});
    }
    if (type == "file" && r.contains("svg")) {
      auto svg = std::make_shared<const std::string>(read_file(base_ / r["svg"].get<std::string>()));
      if (!r.contains("svg_sha256")) r["svg_sha256"] = quorvel::core::sha256_hex(*svg);
      r.erase("svg");
      svgs[key] = svg;
    }
    if (type == "file" && r.contains("path")) {
      fs::path p = base_ / r["path"].get<std::string>();
      auto bytes = std::make_shared<const std::string>(read_file(p));
      if (!r.contains("sha256")) r["sha256"] = quorvel::core::sha256_hex(*bytes);
      if (!r.contains("kind")) r["kind"] = rc::rasterio::kind_of(p) == "jpg" && p.extension() == ".jpeg" ? "jpeg" : rc::rasterio::kind_of(p);
      if (!r.contains("source_id")) r["source_id"] = p.filename().string();
      if (!r.contains("origin")) r["origin"] = "static";
      if (!r.contains("semantic_identity")) r["semantic_identity"] = "sha256:" + r["sha256"].get<std::string>();
      r.erase("path");
      files[key] = bytes;
    }
  }

  void nodes(Json& doc, Json& list) {
    if (!list.is_array()) return;
    for (auto& n : list) {
      if (!n.is_object()) continue;
      std::string type = n.value("type", "");
      if (type == "group" && n.contains("children")) nodes(doc, n["children"]);
      if (type != "text") continue;
      if (n.contains("runs") && n["runs"].is_array()) {
        for (auto& run : n["runs"])
          if (run.is_object() && run.contains("text") && !run.contains("glyphs")) shape_run(doc, run);
      } else if (n.contains("text")) {
        plan_text(doc, n);
      }
    }
  }

  rc::hbshaper::FacePtr face_of_key(Json& doc, const std::string& key) {
    if (!doc.contains("resources") || !doc["resources"].contains(key)) return nullptr;  // the validator reports it
    Json page = Json{{"width_pt", 1}, {"height_pt", 1}, {"resources", Json{{key, doc["resources"][key]}}},
                     {"children", Json::array()}};
    auto p = rc::ir::page_from_json(page);
    const auto* r = p.resources.find(key);
    if (!r || !std::holds_alternative<rc::ir::FontResource>(*r)) return nullptr;
    return provider_.face_by_resource(std::get<rc::ir::FontResource>(*r));
  }

  void shape_run(Json& doc, Json& run) {
    auto face = face_of_key(doc, run.value("font", ""));
    if (!face) return;
    run["glyphs"] = glyphs_json(face->shape(run["text"].get<std::string>()));
    run.erase("text");
  }

  std::string add_font(Json& doc, const rc::hbshaper::HbFace& face) {
    const auto& r = face.resource();
    if (!doc.contains("resources")) doc["resources"] = Json::object();
    doc["resources"][r.face_id] = resource_json(r);
    return r.face_id;
  }

  void plan_text(Json& doc, Json& node) {
    std::string text = node["text"].get<std::string>();
    std::string family = node.value("family", "serif");
    bool bold = node.value("bold", false), italic = node.value("italic", false);
    Json size = node.contains("size") ? node["size"] : Json(12.0);
    auto primary = provider_.face_for(family, bold, italic);
    // The CJK face answers coverage from its record; it is loaded only when
    // the text needs it.
    const rc::fonts::FaceRecord* cjk_record = provider_.registry().cjk_record(family, bold);
    rc::glyphplan::Coverage cov;
    cov.primary = [primary](char32_t cp) { return primary->covers(cp); };
    if (cjk_record) cov.cjk = [cjk_record](char32_t cp) { return cjk_record->covers(cp); };
    Json runs = Json::array();
    for (const auto& piece : rc::glyphplan::plan(text, cov)) {
      bool in_cjk = piece.layer == std::string("cjk");
      auto chosen = in_cjk ? provider_.cjk_face(family, bold) : primary;
      const auto& face = *chosen;
      Json run{{"font", add_font(doc, face)}, {"size", size}, {"glyphs", glyphs_json(face.shape(piece.text))}};
      if (in_cjk && italic) run["synth_italic"] = true;
      runs.push_back(std::move(run));
    }
    auto missing = rc::glyphplan::missing_chars(text, cov);
    if (!missing.empty())
      problems.push_back(Json{{"code", "glyph_missing"}, {"object_id", node.value("object_id", "")}, {"chars", missing}});
    for (const char* k : {"text", "family", "bold", "italic", "size"}) node.erase(k);
    node["runs"] = std::move(runs);
    if (!node.contains("paint")) node["paint"] = Json{{"rgb", Json::array({0, 0, 0})}};
  }

  rc::hbshaper::HbFaceProvider& provider_;
  fs::path base_;
};

int usage() {
  std::cerr << "usage: quorvel-render --ir PAGE.json OUT [--format pdf|svg|eps|png|tiff] [--ppi N] [--threads N]"
               " [--band-rows N] [--eps-overlay FIGURE.eps] [--text-policy text|outlines]\n"
               "       quorvel-render --canvas CANVAS.json --figures DIR [--scope canvas|original] OUT"
               " [--format pdf|svg|eps|png|tiff] [--ppi N] [--threads N] [--band-rows N]\n";
  return 2;
}

bool parse_int(const std::string& text, long long lo, long long hi, long long& out) {
  try {
    size_t n = 0;
    out = std::stoll(text, &n);
    return n == text.size() && out >= lo && out <= hi;
  } catch (const std::exception&) {
    return false;
  }
}

struct Output {
  std::string format = "pdf";
  std::string text_policy = "text";
  int threads = 0;
};

// Writes the page in the chosen format; the write facts as JSON.
Json write_page(const rc::ir::Page& page, const fs::path& out, rc::hbshaper::HbFaceProvider& provider,
                const rc::pdfwriter::Files& files, const rc::pdfwriter::Files& svgs, const rc::pdfwriter::Files& svg_texts,
                const Output& o) {
  if (o.format == "svg") {
    rc::svgwriter::Inputs inputs;
    inputs.files = files;
    inputs.imported_svgs = svgs;
    inputs.imported_text_svgs = svg_texts;
    inputs.text_policy = o.text_policy;
    return rc::svgwriter::write_svg(page, out, provider, inputs).to_json();
  }
  rc::pdfwriter::WriteOptions options;
  options.threads = o.threads;
  return rc::pdfwriter::write_pdf(page, out, provider, files, options).to_json();
}

// Compiles a canvas through the plan and writes it as SVG.
int render_canvas_svg(const fs::path& canvas_path, const fs::path& figures, const std::string& scope,
                  const fs::path& out_path, const Output& o) {
  Json canvas;
  try {
    canvas = quorvel::core::parse_json(read_file(canvas_path));
  } catch (const quorvel::core::JsonParseError& e) {
    throw rc::plan::PlanError("bad_object", std::string("画布不是 JSON: ") + e.what(), Json::object());
  }
  rc::hbshaper::HbFaceProvider provider;
  rc::typography::HbLayoutProvider faces(provider);
  rc::sources::StaticSourceResolver resolver(figures);
  rc::plan::CompileServices services;
  services.sources = &resolver;
  services.faces = &faces;
  services.shape_paths = rc::geometry::shape_paths;
  services.arrow_paths = rc::geometry::arrow_paths;
  rc::plan::PlanRequest req;
  req.scope = scope;
  req.canvas = canvas;
  req.formats = {o.format};
  if (canvas.is_object() && canvas.value("background", "white") == "transparent") req.background = "transparent";
  auto t0 = std::chrono::steady_clock::now();
  rc::plan::RenderPlan plan = rc::plan::compile_plan(req, services);
  auto t1 = std::chrono::steady_clock::now();
  // A panel without an SVG of its own fails the way an export's SVG does,
  // naming the figure.
  for (const auto& [f, gaps] : plan.unsupported)
    if (f == "svg" && !gaps.empty()) {
      rc::job::Produced failure = rc::job::svg_gap_failure(plan.page, gaps, {});
      std::cerr << failure.error_code << ": " << quorvel::core::json_str(failure.error_params, "error") << "\n";
      return 1;
    }
  rc::pdfwriter::Files files, svgs, svg_texts;
  for (const auto& [key, frozen] : plan.sources) {
    files[key] = std::make_shared<const std::string>(rc::sources::read_frozen(frozen));
    if (o.format != "svg") continue;
    if (auto rep = frozen.svg_representation())
      svgs[key] = std::make_shared<const std::string>(rc::sources::read_frozen(*rep));
    if (auto rep = frozen.svg_text_representation())
      svg_texts[key] = std::make_shared<const std::string>(rc::sources::read_frozen(*rep));
  }
  Json out = write_page(plan.page, out_path, provider, files, svgs, svg_texts, o);
  auto t2 = std::chrono::steady_clock::now();
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  out["problems"] = plan.problems;
  out["dropped_hidden"] = plan.dropped_hidden;
  out["timings"] = Json{{"compile_ms", ms(t0, t1)}, {"write_ms", ms(t1, t2)}};
  std::cout << quorvel::core::dump_compact(out) << "\n";
  return 0;
}

// A failed item's most telling code: the writer's or the rasteriser's own
// code says more than the job's format_failed.
std::string item_code(const rc::job::Produced& item) {
  std::string code = item.error_code;
  for (const char* k : {"writer_code", "raster_code"}) {
    std::string inner = quorvel::core::json_str(item.error_params, k);
    if (!inner.empty()) code = inner;
  }
  return code;
}

// Compiles a canvas through the render job and writes the one format.
int render_canvas(const fs::path& canvas_path, const fs::path& figures, const std::string& scope,
                  const fs::path& out_path, const std::string& format, double ppi, int threads, long long band_rows) {
  try {
    Json canvas;
    try {
      canvas = quorvel::core::parse_json(read_file(canvas_path));
    } catch (const quorvel::core::JsonParseError& e) {
      std::cerr << "bad_object: 画布不是 JSON: " << e.what() << "\n";
      return 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    rc::hbshaper::HbFaceProvider& provider = rc::facade::provider();
    rc::sources::StaticSourceResolver resolver(figures);
    fs::path staging = fs::path(out_path.string() + ".staging");
    fs::remove_all(staging);
    quorvel::core::makefolders::make(staging);
    quorvel::core::ScopedTree cleanup{staging};
    rc::job::JobContext job;
    job.request = Json{{"scope", scope}, {"canvas", canvas}, {"formats", Json::array({format})}, {"ppi", ppi}};
    if (canvas.is_object() && canvas.value("background", "white") == "transparent")
      job.request["background"] = "transparent";
    rc::job::ProduceOptions po;
    po.resolver = &resolver;
    po.provider = &provider;
    po.band_rows = band_rows;
    po.pdf_threads = threads;
    Json pdf_facts, plan_out;
    po.pdf_facts = &pdf_facts;
    po.plan_out = &plan_out;
    std::vector<rc::job::Produced> items;
    try {
      items = rc::job::produce(job, staging, po);
    } catch (const rc::job::RenderJobError& e) {
      // The plan's own code leads the reason ("source:source_missing: ...").
      std::string reason = quorvel::core::json_str(e.params(), "reason");
      std::string code = reason.substr(0, reason.find(':'));
      std::cerr << (code.empty() ? e.code() : code) << ": " << e.what() << "\n";
      return 1;
    }
    const auto& item = items.at(0);
    if (!item.error_code.empty()) {
      std::cerr << item_code(item) << ": " << quorvel::core::json_str(item.error_params, "error") << "\n";
      return 1;
    }
    fs::rename(item.tmp_path, out_path);
    auto t1 = std::chrono::steady_clock::now();
    Json out = format == "pdf" ? pdf_facts : Json::object();
    out["item"] = item.to_json();
    out["item"].erase("tmp_path");
    out["problems"] = plan_out.value("problems", Json::array());
    out["dropped_hidden"] = plan_out.value("dropped_hidden", Json::array());
    out["timings"] = Json{{"total_ms", std::chrono::duration<double, std::milli>(t1 - t0).count()}};
    std::cout << quorvel::core::dump_compact(out) << "\n";
    rc::RenderHost::shutdown_shared_for_exit();
    return 0;
  } catch (const quorvel::Error& e) {
    std::cerr << e.code() << ": " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "internal_error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

static int run_program(int argc, char** argv) {
  // Releases still running when main returns end before the exit steps.
  quorvel::core::DrainReleasesOnReturn drained;
  if (argc > 1 && std::string(argv[1]) == "--render-child")
    return rc::render_child_main(std::vector<std::string>(argv + 2, argv + argc));
  std::vector<std::string> args(argv + 1, argv + argc);
  fs::path page_path, out_path, eps_figure, canvas_path, figures;
  std::string scope = "canvas";
  int threads = 0;
  std::string format = "pdf";
  std::string text_policy = "text";
  double ppi = 600;
  long long band_rows = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool has = i + 1 < args.size();
    long long n = 0;
    if (a == "--ir" && has) {
      page_path = args[++i];
    } else if (a == "--canvas" && has) {
      canvas_path = args[++i];
    } else if (a == "--figures" && has) {
      figures = args[++i];
    } else if (a == "--scope" && has) {
      scope = args[++i];
      if (scope != "canvas" && scope != "original") return usage();
    } else if (a == "--threads" && has) {
      if (!parse_int(args[++i], 1, 64, n)) return usage();
      threads = static_cast<int>(n);
    } else if (a == "--format" && has) {
      format = args[++i];
      if (format != "pdf" && format != "svg" && format != "eps" && format != "png" && format != "tiff") return usage();
    } else if (a == "--text-policy" && has) {
      text_policy = args[++i];
    } else if (a == "--ppi" && has) {
      if (!parse_int(args[++i], 1, 9600, n)) return usage();
      ppi = static_cast<double>(n);
    } else if (a == "--band-rows" && has) {
      if (!parse_int(args[++i], 1, 1000000000, n)) return usage();
      band_rows = n;
    } else if (a == "--eps-overlay" && has) {
      eps_figure = args[++i];
    } else if (!a.empty() && a[0] != '-' && out_path.empty()) {
      out_path = a;
    } else {
      return usage();
    }
  }
  Output svg_output;
  svg_output.format = format;
  svg_output.text_policy = text_policy;
  svg_output.threads = threads;
  if (!canvas_path.empty()) {
    if (!page_path.empty() || !eps_figure.empty() || figures.empty() || out_path.empty()) return usage();
    if (format == "svg") {
      try {
        return render_canvas_svg(canvas_path, figures, scope, out_path, svg_output);
      } catch (const quorvel::Error& e) {
        std::cerr << e.code() << ": " << e.what() << "\n";
        return 1;
      } catch (const std::exception& e) {
        std::cerr << "internal_error: " << e.what() << "\n";
        return 1;
      }
    }
    return render_canvas(canvas_path, figures, scope, out_path, format, ppi, threads, band_rows);
  }
  if (page_path.empty() || out_path.empty()) return usage();
  if (!eps_figure.empty()) format = "eps";
  try {
    std::string text = read_file(page_path);
    Json doc;
    try {
      doc = quorvel::core::parse_json_overflow_inf(text);
    } catch (const std::exception& e) {
      throw rc::ir::IRError("bad_node", "page", std::string("不是 JSON: ") + e.what());
    }
    auto t0 = std::chrono::steady_clock::now();
    rc::hbshaper::HbFaceProvider& provider = rc::facade::provider();
    auto t1 = std::chrono::steady_clock::now();
    Resolver resolver(provider, page_path.parent_path());
    resolver.page(doc);
    rc::ir::Page page = rc::ir::page_from_json(doc);
    // A page the IR refuses exits with the IR's own code.
    rc::ir::validate(page);
    auto t_write = std::chrono::steady_clock::now();
    auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    for (const auto& p : resolver.problems) std::cerr << "glyph_missing: " << quorvel::core::dump_compact(p) << "\n";

    Json out;
    if (format == "svg") {
      out = write_page(page, out_path, provider, resolver.files, resolver.svgs, {}, svg_output);
    } else if (!eps_figure.empty()) {
      // The page is the annotation layer over the figure's own EPS.
      std::string inner = read_file(eps_figure);
      auto [ps, facts] = rc::epswriter::overlay_ps(page, provider);
      std::string eps = rc::epsoverlay::compose(inner, ps, page.width_pt, page.height_pt);
      std::ofstream f(out_path, std::ios::binary | std::ios::trunc);
      f.write(eps.data(), static_cast<std::streamsize>(eps.size()));
      f.close();
      if (!f) throw quorvel::Error("write_failed", "cannot write " + out_path.string());
      out = facts.to_json();
      out["bytes"] = eps.size();
    } else {
      // Everything else goes through the render job, in a staging folder
      // beside the output.
      fs::path staging = fs::path(out_path.string() + ".staging");
      fs::remove_all(staging);
      quorvel::core::makefolders::make(staging);
      quorvel::core::ScopedTree cleanup{staging};
      std::map<std::string, rc::sources::FrozenSource> frozen;
      for (const auto& [key, bytes] : resolver.files) {
        rc::sources::FrozenSource fsrc;
        fs::path copy = staging / ("source-" + std::to_string(frozen.size()));
        std::ofstream(copy, std::ios::binary).write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
        fsrc.path = copy;
        fsrc.artifact.source_id = key;
        fsrc.artifact.origin = "static";
        fsrc.artifact.bytes_sha256 = quorvel::core::sha256_hex(*bytes);
        fsrc.artifact.size_bytes = static_cast<long long>(bytes->size());
        fsrc.artifact.receipt_identity = nullptr;
        fsrc.artifact.patch_hash = nullptr;
        frozen[key] = fsrc;
      }
      rc::job::Plan plan = rc::job::plan_of_page(page, {format}, ppi, frozen);
      rc::job::JobContext job;
      job.request = Json{{"formats", Json::array({format})}, {"ppi", ppi}};
      rc::job::ProduceOptions po;
      rc::sources::StaticSourceResolver unused(page_path.parent_path());
      po.resolver = &unused;
      po.provider = &provider;
      po.compiler = [&plan](const Json&, const rc::sources::SourceResolver&, rc::hbshaper::HbFaceProvider&,
                            const rc::facade::FormulaLayouts*) { return plan; };
      po.band_rows = band_rows;
      po.pdf_threads = threads;
      Json pdf_facts;
      po.pdf_facts = &pdf_facts;
      auto items = rc::job::produce(job, staging, po);
      const auto& item = items.at(0);
      if (!item.error_code.empty()) {
 std::cerr << item_code(item) << ": " << quorvel::core::json_str(item.error_params, "error") << "\n";
        return 1;
      }
      fs::rename(item.tmp_path, out_path);
      out = format == "pdf" ? pdf_facts : Json::object();
      out["item"] = item.to_json();
      out["item"].erase("tmp_path");
    }
    auto t2 = std::chrono::steady_clock::now();
    out["problems"] = resolver.problems;
    // How long finding the approved fonts and writing this page took.
    out["timings"] = Json{{"fonts_ms", ms(t0, t1)}, {"page_ms", ms(t1, t2)}, {"write_ms", ms(t_write, t2)}};
    std::cout << quorvel::core::dump_compact(out) << "\n";
    rc::RenderHost::shutdown_shared_for_exit();
    return 0;
  } catch (const quorvel::Error& e) {
    std::cerr << e.code() << ": " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "internal_error: " << e.what() << "\n";
    return 1;
  }
}

int main(int argc, char** argv) {
  return quorvel::core::status_after_output(run_program(argc, argv), "quorvel-render");
}
