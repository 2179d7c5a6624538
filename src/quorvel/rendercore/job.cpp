/*
 * Turns a render request into PDF, SVG, PNG and TIFF files in a staging directory and answers with
 * one item for each format listed. A compiler callback first makes a plan (page, frozen sources,
 * per-format gaps, problems); the sources' bytes are then read under a budget, and the PDF, the
 * SVG and the plan facts are worked out concurrently. PNG and TIFF are rendered from the finished
 * PDF, so they fail when it was not written. A RenderJobError ends the whole job, while trouble
 * confined to one format becomes an item with an error code. The concurrent tasks hold references
 * to the plan and the bytes, so neither may change until their futures are settled. The job's
 * hooks are called on the thread that runs the production, not from the writer tasks.
 */
#include "quorvel/rendercore/job.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <system_error>

#include "core/atomicio.h"
#include "core/digests.h"
#include "core/diskfull.h"
#include "core/hashing.h"
#include "core/strutil.h"
#include "core/threadcache.h"
#include "quorvel/rendercore/banded.h"
#include "quorvel/rendercore/codecs/raster.h"
#include "quorvel/rendercore/identity.h"
#include "quorvel/rendercore/ir/geometry.h"
#include "quorvel/rendercore/ir/irjson.h"
#include "quorvel/rendercore/plan/plan.h"
#include "quorvel/rendercore/svg/svgwriter.h"
#include "quorvel/rendercore/text/typography.h"
#include "quorvel/rendercore/pdf/pdfwriter.h"

