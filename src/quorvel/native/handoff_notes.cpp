/*
 * Turns render callbacks into receipts for the project bound to the current request. All three
 * observer callbacks end in note_render, the one place that writes a receipt. Failures pass
 * through note_failure first, which drops errors that are no render outcome, and a failed panel's
 * id is mapped to its stem before that. The project path comes from the request context, so
 * callbacks that run without one record nothing.
 */
#include "quorvel/native/handoff_notes.h"

#include "core/log.h"
#include "quorvel/native/handoffreceipt.h"
#include "quorvel/workers/session/worker_session.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/render/sourceadmit.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/open/projects.h"

#include <filesystem>

namespace quorvel::handoff_notes {

using http::disk_panel_rel;
using http::request_ctx;
using http::resolve_runtime_asset;

namespace {
constexpr const char* LOG = "quorvel.handoff";
}

void note_render(const std::string& stem, const std::string& failure, bool registry_match,
                 long long manifest_elements) {
  try {
    auto ctx = request_ctx();
    if (!ctx || stem.empty()) return;
    if (failure.empty())
      handoffreceipt::record_ok(ctx->path.string(), stem, registry_match, manifest_elements);
    else
      handoffreceipt::record_failed(ctx->path.string(), stem, failure);
  } catch (const std::exception& e) {
    log::debug(LOG, "交接记录失败: %s", e.what());
  }
}

void note_failure(const std::string& stem, const Error& failure) {
  // Only an explicit retryable flag skips the record; an unset one counts as final.
  if (dynamic_cast<const sourceadmit::ArtifactContextError*>(&failure)) {
    if (failure.retryable().value_or(false)) return;
  } else if (!dynamic_cast<const pool::WorkerError*>(&failure)) {
    return;
  }
  // The fallback code matters: note_render takes an empty failure string for a success.
  note_render(stem, failure.code().empty() ? handoffreceipt::CODE_RENDER_FAILED : failure.code());
}

std::string target_stem(const std::string& panel_id) {
  try {
    if (sourceadmit::is_runtime_id(panel_id)) {
      auto asset = resolve_runtime_asset(panel_id);
      return asset ? core::json_str(*asset, "stem") : "";
    }
  } catch (...) {
    // A runtime id never falls back to its file name; the empty stem makes note_render skip it.
    return "";
  }
  try {
    auto [stem, info] = disk_panel_rel(panel_id);
    if (!stem.empty()) return stem;
  } catch (...) {
  }
  // For example, "sub/Fig1.pdf" gives "Fig1".
  return std::filesystem::path(panel_id).stem().string();
}

render_observers::Observer observer() {
  render_observers::Observer o;
  o.panel_failed = [](const std::string& panel_id, const Error& failure) { note_failure(target_stem(panel_id), failure); };
  o.stem_failed = [](const std::string& stem, const Error& failure) { note_failure(stem, failure); };
  o.rendered = [](const std::string& stem, bool registered, long long elements) {
    note_render(stem, "", registered, elements);
  };
  return o;
}

}  // namespace quorvel::handoff_notes
