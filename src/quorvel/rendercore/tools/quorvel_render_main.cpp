// quorvel-render: writes a render IR page given as JSON, or a canvas
// compiled by the render plan, to a PDF or SVG.
//
//   quorvel-render --ir PAGE.json OUT [--format pdf|svg] [--threads N] [--text-policy text|outlines]
//   quorvel-render --canvas CANVAS.json --figures DIR [--scope canvas|original] OUT [--format pdf|svg]
//
// The format is pdf unless --format names it (--threads is the PDF
// writer's, --text-policy the SVG writer's). An imported PDF page goes into
// an SVG only through its verified SVG representation.
//
// A canvas is {page_w_mm, page_h_mm, objects: [...]} in the export
// payload's spelling; its panels are named by their ids in the figures
// folder DIR. The facts line adds the plan's "problems" and
// "dropped_hidden"; a refusal of the plan exits 1 with "code: message".
//
// Exit 0 with the write facts (plus "problems" and "timings") as one JSON
// line on standard output; exit 1
// with "code: message" on standard error when the page, a face or the
// writer refuses it; exit 2 for a usage error.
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
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/hashing.h"
#include "core/json.h"
#include "quorvel/rendercore/codecs/rasterio.h"
#include "quorvel/rendercore/ir/irjson.h"
#include "quorvel/rendercore/pdf/pdfwriter.h"
#include "quorvel/rendercore/plan/plan.h"
#include "quorvel/rendercore/plan/sources.h"
#include "quorvel/rendercore/svg/svgwriter.h"
#include "quorvel/rendercore/text/typography.h"
#include "quorvel/rendercore/text/glyphplan.h"
#include "quorvel/rendercore/text/hbshaper.h"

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
    if (doc.contains("children")) nodes(doc, doc["children"]);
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
    if (type == "file" && r.contains("svg")) {
      auto svg = std::make_shared<const std::string>(read_file(base_ / r["svg"].get<std::string>()));
      if (!r.contains("svg_sha256")) r["svg_sha256"] = quorvel::core::sha256_hex(*svg);
      r.erase("svg");
      svgs[key] = svg;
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
  std::cerr << "usage: quorvel-render --ir PAGE.json OUT [--format pdf|svg] [--threads N] [--text-policy text|outlines]\n"
               "       quorvel-render --canvas CANVAS.json --figures DIR [--scope canvas|original] OUT "
               "[--format pdf|svg]\n";
  return 2;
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

// Compiles a canvas through the plan and writes it.
int render_canvas(const fs::path& canvas_path, const fs::path& figures, const std::string& scope,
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
  rc::plan::PlanRequest req;
  req.scope = scope;
  req.canvas = canvas;
  req.formats = {o.format};
  if (canvas.is_object() && canvas.value("background", "white") == "transparent") req.background = "transparent";
  auto t0 = std::chrono::steady_clock::now();
  rc::plan::RenderPlan plan = rc::plan::compile_plan(req, services);
  auto t1 = std::chrono::steady_clock::now();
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  fs::path page_path, out_path, canvas_path, figures;
  std::string scope = "canvas";
  Output o;
  int& threads = o.threads;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--ir" && i + 1 < args.size()) {
      page_path = args[++i];
    } else if (args[i] == "--format" && i + 1 < args.size()) {
      o.format = args[++i];
      if (o.format != "pdf" && o.format != "svg") return usage();
    } else if (args[i] == "--text-policy" && i + 1 < args.size()) {
      o.text_policy = args[++i];
    } else if (args[i] == "--canvas" && i + 1 < args.size()) {
      canvas_path = args[++i];
    } else if (args[i] == "--figures" && i + 1 < args.size()) {
      figures = args[++i];
    } else if (args[i] == "--scope" && i + 1 < args.size()) {
      scope = args[++i];
      if (scope != "canvas" && scope != "original") return usage();
    } else if (args[i] == "--threads" && i + 1 < args.size()) {
      try {
        threads = std::stoi(args[++i]);
      } catch (const std::exception&) {
        return usage();
      }
      if (threads < 1 || threads > 64) return usage();
    } else if (!args[i].empty() && args[i][0] != '-' && out_path.empty()) {
      out_path = args[i];
    } else {
      return usage();
    }
  }
  if (!canvas_path.empty()) {
    if (!page_path.empty() || figures.empty() || out_path.empty()) return usage();
    try {
      return render_canvas(canvas_path, figures, scope, out_path, o);
    } catch (const quorvel::Error& e) {
      std::cerr << e.code() << ": " << e.what() << "\n";
      return 1;
    } catch (const std::exception& e) {
      std::cerr << "internal_error: " << e.what() << "\n";
      return 1;
    }
  }
  if (page_path.empty() || out_path.empty()) return usage();
  try {
    std::string text = read_file(page_path);
    Json doc;
    try {
      doc = quorvel::core::parse_json_overflow_inf(text);
    } catch (const std::exception& e) {
      throw rc::ir::IRError("bad_node", "page", std::string("不是 JSON: ") + e.what());
    }
    auto t0 = std::chrono::steady_clock::now();
    rc::hbshaper::HbFaceProvider provider;
    auto t1 = std::chrono::steady_clock::now();
    Resolver resolver(provider, page_path.parent_path());
    resolver.page(doc);
    rc::ir::Page page = rc::ir::page_from_json(doc);
    auto t_write = std::chrono::steady_clock::now();
    Json out = write_page(page, out_path, provider, resolver.files, resolver.svgs, {}, o);
    for (const auto& p : resolver.problems) std::cerr << "glyph_missing: " << quorvel::core::dump_compact(p) << "\n";
    auto t2 = std::chrono::steady_clock::now();
    auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    out["problems"] = resolver.problems;
    // How long finding the approved fonts and writing this page took.
    out["timings"] = Json{{"fonts_ms", ms(t0, t1)}, {"page_ms", ms(t1, t2)}, {"write_ms", ms(t_write, t2)}};
    std::cout << quorvel::core::dump_compact(out) << "\n";
    return 0;
  } catch (const quorvel::Error& e) {
    std::cerr << e.code() << ": " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "internal_error: " << e.what() << "\n";
    return 1;
  }
}