namespace quorvel::rendercore::job {

namespace fs = std::filesystem;
using core::Json;

namespace {

std::string cut(const std::string& text, size_t n) { return core::utf8_prefix(text, n); }

// Joins the gaps into one line, leaving out an empty object id: two gaps {"a", "blend", "x"} and
// {"", "clip", "y"} give "a: blend: x; clip: y".
std::string gap_text(const std::vector<ir::Unsupported>& gaps) {
  std::string out;
  for (const auto& g : gaps) {
    if (!out.empty()) out += "; ";
    if (!g.object_id.empty()) out += g.object_id + ": ";
    out += g.operation + ": " + g.reason;
  }
  return out;
}

// The structured twin of gap_text: the object id is kept even when empty, so each entry has the
// same three keys.
Json gaps_json(const std::vector<ir::Unsupported>& gaps) {
  Json out = Json::array();
  for (const auto& g : gaps)
    out.push_back(Json{{"operation", g.operation}, {"reason", g.reason}, {"object_id", g.object_id}});
  return out;
}

// Shallow merge in which `more` wins on a shared key. Anything but an object is ignored, so null
// params may be passed.
void merge(Json& into, const Json& more) {
  if (!more.is_object()) return;
  for (auto& [k, v] : more.items()) into[k] = v;
}

// Builds an item with no file and an error code. The shortened message goes in as "error" before
// the params are merged, so a param of that name would replace it.
Produced failed(const std::string& format, const std::string& code, const std::string& message, Json params) {
  Produced p;
  p.format = format;
  p.error_code = code;
  Json ep = Json::object();
  ep["error"] = cut(message, 200);
  merge(ep, params);
  p.error_params = ep;
  return p;
}

// The code of a file whose writer failed with `cause`: a full disk is named
// for itself, anything else is the format's failure.
std::string format_failure(const std::string& cause) {
  return cause == diskfull::CODE ? diskfull::CODE : "format_failed";
}

// The hooks are optional; an unset one is skipped, so a job can run without a trace.
void call_mark(JobContext& job, const std::string& phase, const Json& fields = Json::object()) {
  if (job.mark) job.mark(phase, fields);
}
void call_fail(JobContext& job, const std::string& phase, const std::string& code) {
  if (job.fail) job.fail(phase, code);
}
// The hook's result is not looked at, so it can stop the job only by throwing. For that reason it
// is called outside the try blocks that turn errors into failed items.
void cancelled(JobContext& job) {
  if (job.check_cancelled) job.check_cancelled();
}

// Keeps the warnings in first-met order without repeats; the linear search compares the whole
// text.
void add_warning(JobContext& job, const std::string& text) {
  if (std::find(job.warnings.begin(), job.warnings.end(), text) == job.warnings.end()) job.warnings.push_back(text);
}

// Strips trailing spaces and tabs only. It removes the separator left behind when a problem has no
// characters to list.
std::string rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// The compiler's error as the job's failure.
[[noreturn]] void plan_failed(const quorvel::Error& e) {
  // An IRError carries the path of the offending node, which serves as the id. It has to be tested
  // first, because the general case below looks for the id in the params instead.
  if (const auto* ir_error = dynamic_cast<const ir::IRError*>(&e)) {
    throw RenderJobError("IR 不合法: " + std::string(e.what()),
                         Json{{"id", ir_error->path()}, {"reason", e.code() + ": " + std::string(e.what())}});
  }
  const Json& p = e.params();
  std::string id;
  // The first of these keys holding a string names the culprit, in this order of preference; with
  // none of them the id stays empty.
  if (p.is_object())
    for (const char* k : {"object_id", "id", "figure"})
      if (p.contains(k) && p[k].is_string()) {
        id = p[k].get<std::string>();
        break;
      }
  std::string code = e.code();
  // Nested causes are appended to the code in this order: code "c" with source_code "s" and
  // font_code "f" gives "c:s:f".
  if (p.is_object())
    for (const char* k : {"source_code", "font_code"})
      if (p.contains(k) && p[k].is_string()) code += ":" + p[k].get<std::string>();
  Json params{{"id", id}, {"reason", code + ": " + std::string(e.what())}};
  if (p.is_object() && p.contains("why")) params["why"] = p["why"];
  throw RenderJobError(id + " 编译失败: " + std::string(e.what()), params);
}

double round3(double v) { return core::round_places(v, 3); }

// A plan without a reference has no identity: null, never an empty text.
Json identity_or_null(const std::string& identity) { return identity.empty() ? Json(nullptr) : Json(identity); }

}  // namespace

// Absent values are written as null rather than left out, so a reader finds the same keys on a
// failed item as on a good one. An empty path or error code counts as absent.
Json Produced::to_json() const {
  Json out = Json::object();
  out["format"] = format;
  out["tmp_path"] = tmp_path.empty() ? Json(nullptr) : Json(tmp_path.string());
  out["width_px"] = width_px ? Json(*width_px) : Json(nullptr);
  out["height_px"] = height_px ? Json(*height_px) : Json(nullptr);
  out["width_mm"] = width_mm;
  out["height_mm"] = height_mm;
  out["vector"] = vector;
  out["error_code"] = error_code.empty() ? Json(nullptr) : Json(error_code);
  out["error_params"] = error_params;
  out["manifest"] = manifest;
  return out;
}

// Wraps a ready page as a plan without running the compiler. The identity is the hash of the
// page's canonical JSON alone, so the formats, the density and the sources do not alter it.
Plan plan_of_page(const ir::Page& page, const std::vector<std::string>& formats, std::optional<double> ppi,
                  std::map<std::string, sources::FrozenSource> srcs) {
  Plan p;
  p.page = page;
  p.formats = formats;
  p.ppi = ppi;
  p.plan_identity = core::canonical_sha256(Json{{"ir", ir::page_to_json(page)}});
  for (const auto& f : formats) {
    // A format outside ir::FORMATS is not checked for gaps. It stays in p.formats, and produce
    // turns it into a failed item.
    if (std::find(ir::FORMATS.begin(), ir::FORMATS.end(), f) == ir::FORMATS.end()) continue;
    auto gaps = ir::unsupported_for(page, f);
    if (!gaps.empty()) p.unsupported[f] = gaps;
  }
  p.sources = std::move(srcs);
  return p;
}

// Returns the default compiler. The plan reference builder is captured by value, so the returned
// function may outlive the argument.
PlanCompiler canvas_compiler(PlanRefBuilder plan_ref) {
  return [plan_ref](const Json& request, const sources::SourceResolver& resolver, hbshaper::HbFaceProvider& provider,
                    const facade::FormulaLayouts* layouts) {
    typography::HbLayoutProvider faces(provider);
    plan::CompileServices services;
    services.sources = &resolver;
    services.faces = &faces;
    services.math = layouts;
    services.shape_paths = geometry::shape_paths;
    services.arrow_paths = geometry::arrow_paths;
    plan::PlanRequest req;
    req.scope = request.contains("scope") && request["scope"].is_string() ? request["scope"].get<std::string>()
                                                                           : "canvas";
    // Points into the caller's request instead of copying the canvas, so the request must stay
    // alive and unchanged until compile_plan returns.
    if (auto c = request.find("canvas"); c != request.end()) req.canvas_ref = &*c;
    // Unknown names are dropped for the compiler only. produce reads the request's list again by
    // itself, so they still get an item in the answer.
    if (request.contains("formats") && request["formats"].is_array())
      for (const auto& f : request["formats"])
        if (f.is_string() && std::find(ir::FORMATS.begin(), ir::FORMATS.end(), f.get<std::string>()) != ir::FORMATS.end())
          req.formats.push_back(f.get<std::string>());
    if (request.contains("ppi") && request["ppi"].is_number()) req.ppi = request["ppi"].get<int64_t>();
    // Any other background value leaves the request's default in place.
    if (core::json_str(request, "background") == "transparent") req.background = "transparent";
    req.plan_ref = plan_ref;
    plan::RenderPlan rp = plan::compile_plan(req, services);
    Plan out;
    // Asked for before the page is moved out of rp on the next line, so that it is worked out from
    // the whole plan.
    out.plan_identity = rp.plan_identity();
    out.page = std::move(rp.page);
    out.formats = rp.formats;
    if (rp.ppi) out.ppi = static_cast<double>(*rp.ppi);
    // Formats with an empty gap list are not copied, so a key in `unsupported` means there is at
    // least one gap.
    for (auto& [f, gaps] : rp.unsupported)
      if (!gaps.empty()) out.unsupported[f] = gaps;
    out.dropped_hidden = rp.dropped_hidden;
    out.problems = rp.problems;
    for (auto& [key, src] : rp.sources) out.sources[key] = src;
    return out;
  };
}

// ---------------------------------------------------------------- plan facts

namespace {

// One appearance of an object on the page: where its entry lies in the nodes list and which kind
// of panel it already holds. The index is npos when the list was full at the time it was opened.
struct Instance {
  size_t entry;  // index into nodes, or npos
  bool has_panel = false;
  std::string panel_kind;
};

// Maps all four corners and takes their extremes, since a rotated rectangle has its extremes at
// any of them. With (x, y) going to (-y, x), a 10 by 4 rectangle at the origin gives {-4, 0, 0,
// 10}: left, top, right, bottom as minimum and maximum values.
std::array<double, 4> bbox_of(const ir::Rect& r, const ir::Matrix& m) {
  double xs[4], ys[4];
  const double px[4] = {r.x, r.x + r.w, r.x + r.w, r.x};
  const double py[4] = {r.y, r.y, r.y + r.h, r.y + r.h};
  for (int i = 0; i < 4; ++i) std::tie(xs[i], ys[i]) = ir::apply(m, px[i], py[i]);
  return {*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4), *std::max_element(xs, xs + 4),
          *std::max_element(ys, ys + 4)};
}

// Collects text lines, panel boxes and object nodes in one depth-first pass in paint-list order.
// `openings` counts how often each id was opened and `current` holds the latest instance of each,
// which is the one that later leaves with that id join.
struct FactsWalker {
  const Plan& plan;
  Json text = Json::array();
  Json boxes = Json::array();
  Json nodes = Json::array();
  bool truncated = false;
  std::map<std::string, int> openings;
  std::map<std::string, Instance> current;

