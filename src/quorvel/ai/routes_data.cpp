// The data-to-figure routes: POST /api/ai/data-figure makes a figure
// script from a CSV file of the project (synchronously: the data is
// bounded and the render is the one the canvas would do next), GET
// /api/ai/data-files lists the project's CSV files. Both stand behind the
// experimental switch `ai.taf.enabled`. The instruction and the data never
// reach a log.
#include "quorvel/ai/routes.h"

#include "core/json.h"
#include "core/strutil.h"
#include "quorvel/ai/agents/agenterror.h"
#include "quorvel/ai/figure/data_task.h"
#include "quorvel/ai/figure/figure_edit.h"
#include "quorvel/ai/figure/render_hooks.h"
#include "quorvel/ai/history/history.h"
#include "quorvel/ai/history/requestid.h"
#include "quorvel/ai/sessions/bridge.h"
#include "quorvel/base/envpaths.h"
#include "quorvel/http/app.h"
#include "quorvel/project/open/context.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace quorvel::ai {

namespace {

using core::Json;
using http::Request;
using http::Response;
namespace fs = std::filesystem;

// Serves the two steps of making a figure from data: finding a CSV file and turning it into a
// script. The listing is a bounded walk over the project that stores nothing. The figure request
// first looks for an earlier task with the same request id, and only then prepares the data, runs
// a task and reports the script it produced. Both steps check the switch before they ask for the
// project.
constexpr size_t WALK_MAX_ENTRIES = 50000;
// Caps the answer, not the walk: files beyond it are still found and sorted, then cut.
constexpr size_t LIST_MAX_FILES = 500;

void require_switch() {
  if (!ai_figure_edit::enabled()) throw Error("taf_disabled", "实验功能未开启", 404);
}

// Canonical form gives one key for a project however its folder was reached, for instance through
// a symbolic link. The request lookup and the task envelope must share this key.
std::string project_key(const fs::path& root) {
  std::error_code ec;
  return fs::weakly_canonical(root, ec).string();
}

// The script and stem of a stored task: its allowed write, when that names
// a regular file (no link) inside the project.
Json first_run_script(const fs::path& root, const std::string& task_id) {
  // Every early return hands back this empty object, so a caller can merge the result blindly: the
  // answer then simply lacks `script` and `stem`.
  Json out = Json::object();
  auto row = ai_history::get(task_id);
  if (!row) return out;
  Json env = core::json_at(*row, "envelope");
  // The stored envelope may be an object or its JSON text; text that does not parse becomes null.
  if (env.is_string()) env = core::try_parse_json(env.get<std::string>()).value_or(Json());
  const Json& writes = core::json_at(core::json_at(env, "output_contract"), "allowed_writes");
  if (!writes.is_array() || writes.empty() || !writes[0].is_string()) return out;
  const std::string rel = writes[0].get<std::string>();
  if (rel.empty()) return out;
  struct stat st;
  const fs::path p = root / rel;
  // lstat judges the last path component itself, so a link is refused even when it points to a
  // regular file. It still follows links in parent folders, hence the separate containment test
  // below.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  if (!envpaths::contained_path(root, rel)) return out;
  out["script"] = rel;
  out["stem"] = fs::path(rel).stem().string();
  return out;
}

// Makes the figure within the request itself. Input checks and the duplicate lookup come before
// prepare, so a bad or repeated request does not cause the data to be read here.
void post_data_figure(Request& req, Response& res) {
  require_switch();
  const fs::path root = http::require_project();
  auto parsed = req.json();
  const Json body = parsed && parsed->is_object() ? *parsed : Json::object();
  // A missing or non-string field and one of blanks only all end up empty, so the single test
  // below covers them.
  auto text = [&](const char* k) {
    const Json& v = core::json_at(body, k);
    return v.is_string() ? core::trim(v.get<std::string>()) : std::string();
  };
  const std::string data = text("data"), instruction = text("instruction");
  if (data.empty() || instruction.empty()) throw Error("data_figure_input_missing", "缺少数据文件或指令", 400);
  std::optional<std::string> rid;
  if (body.contains("client_request_id") && !body["client_request_id"].is_null()) {
    const Json& r = body["client_request_id"];
    if (!r.is_string() || !requestid::valid(r.get_ref<const std::string&>()))
      throw Error("bad_request", "client_request_id 不合格", 400);
    rid = r.get<std::string>();
  }
  // The limit counts bytes, not characters: a Chinese character usually takes three in UTF-8, so
  // such a text reaches it with a third as many characters.
  if (instruction.size() > ai_history::INSTRUCTION_MAX_BYTES)
    throw Error("contract_intent_too_large", "指令过长", 413, Json{{"limit", ai_history::INSTRUCTION_MAX_BYTES}});
  const std::string key = project_key(root);
  if (rid) {
    if (auto hit = ai_bridge::find_request(key, *rid)) {
      // A superseded request has no result to hand back, so it is an error and not a deduped
      // answer.
      if (core::json_str(*hit, "status") == ai_bridge::REQUEST_SUPERSEDED)
        throw agenterror::AgentError("ai_request_superseded");
      const std::string sid = core::json_str(*hit, "session");
      // The request can be known while no task is stored under its session; the page then gets a
      // stub with null outcome and final. The summary is null too, as the data is not prepared
      // again.
      Json task = ai_tasks::load(sid).value_or(Json{{"task_id", sid}, {"outcome", nullptr}, {"final", nullptr}});
      task["deduped"] = true;
      Json out{{"task", task}, {"summary", nullptr}};
      out.update(first_run_script(root, sid));
      res.set_json(out);
      return;
    }
  }
  ai_data_task::Prepared prepared;
  ai_tasks::TaskEnvelope envelope;
  try {
    prepared = ai_data_task::prepare(root, data, instruction);
    envelope = ai_data_task::envelope_for(key, prepared, instruction, rid);
  } catch (const ai_data_figure::DataSourceError& e) {
    res.set_json(Json{{"error", e.what()}, {"code", e.code()}}, 400);
    return;
  }
  ai_data_task::ensure_registered();
  auto ctx = http::current_ctx();
  const std::string script_rel = prepared.placement.script_rel;
  auto refresh = [ctx](const std::string& script) {
    return ai_bridge::refresh_outcome(
        [ctx](const std::string& s) { return ai_render_hooks::after_ai_change(ctx, s); }, script, true);
  };
  auto hooks = ai_render_hooks::task_hooks(ctx, script_rel, "main");
  // Kept as a local that outlives run_task, because what it produced is asked for afterwards.
  ai_data_task::TemplateExecutor executor(root, refresh, hooks.after);
  Json task = ai_tasks::run_task(envelope, executor);
  Json out{{"task", task}, {"summary", prepared.summary.to_json()}};
  // The task run can report a duplicate that the lookup above did not find. This request's
  // placement was then not used, so the script is taken from the stored task.
  if (core::json_bool(task, "deduped")) {
    out.update(first_run_script(root, core::json_str(task, "task_id")));
  } else if (auto c = executor.produced(); c && c->committed) {
    // Reached only when the script was committed; otherwise the answer carries the task and
    // summary without a script.
    out["script"] = script_rel;
    out["stem"] = prepared.placement.stem;
  }
  // When the mapping still needs input from the user, its preview, if there is one, goes along so
  // the page can ask.
  if (auto* n = std::get_if<ai_data_figure::NeedsInput>(&prepared.mapping); n && n->preview)
    out["preview"] = n->preview->to_json();
  res.set_json(out);
}

// Walks the project with an explicit stack instead of recursion, so deep folders cost no call
// depth.
void get_data_files(Request&, Response& res) {
  require_switch();
  const fs::path root = http::require_project();
  static const std::set<std::string> pruned = {"env",          "dist",         "venv",        "build",
                                               "__pycache__",  "quorvelfile",  "node_modules", "site-packages"};
  std::vector<std::pair<std::string, uintmax_t>> found;
  bool truncated = false;
  size_t seen = 0;
  std::vector<fs::path> stack = {root};
  while (!stack.empty() && !truncated) {
    const fs::path dir = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      // Counts entries over the whole walk, including those skipped below. Entry 50000 is still
      // handled; the next one ends the walk and marks the list truncated.
      if (++seen > WALK_MAX_ENTRIES) {
        truncated = true;
        break;
      }
      const fs::path p = it->path();
      const std::string name = p.filename().string();
      struct stat st;
      // Skipping links keeps the walk inside the project and out of cycles. An entry that vanished
      // since it was listed is skipped as well.
      if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        // Hidden folders and the pruned names are not entered. The names match exactly, so "Build"
        // is still walked.
        if (name.empty() || name[0] == '.' || pruned.count(name)) continue;
        stack.push_back(p);
      } else if (S_ISREG(st.st_mode) && name[0] != '.' && core::ends_with(core::to_lower_ascii(name), ".csv")) {
        found.emplace_back(p.lexically_relative(root).generic_string(), static_cast<uintmax_t>(st.st_size));
      }
    }
  }
  // Directory order is unspecified, so sorting must come before the cut: of 620 files, the first
  // 500 by path remain and truncated becomes true.
  std::sort(found.begin(), found.end());
  if (found.size() > LIST_MAX_FILES) {
    found.resize(LIST_MAX_FILES);
    truncated = true;
  }
  Json files = Json::array();
  for (const auto& [path, size] : found) files.push_back(Json{{"path", path}, {"size", size}});
  res.set_header("Cache-Control", "no-store");
  res.set_json(Json{{"files", files}, {"truncated", truncated}});
}

}  // namespace

void register_ai_data_routes(http::App& app) {
  app.post("/api/ai/data-figure", post_data_figure);
  app.get("/api/ai/data-files", get_data_files);
}

}  // namespace quorvel::ai
