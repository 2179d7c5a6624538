/*
 * Carries one script conversion through the task pipeline: envelope_for sets its time and budget,
 * ConvertExecutor waits for the agent's session, precommit judges what it left, and commit, hold
 * or discard settles the workspace. The state travels in ConvertCandidate, where render_step and
 * precommit leave the new bytes, the comparison and the flags that hold and discard read later.
 * Failed checks become a prompt through ConvertAdapter::correction, and ConvertExecutor::correct
 * starts a new session on the same candidate. The project is compared with its recorded start both
 * before and after the validation run.
 */
#include "quorvel/ai/convert/convert_task.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/ai/convert/convert_candidates.h"
#include "quorvel/ai/convert/convertcontext.h"
#include "quorvel/ai/convert/convertfidelity.h"
#include "quorvel/ai/figure/figure_edit.h"
#include "quorvel/ai/tasks/prompt_pack.h"
#include "quorvel/project/registry/discover.h"
#include "quorvel/workers/runs/syncnoise.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace quorvel::ai_convert {

namespace {

using ai_tasks::CheckResult;



std::shared_ptr<ConvertCandidate> as_convert(const ai_tasks::CandidatePtr& c) {
  auto cc = std::dynamic_pointer_cast<ConvertCandidate>(c);
  if (!cc) throw std::invalid_argument("not a conversion candidate");
  return cc;
}

// Verdicts used here are verified, failed and unknown. Unknown stops a render just as failed does,
// but correction_prompt passes over it, so nothing is asked of the agent for it.
CheckResult check(const std::string& id, const std::string& role, const std::string& verdict,
                  std::optional<std::string> reason = std::nullopt, Json observed = Json::object(),
                  const std::string& stage = "precommit") {
  return make_check(id, stage, role, verdict, std::move(reason), std::move(observed));
}

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The target's bytes, never through a link; nothing when missing or
// unreadable.
std::optional<std::string> read_target(const ConvertCandidate& c) {
  struct stat st;
  const fs::path t = c.target();
  if (::lstat(t.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return atomicio::try_read_file(t);
}

std::set<std::string> own_files(const ConvertCandidate& c) {
  std::set<std::string> out{c.script_rel};
  for (const char* r : ai_figure_edit::REGISTRY_FILES) out.insert(r);
  return out;
}


bool all_verified(const std::vector<CheckResult>& checks) {
  return std::all_of(checks.begin(), checks.end(), [](const CheckResult& c) { return c.verdict == "verified"; });
}

// The task's cancel as the validation run's signal, for as long as the
// run lasts.
class CancelBridge {
 public:
  CancelBridge(ai_tasks::TaskRun& run, ConvertCandidate& c) : run_(run) {
    // An existing flag is reused, so whoever already holds c.dep.cancel sees the same signal. A
    // cancel that came before the run is passed on at once, without waiting for the watcher. The
    // flag is not cleared when the bridge goes.
    if (!c.dep.cancel) c.dep.cancel = std::make_shared<std::atomic<bool>>(false);
    signal_ = c.dep.cancel;
    if (run.cancelled()) signal_->store(true);
    // Waits in slices of 0.05 so that done_ is looked at between them; a single open-ended wait
    // would keep the destructor's join blocked until somebody cancelled.
    watcher_ = std::thread([this] {
      while (!done_.load()) {
        if (run_.cancel_event().wait_for(0.05)) {
          signal_->store(true);
          return;
        }
      }
    });
  }
  ~CancelBridge() {
    // done_ has to be set before the join, or the watcher would go on waiting. The join ensures
    // that the thread no longer touches run_ or this object once it is gone.
    done_.store(true);
    watcher_.join();
  }

 private:
  ai_tasks::TaskRun& run_;
  convertrunner::CancelSignal signal_;
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

// The render step: the validation run as the task's render.
CheckResult render_step(ai_tasks::TaskRun& run, ConvertCandidate& c) {
  // A step that could not run is unknown, not failed: neither a missing runner nor a spent render
  // budget says anything about the candidate.
  if (!c.runner) return check("render.capture", "goal", "unknown", "render_not_wired");
  try {
    run.charge("renders");
  } catch (const ai_tasks::BudgetExceeded&) {
    return check("render.capture", "goal", "unknown", "render_budget");
  }
  Json result;
  {
    CancelBridge bridge(run, c);
    result = run_validation(c, *c.runner);
  }
  c.extras["validation"] = result;
  const std::string status = core::json_str(result, "status");
  if (status == STATUS_INSTALLED_STOPPED) {
    c.late_installed = true;
    return check("render.capture", "goal", "unknown", "dependency_installed_late");
  }
  if (status == STATUS_OK) {
    c.comparison = comparison_of(c, result);
    const Json& svg = core::json_at(result, "svg");
    if (svg.is_string() && svg.get_ref<const std::string&>().size() <= PREVIEW_MAX_BYTES)
      c.preview_svg = svg.get<std::string>();
    else
      c.preview_svg.reset();
    Json stems = core::json_at(result, "stems");
    return check("render.capture", "goal", "verified", std::nullopt,
                 Json{{"stems", stems.is_array() ? stems : Json::array()}});
  }
  return failure_check(result, "precommit");
}

// Blanks, tabs and the decoration an answer may put before the marker.
bool decoration(char ch) { return ch == ' ' || ch == '\t' || ch == '>' || ch == '*' || ch == '`' || ch == '_' || ch == '-'; }

// Whether the (UTF-8) character at i is a control character; its length.
size_t control_at(std::string_view s, size_t i) {
  // Returns 1 for bytes below 0x20 and for 0x7f, 2 for U+0080 to U+009F in their two-byte form,
  // else 0. Bytes C2 85 give 2, while C2 A0, the no-break space, gives 0 and is kept. A C2 as last
  // byte gives 0 without reading past the end.
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7f) return 1;
  if (c == 0xc2 && i + 1 < s.size()) {
    const unsigned char d = static_cast<unsigned char>(s[i + 1]);
    if (d >= 0x80 && d <= 0x9f) return 2;
  }
  return 0;
}

std::string trim_blanks(std::string s) { return core::trim(s); }

bool has_fence(std::string_view text) {
  size_t start = 0;
  // A fence counts only at the start of a line after its indent: two blanks and ~~~ match, a fence
  // in mid-sentence doesn't. After a final line feed the empty last line is still looked at, and
  // the npos break then ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t k = 0;
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t' || line[k] == '\r')) ++k;
    line.remove_prefix(k);
    if (line.rfind("```", 0) == 0 || line.rfind("~~~", 0) == 0) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

size_t code_points(std::string_view s) { return core::utf8_code_points(s); }

}  // namespace

// ------------------------------------------------------------- wall time

long long source_line_count(std::string_view bytes) {
  // The guard is needed because back() on an empty view is undefined. A last line without a feed
  // counts too: "a\nb" has one feed and gives 2, "a\nb\n" has two and also gives 2.
  if (bytes.empty()) return 0;
  const long long feeds = std::count(bytes.begin(), bytes.end(), '\n');
  return feeds + (bytes.back() == '\n' ? 0 : 1);
}

double convert_timeout_s(long long lines) {
  if (lines < 0) lines = 0;
  return std::min(TIMEOUT_MAX_S, TIMEOUT_BASE_S + TIMEOUT_PER_LINE_S * static_cast<double>(lines));
}

// ----------------------------------------------------------- needs input

std::string clean_needs_input_reason(std::string_view text) {
  // Text with a fence keeps its line structure, since joining the lines would destroy the code
  // block. It is either kept whole or replaced by NEEDS_INPUT_TOO_LONG, as a cut could leave the
  // fence open.
  if (has_fence(text)) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
      if (text[i] == '\r') {
        out += '\n';
        i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        continue;
      }
      // Tested before control_at, which would count both as control characters and turn them into
      // blanks.
      if (text[i] == '\n' || text[i] == '\t') {
        out += text[i++];
        continue;
      }
      if (size_t n = control_at(text, i)) {
        out += ' ';
        i += n;
        continue;
      }
      out += text[i++];
    }
    out = trim_blanks(out);
    return code_points(out) <= NEEDS_INPUT_REASON_MAX ? out : std::string(NEEDS_INPUT_TOO_LONG);
  }
  // Control runs and white space runs become one blank each.
  std::string flat;
  bool in_space = false;
  for (size_t i = 0; i < text.size();) {
    size_t n = control_at(text, i);
    // Line feeds and tabs are control characters too, so the answer ends up on one line: "a \n\tb"
    // becomes "a b".
    const bool space = n > 0 || text[i] == ' ';
    if (space) {
      if (!in_space) flat += ' ';
      in_space = true;
      i += n ? n : 1;
      continue;
    }
    in_space = false;
    flat += text[i++];
  }
  std::string out = trim_blanks(flat);
  // Each pair is tried once, in this order, with ** before * so that bold is taken off whole.
  // **`x`** becomes x, but `**x**` loses its backticks after ** has had its turn and ends as *x*.
  // The size test keeps a text made of marks alone from being cut to nothing.
  for (const char* w : {"**", "__", "`", "*", "_"}) {
    const size_t n = std::string_view(w).size();
    if (out.size() > 2 * n && out.compare(0, n, w) == 0 && out.compare(out.size() - n, n, w) == 0)
      out = trim_blanks(out.substr(n, out.size() - 2 * n));
  }
  if (code_points(out) <= NEEDS_INPUT_REASON_MAX) return out;
  const std::string head = core::utf8_prefix(out, NEEDS_INPUT_REASON_MAX);
  size_t best = std::string::npos, best_len = 0;
  // Takes the latest sentence end inside the allowed prefix, whichever mark it is. In "Need A.
  // Also B; th" the full stop is at 6 and the semicolon at 14, so the cut is "Need A. Also B;".
  // For the marks that end in a blank best_len is 1, which leaves the blank out.
  for (const std::string_view b : {std::string_view("。"), std::string_view(". "), std::string_view("; ")}) {
    const size_t at = head.rfind(b);
    if (at != std::string::npos && (best == std::string::npos || at > best)) {
      best = at;
      best_len = b == std::string_view("。") ? b.size() : 1;  // up to and including the punctuation
    }
  }
  if (best != std::string::npos) {
    std::string cut = head.substr(0, best + best_len);
    // An odd number of backticks means the cut falls inside a code span; then the fixed text is
    // returned, with no second try at an earlier sentence end.
    if (std::count(cut.begin(), cut.end(), '`') % 2 == 0) {
      while (!cut.empty() && (cut.back() == ' ' || cut.back() == '\t')) cut.pop_back();
      return cut;
    }
  }
  return NEEDS_INPUT_TOO_LONG;
}

std::optional<std::string> needs_input_reason(const Json& transcript) {
  // The last marker in the transcript wins, and its reason runs to the end of that message, not
  // just of the line. A marker with nothing after it gives an empty reason, which is still a value
  // and still stops the task; no marker gives nullopt.
  std::optional<std::string> last;
  if (!transcript.is_array()) return last;
  const std::string_view marker = NEEDS_INPUT_TOKEN;
  for (const Json& item : transcript) {
    if (core::json_str(item, "kind") != "message") continue;
    const std::string text = core::json_str(item, "text");
    size_t start = 0;
    while (start <= text.size()) {
      const size_t end = text.find('\n', start);
      size_t k = start;
      const size_t stop = end == std::string::npos ? text.size() : end;
      while (k < stop && decoration(text[k])) ++k;
      if (text.compare(k, marker.size(), marker) == 0) {
        size_t r = k + marker.size();
        while (r < text.size() && (text[r] == ' ' || text[r] == '\t')) ++r;
        last = clean_needs_input_reason(std::string_view(text).substr(r));
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return last;
}

// ------------------------------------------------------------ corrections

std::optional<std::string> convert_fix_text(const std::string& check_id, const std::string& reason_code,
                                            const Json& observed) {
  if (check_id == "candidate.syntax" && reason_code == "syntax_error")
    return ai_prompt_pack::fix_text(ai_prompt_pack::default_pack(), check_id, reason_code, observed);
  return ai_prompt_pack::convert_fix_text(check_id, reason_code, observed);
}

std::optional<std::string> correction_prompt(const std::string& target_name, const std::vector<CheckResult>& failed) {
  std::vector<std::string> sentences;
  for (const CheckResult& c : failed) {
    // Only failed checks are turned into sentences. One of them without a fix text gives up the
    // whole correction, even if the others have one, since that failure would go unmentioned in
    // the prompt.
    if (c.verdict != "failed") continue;
    Json observed = c.observed.is_object() ? c.observed : Json::object();
    observed["target"] = target_name;
    auto sentence = convert_fix_text(c.id, c.reason_code.value_or(""), observed);
    if (!sentence) return std::nullopt;
    sentences.push_back(*sentence);
  }
  if (sentences.empty()) return std::nullopt;
  return ai_prompt_pack::correction_prompt(ai_prompt_pack::default_pack(), sentences);
}

// -------------------------------------------------------------- envelope

ai_tasks::TaskEnvelope envelope_for(const std::string& agent, const std::string& project_key, ConvertCandidate& cand,
                                    const std::string& prompt, const std::optional<std::string>& rid,
                                    bool correction_round) {
  const double wall = convert_timeout_s(source_line_count(cand.base_bytes));
  Json inputs = Json::array({{{"kind", "script"}, {"path_rel", cand.script_rel}, {"sha256", cand.base_sha256}}});
  if (cand.original_rel) inputs.push_back({{"kind", "figure"}, {"path_rel", *cand.original_rel}});
  // A correction round is a single run with one render and no further correction, so its budget
  // leaves no room for another round. A first conversion has room for one correction and three
  // renders, which render_step charges.
  Json budget = correction_round
                    ? Json{{"max_agent_runs", 1}, {"max_corrections", 0}, {"max_renders", 1}, {"max_wall_s", wall}}
                    : Json{{"max_agent_runs", 2}, {"max_corrections", 1}, {"max_renders", 3}, {"max_wall_s", wall}};
  Json w{{"schema_version", ai_tasks::SCHEMA_VERSION},
         {"task_type", TASK_TYPE},
         {"project_ref", {{"project_key", project_key}}},
         {"user_intent", prompt},
         {"input_refs", inputs},
         {"output_contract", {{"allowed_writes", Json::array({cand.target_name()})}, {"new_figures", true}}},
         {"execution_policy", {{"executor", agent}}},
         {"budget", budget}};
  if (rid) w["client_request_id"] = *rid;
  if (correction_round) w["parent_task_id"] = cand.sid;
  auto envelope = ai_tasks::TaskEnvelope::from_json(w);
  cand.extras["timeout_extra_s"] = wall - TIMEOUT_BASE_S;
  return envelope;
}

// --------------------------------------------------------------- checks

std::vector<CheckResult> precommit(ai_tasks::TaskRun& run, ConvertCandidate& c) {
  std::vector<CheckResult> out;
  // The render comes last, because it costs budget and runs the candidate. A workspace too large
  // to list gives unknown, which already keeps the render from starting, though the other checks
  // still run and report.
  const auto listing = ai_figure_edit::tree(c.dir);
  if (!listing) {
    out.push_back(check("candidate.tree", "integrity", "unknown", "candidate_over_budget"));
  } else {
    std::set<std::string> names;
    // Names from both listings are joined so that a file the agent removed shows up as well as one
    // it added or edited. The target is left out, being the one file the agent may write.
    for (auto it = c.tree_before.begin(); it != c.tree_before.end(); ++it) names.insert(it.key());
    for (auto it = listing->begin(); it != listing->end(); ++it) names.insert(it.key());
    std::vector<std::string> changed;
    const std::string target = c.target_name();
    for (const auto& n : names) {
      if (n == target) continue;
      const Json& a = core::json_at(c.tree_before, n.c_str());
      const Json& b = core::json_at(*listing, n.c_str());
      if (a != b) changed.push_back(n);
    }
    out.push_back(changed.empty() ? check("candidate.tree", "integrity", "verified")
                                  : check("candidate.tree", "integrity", "failed", "other_file_changed",
                                          Json{{"files", changed}}));
  }
  const auto bytes = read_target(c);
  if (!bytes || blank(*bytes)) {
    c.new_bytes = bytes;
    out.push_back(check("candidate.target", "integrity", "failed",
                        write_denied(c) ? "agent_write_denied" : "target_missing"));
    for (auto& p : project_checks(c)) out.push_back(std::move(p));
    return out;
  }
  c.new_bytes = *bytes;
  out.push_back(check("candidate.target", "integrity", "verified"));
  const auto parsed = discover::parse_source(core::decode_utf8_lossy(*bytes));
  if (!parsed.tree) {
    out.push_back(check("candidate.syntax", "integrity", "failed", "syntax_error",
                        Json{{"lineno", core::json_at(parsed.problem, "lineno")},
                             {"detail", core::json_at(parsed.problem, "message")}}));
  } else {
    out.push_back(check("candidate.syntax", "integrity", "verified"));
    const pyast::Node* module = parsed.tree->root;
    out.push_back(static_uses_matplotlib(module)
                      ? check("candidate.matplotlib", "goal", "verified")
                      : check("candidate.matplotlib", "goal", "failed", "no_matplotlib_import"));
    if (convertcontext::transient_reference(module, c.dir))
      out.push_back(check("candidate.resources", "integrity", "failed", "transient_resource_path"));
    if (convertfidelity::raster_drawing(module))
      out.push_back(check("candidate.editable", "goal", "failed", "raster_drawing"));
  }
  for (auto& p : project_checks(c)) out.push_back(std::move(p));
  if (!all_verified(out)) return out;

  CheckResult render = render_step(run, c);
  std::vector<CheckResult> after;
  // Repeated because the project may have changed while the candidate ran. Only what isn't
  // verified is added, as the verified entries are in the list already.
  for (auto& p : project_checks(c))
    if (p.verdict != "verified") after.push_back(std::move(p));
  const bool stopped = c.late_installed || !c.hold.is_null();
  if (stopped && !after.empty()) {
    // A project that moved under the candidate is never asked to install.
    c.late_installed = false;
    // With both stops cleared, hold() returns nothing and the project failures are reported in
    // their place; the render check is left out of the list.
    c.hold = nullptr;
    for (auto& p : after) out.push_back(std::move(p));
    return out;
  }
  out.push_back(std::move(render));
  for (auto& p : after) out.push_back(std::move(p));
  return out;
}

// -------------------------------------------------------------- adapter

std::vector<std::string> ConvertAdapter::validate(const ai_tasks::TaskEnvelope& envelope) {
  std::vector<std::string> problems;
  if (envelope.executor == ai_tasks::DETERMINISTIC) problems.push_back("executor_must_be_agent");
  if (envelope.allowed_writes.size() != 1 || envelope.allowed_writes[0].find('/') != std::string::npos)
    problems.push_back("exactly_one_new_file");
  return problems;
}

ai_tasks::Plan ConvertAdapter::plan(const ai_tasks::TaskEnvelope&) { return ai_tasks::Plan{{"execute"}, {}}; }

std::vector<CheckResult> ConvertAdapter::verify(const std::string& stage, ai_tasks::TaskRun& run,
                                                const ai_tasks::CandidatePtr& candidate) {
  auto c = as_convert(candidate);
  if (stage == "precommit") return precommit(run, *c);
  return {c->ready ? check("commit.staged", "integrity", "verified", std::nullopt, Json::object(), stage)
                   : check("commit.staged", "integrity", "failed", "not_staged", Json::object(), stage)};
}

std::optional<ai_tasks::NeedsInput> ConvertAdapter::hold(const ai_tasks::CandidatePtr& candidate) {
  auto c = as_convert(candidate);
  // late_installed goes first, ahead of a hold that may also be set: the packages are there, so
  // there is no decision left to ask for. Each branch records its state in the workspace before
  // NeedsInput is returned.
  if (c->late_installed) {
    stage_installed(*c);
    return ai_tasks::NeedsInput("", "dependency_installed_late", Json{{"installed", c->dep.installed}});
  }
  if (!c->hold.is_object()) return std::nullopt;
  stage_hold(*c);
  return ai_tasks::NeedsInput("", "dependency_decision", c->hold);
}

bool ConvertAdapter::settle_hold_on_cancel(const ai_tasks::CandidatePtr& candidate) {
  auto c = as_convert(candidate);
  // An install that has happened isn't undone by a cancel, so that state is kept. Otherwise the
  // hold is dropped; discard() then no longer stops at it and, the run being cancelled, removes
  // the workspace.
  if (c->late_installed) return true;
  c->hold = nullptr;
  return false;
}

Json ConvertAdapter::correction(ai_tasks::TaskRun& run, const std::vector<CheckResult>& failing) {
  const std::string target = run.envelope.allowed_writes.empty() ? std::string() : run.envelope.allowed_writes[0];
  auto prompt = correction_prompt(target, failing);
  if (!prompt) return nullptr;
  return Json{{"prompt", *prompt}};
}

Json ConvertAdapter::explain(const std::string& outcome, const std::vector<ai_tasks::UnmetItem>& unmet) {
  Json ids = Json::array();
  for (const auto& u : unmet) ids.push_back(u.constraint_id);
  Json params{{"unmet", ids}};
  if (outcome == "needs_input") {
    std::string reason;
    for (const auto& u : unmet)
      if (!u.detail.empty()) {
        reason = u.detail;
        break;
      }
    params["reason"] = reason;
  }
  return Json{{"message_key", std::string("task.") + TASK_TYPE + "." + outcome}, {"params", params}};
}

const std::shared_ptr<ConvertAdapter>& adapter() {
  static const auto one = std::make_shared<ConvertAdapter>();
  return one;
}

void ensure_registered() {
  // get_adapter reports an unknown type by throwing ContractError, so the empty handler means not
  // registered yet and falls through to the registration. Repeated calls return early, as
  // adapter() gives the same pointer each time.
  try {
    if (ai_tasks::get_adapter(TASK_TYPE) == adapter()) return;
  } catch (const ai_tasks::ContractError&) {
  }
  ai_tasks::register_adapter(adapter());
}

// ------------------------------------------------------------- executor

ConvertExecutor::ConvertExecutor(std::string executor_id, CandidatePtr candidate, std::function<void()> wait,
                                 std::function<Json()> refresh, std::function<void(const std::string&)> respawn,
                                 Transcript transcript)
    : executor_id_(std::move(executor_id)),
      candidate_(std::move(candidate)),
      wait_(std::move(wait)),
      refresh_(std::move(refresh)),
      respawn_(std::move(respawn)),
      transcript_(std::move(transcript)) {}

void ConvertExecutor::after_wait(ai_tasks::TaskRun& run) {
  try {
    wait_();
    if (auto reason = needs_input_reason(transcript_ ? transcript_() : Json::array()))
      throw ai_tasks::NeedsInput(*reason);
  } catch (const ai_tasks::NeedsInput&) {
    // Caught on its own so that a question from the agent isn't kept as a failed candidate by the
    // handler below.
    throw;
  } catch (...) {
    if (!run.cancelled() && !core::json_bool(candidate_->extras, "resume")) keep_failed(*candidate_);
    throw;
  }
}

ai_tasks::CandidatePtr ConvertExecutor::execute(ai_tasks::TaskRun& run) {
  after_wait(run);
  return candidate_;
}

ai_tasks::CandidatePtr ConvertExecutor::correct(ai_tasks::TaskRun& run, const ai_tasks::CandidatePtr& candidate,
                                                const Json& feedback) {
  respawn_(core::json_str(feedback, "prompt"));
  after_wait(run);
  return candidate;
}

void ConvertExecutor::commit(ai_tasks::TaskRun&, const ai_tasks::CandidatePtr& candidate) {
  stage(*as_convert(candidate));
}

void ConvertExecutor::discard(ai_tasks::TaskRun& run, const ai_tasks::CandidatePtr& candidate) {
  auto c = std::dynamic_pointer_cast<ConvertCandidate>(candidate);
  if (!c) return;
  // The order matters. A pending decision or a late install keeps the workspace even on cancel; a
  // resumed candidate keeps it unless cancelled; any other keeps it if keep_failed succeeds, which
  // isn't called again once kept_failed is set. What is left, a cancelled run or a candidate that
  // could not be kept, loses its directory.
  if (c->late_installed || !c->hold.is_null()) return;
  if (core::json_bool(c->extras, "resume") && !run.cancelled()) return;
  if (!run.cancelled() && (c->kept_failed || keep_failed(*c))) return;
  remove_dir(c->dir);
}

std::vector<CheckResult> project_checks(ConvertCandidate& c) {
  std::vector<CheckResult> out;
  if (!c.context.is_null() && !convertcontext::unchanged(c.project_root, c.context, c.dir))
    out.push_back(check("project.context", "integrity", "failed", "convert_context_changed"));
  const auto now = atomicio::try_read_file(c.script_path);
  out.push_back(now && *now == c.base_bytes
                    ? check("project.target", "integrity", "verified")
                    : check("project.target", "integrity", "failed", "target_changed_in_project"));
  const auto changes = ai_figure_edit::fingerprint_changes(
      c.project_before, ai_figure_edit::project_fingerprint(c.project_root, own_files(c)));
  // No value means the comparison could not be made, which is unknown and not a change.
  if (!changes) {
    out.push_back(check("project.untouched", "integrity", "unknown", "project_over_budget"));
  } else if (!changes->empty()) {
    const bool sync = syncnoise::in_sync_folder(c.project_root);
    // The list is capped at MAX_CHANGED_FILES, while total gives the full number, so a reader can
    // tell that names were left out.
    std::vector<std::string> first(changes->begin(), changes->begin() + std::min(MAX_CHANGED_FILES, changes->size()));
    out.push_back(check("project.untouched", "integrity", "failed",
                        sync ? PROJECT_CHANGED_SYNC_REASON : PROJECT_CHANGED_REASON,
                        Json{{"files", first}, {"total", changes->size()}, {"sync_folder", sync}}));
  } else {
    out.push_back(check("project.untouched", "integrity", "verified"));
  }
  return out;
}

}  // namespace quorvel::ai_convert