  // Looks the resource up twice: the page's own table gives the source id, the plan's frozen
  // sources give origin and receipt. What is not found stays null, so the keys are present either
  // way.
  Json source_fields(const std::string& resource) {
    Json f{{"source_id", nullptr}, {"origin", nullptr}, {"receipt_identity", nullptr}};
    if (const auto* r = plan.page.resources.find(resource))
      if (const auto* fr = std::get_if<ir::FileResource>(r)) f["source_id"] = fr->source_id;
    auto it = plan.sources.find(resource);
    if (it != plan.sources.end()) {
      f["origin"] = it->second.artifact.origin;
      f["receipt_identity"] = it->second.artifact.receipt_identity;
    }
    return f;
  }

  // Starts a new instance of an id and makes it current. The first is keyed by the id itself,
  // later ones by number: "fig", then "fig#2". The reference returned stays good while other ids
  // are opened, because std::map does not move its elements.
  Instance& open(const std::string& id) {
    int n = ++openings[id];
    Instance inst{std::string::npos};
    // Past the limit the instance is still counted and tracked, but has no entry. The text and the
    // boxes are not cut by this limit.
    if (nodes.size() >= NODES_LIMIT) {
      truncated = true;
    } else {
      std::string key = n == 1 ? id : id + "#" + std::to_string(n);
      nodes.push_back(Json{{"id", id}, {"node", key}, {"instance", n}, {"kind", "group"}});
      inst.entry = nodes.size() - 1;
    }
    current[id] = inst;
    return current[id];
  }

  // Attaches a leaf to the current instance of its id, opening one if there is none. A second
  // panel of the same kind means the object was placed again, so it opens a new instance: two
  // images "a" outside any group give "a" and "a#2". A text or path leaf joins the current
  // instance however often it comes.
  void leaf(const std::string& id, const Json& fields, bool panel, const std::string& kind) {
    auto it = current.find(id);
    Instance* inst = it == current.end() ? nullptr : &it->second;
    if (!inst || (panel && inst->has_panel && inst->panel_kind == kind)) inst = &open(id);
    if (panel) {
      inst->has_panel = true;
      inst->panel_kind = kind;
    }
    // The instance was opened after the list was full, so there is no entry to fill in.
    if (inst->entry == std::string::npos) return;
    Json& e = nodes[inst->entry];
    std::string k = e["kind"].get<std::string>();
    std::string lk = fields["kind"].get<std::string>();
    // An entry starts as "group" and takes the fields of the first text or panel leaf; later
    // leaves do not replace them. An object made of paths alone therefore stays a "group".
    if ((k == "group" || k == "path") && lk != "group" && lk != "path") merge(e, fields);
  }

  // `m` carries the transforms of the enclosing groups down to the leaves, so the boxes come out
  // in page space. It is passed by reference to a fresh composition at each level, which leaves
  // the siblings unaffected.
  void walk(const std::vector<ir::Node>& children, const ir::Matrix& m) {
    for (const auto& node : children) {
      if (const auto* g = node.as<ir::Group>()) {
        // A named group opens a new instance each time it is met, before its children are walked,
        // so that leaves with the same id join this instance and not an earlier one.
        if (!g->object_id.empty()) open(g->object_id);
        walk(g->children, ir::compose(g->transform, m));
        continue;
      }
      std::string id;
      Json fields;
      bool panel = false;
      std::string kind;
      if (const auto* t = node.as<ir::ShapedText>()) {
        std::string line;
        // Ends the line being gathered. A line of blanks alone is dropped; any other is kept
        // untrimmed.
        auto flush = [&] {
          if (!core::trim(line).empty()) text.push_back(line);
          line.clear();
        };
        for (const auto& run : t->runs) {
          // An invisible run starts a new line, while a visible one carries on the current line.
          // Runs "ab", invisible "cd" and "e" give the two lines "ab" and "cde".
          if (run.invisible) flush();
          // The run's explicit replacement text wins over the text of its clusters, even when it
          // is empty.
          line += run.actual_text ? *run.actual_text : ir::cluster_text(run);
        }
        flush();
        id = t->object_id;
        kind = "text";
        fields = Json{{"kind", "text"}};
      } else if (const auto* ip = node.as<ir::ImportedPage>()) {
        id = ip->object_id;
        kind = "imported_page";
        auto b = bbox_of(ip->rect, m);
        boxes.push_back(Json{{"id", id}, {"bbox", Json::array({b[0], b[1], b[2], b[3]})}});
        fields = source_fields(ip->resource);
        fields["kind"] = kind;
        fields["internal"] = nullptr;
        panel = true;
      } else if (const auto* im = node.as<ir::Image>()) {
        id = im->object_id;
        kind = "image";
        auto b = bbox_of(im->rect, m);
        boxes.push_back(Json{{"id", id}, {"bbox", Json::array({b[0], b[1], b[2], b[3]})}});
        fields = source_fields(im->resource);
        fields["kind"] = kind;
        fields["internal"] = nullptr;
        panel = true;
      } else if (const auto* p = node.as<ir::Path>()) {
        id = p->object_id;
        kind = "path";
        fields = Json{{"kind", "path"}};
      }
      // Leaves without an id still add their text and boxes above, but make no node.
      if (!id.empty()) leaf(id, fields, panel, kind);
    }
  }
};

}  // namespace

