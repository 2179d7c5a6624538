#include "quorvel/ai/figure/data_task.h"

#include "core/atomicio.h"
#include "core/error.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/ai/figure/figure_edit.h"
#include "quorvel/ai/figure/figureverify.h"
#include "quorvel/base/envpaths.h"
#include "quorvel/inputs/scriptlock.h"
#include "quorvel/project/registry/discover.h"
#include "quorvel/project/common/projectmutex.h"
#include "quorvel/project/registry/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace quorvel::ai_data_task {

namespace {

using ai_data_figure::DataSourceError;
using ai_tasks::CheckResult;

std::string casefold(const std::string& s) { return core::to_lower_unicode(s); }

// Every stem of the project's registry; none when it is missing or unreadable.
std::set<std::string> taken_stems(const fs::path& root) {
  std::set<std::string> out;
  try {
    auto reg = registry::open_registry(root);
    if (!reg) return out;
    for (const auto& script : reg->all_scripts())
      for (const auto& stem : reg->stems_of(script)) out.insert(casefold(stem));
  } catch (const std::exception&) {
  }
  return out;
}

std::optional<std::set<std::string>> folder_names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    out.insert(casefold(it->path().stem().string()));
  }
  return out;
}

std::string rel_posix(const fs::path& p, const fs::path& root) { return p.lexically_relative(root).generic_string(); }

CheckResult make(const std::string& id, const std::string& layer, const std::string& stage, const std::string& role,
                 const std::string& verdict, std::optional<std::string> reason = {}, Json observed = Json::object(),
                 const std::string& kind = "figure", const std::string& method = "") {
  CheckResult::Details d;
  d.kind = kind;
  d.method = method;
  d.reason_code = std::move(reason);
  d.observed = std::move(observed);
  return CheckResult(id, layer, stage, role, verdict, std::move(d));
}

std::shared_ptr<DataCandidate> as_data(const ai_tasks::CandidatePtr& c) {
  auto d = std::dynamic_pointer_cast<DataCandidate>(c);
  if (!d) throw std::invalid_argument("not a data-to-figure candidate");
  return d;
}

fs::path root_of(const ai_tasks::TaskEnvelope& e) { return fs::path(e.project_key); }

std::string data_of(const ai_tasks::TaskEnvelope& e) {
  return e.input_refs.is_array() && !e.input_refs.empty() ? core::json_str(e.input_refs[0], "path_rel") : "";
}

std::string sha_of(const ai_tasks::TaskEnvelope& e) {
  return e.input_refs.is_array() && !e.input_refs.empty() ? core::json_str(e.input_refs[0], "sha256") : "";
}

}  // namespace

Placement place(const fs::path& root, const std::string& data) {
  const auto real = envpaths::contained_path(root, data);
  if (!real) throw DataSourceError("data_path_outside_project");
  std::error_code ec;
  if (!fs::is_regular_file(*real, ec)) throw DataSourceError("data_not_found");
  if (core::to_lower_ascii(real->extension().string()) != ".csv") throw DataSourceError("data_not_csv");
  const fs::path real_root = fs::canonical(root, ec);
  Placement p;
  p.data_path = *real;
  p.data_rel = rel_posix(*real, real_root);
  const std::string base = ai_data_figure::stem_for(real->filename().string());
  const auto taken = taken_stems(root);
  const auto names = folder_names(real->parent_path());
  for (int i = 1; i <= MAX_STEM_CANDIDATES; ++i) {
    const std::string stem = i == 1 ? base : base + "_" + std::to_string(i);
    if (!names || taken.count(casefold(stem)) || names->count(casefold(stem))) continue;
    p.stem = stem;
    p.script_path = real->parent_path() / (stem + ".py");
    p.script_rel = rel_posix(p.script_path, real_root);
    return p;
  }
  throw DataSourceError("figure_name_exhausted");
}

Prepared prepare(const fs::path& root, const std::string& data, const std::string& instruction) {
  Placement p = place(root, data);
  auto summary = ai_data_figure::inspect_data_source(p.data_path);
  auto mapping = ai_data_figure::plan_mapping(summary, instruction);
  return Prepared{std::move(summary), std::move(mapping), std::move(p)};
}

