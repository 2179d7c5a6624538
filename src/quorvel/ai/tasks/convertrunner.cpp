/*
 * Runs a script through the probe and turns the result into one JSON answer, either captured stems
 * with preview data or an error. make_runner binds the project, source script and options into a
 * shared Bound, and the closures of the Runner call into it. A run resolves its selection, probes,
 * reads previews from the worker still in the pool, and only then retires that worker, so the
 * reading must stay before the invalidation. Exceptions in the probe stage become error answers,
 * and a failed retirement is only logged.
 */
#include "quorvel/ai/tasks/convertrunner.h"

#include "core/atomicio.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/agentrunner/media.h"
#include "quorvel/capture/previews.h"
#include "quorvel/project/trial/probe.h"
#include "quorvel/project/runs/runconfig.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/runs/shadowscript.h"
#include "quorvel/workers/interp/workerpython.h"

#include <sys/stat.h>

namespace quorvel::convertrunner {

namespace {

constexpr const char* LOGGER = "quorvel.convertrunner";

// A regular file (by its own status) of at most `cap` bytes, read; nothing
// otherwise.
std::optional<std::string> bounded_file(const fs::path& p, uintmax_t cap) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uintmax_t>(st.st_size) > cap)
    return std::nullopt;
  auto bytes = atomicio::try_read_file(p);
  // Checked again after reading, since the file can grow between the lstat and the read.
  if (!bytes || bytes->size() > cap) return std::nullopt;
  return bytes;
}

Json selection_json(const std::optional<execsetup::RunSelection>& s) {
  if (!s) return nullptr;
  return Json{{"config_id", s->config_id()}, {"argv", s->argv()}, {"sensitive", s->sensitive()}};
}

// Picks out a few fields of the probe error instead of passing its params on. A missing code
// becomes `run_failed`, and cause, module and write violation appear only when they have the
// expected type, so readers must test for them.
Json error_of(const Json& probe_error) {
  const Json& params = core::json_at(probe_error, "params");
  Json e = Json{{"code", core::json_str(probe_error, "code", "run_failed")},
                {"message", core::json_str(probe_error, "message")}};
  const Json& worker_code = core::json_at(params, "worker_code");
  if (worker_code.is_string()) e["cause"] = worker_code;
  const Json& module = core::json_at(params, "module");
  if (module.is_string() && !module.get<std::string>().empty()) e["module"] = module;
  const Json& violation = core::json_at(params, "write_violation");
  if (violation.is_object()) e["write_violation"] = violation;
  return Json{{"error", e}};
}

// The state behind one Runner. The closures share it through a shared_ptr, so it lives as long as
// any of them, and since the methods are const, each call works out its selection afresh.
struct Bound {
  http::ProjectPtr ctx;
  std::string source;
  Options options;