// Gathers what the manifests say about the page. It takes the plan as const and touches no shared
// state, which is what lets produce run it beside the writers.
Json plan_facts(const Plan& plan) {
  FactsWalker w{plan};
  w.walk(plan.page.children, ir::IDENTITY);
  Json srcs = Json::array();
  // A set, so that a receipt shared by several sources is listed once and the list comes out
  // sorted. The full receipts further down are listed per source, without that folding.
  std::set<std::string> receipt_ids;
  Json receipts = Json::array();
  for (const auto& [key, s] : plan.sources) {
    Json e{{"source_id", s.artifact.source_id},       {"origin", s.artifact.origin},
           {"kind", s.artifact.kind},                 {"bytes_sha256", s.artifact.bytes_sha256},
           {"receipt_identity", s.artifact.receipt_identity}, {"patch_hash", s.artifact.patch_hash}};
    if (s.svg) e["svg_sha256"] = s.svg->artifact.bytes_sha256;
    srcs.push_back(e);
    // The type is checked before the text is read, because the field may hold something other than
    // a string; an empty string does not count as a receipt.
    if (s.artifact.receipt_identity.is_string() && !s.artifact.receipt_identity.get<std::string>().empty())
      receipt_ids.insert(s.artifact.receipt_identity.get<std::string>());
    if (s.receipt) receipts.push_back(*s.receipt);
  }
  return Json{{"backend", BACKEND_NAME},
              {"plan_identity", identity_or_null(plan.plan_identity)},
              {"page_pt", Json::array({plan.page.width_pt, plan.page.height_pt})},
              {"text", w.text},
              {"object_boxes", w.boxes},
              {"sources", srcs},
              {"execution_receipts", Json(std::vector<std::string>(receipt_ids.begin(), receipt_ids.end()))},
              {"receipts", receipts},
              {"nodes", w.nodes},
              {"nodes_truncated", w.truncated}};
}

// ------------------------------------------------------------------ produce

Produced svg_gap_failure(const ir::Page& page, const std::vector<ir::Unsupported>& gaps,
                         const std::vector<std::string>& warnings) {
  bool all_pages = std::all_of(gaps.begin(), gaps.end(),
                               [](const ir::Unsupported& g) { return g.operation == "imported_page"; });
  // The figures without an SVG of their own, in first-met order, and
  // whether each is a file the script draws now.
  std::vector<std::string> ids;
  // Without this start value a page with other kinds of gap would pass for "all files", as the
  // loop that could clear the flag is then skipped.
  bool all_files = all_pages, all_execution = true;
  if (all_pages) {
    std::map<std::string, const ir::ImportedPage*> pages;
    // emplace keeps the first placement when one id occurs several times, so that one decides
    // which resource is looked up.
    for (const auto& item : ir::walk(page))
      if (const auto* ip = item.node->as<ir::ImportedPage>()) pages.emplace(ip->object_id, ip);
    for (const auto& g : gaps) {
      if (std::find(ids.begin(), ids.end(), g.object_id) != ids.end()) continue;
      ids.push_back(g.object_id);
      auto it = pages.find(g.object_id);
      const ir::Resource* r = it == pages.end() ? nullptr : page.resources.find(it->second->resource);
      const auto* file = r ? std::get_if<ir::FileResource>(r) : nullptr;
      // An id that matches no placement, or a resource that is not a file, rules out both of the
      // figure-specific answers.
      if (!file) all_files = false;
      else if (file->origin != "execution") all_execution = false;
    }
  }
  std::string figures;
  for (const auto& id : ids) figures += (figures.empty() ? "" : "、") + id;
  const Json detail = cut(gap_text(gaps), 200);
  if (all_files && all_execution) {
    // The reason comes from the job's warnings "<figure>: SVG unavailable: <why>",
    // the last figure with such a warning winning.
    std::string reason;
    for (const auto& id : ids) {
      const std::string lead = id + ": SVG unavailable: ";
      // The prefix must match from the first character: for id "a", "a: SVG unavailable: no font"
      // gives the reason "no font". The break ends the search within this figure only, so a later
      // figure can still replace the reason.
      for (const auto& w : warnings)
        if (w.rfind(lead, 0) == 0) {
          reason = w.substr(lead.size());
          break;
        }
    }
    return failed("svg", "svg_figure_unavailable", gap_text(gaps),
                  Json{{"figure", figures}, {"reason", cut(reason, 200)}, {"detail", detail},
                       {"unsupported", gaps_json(gaps)}});
  }
  if (all_files)
    return failed("svg", "svg_source_unsupported", gap_text(gaps),
                  Json{{"id", figures}, {"detail", detail}, {"unsupported", gaps_json(gaps)}});
  return failed("svg", "format_failed", gap_text(gaps), Json{{"unsupported", gaps_json(gaps)}});
}