ai_tasks::TaskEnvelope envelope_for(const std::string& project_key, const Prepared& prepared,
                                    const std::string& instruction, const std::optional<std::string>& rid) {
  Json w{{"schema_version", 1},
         {"task_type", TASK_TYPE},
         {"project_ref", {{"project_key", project_key}}},
         {"client_request_id", rid ? Json(*rid) : Json(nullptr)},
         {"user_intent", instruction},
         {"input_refs", Json::array({{{"kind", "data_file"},
                                      {"path_rel", prepared.placement.data_rel},
                                      {"sha256", prepared.summary.sha256},
                                      {"size", prepared.summary.size}}})},
         {"output_contract", {{"allowed_writes", Json::array({prepared.placement.script_rel})}, {"new_figures", true}}},
         {"execution_policy", {{"executor", ai_tasks::DETERMINISTIC}}},
         {"budget", {{"max_agent_runs", 0}, {"max_renders", 1}}}};
  return ai_tasks::TaskEnvelope::from_json(w);
}

// ------------------------------------------------------------------ adapter

std::vector<std::string> DataToFigureAdapter::validate(const ai_tasks::TaskEnvelope& e) {
  std::vector<std::string> problems;
  if (e.executor != ai_tasks::DETERMINISTIC) problems.push_back("executor_must_be_deterministic");
  if (!e.new_figures || e.allowed_writes.size() != 1) problems.push_back("exactly_one_new_script");
  bool one_data = e.input_refs.is_array() && e.input_refs.size() == 1;
  if (one_data) one_data = core::json_str(e.input_refs[0], "kind") == "data_file";
  if (!one_data) problems.push_back("exactly_one_data_file");
  return problems;
}

ai_tasks::Plan DataToFigureAdapter::plan(const ai_tasks::TaskEnvelope& e) {
  const Prepared p = prepare(root_of(e), data_of(e), e.user_intent);
  if (p.summary.sha256 != sha_of(e)) throw ai_tasks::TaskError("data_changed");
  if (auto* n = std::get_if<ai_data_figure::NeedsInput>(&p.mapping)) return ai_tasks::Plan{{}, n->reason};
  if (auto* u = std::get_if<ai_data_figure::Unsupported>(&p.mapping)) throw ai_tasks::TaskError(u->reason);
  return ai_tasks::Plan{{"render_template"}, std::nullopt};
}

