// Run facts of a coding-agent process (the Codex JSON event stream): only
// the structured fields of the events are read, never free text.
#include "quorvel/ai/agents/agents.h"

#include "core/strutil.h"
#include "quorvel/ai/agents/agentplatform.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <span>

namespace quorvel::ai_agents {

namespace fs = std::filesystem;

namespace {

// Stands in when the constructor is given no clock. A monotonic source keeps gaps and idle times
// unaffected by changes to the system time.
double monotonic() { return core::monotonic_seconds(); }

bool in_set(std::span<const std::string_view> set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// The real form of a path: no long-path prefix, links resolved (missing
// parts allowed), case folded on Windows.
std::string real_form(const std::string& path) {
  std::string p = path;
  if (core::starts_with(p, "\\\\?\\")) p = p.substr(4);
  std::error_code ec;
  // weakly_canonical resolves the part of the path that exists and normalises the rest, so a file
  // already deleted or not yet written still gets a comparable form. On an error the path is
  // tidied as text without looking at the disk.
  fs::path real = fs::weakly_canonical(fs::absolute(p, ec), ec);
  std::string out = ec ? fs::path(p).lexically_normal().string() : real.string();
  // Folding is needed because results are compared as plain strings; both the root and each
  // changed path must pass through this function.
  if (agentplatform::windows()) {
    out = core::to_lower_ascii(out);
    std::replace(out.begin(), out.end(), '/', '\\');
  }
  return out;
}

// Cuts at either separator on every platform, so dir\a.py gives a.py on Linux too. A path ending
// in a separator gives an empty string.
std::string last_component(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

// The numbers behind one run, under three rules of access: the two atomics can be read at any
// time, the mutex covers the last event, item and time, and the plain counters have no protection.
// Calls to observe and snapshot therefore need one thread or an outside order between them.
struct CliRunFacts::State {
  Clock clock;
  double started = 0;
  // A negative value means that no event has been seen, so a clock must not return negative times.
  double last_time = -1;
  std::string root;  // real form, no trailing separator
  // A bare file name: it is compared with the last component of changed paths and appended to root
  // to find the file on disk.
  std::string target;
  // Counters read by other threads through generating_silent.
  std::atomic<long long> events{0};
  long long commands = 0, commands_failed = 0, commands_declined = 0;
  // Rises when a command starts and falls when one completes, unlike commands, which counts
  // completions.
  std::atomic<long long> commands_open{0};
  long long file_changes = 0, file_changes_failed = 0, files_inside = 0, files_outside = 0;
  bool target_touched = false;
  long long reasoning = 0, messages = 0, errors = 0, turns_failed = 0;
  mutable std::mutex m;  // last_event, last_item, last_time
  std::string last_event = "none";
  std::string last_item = "none";
  std::optional<long long> first_event_ms;
  long long max_gap_ms = 0;

  // Without a root nothing counts as inside. Relative paths are joined to the root first: with
  // root /w, ../outside/x.py resolves to /outside/x.py and is outside.
  bool inside(const std::string& changed) const {
    if (root.empty()) return false;
    std::string p = changed;
    // A colon in second place marks a drive path such as C:\x, whatever the current platform.
    const bool absolute = !p.empty() && (p[0] == '/' || p[0] == '\\' || (p.size() > 1 && p[1] == ':'));
    if (!absolute) p = root + std::string(1, agentplatform::sep()) + p;
    const std::string real = real_form(p);
    const char sep = agentplatform::windows() ? '\\' : '/';
    // The separator is part of the prefix; without it /work/candidate would count as inside
    // /work/cand.
    return real == root || core::starts_with(real, root + std::string(1, sep));
  }
};

CliRunFacts::CliRunFacts(const std::string& workspace, const std::string& target, Clock clock)
    : s_(std::make_unique<State>()) {
  s_->clock = clock ? std::move(clock) : Clock(monotonic);
  // Read at construction, so the time to the first event includes whatever passes before the
  // stream begins.
  s_->started = s_->clock();
  if (!workspace.empty()) {
    // Trailing separators are cut because inside adds its own; the size check keeps a root of one
    // character.
    std::string r = real_form(workspace);
    while (r.size() > 1 && (r.back() == '/' || r.back() == '\\')) r.pop_back();
    s_->root = r;
  }
  s_->target = target;
}

CliRunFacts::~CliRunFacts() = default;

// Takes one line of the stream. A line that is not a JSON object returns before the clock is read,
// so a banner neither counts nor shortens a gap. Exceptions end here, so a badly shaped event
// cannot stop the caller; counters raised before the exception stay raised.
void CliRunFacts::observe(std::string_view line) {
  try {
    auto parsed = core::try_parse_json(line);
    if (!parsed || !parsed->is_object()) return;
    const Json& ev = *parsed;
    State& s = *s_;
    const double now = s.clock();
    const std::string type = core::json_text(ev, "type").value_or("");
    {
      std::lock_guard<std::mutex> g(s.m);
      // Started at 100.0, an event at 100.5 sets first_event_ms to 500, and one at 102.5 then
      // makes a gap of 2000. The lower bound of 0 covers a clock that steps back.
      if (s.last_time < 0) {
        s.first_event_ms = static_cast<long long>(std::max(0.0, (now - s.started) * 1000));
      } else {
        s.max_gap_ms = std::max(s.max_gap_ms, static_cast<long long>(std::max(0.0, (now - s.last_time) * 1000)));
      }
      s.last_time = now;
      // Unknown names are stored as other, which keeps text from the stream out of the facts. An
      // event that calls itself none is changed too, so none keeps its meaning of nothing seen.
      s.last_event = in_set(CLI_EVENT_TYPES, type) && type != "none" && type != "other" ? type : "other";
    }
    ++s.events;
    if (type == "error") ++s.errors;
    if (type == "turn.failed") ++s.turns_failed;
    const Json* item = core::json_member(ev, "item");
    if (!item || !item->is_object()) return;
    // type wins over item_type; the two alternative names below are then folded so that the
    // branches need to know one name each.
    std::string itype = core::json_text(*item, "type").value_or(core::json_text(*item, "item_type").value_or(""));
    if (itype == "local_shell_call") itype = "command_execution";
    if (itype == "patch_apply") itype = "file_change";
    {
      std::lock_guard<std::mutex> g(s.m);
      s.last_item = in_set(CLI_ITEM_TYPES, itype) && itype != "none" && itype != "other" ? itype : "other";
    }
    const bool completed = type == "item.completed";
    const std::string status = core::json_text(*item, "status").value_or("");
    if (itype == "command_execution") {
      if (type == "item.started") ++s.commands_open;
      if (completed) {
        // Lowers the count but never below zero, since a completion can arrive without its start.
        // A failed exchange reloads open, and the loop tests it again.
        long long open = s.commands_open.load();
        while (open > 0 && !s.commands_open.compare_exchange_weak(open, open - 1)) {
        }
        ++s.commands;
        if (status == "declined") ++s.commands_declined;
        const Json* code = core::json_member(*item, "exit_code");
        // Only integers are read as exit codes, so a boolean true is not a failure.
        const bool failed_code =
            code && (code->is_number_integer() || code->is_number_unsigned()) && code->get<long long>() != 0;
        // One increment even if the status and the exit code both report failure.
        if (status == "failed" || failed_code) ++s.commands_failed;
      }
    } else if (itype == "file_change" && completed) {
      // Counts the item once, however many paths it names. The paths of a failed change are still
      // sorted into inside and outside.
      ++s.file_changes;
      if (status == "failed") ++s.file_changes_failed;
      std::vector<std::string> paths;
      // Two shapes are accepted: an object with the paths as keys, or an array of objects with a
      // path member. Array entries of any other kind are passed over.
      if (const Json* ch = core::json_member(*item, "changes")) {
        if (ch->is_object()) {
          for (const auto& [k, v] : ch->items()) paths.push_back(k);
        } else if (ch->is_array()) {
          for (const auto& c : *ch)
            if (c.is_object())
              if (auto p = core::json_text(c, "path")) paths.push_back(*p);
        }
      }
      for (const auto& p : paths) {
        if (p.empty()) continue;
        if (s.inside(p)) ++s.files_inside;
        else ++s.files_outside;
        // Compares names without the directory, so a file of the same name outside the workspace
        // also sets the flag.
        if (!s.target.empty() && last_component(p) == s.target) s.target_touched = true;
      }
    } else if (completed && itype == "reasoning") {
      ++s.reasoning;
    } else if (completed && itype == "agent_message") {
      ++s.messages;
    } else if (completed && itype == "error") {
      // Shares its counter with the error events above. No line is counted twice, as this branch
      // needs the type item.completed.
      ++s.errors;
    }
  } catch (...) {
  }
}

// Tells whether the model itself seems to be at work but has sent nothing for idle_ms. Before the
// first event, or while a command is open, the silence has another cause and the answer is false.
bool CliRunFacts::generating_silent(long long idle_ms) const {
  const State& s = *s_;
  if (s.events.load() == 0 || s.commands_open.load() > 0) return false;
  std::string last_event, last_item;
  // The three values are copied under one lock so that they belong to the same moment; the clock
  // is then called without holding it.
  double last_time;
  {
    std::lock_guard<std::mutex> g(s.m);
    last_event = s.last_event;
    last_item = s.last_item;
    last_time = s.last_time;
  }
  if (last_event == "turn.completed" || last_event == "turn.failed" || last_event == "error") return false;
  // last_item outlives its event and may come from an earlier step. A new turn.started is
  // therefore enough by itself, even after an item that is not in this list, such as a tool call.
  const bool busy_item = last_item == "reasoning" || last_item == "agent_message" || last_item == "file_change" ||
                         last_item == "command_execution";
  if (!busy_item && last_event != "turn.started") return false;
  return (s.clock() - last_time) * 1000 >= static_cast<double>(idle_ms);
}

Json CliRunFacts::snapshot(bool relay) const {
  const State& s = *s_;
  // Stays null unless a regular file is found, so an empty file (0) can be told from a missing
  // one.
  Json target_bytes = nullptr;
  bool present = false;
  if (!s.target.empty() && !s.root.empty()) {
    struct stat st {};
    const std::string p = s.root + std::string(1, agentplatform::sep()) + s.target;
    // lstat does not follow links, so a link under the target's name is not taken for the file.
    // This runs before the lock is taken, which keeps disk access out of it.
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      present = true;
      target_bytes = static_cast<long long>(st.st_size);
    }
  }
  std::lock_guard<std::mutex> g(s.m);
  const double now = s.clock();
  Json out = Json::object();
  out["events"] = s.events.load();
  out["commands"] = s.commands;
  out["commands_failed"] = s.commands_failed;
  out["commands_declined"] = s.commands_declined;
  out["commands_open"] = s.commands_open.load();
  out["file_changes"] = s.file_changes;
  out["file_changes_failed"] = s.file_changes_failed;
  out["files_inside"] = s.files_inside;
  out["files_outside"] = s.files_outside;
  out["target_touched"] = s.target_touched;
  out["target_on_disk"] = present;
  out["target_bytes"] = target_bytes;
  // This class has no source for this value or the next; the keys are present as null so that the
  // set of keys stays the same.
  out["target_tool_ok"] = nullptr;
  out["sandbox_mode"] = nullptr;
  out["reasoning"] = s.reasoning;
  out["messages"] = s.messages;
  out["errors"] = s.errors;
  out["turns_failed"] = s.turns_failed;
  out["last_event"] = s.last_event;
  out["last_item"] = s.last_item;
  out["first_event_ms"] = s.first_event_ms ? Json(*s.first_event_ms) : Json(nullptr);
  out["max_gap_ms"] = s.max_gap_ms;
  // With no event at all, the idle time runs from construction.
  const double since = s.last_time < 0 ? s.started : s.last_time;
  out["idle_end_ms"] = static_cast<long long>(std::max(0.0, (now - since) * 1000));
  out["endpoint"] = relay ? "relay" : "official";
  return out;
}

// Joins the facts of successive runs, given in time order: counters are added, flags combined with
// or, the longest gap kept, the start taken from the first run and the final state from the last.
// An empty list gives no value.
std::optional<Json> merge_run_facts(const std::vector<Json>& runs) {
  if (runs.empty()) return std::nullopt;
  // A missing, null or non-integer entry adds 0, so incomplete facts can still be merged.
  auto num = [](const Json& run, const char* key) -> long long {
    const Json* v = core::json_member(run, key);
    return v && (v->is_number_integer() || v->is_number_unsigned()) ? v->get<long long>() : 0;
  };
  const Json& first = runs.front();
  const Json& last = runs.back();
  Json out = Json::object();
  for (std::string_view k : SUM_FACTS) {
    long long total = 0;
    for (const auto& r : runs) total += num(r, std::string(k).c_str());
    out[std::string(k)] = total;
  }
  bool touched = false;
  // Has three outcomes: empty if no run holds a boolean, true if at least one is true, and
  // otherwise false.
  std::optional<bool> tool_ok;
  long long gap = 0;
  for (const auto& r : runs) {
    touched = touched || core::json_bool(r, "target_touched");
    if (const Json* v = core::json_member(r, "target_tool_ok"); v && v->is_boolean())
      tool_ok = tool_ok.value_or(false) || v->get<bool>();
    gap = std::max(gap, num(r, "max_gap_ms"));
  }
  out["target_touched"] = touched;
  out["target_tool_ok"] = tool_ok ? Json(*tool_ok) : Json(nullptr);
  out["max_gap_ms"] = gap;
  // Taken from the first run even if it is null there; a later run's value would be measured from
  // a different start.
  const Json* fe = core::json_member(first, "first_event_ms");
  out["first_event_ms"] = fe ? *fe : Json(nullptr);
  // commands_open belongs here and not in the sums, because it describes how things stood at the
  // end. A key the last run lacks becomes null, even if an earlier run had it.
  for (const char* k : {"last_event", "last_item", "idle_end_ms", "commands_open", "endpoint", "target_on_disk",
                        "target_bytes", "sandbox_mode"}) {
    const Json* v = core::json_member(last, k);
    out[k] = v ? *v : Json(nullptr);
  }
  return out;
}

}  // namespace quorvel::ai_agents