  // When a selection function is given, its answer is final: an empty result does not fall back to
  // the project's default. An exception from either source counts as no selection, so the run
  // still goes ahead.
  std::optional<execsetup::RunSelection> selection() const {
    try {
      if (options.selection) return options.selection();
      const auto s = runconfig::default_selection(ctx->path, source);
      if (!s) return std::nullopt;
      return execsetup::RunSelection(s->config_id, s->argv, s->sensitive);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  Json run(const fs::path& figures_dir, const std::string& display, const Roots& roots, bool with_images) const {
    // Resolved once and used for both the probe and the invalidation, so the worker retired is
    // addressed by the same selection it was started with.
    const auto sel = selection();
    Json answer;
    try {
      answer = run_probe(figures_dir, display, roots, sel, with_images);
    } catch (const std::exception& e) {
      // The message is cut to a prefix of at most 400 that keeps UTF-8 whole, as exception texts
      // can be long.
      answer = Json{{"error", Json{{"code", "run_failed"}, {"message", core::utf8_prefix(e.what(), 400)}}}};
    }
    // Reached after success and failure alike, because the block above catches standard
    // exceptions. If retiring throws, the answer already built is still returned.
    try {
      pool::InvalidateOptions o;
      o.figures_dir = figures_dir.string();
      o.run = sel;
      o.only_run = true;
      o.force = true;
      o.write_roots = roots;
      pool::invalidate(display, o);
    } catch (const std::exception& e) {
      log::warning(LOGGER, "校验运行的渲染进程未能退役: %s", std::string(e.what()));
    }
    return answer;
  }

  Json run_probe(const fs::path& figures_dir, const std::string& display, const Roots& roots,
                 const std::optional<execsetup::RunSelection>& sel, bool with_images) const {
    probe::ProbeOptions po;
    po.run = selection_json(sel);
    po.write_roots = roots;
    if (options.entry) {
      po.entries = std::vector<std::string>{*options.entry};
    } else {
      std::optional<fs::path> shadow;
      // A shadow copy is looked up only when write roots are given, under a key made from those
      // same roots.
      if (roots)
        if (auto f = shadowscript::lookup(figures_dir.string(), display, execsetup::write_roots_key(roots)))
          shadow = fs::path(*f);
      const auto candidates = probe::entry_candidates(figures_dir, display, shadow);
      // Only the first candidate is probed. With none, `entries` stays unset and the choice is
      // left to the probe.
      if (!candidates.empty()) po.entries = std::vector<std::string>{candidates.front()};
    }
    const Json result = probe::probe(figures_dir, display, po);
    if (core::json_at(result, "error").is_object()) return error_of(result["error"]);
    const std::vector<std::string> stems = core::json_strings(core::json_at(result, "stems"));
    const Json conflicts = probe::live_stem_conflicts(figures_dir, options.with_manifests ? source : display, stems);
    if (conflicts.is_object() && !conflicts.empty())
      return Json{{"error", Json{{"code", probe::ERROR_STEM_CONFLICT}, {"message", STEM_CONFLICT_MESSAGE}}}};
    Json size = nullptr;
    const Json& descriptors = core::json_at(result, "descriptors");
    if (descriptors.is_array() && !descriptors.empty()) {
      // The size comes from the first descriptor and is taken only as a two-element array;
      // otherwise it stays null.
      const Json& mm = core::json_at(descriptors[0], "size_mm");
      if (mm.is_array() && mm.size() == 2) size = mm;
    }
    Json answer = Json{{"stems", stems},
                       {"size_mm", size},
                       {"svg", nullptr},
                       {"images", Json::array()},
                       {"partial", core::json_bool(result, "partial")},
                       {"failed_figures", result.contains("failed_figures") ? result["failed_figures"] : Json::array()},
                       {"dropped_figures", result.contains("dropped_figures") ? result["dropped_figures"] : Json(0)}};
    // This return and the next one hand back the answer without `manifests` or `source_sha256`,
    // even when the options ask for them, so a caller must allow for their absence.
    if (stems.empty()) return answer;
    // Selection and roots must be the ones of the probe, since they are part of how the worker is
    // looked up.
    auto w = pool::peek(display, figures_dir.string(), sel, std::nullopt, roots);
    if (!w) return answer;
    if (auto svg = bounded_file(previews::usable_preview_path(w->out_dir, stems.front(), ".svg"), PREVIEW_MAX_BYTES))
      answer["svg"] = core::decode_utf8_lossy(*svg);
    if (with_images) {
      uintmax_t total = 0;
      for (size_t i = 0; i < stems.size() && i < MAX_IMAGES; ++i) {
        const std::string label = "Captured figure " + std::to_string(i + 1);
        try {
          const fs::path png = w->render_png(stems[i], IMAGE_WIDTH_PX);
          auto bytes = bounded_file(png, IMAGE_MAX_BYTES);
          if (!bytes) continue;
          // The total cap ends the loop, while an image over its own cap is merely skipped. With
          // images of 3 MiB and 2 MiB, the second passes its own 4 MiB limit but would bring the
          // total to 5 MiB, so it and all later ones are left out.
          if (total + bytes->size() > IMAGES_MAX_TOTAL_BYTES) break;
          auto image = media::from_bytes(*bytes, label + ": " + stems[i]);
          if (!image) continue;
          total += bytes->size();
          answer["images"].push_back(image->as_dict());
        } catch (const std::exception&) {
          // A rendering exception replaces the whole answer with an error, stems included, instead
          // of returning partial evidence.
          return Json{{"error", Json{{"code", "preview_render_failed"},
                                     {"message", label + " could not be rendered as an image."}}}};
        }
      }
    }
    if (options.with_manifests) {
      answer["source_sha256"] = w->last_build_source_sha256 ? Json(*w->last_build_source_sha256) : Json(nullptr);
      Json manifests = Json::object();
      for (const auto& stem : stems) {
        const auto text = atomicio::try_read_file(previews::usable_preview_path(w->out_dir, stem, ".json"));
        // A manifest that cannot be read or parsed is left out, so a stem may be listed in `stems`
        // and have no key here.
        if (!text) continue;
        const auto parsed = core::try_parse_json(*text);
        if (parsed) manifests[stem] = *parsed;
      }
      answer["manifests"] = manifests;
    }
    return answer;
  }
};

}  // namespace

DepsHook ensure_hook() {
  return [](const fs::path& root, const std::string& display, const CancelSignal& cancel,
            const std::vector<std::string>& modules) { return convertdeps::ensure(root, display, cancel, modules); };
}

DepsHook resolve_hook(const std::string& confirmed_impact) {
  // The digest is captured by value because the hook outlives this call and the reference
  // parameter.
  return [confirmed_impact](const fs::path& root, const std::string& display, const CancelSignal& cancel,
                            const std::vector<std::string>& modules) {
    return convertdeps::resolve(root, display, confirmed_impact, cancel, modules);
  };
}

RunnerPtr make_runner(const http::ProjectPtr& ctx, const std::string& script_rel, Options options) {
  auto b = std::make_shared<Bound>(Bound{ctx, fs::path(script_rel).generic_string(), std::move(options)});
  auto r = std::make_shared<Runner>();
  r->run = [b](const fs::path& dir, const std::string& display, const Roots& roots) {
    return b->run(dir, display, roots, false);
  };
  r->with_images = [b](const fs::path& dir, const std::string& display, const Roots& roots) {
    return b->run(dir, display, roots, true);
  };
  r->force_cancel = [b](const fs::path& dir, const std::string& display, const Roots& roots) {
    pool::force_cancel(display, dir.string(), std::nullopt, nullptr, b->selection(), roots);
  };
  r->runtime_hint = [b]() -> Json {
    const auto p = workerpython::peek_worker_python(b->ctx->path.string());
    // An entry with an empty interpreter path is reported like no entry at all.
    if (!p || p->python.empty()) return Json{{"status", "not_selected"}, {"verified", false}};
    return Json{{"python", p->python}, {"source", p->source}, {"verified", false}};
  };
  r->requires_source_identity = b->options.with_manifests;
  return r;
}

}  // namespace quorvel::convertrunner