std::vector<CheckResult> DataToFigureAdapter::verify(const std::string& stage, ai_tasks::TaskRun& run,
                                                     const ai_tasks::CandidatePtr& candidate) {
  auto c = as_data(candidate);
  const Placement& pl = c->prepared->placement;
  std::vector<CheckResult> out;
  if (stage == "precommit") {
    const bool parses = discover::parse_source(c->text).tree != nullptr;
    out.push_back(parses ? make("candidate.syntax", "L1", stage, "integrity", "verified")
                         : make("candidate.syntax", "L1", stage, "integrity", "failed", "syntax_error"));
    const fs::path probe = c->dir / pl.script_path.filename();
    std::optional<std::vector<std::string>> stems;
    try {
      atomicio::write_bytes(probe, c->text);
      stems = ai_figure_edit::static_stems(probe, c->dir);
    } catch (const std::exception&) {
    }
    const Json observed{{"stems", stems ? Json(*stems) : Json::array()}};
    out.push_back(stems && *stems == std::vector<std::string>{pl.stem}
                      ? make("candidate.stems", "L1", stage, "integrity", "verified", std::nullopt, observed)
                      : make("candidate.stems", "L1", stage, "integrity", "failed", "stems_not_static", observed));
    std::error_code ec;
    const bool exists = fs::exists(fs::symlink_status(pl.script_path, ec));
    out.push_back(!exists ? make("project.target", "L1", stage, "integrity", "verified")
                          : make("project.target", "L1", stage, "integrity", "failed", "target_exists"));
    const auto bytes = atomicio::try_read_file(pl.data_path);
    out.push_back(bytes && core::sha256_hex(*bytes) == c->prepared->summary.sha256
                      ? make("project.data", "L1", stage, "integrity", "verified")
                      : make("project.data", "L1", stage, "integrity", "failed", "data_changed"));
    return out;
  }
  const std::vector<std::string> regs = core::json_strings(c->registered);
  out.push_back(regs == std::vector<std::string>{pl.stem}
                    ? make("commit.registered", "L1", stage, "integrity", "verified", std::nullopt, Json::object(),
                           "persistence")
                    : make("commit.registered", "L1", stage, "integrity", "failed", "not_registered",
                           Json{{"stems", regs}}, "persistence"));
  const std::string status = core::json_str(c->refresh, "status");
  out.push_back(status == "ok" ? make("commit.refresh", "L1", stage, "integrity", "verified", std::nullopt,
                                      Json::object(), "persistence")
                               : make("commit.refresh", "L1", stage, "integrity", "unknown",
                                      "refresh_" + (status.empty() ? std::string("missing") : status), Json::object(),
                                      "persistence"));
  const Json& rows = c->plotted.not_plotted;
  if (rows.empty()) {
    out.push_back(make("goal.rows_plotted", "L2", stage, "goal", "verified"));
  } else {
    Json first = Json::array();
    for (size_t i = 0; i < rows.size() && i < 50; ++i) first.push_back(rows[i]);
    out.push_back(make("goal.rows_plotted", "L2", stage, "goal", "failed", "rows_not_plotted",
                       Json{{"rows", first}, {"total", rows.size()}, {"missing", c->plotted.missing}}));
  }
  out.push_back(make("goal.figure_created", "L1", stage, "goal", "verified", std::nullopt,
                     Json{{"script", pl.script_rel}, {"stem", pl.stem}, {"mapping", c->mapping.to_json()}}));
  const char* method = "safe worker manifest";
  if (!c->render) {
    out.push_back(make("render.figure", "L2", stage, "integrity", "unknown", "render_not_wired", Json::object(),
                       "figure", method));
    return out;
  }
  run.charge("renders");
  Json manifests;
  try {
    manifests = c->render(core::sha256_hex(c->text));
  } catch (const ai_figure_edit::StaleSession&) {
    out.push_back(make("render.figure", "L2", stage, "integrity", "unknown", "stale_session", Json::object(), "figure",
                       method));
    return out;
  } catch (const Error& e) {
    out.push_back(make("render.figure", "L2", stage, "integrity", "failed", "render_failed", Json{{"code", e.code()}},
                       "figure", method));
    return out;
  } catch (const std::exception&) {
    out.push_back(make("render.figure", "L2", stage, "integrity", "failed", "render_failed",
                       Json{{"code", "RuntimeError"}}, "figure", method));
    return out;
  }
  if (!manifests.is_object() || !manifests.contains(pl.stem)) {
    std::vector<std::string> stems;
    if (manifests.is_object())
      for (auto it = manifests.begin(); it != manifests.end(); ++it) stems.push_back(it.key());
    std::sort(stems.begin(), stems.end());
    out.push_back(make("render.figure", "L2", stage, "integrity", "failed", "stem_not_rendered", Json{{"stems", stems}},
                       "figure", method));
    return out;
  }
  out.push_back(make("render.figure", "L2", stage, "integrity", "verified", std::nullopt, Json{{"stem", pl.stem}},
                     "figure", method));
  for (auto& r : figureverify::data_matches_expected(manifests[pl.stem], c->expected, stage)) out.push_back(std::move(r));
  return out;
}

Json DataToFigureAdapter::explain(const std::string& outcome, const std::vector<ai_tasks::UnmetItem>& unmet) {
  Json ids = Json::array();
  for (const auto& u : unmet) ids.push_back(u.constraint_id);
  return Json{{"message_key", std::string("task.") + TASK_TYPE + "." + outcome}, {"params", {{"unmet", ids}}}};
}

