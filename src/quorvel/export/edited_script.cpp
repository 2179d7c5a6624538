#include "quorvel/export/edited_script.h"

#include "core/atomicio.h"
#include "core/error.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "quorvel/capture/previews.h"
#include "quorvel/capture/replaycompare.h"
#include "quorvel/capture/scriptadjust.h"
#include "quorvel/export/figureserial.h"
#include "quorvel/maker/installation.h"
#include "quorvel/workers/runs/execsetup.h"
#include "quorvel/workers/render/panel_door.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/render/renderauth.h"
#include "quorvel/workers/runs/shadowscript.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/render/writeback.h"

#include <regex>

namespace quorvel::edited_script {

namespace {

namespace rc = replaycompare;

exportjob::Produced failed(const std::string& code) {
  exportjob::Produced p;
  p.format = "script";
  p.error_code = code;
  return p;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Error refusal(const std::string& code, const std::string& message) { return Error(code, message, 409); }

Json warning_record(const std::string& text) {
  return Json{{"gid", ""}, {"field", "warning"}, {"hot", ""}, {"fresh", text}};
}

// The warnings of the clean run: those of its render reply, and the
// adjustments block's own reports of a step it skipped (written to the
// worker's log as Python warnings).
Json clean_run_warnings(const Renderer& fresh, const Json& reply) {
  Json out = Json::array();
  if (reply.contains("warnings") && reply["warnings"].is_array())
    for (const auto& w : reply["warnings"])
      out.push_back(warning_record(w.is_string() ? w.get<std::string>() : w.dump()));
  std::string tail = fresh->log_tail(200);
  size_t at = 0;
  while (at < tail.size()) {
    size_t end = tail.find('\n', at);
    std::string line = tail.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.find("adjustment skipped (") != std::string::npos || line.find("adjustments skipped (") != std::string::npos)
      out.push_back(warning_record(line));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

Json read_manifest(const Renderer& w, const std::string& stem) {
  auto text = atomicio::try_read_file(previews::usable_preview_path(w->out_dir, stem, ".json"));
  if (!text) throw refusal("script_export_run_failed", "the clean run published no manifest of " + stem);
  auto parsed = core::try_parse_json(*text);
  if (!parsed) throw refusal("script_export_run_failed", "the clean run's manifest of " + stem + " does not parse");
  return *parsed;
}

// A clean run of the new script in a one-shot worker, compared with the
// live figure; the list of differences (empty: verified). The one-shot
// worker is discarded whatever happens.
Json verify(const Renderer& hot, const std::string& stem, const fs::path& script, const fs::path& edited,
            const scriptadjust::Adjusted& adjusted, const Json& patches, const Json& live, const fs::path& staging,
            const std::function<void()>& check_cancelled) {
  // Writes of the clean run into the script itself, or anywhere isolated,
  // land in the staging folder; the key keeps its worker apart.
  fs::path isolate = staging / "isolate";
  core::makefolders::make(isolate);
  std::vector<std::string> roots = {"isolate-dir:" + fs::absolute(isolate).string(),
                                    "isolate-file:" + fs::absolute(script).string()};
  shadowscript::Shadow shadow(hot->figures_dir, hot->script_name, fs::absolute(edited).string(),
                              execsetup::write_roots_key(roots));
  pool::OneShotArgs args = writeback::replay_args(hot);
  args.write_roots = roots;
  auto fresh = pool::one_shot(args);
  try {
    check_cancelled();
    Json reply = fresh->override(stem, adjusted.residual);
    Json out = clean_run_warnings(fresh, reply);
    check_cancelled();
    Json diffs = rc::compare_manifests(live, read_manifest(fresh, stem)).first;
    if (diffs.empty()) {
      auto [pixels, state] = writeback::replay_pixel_diff(hot, fresh, stem, patches, adjusted.residual);
      if (pixels)
        diffs.push_back(*pixels);
      else if (state != "ok")
        diffs.push_back(Json{{"gid", ""}, {"field", "pixels"}, {"hot", state}, {"fresh", nullptr}});
    }
    for (const auto& d : diffs) out.push_back(d);
    pool::discard(fresh);
    return out;
  } catch (...) {
    pool::discard(fresh);
    throw;
  }
}

// Steps 5 on of the side file: the edits on the live figure, the checks
// that need it, the new script and its clean-run check. The script report
// {written, skipped}; throws Error with a script_export_* code, WorkerError
// or Cancelled.
Json generate(const Renderer& worker, const std::string& stem, const fs::path& script, const std::string& bytes,
              const Json& patches, const fs::path& staging, const fs::path& out,
              const std::function<void()>& check_cancelled) {
  worker->override(stem, patches);
  if (worker->script_sha1 != core::sha1_hex(bytes))
    throw refusal("script_export_script_changed", "the script changed since its worker ran it");
  std::optional<long> shown = shown_index(*worker, stem);
  if (shown && !calls_show(bytes))
    throw refusal("script_export_no_savefig", "the figure is only shown and the script calls no show");
  std::optional<Json> live = writeback::hot_manifest(worker, stem, patches);
  if (!live) throw refusal("script_export_run_failed", "no live manifest of " + stem + " for these edits");
  scriptadjust::Adjusted adjusted =
      scriptadjust::build(bytes, stem, patches, *live, installation::current_version(), shown);
  atomicio::write_bytes(out, adjusted.data);
  check_cancelled();
  if (adjusted.written > 0) {
    Json diffs = verify(worker, stem, script, out, adjusted, patches, *live, staging, check_cancelled);
    if (!diffs.empty()) {
      for (size_t i = 0; i < diffs.size() && i < rc::REPLAY_DIFF_LIMIT; ++i)
        log::warning("export", "edited script of %s differs from the live figure: %s", stem,
                     core::dump_compact(diffs[i]));
      throw refusal("script_export_diverged", "the clean run of the edited script differs from the live figure");
    }
  }
  return Json{{"written", adjusted.written}, {"skipped", adjusted.skipped}};
}

// Whether the script on disk is no longer the one the worker ran. A save
// while the export runs retires the worker under it (the project watcher
// ends the script's sessions), which the run meets as a worker failure or a
// missing manifest: the cause the user can act on is the change.
bool changed_since_run(const Renderer& worker, const fs::path& script) {
  if (!worker || worker->script_sha1.empty()) return false;
  auto now = atomicio::try_read_file(script);
  return !now || core::sha1_hex(*now) != worker->script_sha1;
}

}  // namespace

std::optional<long> shown_index(const pool::WorkerSession& worker, const std::string& stem) {
  long position = 0;
  for (const auto& d : worker.last_build_descriptors) {
    if (!d.is_object() || d.value("capture_source", Json()) != "pyplot") continue;
    if (d.value("stem", Json()) == stem) return position;
    ++position;
  }
  return std::nullopt;
}

bool calls_show(const std::string& script) {
  static const std::regex pattern(R"(\bshow\s*\()");
  return std::regex_search(script, pattern);
}

exportjob::Produced produce(exportjob::ExportJob& job, const fs::path& staging) {
  const auto& o = *job.request.original;
  Renderer worker;
  std::string stem;
  try {
    if (!figureserial::has_runnable_script(o.figure_id)) return failed("script_export_no_script");
    auto r = panel_door::engine_worker(o.figure_id);
    worker = r.renderer;
    stem = r.stem;
  } catch (const exportjob::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    log::warning("export", "edited script of %s: no worker: %s", o.figure_id, e.what());
    return failed("script_export_run_failed");
  }
  if (!worker) return failed("script_export_no_script");
  if (renderauth::is_native(*worker)) return failed("script_export_native");
  fs::path script = fs::path(worker->figures_dir) / worker->script_name;
  if (lower(script.extension().string()) != ".py") return failed("script_export_not_python");
  if (auto name = job.script_name()) {
    std::error_code ec;
    fs::path planned = job.export_dir / *name;
    if (fs::exists(planned, ec) && fs::equivalent(planned, script, ec)) return failed("script_export_same_file");
  }
  std::string bytes;
  try {
    bytes = atomicio::read_file(script);
  } catch (const std::exception&) {
    return failed("script_export_unreadable");
  }
  job.check_cancelled();
  fs::path out = staging / STAGING_NAME;
  try {
    exportjob::Produced p;
    p.format = "script";
    p.script_report =
        generate(worker, stem, script, bytes, o.overrides.is_array() ? o.overrides : Json::array(), staging, out,
                 [&job] { job.check_cancelled(); });
    p.tmp_path = out;
    return p;
  } catch (const exportjob::Cancelled&) {
    throw;
  } catch (const pool::WorkerError& e) {
    log::warning("export", "edited script of %s: worker failure: %s", o.figure_id, e.what());
    return failed(changed_since_run(worker, script) ? "script_export_script_changed" : "script_export_run_failed");
  } catch (const Error& e) {
    log::warning("export", "edited script of %s: %s", o.figure_id, e.what());
    std::string code = e.code().rfind("script_export_", 0) == 0 ? e.code() : "script_export_run_failed";
    if (code == "script_export_run_failed" && changed_since_run(worker, script)) code = "script_export_script_changed";
    return failed(code);
  } catch (const std::exception& e) {
    log::warning("export", "edited script of %s: %s", o.figure_id, e.what());
    return failed("script_export_unreadable");
  }
}

}  // namespace quorvel::edited_script