// Runs the job in a fixed order: compile, budget and reading, start of the concurrent writers,
// compose, raster, items. The items follow the order of `formats`, whatever finished first.
// opt.resolver is required; the provider, compiler and host have fallbacks.
std::vector<Produced> produce(JobContext& job, const fs::path& staging, const ProduceOptions& opt) {
  const Json& request = job.request;
  cancelled(job);
  call_mark(job, "compile");
  hbshaper::HbFaceProvider& prov = opt.provider ? *opt.provider : facade::provider();
  if (!opt.resolver) throw std::invalid_argument("produce needs a source resolver");
  const PlanCompiler compiler = opt.compiler ? opt.compiler : canvas_compiler(opt.plan_ref);
  Plan plan;
  try {
    plan = compiler(request, *opt.resolver, prov, opt.layouts);
  } catch (const RenderJobError&) {
    throw;
  } catch (const quorvel::Error& e) {
    plan_failed(e);
  }
  // The request's strings are taken as they are, unknown names and repeats included; each gets its
  // own item at the end. The plan's list counts only when the request gives none.
  std::vector<std::string> formats;
  if (request.contains("formats") && request["formats"].is_array())
    for (const auto& f : request["formats"])
      if (f.is_string()) formats.push_back(f.get<std::string>());
  if (formats.empty()) formats = plan.formats;
  if (opt.plan_out) *opt.plan_out = Json{{"problems", plan.problems}, {"dropped_hidden", plan.dropped_hidden}};

  auto wants = [&](const char* f) { return std::find(formats.begin(), formats.end(), f) != formats.end(); };

  // The sources' bytes, read once, within the budget.
  int64_t total = 0, largest = 0;
  for (const auto& [k, s] : plan.sources) {
    total += s.artifact.size_bytes;
    largest = std::max<int64_t>(largest, s.artifact.size_bytes);
  }
  // The estimate adds the largest source once more on top of the sum: sizes 10, 30 and 20 give 60
  // + 30 = 90. It is checked from the recorded sizes before anything is read, and a peak exactly
  // equal to the budget passes.
  const int64_t peak = total + largest;
  if (peak > SOURCE_BYTES_BUDGET)
    throw RenderJobError("冻结源合计 " + std::to_string(total) + " 字节（读取峰值 " + std::to_string(peak) +
                             "），超过预算 " + std::to_string(SOURCE_BYTES_BUDGET),
                         Json{{"id", ""},
                              {"reason", "source_budget_exceeded: " + std::to_string(peak) + " > " +
                                             std::to_string(SOURCE_BYTES_BUDGET)},
                              {"source_bytes", total},
                              {"peak_bytes", peak},
                              {"budget", SOURCE_BYTES_BUDGET}});
  // Keyed like plan.sources. The bytes are held through shared pointers to const strings, so tasks
  // can read them side by side.
  pdfwriter::Files files;
  for (const auto& [key, s] : plan.sources) {
    cancelled(job);
    try {
      files[key] = std::make_shared<const std::string>(sources::read_frozen(s));
    } catch (const sources::SourceError& e) {
      throw RenderJobError(e.what(), Json{{"id", s.artifact.source_id}, {"reason", e.code() + ": " + e.what()}});
    }
  }

  // The SVG companions of the panels (the same figure snapshot drawn as
  // SVG), read only when SVG is asked for; a companion over the budget or
  // unreadable fails SVG alone unless SVG is alone.
  std::string svg_error, svg_error_code;
  Json svg_error_params = Json::object();
  svgwriter::Bytes companions, text_companions;
  if (wants("svg")) {
    const bool svg_alone = formats.size() == 1;
    // Counting starts from the panels' own totals, since those bytes are in memory already. With
    // 60 in total and 30 the largest, a companion of 40 makes 100 + 40 = 140.
    int64_t svg_total = total, svg_largest = largest;
    std::vector<std::pair<std::string, std::shared_ptr<const sources::FrozenSource>>> reps;
    for (const auto& [key, src] : plan.sources)
      if (auto rep = src.svg_representation()) {
        reps.emplace_back(key, rep);
        svg_total += rep->artifact.size_bytes;
        svg_largest = std::max<int64_t>(svg_largest, rep->artifact.size_bytes);
      }
    const int64_t svg_peak = svg_total + svg_largest;
    if (svg_peak > SOURCE_BYTES_BUDGET) {
      Json params{{"id", ""},
                  {"reason", "source_budget_exceeded: " + std::to_string(svg_peak) + " > " +
                                 std::to_string(SOURCE_BYTES_BUDGET)},
                  {"source_bytes", svg_total},
                  {"peak_bytes", svg_peak},
                  {"budget", SOURCE_BYTES_BUDGET}};
      std::string msg = "冻结源合计 " + std::to_string(svg_total) + " 字节（读取峰值 " + std::to_string(svg_peak) +
                        "），超过预算 " + std::to_string(SOURCE_BYTES_BUDGET);
      // With no other format to deliver, the whole job fails; otherwise the error is kept for the
      // SVG's item and the other files go on.
      if (svg_alone) throw RenderJobError(msg, params);
      svg_error = msg;
      svg_error_code = "format_failed";
      svg_error_params = params;
    } else {
      for (const auto& [key, rep] : reps) {
        cancelled(job);
        try {
          companions[key] = std::make_shared<const std::string>(sources::read_frozen(*rep));
        } catch (const sources::SourceError& e) {
          if (svg_alone)
            throw RenderJobError(e.what(), Json{{"id", rep->artifact.source_id}, {"reason", e.code() + ": " + e.what()}});
          svg_error = e.what();
          svg_error_code = "format_failed";
          svg_error_params = Json{{"svg_code", e.code()}};
          // One unreadable companion rules the SVG out, so those read so far are let go and the
          // rest are not read.
          companions.clear();
          break;
        }
      }
    }
  }

  auto gaps_of = [&](const std::string& f) {
    auto it = plan.unsupported.find(f);
    return it == plan.unsupported.end() ? std::vector<ir::Unsupported>{} : it->second;
  };
  const fs::path pdf_path = staging / "out.pdf";
  bool pdf_written = false;
  std::string pdf_sha256;  // of the file as the writer saved it
  std::optional<pdfwriter::WriterError> writer_error;
  std::string writer_message;
  Json writer_params = Json::object();
  pdfwriter::WriteOptions wo;
  wo.threads = opt.pdf_threads;
  wo.page_checked = !opt.compiler;  // the canvas compiler's page is checked
  // Only an SVG asked: the canonical PDF is written all the same, but no
  // file anyone receives comes from its bytes.
  if (!wants("pdf") && !wants("png") && !wants("tiff")) wo.level = 1;
  // The canonical PDF is written on its own thread from here on (the
  // writer only reads the plan and the sources' bytes); its outcome is taken
  // up after the compose mark, where it was written before, so the trace,
  // the errors and the items are the same. With one writer thread it is
  // written when taken up.
  const bool pdf_wanted = gaps_of("pdf").empty();
  // Declared after everything its task refers to. A future from std::async waits in its destructor
  // for a task running on its own thread, so if an exception leaves this function, the plan, the
  // files and the options are still alive until the writer is done. Moving any of those below the
  // future would break this.
  std::future<pdfwriter::WriteFacts> pdf_pending;
  if (pdf_wanted)
    pdf_pending = std::async(opt.pdf_threads == 1 ? std::launch::deferred : std::launch::async | std::launch::deferred,
                             [&plan, &pdf_path, &prov, &files, &wo] {
                               return pdfwriter::write_pdf(plan.page, pdf_path, prov, files, wo);
                             });
  // The SVG file does not depend on the canonical PDF: when it will be
  // written, it is written on its own thread while the PDF is, and its
  // outcome is taken up where the formats are listed, in their order. The
  // SVG writer reports nothing to the job, so the job's trace is the same.
  // Where no thread can be started, it is written when taken up.
  struct SvgOutcome {
    std::optional<svgwriter::WriteFacts> facts;
    std::string message, code;
  };
  svgwriter::Inputs svg_inputs;
  std::future<SvgOutcome> svg_pending;
  // A future can be read only once, while "svg" may be listed twice or be asked for early and
  // again later; the outcome is therefore stored.
  std::optional<SvgOutcome> svg_outcome;
  // The items loop tests the same two conditions before it calls svg_item, so the future is valid
  // whenever that is reached. A change to one test needs the same change to the other.
  if (wants("svg") && svg_error.empty() && gaps_of("svg").empty()) {
    svg_inputs.files = files;
    svg_inputs.imported_svgs = companions;
    svg_inputs.imported_text_svgs = text_companions;
    const fs::path svg_path = staging / "out.svg";
    svg_pending = std::async(std::launch::async | std::launch::deferred, [&plan, &prov, &svg_inputs, svg_path] {
      SvgOutcome o;
      // Errors are turned into data here, so a failed SVG does not throw out of get() and end the
      // job. The code stays empty for an ordinary exception, which format_failure later maps to
      // "format_failed"; a full disk keeps its own code.
      try {
        o.facts = svgwriter::write_svg(plan.page, svg_path, prov, svg_inputs);
      } catch (const quorvel::Error& e) {
        o.message = e.what();
        o.code = e.code();
      } catch (const std::exception& e) {
        auto full = diskfull::of(e);
        o.message = full ? full->message() : e.what();
        if (full) o.code = diskfull::CODE;
      }
      return o;
    });
  }
  // The compiler's problems as job warnings (read only once the items are
  // made), while the files are written.
  for (const auto& pr : plan.problems) {
    if (!pr.is_object()) continue;
    std::string chars;
    if (pr.contains("chars") && pr["chars"].is_array())
      for (const auto& c : pr["chars"])
        if (c.is_string()) chars += c.get<std::string>();
    // The text is "<object>: <code> <chars>"; with no characters the trailing blank is trimmed,
    // which also lets equal problems fold into one warning.
    add_warning(job, rtrim(core::json_str(pr, "object_id") + ": " + core::json_str(pr, "code") + " " + chars));
  }
  for (const auto& id : plan.dropped_hidden) add_warning(job, id + ": hidden");
  double w_mm = 0, h_mm = 0;
  if (request.contains("canvas") && request["canvas"].is_object()) {
    const Json& c = request["canvas"];
    if (c.contains("page_w_mm") && c["page_w_mm"].is_number()) w_mm = round3(c["page_w_mm"].get<double>());
    if (c.contains("page_h_mm") && c["page_h_mm"].is_number()) h_mm = round3(c["page_h_mm"].get<double>());
  }
  // Zero stands for "not given": the size then comes from the page in points, at 72 to the inch. A
  // width of 595.276 pt gives 210 mm after rounding.
  if (w_mm == 0) w_mm = round3(plan.page.width_pt * 25.4 / 72);
  if (h_mm == 0) h_mm = round3(plan.page.height_pt * 25.4 / 72);
  // The plan facts go into the manifests only: they are gathered while
  // the files are written (the writers only read the plan too).
  std::future<Json> facts_pending =
      std::async(std::launch::async | std::launch::deferred, [&plan] { return plan_facts(plan); });
  // If the fonts policy cannot be read, the version stays empty and the job goes on; the
  // identities are then made without it.
  std::optional<std::string> fonts_version;
  try {
    fonts_version = identity::fonts_policy_version();
  } catch (const std::exception&) {
  }
  identity::RenderParams vparams;
  vparams.semantic = plan.plan_identity;
  vparams.fonts_version = fonts_version;
  // Shared by the PDF and the SVG; rasters get an identity of their own, with renderer, pixels and
  // density added.
  const std::string vector_identity = identity::render_identity(vparams);

  cancelled(job);
  call_mark(job, "compose", Json{{"sources", plan.sources.size()}});
  // Stays empty until the raster step sets it, so a manifest made without a raster has null
  // pixels.
  std::optional<std::pair<int64_t, int64_t>> planned;
  double dpi = PPI_DEFAULT;
  // A positive density in the request comes first, then the plan's, then the default. Zero or a
  // negative number in the request is passed over.
  if (request.contains("ppi") && request["ppi"].is_number() && request["ppi"].get<double>() > 0)
    dpi = request["ppi"].get<double>();
  else if (plan.ppi)
    dpi = *plan.ppi;
  // The plan facts, taken once.
  std::optional<Json> facts_taken;
  // Waits for the facts task on the first call and answers from the stored value afterwards, since
  // the future can be read only once.
  auto facts_of = [&]() -> const Json& {
    if (!facts_taken) facts_taken = facts_pending.get();
    return *facts_taken;
  };
  auto manifest_of = [&](bool vec, const std::string& render_identity) {
    // A copy, so that what is added for one file does not show up in the next file's manifest.
    Json plan_half = facts_of();
    plan_half["vector"] = vec;
    plan_half["px"] = vec || !planned ? Json(nullptr) : Json::array({planned->first, planned->second});
    if (!vec) plan_half["ppi"] = dpi;
    plan_half["render_identity"] = render_identity;
    return Json{{"plan", plan_half}};
  };
  // The SVG's item, once its file is written: it depends on nothing the
  // canonical PDF or the rasters give.
  auto svg_item = [&]() -> Produced {
    // Blocks until the SVG is written, or writes it here if the task was deferred. Later calls
    // rebuild the item from the stored outcome.
    if (!svg_outcome) svg_outcome = svg_pending.get();
    Produced p;
    if (svg_outcome->facts) {
      const svgwriter::WriteFacts& wf = *svg_outcome->facts;
      p.format = "svg";
      p.tmp_path = staging / "out.svg";
      p.vector = true;
      p.error_params = Json{{"plan_identity", identity_or_null(plan.plan_identity)}, {"sha256", wf.sha256}};
      p.manifest = manifest_of(true, vector_identity);
      Json& half = p.manifest["plan"];
      half["text_policy"] = wf.text_policy;
      half["text_fallback_runs"] = wf.text_fallback_runs;
      half["sha256"] = wf.sha256;
    } else {
      p = failed("svg", format_failure(svg_outcome->code), svg_outcome->message, Json{{"svg_code", svg_outcome->code}});
    }
    p.width_mm = w_mm;
    p.height_mm = h_mm;
    return p;
  };
  // While the canonical PDF is being written, a written SVG's item is handed
  // to the caller, who may look at its file meanwhile.
  std::optional<Produced> early_svg;
  // Both futures must still be open: without a PDF pending there is no wait to bridge. This step
  // itself waits for the SVG and the plan facts.
  if (pdf_pending.valid() && svg_pending.valid() && opt.early_item) {
    early_svg = svg_item();
    // A failed SVG is not handed out early; the items loop builds its error again from the stored
    // outcome, in its proper place.
    if (!early_svg->error_code.empty()) early_svg.reset();
    else opt.early_item(*early_svg);
  }
  if (pdf_wanted) {
    try {
      // get() throws again here what the writer threw on its thread. A writer error is recorded
      // and fails the PDF and the rasters, while a written SVG is still delivered; an invalid page
      // ends the whole job.
      auto wf = pdf_pending.get();
      if (opt.pdf_facts) *opt.pdf_facts = wf.to_json();
      pdf_sha256 = wf.sha256;
      pdf_written = true;
    } catch (const pdfwriter::WriterError& e) {
      writer_message = e.what();
      writer_params = e.params().is_object() ? e.params() : Json::object();
      writer_params["writer_code"] = e.code();
      call_fail(job, "compose", e.code());
    } catch (const ir::IRError& e) {
      throw RenderJobError("IR 不合法: " + std::string(e.what()),
                           Json{{"id", e.path()}, {"reason", e.code() + ": " + std::string(e.what())}});
    }
  }

  // Rasters: rendered once, in bands, straight into their files.
  const bool want_png = wants("png"), want_tiff = wants("tiff");
  Json raster_facts;
  std::string raster_error, raster_code;
  const bool transparent = !plan.page.background.has_value();
  std::string raster_identity;
  // The rasters are drawn from the PDF file, so they need it written as well as a page without
  // raster gaps. Both formats share this one step and its error.
  if ((want_png || want_tiff) && pdf_written && gaps_of("png").empty() && gaps_of("tiff").empty()) {
    // Checked before the try below, so that a cancellation is not taken for a raster failure.
    cancelled(job);
    call_mark(job, "raster");
    auto host = opt.host ? opt.host : RenderHost::shared();
    // `natural` is the size at the chosen density and `planned` the size of the delivered file;
    // they differ only when the caller sets a raster target.
    auto natural = renderchild::dpi_size(plan.page.width_pt, plan.page.height_pt, dpi);
    planned = opt.raster_target ? std::make_pair<int64_t, int64_t>(opt.raster_target->width, opt.raster_target->height)
                                : natural;
    std::optional<std::string> renderer_version;
    // A host that does not answer the ping only leaves the version out of the identity; whether it
    // can render is found out below.
    try {
      Json ping = host->ping();
      if (ping.contains("pdfium") && ping["pdfium"].is_string()) renderer_version = ping["pdfium"].get<std::string>();
    } catch (const std::exception&) {
    }
    // Starts from the vector parameters, so the raster identity also covers the plan and the
    // fonts.
    identity::RenderParams rp = vparams;
    rp.renderer = "pdfium";
    rp.renderer_version = renderer_version;
    rp.px = planned;
    rp.ppi = dpi;
    rp.transparent = transparent;
    raster_identity = identity::render_identity(rp);
    try {
      if (opt.raster_target) {
        // The resampling path needs the whole page in one buffer, so a size that would be rendered
        // in bands is refused. The exception is caught below: the raster fails with an empty code,
        // which is reported as "value_error" to the job and "format_failed" on the items.
        if (banded::needs_bands(*host, natural))
          throw std::invalid_argument("resampled raster export is not supported for banded sizes");
        RenderOptions ro;
        ro.dpi = dpi;
        ro.transparent = transparent;
        ro.page_size_pt = std::make_pair(plan.page.width_pt, plan.page.height_pt);
        // Rendered at the chosen density first and then scaled to the target, so the pixel count
        // in the facts is the target's.
        RasterBuffer buf = host->render(pdf_path.string(), ro);
        buf = resample_area(buf, opt.raster_target->width, opt.raster_target->height, opt.raster_target->dpi_x,
                            opt.raster_target->dpi_y);
        if (want_png) atomicio::write_unsynced(staging / "out.png", encode_png(buf));
        if (want_tiff) write_tiff(buf, (staging / "out.tiff").string());
        raster_facts = Json{{"renderer", "pdfium"},
                            {"px", Json::array({buf.width(), buf.height()})},
                            {"channels", buf.channels()},
                            {"dpi", opt.raster_target->dpi_x}};
      } else {
        banded::BandedRequest br;
        br.pdf = pdf_path;
        br.dpi = dpi;
        br.size_px = natural;
        br.page_size_pt = {plan.page.width_pt, plan.page.height_pt};
        br.transparent = transparent;
        // Only the paths that are set ask for a file, so an unwanted format is not written.
        if (want_png) br.png = staging / "out.png";
        if (want_tiff) br.tiff = staging / "out.tiff";
        br.rows = opt.band_rows;
        Json bf = banded::write_rasters(*host, br);
        raster_facts = Json{{"renderer", "pdfium"},
                            {"px", bf["px"]},
                            {"channels", bf["channels"]},
                            {"dpi", dpi},
                            {"bands", bf["bands"]}};
      }
    } catch (const renderchild::RenderChildError& e) {
      raster_error = e.code() == diskfull::CODE ? e.message() : e.what();
      raster_code = e.code();
      call_fail(job, "raster", e.code());
    } catch (const quorvel::Error& e) {
      raster_error = e.code() == diskfull::CODE ? e.message() : e.what();
      raster_code = e.code();
      call_fail(job, "raster", e.code().empty() ? "render_child_error" : e.code());
    } catch (const std::exception& e) {
      if (auto full = diskfull::of(e)) {
        raster_error = full->message();
        raster_code = diskfull::CODE;
      } else {
        raster_error = std::string(e.what());
      }
      call_fail(job, "raster", raster_code.empty() ? "value_error" : raster_code);
    }
  }

  // The producer's half of the artifact manifest (manifest_of): the plan
  // facts with what this one file is (vector or not, its planned pixels and
  // density, its render identity), all inside `plan`, where the inspector
  // reads them.
  facts_of();
  std::vector<Produced> out;
  for (const auto& f : formats) {
    cancelled(job);
    auto gaps = gaps_of(f);
    if (f == "pdf") {
      if (!gaps.empty()) {
        out.push_back(failed(f, "format_failed", gap_text(gaps), Json{{"unsupported", gaps_json(gaps)}}));
      } else if (!pdf_written) {
        out.push_back(failed(f, "format_failed", writer_message, writer_params));
      } else {
        Produced p;
        p.format = f;
        p.tmp_path = pdf_path;
        p.width_mm = w_mm;
        p.height_mm = h_mm;
        p.vector = true;
        p.error_params =
            Json{{"plan_identity", identity_or_null(plan.plan_identity)}, {"sha256", pdf_sha256}};
        p.manifest = manifest_of(true, vector_identity);
        out.push_back(std::move(p));
      }
    } else if (f == "png" || f == "tiff") {
      if (!gaps.empty()) {
        out.push_back(failed(f, "format_failed", gap_text(gaps), Json{{"unsupported", gaps_json(gaps)}}));
      } else if (!pdf_written) {
        // Says why there was no PDF to draw from: its gaps if it was not attempted, otherwise the
        // writer's params with its code.
        Json canonical = Json::array();
        auto pg = gaps_of("pdf");
        if (!pg.empty()) canonical = gaps_json(pg);
        else if (!writer_message.empty()) canonical.push_back(writer_params);
        out.push_back(failed(f, "format_failed", "Canonical PDF 未写出，位图无从栅格", Json{{"canonical_pdf", canonical}}));
      } else if (!raster_error.empty() || raster_facts.is_null()) {
        out.push_back(failed(f, format_failure(raster_code), raster_error, Json{{"raster_code", raster_code}}));
      } else {
        Produced p;
        p.format = f;
        p.tmp_path = staging / ("out." + f);
        // These are the pixels reported by the step that wrote the file, while the manifest gives
        // the planned ones.
        p.width_px = raster_facts["px"][0].get<int64_t>();
        p.height_px = raster_facts["px"][1].get<int64_t>();
        p.width_mm = w_mm;
        p.height_mm = h_mm;
        p.vector = false;
        Json ep{{"plan_identity", identity_or_null(plan.plan_identity)}};
        merge(ep, raster_facts);
        p.error_params = ep;
        p.manifest = manifest_of(false, raster_identity);
        out.push_back(std::move(p));
      }
    } else if (f == "svg") {
      // Comes before the gaps and svg_item: with a companion error the SVG task was not started,
      // and reading its empty future would throw.
      if (!svg_error.empty()) {
        out.push_back(failed(f, svg_error_code, svg_error, svg_error_params));
      } else if (!gaps.empty()) {
        out.push_back(svg_gap_failure(plan.page, gaps, job.warnings));
      } else {
        // The early item is moved out and cleared, so a second "svg" in the list is built afresh
        // from the stored outcome and does not get an emptied item.
        if (early_svg) {
          out.push_back(std::move(*early_svg));
          early_svg.reset();
        } else {
          out.push_back(svg_item());
        }
      }
    } else if (f == "eps") {
      // A PostScript request ends in a failure with a code of its own; when the page reports no
      // gap, a general one is put in so that the reason is not empty.
      std::vector<ir::Unsupported> g = gaps;
      if (g.empty()) g.push_back({"format", "RenderCore 没有画布的 PostScript 写入器", ""});
      out.push_back(failed(f, "eps_not_for_canvas", gap_text(g), Json{{"unsupported", gaps_json(g)}}));
    } else {
      std::vector<ir::Unsupported> g = gaps;
      if (g.empty()) g.push_back({"format", "RenderCore 没有 " + f + " 写入器", ""});
      out.push_back(failed(f, "format_failed", gap_text(g), Json{{"unsupported", gaps_json(g)}}));
    }
    // Failed items get the page size too, as failed() does not set it.
    out.back().width_mm = w_mm;
    out.back().height_mm = h_mm;
  }
  // The compiled page and its facts are let go on a kept thread: freeing
  // their thousands of nodes would hold up the answer.
  if (svg_pending.valid()) svg_pending.wait();
  core::release_on_kept_thread(std::make_pair(std::move(plan), std::move(facts_taken)));
  return out;
}

}  // namespace quorvel::rendercore::job