void ensure_registered() {
  static std::mutex mu;
  static std::shared_ptr<DataToFigureAdapter> adapter = std::make_shared<DataToFigureAdapter>();
  std::lock_guard<std::mutex> g(mu);
  try {
    if (ai_tasks::get_adapter(TASK_TYPE) == adapter) return;
  } catch (const ai_tasks::ContractError&) {
  }
  ai_tasks::register_adapter(adapter);
}

// ----------------------------------------------------------------- executor

TemplateExecutor::TemplateExecutor(fs::path root, RefreshHook refresh, RenderHook render)
    : root_(std::move(root)), refresh_(std::move(refresh)), render_(std::move(render)) {}

ai_tasks::CandidatePtr TemplateExecutor::execute(ai_tasks::TaskRun& run) {
  const auto& e = run.envelope;
  auto p = std::make_shared<Prepared>(prepare(root_, data_of(e), e.user_intent));
  if (p->summary.sha256 != sha_of(e)) throw ai_tasks::TaskError("data_changed");
  auto* m = std::get_if<ai_data_figure::Mapping>(&p->mapping);
  if (!m) throw ai_tasks::TaskError("mapping_changed");
  if (e.allowed_writes.size() != 1 || e.allowed_writes[0] != p->placement.script_rel)
    throw ai_tasks::TaskError("placement_changed");
  auto c = std::make_shared<DataCandidate>();
  c->prepared = p;
  c->mapping = *m;
  const std::string data_rel = p->placement.data_path.filename().generic_string();
  c->text = ai_data_figure::render_script(p->summary, *m, data_rel, p->placement.stem);
  c->plotted = ai_data_figure::plotted_data(p->summary, *m);
  c->expected = ai_data_figure::expected_fingerprints(c->plotted);
  c->render = render_;
  c->dir = ai_figure_edit::candidate_root() / run.task_id;
  core::makefolders::make(ai_figure_edit::candidate_root());
  if (!fs::create_directory(c->dir)) throw std::runtime_error("candidate folder exists: " + run.task_id);
  produced_ = c;
  return c;
}

void TemplateExecutor::commit(ai_tasks::TaskRun&, const ai_tasks::CandidatePtr& candidate) {
  auto c = as_data(candidate);
  const Placement& pl = c->prepared->placement;
  {
    std::lock_guard<std::recursive_mutex> lock(projectmutex::project_mutex(root_));
    if (taken_stems(root_).count(casefold(pl.stem))) throw ai_tasks::TaskError("stem_taken");
    {
      scriptlock::ScriptGuard guard(pl.script_path);
      const int fd = ::open(pl.script_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0) throw ai_tasks::TaskError("target_exists");
      size_t done = 0;
      bool ok = true;
      while (done < c->text.size()) {
        const ssize_t n = ::write(fd, c->text.data() + done, c->text.size() - done);
        if (n <= 0) {
          ok = false;
          break;
        }
        done += static_cast<size_t>(n);
      }
      ok = ::fsync(fd) == 0 && ok;
      ::close(fd);
      if (!ok) {
        ::unlink(pl.script_path.c_str());
        throw ai_tasks::TaskError("register_failed", "OSError");
      }
      c->committed = true;
    }
    try {
      discover::Registration r;
      r.entry = "main";
      r.cost = "light";
      discover::register_stems(root_, pl.script_rel, {pl.stem}, r);
    } catch (const std::exception& e) {
      const auto now = atomicio::try_read_file(pl.script_path);
      if (now && *now == c->text) {
        std::error_code ec;
        fs::remove(pl.script_path, ec);
        c->committed = false;
      }
      (void)e;
      throw ai_tasks::TaskError("register_failed", "Exception");
    }
    c->registered = discover::registered_stems(root_, pl.script_rel);
  }
  c->refresh = refresh_ ? refresh_(pl.script_rel) : Json{{"status", "not_wired"}};
}

void TemplateExecutor::discard(ai_tasks::TaskRun&, const ai_tasks::CandidatePtr& candidate) {
  auto c = std::dynamic_pointer_cast<DataCandidate>(candidate);
  if (c && !c->committed) ai_figure_edit::remove_candidate(c->dir);
}

}  // namespace quorvel::ai_data_task
