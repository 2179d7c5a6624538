// A figure script made from a CSV file of the project, as a task of the
// task core (`data_to_figure`) with a deterministic executor: the data is
// summarised and mapped (or the user is asked back, writing nothing), the
// script is rendered from the template, checked, created as a new file
// beside the CSV (never overwriting), registered with its one figure,
// refreshed, rendered once in a safe worker and compared with the
// fingerprints of the user's data. No model is called.
#pragma once

#include "core/json.h"
#include "quorvel/ai/figure/data_figure.h"
#include "quorvel/ai/tasks/tasks.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::ai_data_task {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* TASK_TYPE = "data_to_figure";
constexpr int MAX_STEM_CANDIDATES = 50;

struct Placement {
  fs::path data_path;  // the real path of the CSV
  std::string data_rel;
  fs::path script_path;
  std::string script_rel;
  std::string stem;
};
// Throws ai_data_figure::DataSourceError.
Placement place(const fs::path& root, const std::string& data);

struct Prepared {
  ai_data_figure::DataSummary summary;
  ai_data_figure::MappingOutcome mapping;
  Placement placement;
};
Prepared prepare(const fs::path& root, const std::string& data, const std::string& instruction);

ai_tasks::TaskEnvelope envelope_for(const std::string& project_key, const Prepared& prepared,
                                    const std::string& instruction, const std::optional<std::string>& rid);

struct DataCandidate : ai_tasks::Candidate {
  std::shared_ptr<Prepared> prepared;
  ai_data_figure::Mapping mapping;
  std::string text;
  fs::path dir;
  Json expected = Json::array();
  ai_data_figure::Plotted plotted;
  bool committed = false;
  Json refresh = nullptr;
  Json registered = nullptr;
  std::function<Json(const std::string&)> render;  // the render hook, or empty
};

class DataToFigureAdapter : public ai_tasks::TaskAdapter {
 public:
  std::string task_type() const override { return TASK_TYPE; }
  std::vector<std::string> validate(const ai_tasks::TaskEnvelope& envelope) override;
  ai_tasks::Plan plan(const ai_tasks::TaskEnvelope& envelope) override;
  std::vector<ai_tasks::CheckResult> verify(const std::string& stage, ai_tasks::TaskRun& run,
                                            const ai_tasks::CandidatePtr& candidate) override;
  Json explain(const std::string& outcome, const std::vector<ai_tasks::UnmetItem>& unmet) override;
};
// Registers the adapter with the task core unless it is registered already.
// The adapter reads the data of an envelope below its project key.
void ensure_registered();

class TemplateExecutor : public ai_tasks::Executor {
 public:
  using RefreshHook = std::function<Json(const std::string& script_rel)>;
  using RenderHook = std::function<Json(const std::string& expected_sha256)>;
  TemplateExecutor(fs::path root, RefreshHook refresh = {}, RenderHook render = {});
  std::string executor_id() const override { return ai_tasks::DETERMINISTIC; }
  std::string kind() const override { return ai_tasks::DETERMINISTIC; }
  bool writes_user_files() const override { return true; }
  std::optional<bool> creates_only() const override { return true; }
  ai_tasks::CandidatePtr execute(ai_tasks::TaskRun& run) override;
  void commit(ai_tasks::TaskRun& run, const ai_tasks::CandidatePtr& candidate) override;
  void discard(ai_tasks::TaskRun& run, const ai_tasks::CandidatePtr& candidate) override;
  std::shared_ptr<DataCandidate> produced() const { return produced_; }
  const RenderHook& render() const { return render_; }

 private:
  fs::path root_;
  RefreshHook refresh_;
  RenderHook render_;
  std::shared_ptr<DataCandidate> produced_;
};

}  // namespace quorvel::ai_data_task
