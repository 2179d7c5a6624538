/*
 * Turns a panel into a file on disk, by asking a render worker to export it, loading a stored
 * snapshot or handing back the original file. `serialize_figure_with_worker` does the drawing: it
 * picks a worker, exports, checks the figure's identity before and after, and tidies up the SVG
 * files. `execution_source` builds on it, ties the files to the worker's execution receipt and
 * offers the result to the snapshot hook. `resolve_panel_source` is the simpler route that yields
 * just a path. The snapshot and native receipt hooks are process-wide and have to be installed
 * before they have an effect.
 */
#include "quorvel/export/figureserial.h"

#include "core/atomicio.h"
#include "core/diskfull.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/patchcanon.h"
#include "core/strutil.h"
#include "quorvel/export/artifactinspect.h"
#include "quorvel/export/exportreq.h"
#include "quorvel/http/app.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/rendercore/svg/svgfonts.h"
#include "quorvel/workers/render/panel_door.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/render/renderauth.h"
#include "quorvel/workers/wire/worker_error.h"

#include <mutex>

namespace quorvel::figureserial {

namespace sources = rendercore::sources;
using exportreq::ExportRequestError;

namespace {

std::mutex g_hooks_mu;
SnapshotHooks g_hooks;

// The error-code overload keeps a missing or locked file from throwing; the outcome is dropped
// because cleanup must not replace the real result.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::string cut(const std::string& s, size_t n) { return core::utf8_prefix(s, n); }

// The acknowledgement of a written file {path, sha256, size_bytes} when it
// names `expected_path`.
std::optional<artifactinspect::Expected> acknowledged(const Json& reply, const char* key, const fs::path& expected_path) {
  if (!reply.is_object() || !reply.contains(key) || !reply[key].is_object()) return std::nullopt;
  const Json& ack = reply[key];
  // The path must match, character for character, the string the worker was given. Otherwise the
  // reply counts as no acknowledgement.
  if (core::json_str(ack, "path") != expected_path.string()) return std::nullopt;
  artifactinspect::Expected e;
  e.sha256 = core::json_str(ack, "sha256");
  e.size_bytes = ack.value("size_bytes", Json(0)).is_number_integer() ? ack["size_bytes"].get<int64_t>() : -1;
  return e;
}

std::optional<std::string> receipt_id_now(const Renderer& worker) {
  auto facts = execution_receipt(worker);
  if (!facts) return std::nullopt;
  return facts->receipt_id;
}

// Without an expected id nothing is checked. With one, a worker that has no receipt counts as
// changed, since an empty value differs from the id.
void check_expected(const SerializeArgs& a, const Renderer& worker) {
  if (!a.expected_receipt_id) return;
  if (receipt_id_now(worker) != a.expected_receipt_id) throw FigureIdentityChanged(a.figure_id);
}

struct Chosen {
  Renderer worker;
  std::string stem;
  std::string script;
};

// Who draws the figure (the render authority through the panel door).
// Whether only the figure's live figure may serialise it.
bool live_only_of(const SerializeArgs& a) { return (a.include_svg && !a.build_for_svg) || a.existing_only; }

// Returns nothing when there is no script or no suitable worker, and leaves the next step to the
// caller. An SVG request without `build_for_svg`, like `existing_only`, accepts just a figure that
// is already built.
std::optional<Chosen> choose_worker(const SerializeArgs& a) {
  const bool live_only = live_only_of(a);
  if (!has_runnable_script(a.figure_id)) {
    // A runtime asset that the registry cannot resolve fails as the door
    // fails; a disk file without a script gives none.
    if (sourceadmit::is_runtime_id(a.figure_id)) panel_door::engine_worker(a.figure_id);
    return std::nullopt;
  }
  panel_door::ResolveOptions o;
  o.context = a.context;
  o.existing_only = live_only;
  panel_door::Resolved r = panel_door::engine_worker(a.figure_id, o);
  if (!r.renderer) return std::nullopt;
  // The door may hand back a worker that has not built its figure; for a live-only request that is
  // as good as none.
  if (live_only && !r.renderer->built) return std::nullopt;
  return Chosen{r.renderer, r.stem, r.renderer->script_name};
}

}  // namespace

// Rewrites the file just when the font families changed, so an untouched SVG keeps its bytes and
// timestamp.
void extend_text_svg_families(const fs::path& path) {
  std::string text = atomicio::read_file(path);
  std::string out = rendercore::svgfonts::extend_matplotlib_families(text);
  if (out != text) atomicio::write_bytes(path, out);
}

// A disk id that cannot be resolved counts as having no script. Just `HttpAbort` is absorbed;
// other exceptions reach the caller.
bool has_runnable_script(const std::string& figure_id) {
  if (sourceadmit::is_runtime_id(figure_id)) return http::resolve_runtime_asset(figure_id).has_value();
  try {
    fs::path file = http::safe_resolve(figure_id);
    return http::disk_panel(file).second.has_value();
  } catch (const http::HttpAbort&) {
    return false;
  }
}

fs::path figure_file(const std::string& figure_id) {
  try {
    return http::safe_resolve(figure_id);
  } catch (const http::HttpAbort& a) {
    // A 404 becomes an export error naming the figure; other statuses pass through unchanged, so a
    // refusal is not reported as a missing file.
    if (a.status != 404) throw;
    throw ExportRequestError("source_missing", "The figure's file is gone: " + figure_id,
                             Json{{"figure", figure_id}});
  }
}

// Compares resolved paths, so a link inside the project that leads out of it is refused too.
// Without a request context there is no root to compare with and nothing is checked.
void refuse_outside_project(const std::vector<std::string>& figure_ids) {
  auto ctx = http::request_ctx();
  if (!ctx) return;
  std::error_code ec;
  // The weak form accepts a path whose last parts do not exist, so a missing file is not an error
  // here. If resolving fails, the path is normalised by its text alone.
  fs::path root = fs::weakly_canonical(ctx->path, ec);
  if (ec) root = ctx->path.lexically_normal();
  for (const auto& id : figure_ids) {
    // Neither an empty id nor a runtime id names a file under the root.
    if (id.empty() || sourceadmit::is_runtime_id(id)) continue;
    fs::path joined = fs::path(id).is_absolute() ? fs::path(id) : root / id;
    fs::path real = fs::weakly_canonical(joined, ec);
    if (ec) real = joined.lexically_normal();
    // With root `/p`, the id `../q/a.pdf` resolves to `/q/a.pdf` and becomes `../q/a.pdf` relative
    // to the root; its leading `..` refuses it. A result of `.` is the root folder itself, which
    // is no figure.
    fs::path inside = real.lexically_relative(root);
    if (inside.empty() || *inside.begin() == ".." || inside == ".")
      throw ExportRequestError("source_outside_root", id + " 逃出了项目根", Json{{"figure", id}});
  }
}

// Keeps ASCII letters, digits, `_` and `-` under the default C locale and turns each run of other
// bytes into one underscore: `Fig 1 (a)` becomes `Fig_1_a_`. The random part keeps two panels with
// the same stem apart in one folder.
std::string render_target_name(const std::string& stem, const std::string& format) {
  std::string safe;
  bool run = false;
  // Read as unsigned because `std::isalnum` is undefined for negative values, which bytes of UTF-8
  // text can be in a plain `char`.
  for (unsigned char c : stem) {
    if (std::isalnum(c) || c == '_' || c == '-') {
      safe.push_back(static_cast<char>(c));
      run = false;
    } else if (!run) {
      safe.push_back('_');
      run = true;
    }
  }
  // A stem made up entirely of replaced characters has shrunk to one underscore and says nothing,
  // so it gets the same fallback as an empty one.
  if (safe.empty() || safe == "_") safe = "panel";
  return "src-" + safe + "-" + core::random_hex(4) + "." + format;
}

namespace {
std::mutex g_native_receipt_mu;
NativeReceipt g_native_receipt;
}  // namespace

void set_native_receipt(NativeReceipt source) {
  std::lock_guard<std::mutex> g(g_native_receipt_mu);
  g_native_receipt = std::move(source);
}

// Returns a copy taken under the lock, so the receipt source itself runs without the lock held and
// may take its time.
NativeReceipt installed_native_receipt() {
  std::lock_guard<std::mutex> g(g_native_receipt_mu);
  return g_native_receipt;
}

// Gives nothing for a null or unbuilt worker, for a native worker without an installed source, and
// for a receipt that fails to build. Callers decide how serious that is: `execution_source`
// refuses the export.
std::optional<ReceiptFacts> execution_receipt(const Renderer& worker) {
  if (!worker || !worker->built) return std::nullopt;
  try {
    std::shared_ptr<const receipt::ExecutionReceipt> r;
    if (renderauth::is_native(*worker)) {
      NativeReceipt source = installed_native_receipt();
      auto native = source ? source(worker) : std::nullopt;
      if (!native) return std::nullopt;
      r = std::make_shared<const receipt::ExecutionReceipt>(std::move(*native));
    } else {
      r = std::make_shared<const receipt::ExecutionReceipt>(receipt::current(*worker));
    }
    ReceiptFacts f;
    f.public_facts = r->public_facts();
    f.receipt_id = r->receipt_id();
    // Moved last, because the two lines above still read through the pointer.
    f.receipt = std::move(r);
    return f;
  } catch (const std::exception& e) {
    log::info("export", "no execution receipt for %s: %s", worker->script_name, e.what());
    return std::nullopt;
  }
}

// Returns nothing when no worker qualifies; failures while drawing are thrown. The main file
// decides success, while a missing SVG companion or text variant merely leaves its field empty.
std::optional<Serialization> serialize_figure_with_worker(const SerializeArgs& a) {
  auto chosen = choose_worker(a);
  if (!chosen) return std::nullopt;
  Renderer worker = chosen->worker;
  std::string stem = chosen->stem;
  check_expected(a, worker);

  const bool live_only = live_only_of(a);
  fs::path dir = a.private_dir ? *a.private_dir : worker->export_dir;
  core::makefolders::make(dir);
  // In a private folder the name is random. In the worker's own folder it is fixed by stem and
  // format, so exporting the same figure again targets the same path.
  fs::path target = a.private_dir ? dir / render_target_name(stem, a.format) : dir / (stem + "." + a.format);
  pool::ExportOptions opts;
  std::optional<fs::path> companion, text_variant;
  if (a.include_svg) {
    // Shares the target's name apart from the suffix: `src-a-1f.pdf` gets `src-a-1f.svg` beside
    // it.
    companion = fs::path(target).replace_extension(".svg");
    opts.svg_path = companion->string();
    opts.require_built = !a.build_for_svg;
  }
  if (a.existing_only) opts.require_built = true;
  opts.snapshot_only = a.snapshot_only;
  opts.script_dpi = a.script_dpi;
  // The file must come from the source the caller selected, so the admitted probe has to equal the
  // one recorded at the worker's last build. A mismatch stops here, before anything is drawn.
  if (live_only && a.context) {
    sourceadmit::assert_artifact_current(a.context);
    Json probe = sourceadmit::admission_state(worker).validated_probe;
    if (!probe.is_object() || probe != worker->last_build_artifact_probe)
      throw sourceadmit::ArtifactContextError("capture_incomplete", "The selected source was not captured.");
  }
  // When SVG is the main format, the target itself keeps its text as text. Otherwise a separate
  // `.text.svg` is requested, and then just alongside a companion.
  if (a.text_svg) {
    if (a.format == "svg") {
      opts.svg_fonttype = "none";
    } else if (a.include_svg) {
      text_variant = fs::path(target).replace_extension(".text.svg");
      opts.svg_text_path = text_variant->string();
    }
  }

  Json reply;
  // Worker and stem are parameters because a retry may bring different ones. The target path stays
  // the same, so `out.path` holds whichever attempt succeeded.
  auto action = [&](const Renderer& w, const std::string& s) {
    return w->export_(s, a.overrides, target.string(), a.format, a.dpi, opts);
  };
  if (live_only) {
    // Only the live figure may draw it: a worker that went took it along.
    reply = action(worker, stem);
  } else {
    // The door's attempt, as a render's: a worker ended from outside (or
    // evicted) while it drew is replaced and the export runs once more.
    auto attempt = panel_door::engine_attempt(a.figure_id, worker, stem, action, a.context);
    // From here on the replacement counts: the identity check, the receipt and the script name
    // must describe the worker that really drew the file.
    worker = attempt.renderer;
    stem = attempt.stem;
    reply = attempt.result;
  }
  // Repeated because the worker can be replaced during the draw; a file from another execution
  // must not be returned under the expected receipt.
  check_expected(a, worker);
  if (live_only && a.context) sourceadmit::assert_artifact_current(a.context);
  if (!worker->figures_dir.empty())
    pool::remap_landing(worker->figures_dir, {worker->remap_generation}, [] {});

  Serialization out;
  out.path = target;
  out.worker = worker;
  out.stem = stem;
  out.script = worker->script_name;
  // A failed companion does not fail the export. The reason is the worker's own message if it sent
  // one, a general text if not, or the message of the failed normalisation.
  if (companion) {
    std::string reason;
    auto ack = acknowledged(reply, "svg", *companion);
    if (!ack) {
      reason = reply.is_object() && reply.contains("svg_error") && reply["svg_error"].is_object()
                   ? core::json_str(reply["svg_error"], "message")
                   : "";
      if (reason.empty()) reason = "SVG companion unavailable";
    } else {
      try {
        artifactinspect::normalize_worker_svg(*companion, *ack);
        out.svg = companion;
      } catch (const std::exception& e) {
        reason = e.what();
      }
    }
    // The leftover is deleted so a half-written or rejected SVG is not found beside the main file.
    if (!out.svg) {
      remove_quietly(*companion);
      if (a.warn) a.warn(a.figure_id + ": SVG unavailable: " + cut(reason, 200));
    }
  } else if (a.format == "svg") {
    // Here the SVG is the requested file itself, so a failure is thrown to the caller instead of
    // becoming a warning.
    artifactinspect::normalize_worker_svg(target);
    if (opts.svg_fonttype) extend_text_svg_families(target);
  }
  // The text variant is optional: if it is not acknowledged or cannot be processed it is removed
  // without a warning. Families are extended last, on the normalised file.
  if (text_variant) {
    auto ack = acknowledged(reply, "svg_text", *text_variant);
    bool kept = false;
    if (ack) {
      try {
        artifactinspect::normalize_worker_svg(*text_variant, *ack);
        extend_text_svg_families(*text_variant);
        kept = true;
      } catch (const std::exception&) {
      }
    }
    if (kept)
      out.svg_text = text_variant;
    else
      remove_quietly(*text_variant);
  }
  // Passes on the worker's own warnings, prefixed with the figure id; entries that are not strings
  // are skipped.
  if (a.warn && reply.is_object() && reply.contains("warnings") && reply["warnings"].is_array())
    for (const auto& w : reply["warnings"])
      if (w.is_string()) a.warn(a.figure_id + ": " + w.get<std::string>());
  return out;
}

std::optional<fs::path> serialize_figure(const SerializeArgs& args) {
  auto r = serialize_figure_with_worker(args);
  if (!r) return std::nullopt;
  return r->path;
}

void set_snapshot_hooks(SnapshotHooks hooks) {
  std::lock_guard<std::mutex> g(g_hooks_mu);
  g_hooks = std::move(hooks);
}

const SnapshotHooks& snapshot_hooks() {
  std::lock_guard<std::mutex> g(g_hooks_mu);
  return g_hooks;
}

// No load hook and a failed load both give nothing, so callers treat them as a snapshot that does
// not exist.
std::optional<sources::FrozenSource> load_snapshot(const std::string& figure_id, const Json& overrides,
                                                   const fs::path& staging,
                                                   const std::optional<sources::FrozenSource>& static_source,
                                                   const Json& reference) {
  SnapshotHooks h = snapshot_hooks();
  if (!h.load) return std::nullopt;
  try {
    return h.load(figure_id, overrides, staging, static_source, reference);
  } catch (const std::exception& e) {
    // A snapshot that could not be copied into a full staging folder is
    // no missing snapshot.
    diskfull::rethrow_if(std::current_exception());
    log::info("export", "figure snapshot of %s not loaded: %s", figure_id, e.what());
    return std::nullopt;
  }
}

namespace {

// Called for the PDF, the SVG and the text SVG with the same receipt and patch hash, which marks
// them as products of one execution.
sources::FrozenSource frozen_of(const ReceiptFacts& facts, const fs::path& path, const std::string& id,
                                const std::string& patch_hash) {
  sources::FrozenSource f;
  f.artifact = receipt::source_artifact_for(*facts.receipt, path, Json(id), Json(patch_hash));
  f.path = path;
  f.receipt = facts.public_facts;
  return f;
}

// Marked as not returning, so callers may dereference their optional right after the check that
// leads here.
[[noreturn]] void snapshot_missing(const std::string& id) {
  throw ExportRequestError("svg_snapshot_missing",
                           "No live figure and no stored snapshot of " + id + "; run its script first.",
                           Json{{"id", id}});
}

}  // namespace

// Tries sources in a fixed order: a snapshot named by the panel, a drawing, then, if SVG is
// wanted, a stored snapshot and finally a fresh build if the caller permits one. Ends in a source
// with its receipt or in an exception.
sources::FrozenSource execution_source(const Json& panel, const ExecutionArgs& a) {
  const std::string id = core::json_str(panel, "id");
  Json overrides = panel.contains("overrides") && panel["overrides"].is_array() ? panel["overrides"] : Json::array();
  Json reference = panel.contains("figure_snapshot") ? panel["figure_snapshot"] : Json(nullptr);
  // The second spelling is read just when the first is missing or null.
  if (reference.is_null() && panel.contains("figureSnapshot")) reference = panel["figureSnapshot"];
  // A panel that names a snapshot is not drawn as a fallback: if loading fails, the export stops,
  // since a new drawing could differ from the one referred to.
  if (reference.is_object()) {
    auto stored = load_snapshot(id, overrides, a.staging, std::nullopt, reference);
    if (!stored) snapshot_missing(id);
    return *stored;
  }
  SerializeArgs s;
  s.figure_id = id;
  s.overrides = overrides;
  s.format = "pdf";
  s.dpi = a.dpi;
  s.warn = a.warn;
  s.private_dir = a.staging;
  s.context = a.context;
  s.include_svg = a.include_svg;
  s.snapshot_only = a.include_svg && a.snapshot_only;
  s.text_svg = a.include_svg && a.text_svg;
  s.existing_only = a.existing_only;
  std::optional<Serialization> result;
  // Separates "nothing to draw with" from "drawing failed". A live SVG attempt without a source
  // gives an empty result so the fallbacks can run; other worker errors become
  // `export_render_failed`, and a full disk is rethrown first to keep its own meaning.
  auto drawn = [&](const SerializeArgs& args) {
    try {
      return serialize_figure_with_worker(args);
    } catch (const pool::WorkerError& e) {
      diskfull::rethrow_if(std::current_exception());
      if (a.include_svg && !args.build_for_svg && e.code() == "svg_source_unavailable")
        return std::optional<Serialization>();
      log::warning("export", "figure %s could not be drawn: %s", id, e.what());
      throw ExportRequestError("export_render_failed", e.what(), Json{{"id", id}, {"reason", std::string(e.what())}});
    }
  };
  result = drawn(s);
  if (!result && a.include_svg) {
    if (auto stored = load_snapshot(id, overrides, a.staging)) return *stored;
    // Neither live nor stored: drawn now for both files when the caller
    // lets a worker start for it.
    if (a.build_for_svg && !a.existing_only && !s.snapshot_only) {
      // Setting `build_for_svg` lifts the live-only limit in `choose_worker` and the
      // `require_built` option, so the same request can now start a worker. On this pass a missing
      // SVG source is an error.
      SerializeArgs again = s;
      again.build_for_svg = true;
      result = drawn(again);
    }
    if (!result) snapshot_missing(id);
  }
  // Reached without a result just when no SVG was asked for; the block above otherwise returns,
  // draws or throws.
  if (!result) {
    throw sources::SourceError("source_needs_execution", "The edited figure " + id + " has no script to draw it.",
                               Json{{"figure", id}});
  }
  // Read after the draw and from the worker in the result, which may not be the one first chosen.
  auto facts = execution_receipt(result->worker);
  if (!facts)
    throw ExportRequestError("export_render_failed", "The figure's execution receipt is unavailable.",
                             Json{{"id", id}, {"reason", "receipt unavailable"}});
  const std::string patch_hash = patchspec::patch_hash(overrides);
  sources::FrozenSource out = frozen_of(*facts, result->path, id, patch_hash);
  if (result->svg && fs::exists(*result->svg))
    out.svg = std::make_shared<const sources::FrozenSource>(frozen_of(*facts, *result->svg, id, patch_hash));
  if (result->svg_text && fs::exists(*result->svg_text))
    out.svg_text = std::make_shared<const sources::FrozenSource>(frozen_of(*facts, *result->svg_text, id, patch_hash));
  // Without an SVG nothing is offered for storage.
  if (out.svg) {
    SnapshotHooks h = snapshot_hooks();
    if (h.save) {
      // The files are already complete, so a failed save is not allowed to undo the export. A
      // coded refusal is also told to the user through `warn`; other failures are just logged.
      try {
        h.save(out, result->worker, result->script);
      } catch (const Error& e) {
        // A refusal is told with its code; the export itself goes on.
        log::warning("export", "figure snapshot of %s not stored (%s): %s", id, e.code(), e.what());
        if (a.warn) a.warn(id + ": figure snapshot not stored: " + e.code());
      } catch (const std::exception& e) {
        log::info("export", "figure snapshot of %s not stored: %s", id, e.what());
      }
    }
  }
  return out;
}

// Gives a path without receipt or snapshot. Unlike in `execution_source`, worker errors pass
// through to the caller unconverted.
fs::path resolve_panel_source(const Json& panel, int dpi, const Warn& warn, const fs::path& staging, bool redraw,
                              const std::optional<SourceContext>& context) {
  const std::string id = core::json_str(panel, "id");
  Json overrides = panel.contains("overrides") && panel["overrides"].is_array() ? panel["overrides"] : Json::array();
  SerializeArgs s;
  s.figure_id = id;
  s.overrides = overrides;
  s.format = "pdf";
  s.dpi = dpi;
  s.warn = warn;
  s.private_dir = staging;
  s.context = context;
  // A runtime asset has no file of its own to fall back on, so without a drawing this is an error.
  if (sourceadmit::is_runtime_id(id)) {
    auto r = serialize_figure(s);
    if (!r) throw sources::SourceError("source_needs_execution", "The figure " + id + " could not be drawn.",
                                       Json{{"figure", id}});
    return *r;
  }
  // Resolved before any drawing, so a deleted file is reported as `source_missing` even when a
  // redraw was requested.
  fs::path file = figure_file(id);
  // An unedited panel without a forced redraw skips the worker and gets its original file back.
  if (!overrides.empty() || redraw) {
    if (auto r = serialize_figure(s)) return *r;
  }
  return file;
}

}  // namespace quorvel::figureserial
