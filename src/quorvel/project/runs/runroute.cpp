// The routing decision over a script's facts: policy and last-success
// routes, the canonical keys that tell when two operations touch one file,
// the static pass that pairs savefig calls with later reads (R1, R2) and
// project moves with their writes and reads (R3), and the vetoes of the
// whole-script flags.
#include "quorvel/project/runs/runroute.h"

#include "core/strutil.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

namespace quorvel::runroute {

// The code below repeats these values as string literals and never reads them from the lists, so a
// renamed or added value must be changed in both places.
const std::vector<std::string> EXECUTIONS = {"safe", "native"};
const std::vector<std::string> REASONS = {"ordinary_plot",           "savefig_readback",
                                          "native_file_semantics_required", "previous_successful_profile",
                                          "user_explicit_profile",   "operator_disabled",
                                          "guarded_file_ops_present", "unprovable_dynamic_dispatch"};
const std::vector<std::string> CONFIDENCES = {"high", "medium", "low"};
const std::vector<std::string> RULES = {"R1", "R1_cross_scope", "R1_unproven", "R2", "R3", "R3_partial", "R4"};
const std::vector<std::string> BLIND_SPOTS = {"cross_function_path_flow", "local_helper_modules",
                                              "aliasing_and_reflection", "subprocess_file_moves", "runtime_branches"};

namespace {

using Key = std::pair<std::string, std::string>;  // (zone, text)

// Two characters are enough, so "C:" counts as well as "C:/work"; key_of uses this to decide
// whether a root is compared without regard to case.
bool drive_root(const std::string& t) {
  return t.size() >= 2 && std::isalpha(static_cast<unsigned char>(t[0])) && t[1] == ':';
}

// Where the run happens, built once per decision.
struct Where {
  std::string root;
  // One or two spellings of the project root: the absolute path as given and, when it resolves and
  // differs, the path behind its symbolic links.
  std::vector<std::string> roots_abs;  // sorted
  std::string mode;
  std::string script_dir;
  fs::path real_root;  // empty when it cannot be resolved
};

Where where_of(const Place& p) {
  Where w;
  std::error_code ec;
  fs::path abs = fs::absolute(p.project_root, ec);
  if (ec) abs = p.project_root;
  w.root = normalize_path_text(abs.lexically_normal().generic_string());
  std::set<std::string> roots{w.root};
  // Resolving links lets a script name the project by either spelling and still match. On failure
  // real_root stays empty, inside_project then answers false, and no move can count towards R3.
  fs::path real = fs::canonical(abs, ec);
  if (!ec) {
    roots.insert(normalize_path_text(real.generic_string()));
    w.real_root = real;
  }
  w.roots_abs.assign(roots.begin(), roots.end());
  // An unrecognised mode is treated as the sandbox, which keeps relative paths out of the root
  // zone.
  w.mode = p.cwd_mode == "project" || p.cwd_mode == "project_root" ? p.cwd_mode : "sandbox";
  std::string script = p.script;
  std::replace(script.begin(), script.end(), '\\', '/');
  const size_t slash = script.rfind('/');
  // "figs\a.py" gives "figs"; "a.py" and "/a.py" both give ".".
  w.script_dir = slash == std::string::npos ? "." : script.substr(0, slash);
  if (w.script_dir.empty()) w.script_dir = ".";
  return w;
}

std::optional<Key> in_script_dir(const Where& w, const std::string& text) {
  const std::string joined = normalize_path_text(w.script_dir == "." ? text : w.script_dir + "/" + text);
  if (joined == MIXED) return std::nullopt;
  return Key{"root", joined};
}

// Two operations touch one file when their keys are equal, zone included. No key means the path is
// unknown: static_pass counts it as dynamic for savefigs, writes and moves, and never pairs it.
std::optional<Key> key_of(const std::optional<PathVal>& v, const Where& w) {
  if (!v || v->text == MIXED || v->text == SCRIPT_FILE) return std::nullopt;
  switch (v->base) {
    case Base::Tmp:
      return Key{"tmp", v->text};
    case Base::Abs:
      for (const auto& root : w.roots_abs) {
        // Under a drive-letter root only the comparison ignores case; the key keeps the script's
        // spelling. With root "C:/Work/proj", the path "c:/work/proj/Out/a.png" matches and yields
        // the text "Out/a.png". ASCII lowering keeps lengths equal, so the offset into the
        // original text holds.
        const bool fold = drive_root(root);
        const std::string r = fold ? core::to_lower_ascii(root) : root;
        const std::string t = fold ? core::to_lower_ascii(v->text) : v->text;
        if (t == r) return Key{"root", "."};
        std::string base = r;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        // For the root "/" the base becomes empty, so the prefix tested is "/" and not "//". The
        // added slash also keeps "/a/proj2" from matching the root "/a/proj".
        if (base == "/") base.clear();
        if (core::starts_with(t, base + "/")) return Key{"root", normalize_path_text(v->text.substr(base.size() + 1))};
      }
      return Key{"abs", v->text};
    case Base::Script:
      return in_script_dir(w, v->text);
    case Base::Cwd:
      // A relative path means a different file in each mode: under the project root, beside the
      // script, or in the sandbox zone, whose keys never equal those of project files.
      if (w.mode == "project_root") return Key{"root", v->text};
      if (w.mode == "project") return in_script_dir(w, v->text);
      return Key{"sandbox", v->text};
  }
  return std::nullopt;
}

// Whether a root-zone path, joined to the project root and resolved through
// its symbolic links, stays inside the project.
bool inside_project(const Where& w, const std::string& text) {
  if (w.real_root.empty()) return false;
  std::error_code ec;
  // weakly_canonical resolves the part that exists and appends the rest, so a file the script has
  // yet to create can still be judged.
  const fs::path resolved = fs::weakly_canonical(w.real_root / text, ec);
  if (ec) return false;
  const std::string r = w.real_root.generic_string();
  const std::string c = resolved.generic_string();
  return c == r || core::starts_with(c, r == "/" ? r : r + "/");
}

// Events in different arms of the same branching statement are taken never to run together, so a
// save in one arm cannot pair with a read in the other.
bool exclusive(const Event& a, const Event& b) {
  for (const auto& [stmt, arm] : a.branches)
    for (const auto& [stmt2, arm2] : b.branches)
      if (stmt == stmt2 && arm != arm2) return true;
  return false;
}

// B starts strictly after A ends, and the two are not exclusive.
bool after(const Event& b, const Event& a) {
  // Order is by position in the source text. If A ends at (10, 20), B at (10, 20) is not after it,
  // while (10, 21) and (11, 0) are.
  return std::make_pair(b.line, b.col) > std::make_pair(a.end_line, a.end_col) && !exclusive(a, b);
}

struct StaticResult {
  std::vector<Evidence> evidence;
  long dynamic = 0;
  bool r1 = false, r3 = false;
};

// keys and dest_keys run parallel to the events. Dynamic paths are counted first so that the count
// survives when the later pairing runs out of budget.
StaticResult static_pass(const ScriptFacts& facts, const Where& w) {
  StaticResult out;
  const auto& ev = facts.events;
  std::vector<std::optional<Key>> keys, dest_keys;
  for (const auto& e : ev) {
    keys.push_back(key_of(e.path, w));
    dest_keys.push_back(key_of(e.dest, w));
  }
  // 1. Dynamic paths.
  for (size_t i = 0; i < ev.size(); ++i) {
    const auto& e = ev[i];
    if ((e.kind == "savefig" || e.kind == "write" || e.kind == "move") && !keys[i]) ++out.dynamic;
    // A move can count twice, once for each end without a key; one that has no source path at all
    // counts only once.
    if (e.kind == "move" && !dest_keys[i] && e.path) ++out.dynamic;
  }
  long spent = 0;
  std::set<std::pair<std::string, Key>> noted;
  // Keeps one item per rule and file: a figure saved once and read three times under R1 lists only
  // the first read. The r1 and r3 flags are set separately, so dropping a duplicate never loses a
  // finding.
  auto note = [&](Evidence item, const Key& k) {
    if (noted.insert({item.rule, k}).second) out.evidence.push_back(std::move(item));
  };
  // Gives up the proof but keeps the clues: r1 and r3 return to false even if already found, so
  // decide cannot choose native from a partial pass. The R4 item is not added, though the dynamic
  // count remains.
  auto exhausted = [&] {
    StaticResult cut;
    cut.evidence = std::move(out.evidence);
    cut.dynamic = out.dynamic;
    return cut;
  };
  // 2. Savefig pairs.
  for (size_t s = 0; s < ev.size(); ++s) {
    if (ev[s].kind != "savefig" || !keys[s]) continue;
    const Event& S = ev[s];
    for (size_t r = 0; r < ev.size(); ++r) {
      // Every event looked at is charged, matching or not, so 3 keyed savefigs among 100 events
      // cost 300.
      if (++spent > PAIR_BUDGET) return exhausted();
      const Event& R = ev[r];
      if (keys[r] != keys[s] || (R.kind != "read" && R.kind != "stat") || !after(R, S)) continue;
      std::string rule;
      // Only R1 sets a flag that can lead to native. It needs a read in the same live scope, a
      // certain save, and both events at top; the other rules are recorded as clues.
      if (R.kind == "stat") rule = "R2";
      else if (R.scope != S.scope) rule = "R1_cross_scope";
      else if (S.certain && S.top && R.top && facts.live_scopes.count(S.scope)) rule = "R1";
      else rule = "R1_unproven";
      if (rule == "R1") out.r1 = true;
      note(Evidence{rule, "savefig", "savefig", S.line, R.line}, *keys[s]);
    }
  }
  // 3. Moves inside the project.
  for (size_t m = 0; m < ev.size(); ++m) {
    const Event& M = ev[m];
    if (M.kind != "move" || !keys[m] || keys[m]->first != "root" || !inside_project(w, keys[m]->second)) continue;
    // Both scans below are charged in advance, even though either may stop early.
    spent += 2 * static_cast<long>(ev.size());
    if (spent > PAIR_BUDGET) return exhausted();
    bool written = false;
    for (size_t i = 0; i < ev.size() && !written; ++i) {
      const Event& W = ev[i];
      // The source must have been written earlier in the same scope by a certain top event;
      // otherwise the move may concern a file that was there before the run.
      written = (W.kind == "write" || W.kind == "savefig") && keys[i] == keys[m] && W.certain && W.top &&
                W.scope == M.scope && after(M, W);
    }
    std::optional<int> read_line;
    if (dest_keys[m])
      for (size_t i = 0; i < ev.size(); ++i) {
        const Event& R = ev[i];
        if ((R.kind == "read" || R.kind == "stat") && keys[i] == dest_keys[m] && R.top && R.scope == M.scope &&
            after(R, M)) {
          read_line = R.line;
          break;
        }
      }
    // R3 needs the whole chain of write, move and read of the destination. If a link is missing,
    // the move is still noted as R3_partial, without a read line when none was found.
    const bool r3 = written && read_line && M.top && facts.live_scopes.count(M.scope);
    if (r3) out.r3 = true;
    note(Evidence{r3 ? "R3" : "R3_partial", "rename", M.op, M.line, read_line}, *keys[m]);
  }
  // 4. Dynamic paths as a last item.
  if (out.dynamic > 0) out.evidence.push_back(Evidence{"R4", "write", "dynamic_path", 0, std::nullopt});
  return out;
}

Route plain(const std::string& execution, const std::string& reason, const std::string& confidence) {
  Route r;
  r.execution = execution;
  r.reason = reason;
  r.confidence = confidence;
  return r;
}

}  // namespace

Json Evidence::to_json() const {
  Json j{{"rule", rule}, {"kind", kind}, {"op", op}, {"line", line}, {"source", "static"}};
  if (read_line) j["read_line"] = *read_line;
  return j;
}

// Derived from the reason and not from the execution, so a native route that was downgraded to
// safe still reports "preserve_file_semantics".
std::string Route::required_execution() const {
  return reason == "savefig_readback" || reason == "native_file_semantics_required" ? "preserve_file_semantics" : "";
}

Json Route::public_view() const {
  // The set removes repeats and sorts: evidence under R4, R1, R1 gives the rules R1, R4.
  std::set<std::string> rules;
  Json items = Json::array();
  for (const auto& e : evidence) {
    rules.insert(e.rule);
    items.push_back(e.to_json());
  }
  return Json{{"execution", execution},
              {"reason", reason},
              {"confidence", confidence},
              {"required_execution", required_execution()},
              {"rules", Json(std::vector<std::string>(rules.begin(), rules.end()))},
              {"evidence", items},
              {"dynamic_paths", dynamic_paths},
              {"blind_spots", Json(blind_spots)},
              {"declined", declined},
              {"elapsed_ms", core::round_places(elapsed_ms, 3)}};
}

// Reason and evidence are carried over unchanged, so the view still shows what the static pass
// found.
Route Route::downgraded(const std::string& why) const {
  Route r = *this;
  r.execution = "safe";
  r.confidence = "low";
  r.declined = why;
  return r;
}

// The first matching test wins: policy, operator switch, last success, then the facts. The first
// three never touch `facts`, which may therefore be null.
Route decide(const ScriptFacts* facts, const Place& place) {
  if (place.policy == "safe_only") return plain("safe", "user_explicit_profile", "high");
  if (!place.operator_enabled) return plain("safe", "operator_disabled", "high");
  if (place.last_success && (*place.last_success == "safe" || *place.last_success == "native"))
    return plain(*place.last_success, "previous_successful_profile", "high");
  if (!facts || !facts->parsed) {
    Route r = plain("safe", "ordinary_plot", "low");
    r.blind_spots = {facts && facts->too_large ? "too_large" : "unparsed"};
    return r;
  }
  const StaticResult s = static_pass(*facts, where_of(place));
  Route r;
  r.evidence = s.evidence;
  r.dynamic_paths = s.dynamic;
  r.blind_spots = BLIND_SPOTS;
  const bool finding = s.r1 || s.r3;
  // Vetoes are tested before the native branches and matter only when there is a finding. They
  // leave the execution at Route's default; of the branches after the static pass, only the two
  // below choose native.
  if (finding && facts->guarded_ops) {
    r.reason = "guarded_file_ops_present";
    r.confidence = "medium";
  } else if (finding && facts->dynamic_dispatch) {
    r.reason = "unprovable_dynamic_dispatch";
    r.confidence = "medium";
  } else if (finding && facts->cwd_changes) {
    // Keys of relative paths assume one fixed working folder, so a script that changes it leaves
    // the finding unproven.
    r.reason = "ordinary_plot";
    r.confidence = "medium";
  } else if (s.r1) {
    r.execution = "native";
    r.reason = "savefig_readback";
    r.confidence = "high";
  } else if (s.r3) {
    r.execution = "native";
    r.reason = "native_file_semantics_required";
    r.confidence = "high";
  } else {
    r.reason = "ordinary_plot";
    // R4 alone is no clue: evidence such as R1_unproven gives "medium", dynamic paths alone "low",
    // and neither gives "high".
    const bool clue = std::any_of(s.evidence.begin(), s.evidence.end(), [](const Evidence& e) { return e.rule != "R4"; });
    r.confidence = clue ? "medium" : s.dynamic > 0 ? "low" : "high";
  }
  return r;
}

Route route_for_file(const Place& place, const fs::path& script_path, const std::optional<std::string>& source) {
  const auto t0 = std::chrono::steady_clock::now();
  // Repeats decide's first three tests so that a settled question costs no reading or parsing. The
  // two must stay in step: if decide needed facts where this is false, it would get null and
  // report "unparsed".
  const bool open_question = place.policy != "safe_only" && place.operator_enabled &&
                             !(place.last_success && (*place.last_success == "safe" || *place.last_success == "native"));
  Route r;
  if (!open_question) {
    r = decide(nullptr, place);
  } else if (source) {
    const ScriptFacts facts = facts_of_bytes(*source);
    r = decide(&facts, place);
  } else {
    const auto facts = facts_of_file(script_path);
    r = decide(facts.get(), place);
  }
  // Covers reading and parsing as well as the decision, and replaces whatever decide left in the
  // field.
  r.elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return r;
}

}  // namespace quorvel::runroute
