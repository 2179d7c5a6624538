/*
 * Brings a session's figure to the requested targets as one transaction and turns the answer into
 * report text. normalize_figure fetches the session and runs Transaction, which records the
 * baseline B0, builds a contract from it, plans patches, renders and judges a candidate, tries a
 * bounded number of margin and legend repairs, and exports. Once a candidate has been rendered, an
 * unsuccessful outcome before the commit renders B0 again. verify_replay compares the session's
 * manifest with a replayed one. report_lines works from the answer JSON alone, so the keys set in
 * run must match those it reads.
 */
#include "quorvel_mcp/normalizefig.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/capture/figcapture.h"
#include "quorvel/capture/replaycompare.h"
#include "quorvel/export/observation.h"
#include "quorvel/publication/normalize.h"
#include "quorvel/publication/preflight.h"
#include "quorvel/publication/profiles.h"
#include "quorvel_mcp/workererrors.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

namespace quorvel::mcp::normalizefig {

namespace {

bool number(const Json& v) { return v.is_number() && !v.is_boolean(); }

// Reads one side of the size, 0 for width and 1 for height, from either an array or an object with
// w and h; null when the manifest has neither form or the array is too short.
Json size_of(const Json& manifest, int i) {
  const Json& s = core::json_at(manifest, "size_mm");
  if (s.is_array() && s.size() > static_cast<size_t>(i)) return s[i];
  if (s.is_object()) return core::json_at(s, i == 0 ? "w" : "h");
  return nullptr;
}

Json record(const std::string& gid, const std::string& field, const Json& hot, const Json& fresh) {
  return Json{{"gid", gid}, {"field", field}, {"hot", hot}, {"fresh", fresh}};
}

}  // namespace

// Compares the figure size, then each hot element with the fresh one of the same gid, and last
// looks for fresh elements without a hot partner. Returns the divergences and the number of
// matched elements; an empty list with a count of 0 means that no elements were compared.
std::pair<Json, long> compare_manifests(const Json& hot, const Json& fresh) {
  Json out = Json::array();
  for (int i = 0; i < 2; ++i) {
    Json a = size_of(hot, i), b = size_of(fresh, i);
    // A side that is not a number counts as a divergence even when both manifests lack it, so two
    // manifests without a size never agree.
    if (!number(a) || !number(b) || std::fabs(a.get<double>() - b.get<double>()) > SIZE_TOL_MM)
      out.push_back(record("figure", i == 0 ? "size_mm.w" : "size_mm.h", a, b));
  }
  // Holds pointers into fresh, which must stay unchanged while the map is in use. When a gid
  // occurs twice, the last element wins.
  std::map<std::string, const Json*> by_gid;
  for (const auto& e : core::json_at(fresh, "elements"))
    if (auto g = core::json_text(e, "gid")) by_gid[*g] = &e;
  std::set<std::string> matched;
  long compared = 0;
  for (const auto& e : core::json_at(hot, "elements")) {
    auto g = core::json_text(e, "gid");
    if (!g) continue;
    auto it = by_gid.find(*g);
    if (it == by_gid.end()) {
      out.push_back(record(*g, "missing_in_fresh", "present", nullptr));
      continue;
    }
    matched.insert(*g);
    ++compared;
    for (const char* field : {"bbox", "anchor"}) {
      const Json& a = core::json_at(e, field);
      const Json& b = core::json_at(*it->second, field);
      // Geometry is compared index by index, which needs two arrays of equal length; without them
      // this field adds no record and the element still counts as compared.
      if (!a.is_array() || !b.is_array() || a.size() != b.size()) continue;
      for (size_t k = 0; k < a.size(); ++k)
        if (!number(a[k]) || !number(b[k]) || std::fabs(a[k].get<double>() - b[k].get<double>()) > GEOM_TOL)
          out.push_back(record(*g, std::string(field) + "[" + std::to_string(k) + "]", a[k], b[k]));
    }
  }
  // insert reports whether the gid is new, so an extra element that occurs twice in fresh gives
  // one record.
  std::set<std::string> reported;
  for (const auto& e : core::json_at(fresh, "elements"))
    if (auto g = core::json_text(e, "gid"); g && !matched.count(*g) && reported.insert(*g).second)
      out.push_back(record(*g, "missing_in_hot", nullptr, "present"));
  return {out, compared};
}

std::string manifest_hash(const Json& manifest) { return replaycompare::manifest_hash(manifest); }

// ok depends on the divergence list alone; the two manifest hashes are reported but do not affect
// it.
Json replay_answer(const std::string& session_id, const std::string& stem, const std::string& patch_hash,
                   const Json& hot, const Json& fresh) {
  auto [divergence, compared] = compare_manifests(hot, fresh);
  return Json{{"ok", divergence.empty()},
              {"session_id", session_id},
              {"stem", stem},
              {"patch_hash", patch_hash},
              {"compared_elements", compared},
              {"divergence", divergence},
              {"fresh_manifest_hash", manifest_hash(fresh)},
              {"hot_manifest_hash", manifest_hash(hot)}};
}

}  // namespace quorvel::mcp::normalizefig

// ---- The replay check --------------------------------------------------------

namespace quorvel::mcp::normalizefig {

using bridgeerrors::BridgeError;
namespace fs = std::filesystem;
namespace nz = quorvel::normalize;

// Applies the session's patches in a worker acquired for this check and compares the resulting
// manifest with the one the session holds. The worker is discarded after success and after each
// handled error, so it does not serve another call.
Json verify_replay(sessions::Ledger& ledger, const std::string& session_id) {
  sessions::SessionPtr s = ledger.get(session_id);
  if (!s->manifest.is_object()) throw BridgeError("会话还没有 manifest", "no_manifest");
  pool::SessionPtr worker;
  try {
    worker = ledger.acquire(*s, true);
  } catch (const BridgeError& e) {
    // Only worker_error is renamed to replay_failed; other bridge codes go up unchanged. The
    // renamed error gets an empty traceback when it has none, so a reader of extra finds the key
    // in either case.
    if (e.code() != "worker_error") throw;
    BridgeError err("重放失败: " + e.message(), "replay_failed", e.extra());
    if (!err.extra().contains("traceback")) err.extra()["traceback"] = "";
    throw err;
  }
  Json reply;
  try {
    reply = worker->override(s->stem, s->patches, std::nullopt, false);
  } catch (const pool::WorkerError& e) {
    pool::discard(worker);
    std::string code = e.code().empty() ? std::string("replay_failed") : e.code();
    throw BridgeError("重放失败: " + e.message(), code, Json{{"traceback", e.traceback_text}});
  } catch (const std::exception& e) {
    pool::discard(worker);
    // The handler catches the std base class, so the cast is needed to recover the code of a
    // quorvel::Error; any other exception is reported as replay_failed.
    const auto* q = dynamic_cast<const quorvel::Error*>(&e);
    std::string code = q && !q->code().empty() ? q->code() : std::string("replay_failed");
    throw BridgeError(std::string("重放失败: ") + e.what(), code, Json{{"traceback", ""}});
  }
  pool::discard(worker);
  // A reply without a manifest is compared as an empty object. The missing size then gives
  // divergences, so such a replay cannot come out as ok.
  return replay_answer(s->id, s->stem, s->patch_hash(), s->manifest, reply.value("manifest", Json::object()));
}

// ---- Normalisation -----------------------------------------------------------

namespace {

// The first five keys are always present, null when the issue lacks them, while before and after
// appear only when the issue has them. Everything else is dropped.
Json slim(const Json& issue) {
  Json out = Json::object();
  for (const char* k : {"id", "severity", "gids", "text", "detail"})
    out[k] = issue.is_object() && issue.contains(k) ? issue[k] : Json(nullptr);
  for (const char* k : {"before", "after"})
    if (issue.is_object() && issue.contains(k)) out[k] = issue[k];
  return out;
}

Json slim_all(const Json& list) {
  Json out = Json::array();
  if (list.is_array())
    for (const auto& i : list) out.push_back(slim(i));
  return out;
}

// A gids entry that is not an array becomes an empty one, so readers of the round log can iterate
// it without a check.
Json blocking_brief(const Json& blocking) {
  Json out = Json::array();
  if (blocking.is_array())
    for (const auto& b : blocking)
      out.push_back(Json{{"id", b.value("id", Json(nullptr))},
                         {"gids", b.contains("gids") && b["gids"].is_array() ? b["gids"] : Json::array()},
                         {"bucket", b.value("bucket", Json(nullptr))},
                         {"repair", b.value("repair", Json(nullptr))}});
  return out;
}

Json round_record(int round, const std::string& step, const Json& verdict) {
  return Json{{"round", round},
              {"step", step},
              {"exit", verdict.value("exit", Json(nullptr))},
              {"blocking", blocking_brief(verdict.value("blocking", Json::array()))},
              {"max_edge_shift_mm", core::json_at(core::json_at(verdict, "budget"), "max_edge_shift_mm")}};
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : core::dump_compact(v); }

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The B0 profile issues: the profile's own checks, without interference
// or export issues.
Json profile_issues(const Json& manifest, const std::string& stem, const Json& profile) {
  Json out = Json::array();
  try {
    // B0 and each judged candidate go through preflight with the same fixed format and scale
    // arguments, which keeps their issue lists comparable.
    Json spec = preflight::spec_from_manifest(manifest, stem, "pdf", 1.0);
    for (const auto& i : preflight::run(spec, profile)) out.push_back(i.to_json());
  } catch (const quorvel::Error& e) {
    // A preflight that cannot run ends the call with an error; an empty list would read as a
    // figure without issues.
    throw BridgeError(e.message(), e.code().empty() ? std::string("preflight_failed") : e.code());
  }
  return out;
}

std::optional<std::string> script_sha256(const sessions::Session& s) {
  // An unreadable script gives no hash, and the contract then records script_sha256 as null
  // instead of failing.
  auto text = atomicio::try_read_file(fs::path(s.project) / s.script);
  if (!text) return std::nullopt;
  return "sha256:" + core::sha256_hex(*text);
}

bool is_generic_family(const std::string& family) {
  // Trimmed and lower-cased before the lookup, so " Sans-Serif " equals a listed "sans-serif".
  const std::string f = core::to_lower_ascii(core::trim(family));
  for (const char* g : nz::GENERIC_FAMILIES)
    if (f == g) return true;
  return false;
}

// Whether the figure already shows the value a planned patch sets.
bool shows_already(const Json& manifest, const Json& patch) {
  const std::string gid = text_of(core::json_at(patch, "gid")), prop = text_of(core::json_at(patch, "prop"));
  const Json& value = core::json_at(patch, "value");
  // The figure's size sits at the top of the manifest and not in an element, so it is looked up
  // separately. For other patches, an unknown gid or an absent property gives false, and the patch
  // stays in the plan.
  if (gid == "figure" && prop == "size_mm") {
    const Json& size = core::json_at(manifest, "size_mm");
    return size.is_array() && value.is_array() && nz::same(size, value);
  }
  const Json* el = nz::element(manifest, gid);
  const Json* now = el ? nz::field(*el, prop) : nullptr;
  return now && nz::same(*now, value);
}

// One transaction over a session.
class Transaction {
 public:
  // Keeps references to the ledger and the arguments, so both must outlive the object. An object
  // serves one run, because rounds, adjustments and relocated legends accumulate in its fields.
  Transaction(sessions::Ledger& ledger, sessions::SessionPtr s, const NormalizeArgs& a)
      : ledger_(ledger), s_(std::move(s)), args_(a) {}

  Json run();

 private:
  Json render(const Json& patches);
  // Needs b0_patches_, which run fills in step 4; nothing before that step may call it.
  void rollback() { ledger_.render(*s_, b0_patches_, std::nullopt); }
  Json judge(const Json& manifest, const Json& patches, const std::vector<std::string>& relocated);
  void snapshot(const std::string& tag);
  void repair_margins(int round, bool& progressed);
  void repair_legends(int round, bool& progressed);
  Json exit_answer(const std::string& exit);

  sessions::Ledger& ledger_;
  sessions::SessionPtr s_;
  const NormalizeArgs& args_;
  Json profile_, contract_, answer_ = Json::object();
  // Copies taken before the first render, so later renders of the session cannot alter what
  // rollback restores.
  Json b0_patches_, b0_manifest_;
  std::string b0_hash_;
  std::vector<std::string> formats_;
  int dpi_ = 600;
  // These three belong together: the accepted patch list, the manifest it renders to and the
  // verdict on it. A repair replaces all of them or none.
  Json candidate_, manifest_, verdict_;
  // Legends that an accepted repair has moved. They are handed to nz::compare with every later
  // verdict.
  std::vector<std::string> relocated_;
  Json rounds_ = Json::array(), adjustments_ = Json::array();
  // Unset unless evidence was asked for, which makes snapshot a no-op.
  std::optional<fs::path> evidence_dir_;
  // Holds file names and, for pictures that failed, short notes; its length supplies the number of
  // the next picture.
  Json evidence_files_ = Json::array();
};

Json Transaction::render(const Json& patches) { return ledger_.render(*s_, patches, std::nullopt); }

// Judges against contract_, which was built from B0 and not from the previous candidate, so the
// changes of several rounds are all measured from the same baseline.
Json Transaction::judge(const Json& manifest, const Json& patches, const std::vector<std::string>& relocated) {
  nz::CompareOptions o;
  o.profile_issues = profile_issues(manifest, s_->stem, profile_);
  o.profile = profile_;
  o.relocated_legends = relocated;
  o.patches = patches;
  return nz::compare(contract_, manifest, o);
}

// Saves a preview of the session's current patches, so it has to follow the render it documents. A
// failure adds a note to the list and does not stop the transaction; the note takes up a number
// too. Without failures the names run 00-b0, 01-targets, 02-round1-margins.
void Transaction::snapshot(const std::string& tag) {
  if (!evidence_dir_) return;
  char num[8];
  std::snprintf(num, sizeof num, "%02zu", evidence_files_.size());
  const std::string name = std::string(num) + "-" + tag + ".png";
  try {
    pool::SessionPtr w = ledger_.acquire(*s_);
    fs::path png = w->preview_png(s_->stem, s_->patches, sessions::RASTER_PREVIEW_WIDTH,
                                  "n" + core::json_str(contract_, "contract_id").substr(2) + num);
    atomicio::write_bytes(*evidence_dir_ / name, w->read_png(png));
    evidence_files_.push_back(name);
  } catch (const BridgeError& e) {
    evidence_files_.push_back(tag + ": 位图失败 " + e.code());
  } catch (const quorvel::Error& e) {
    evidence_files_.push_back(tag + ": 位图失败 " + (e.code().empty() ? std::string("preview_failed") : e.code()));
  } catch (const std::exception&) {
    evidence_files_.push_back(tag + ": 位图失败 preview_failed");
  }
}

// Asks nz for a margin proposal, renders it as a trial and keeps it only if its verdict beats the
// current one. progressed is set on acceptance alone. A conflict is logged for the report, and
// like an empty proposal it returns without a render.
void Transaction::repair_margins(int round, bool& progressed) {
  Json needs = Json::array();
  for (const auto& e : verdict_["repairable"])
    if (core::json_str(e, "repair") == "margins") needs.push_back(e);
  if (needs.empty()) return;
  Json proposal = nz::adapt_margins(contract_, manifest_, nz::repair_directions(needs));
  if (proposal.contains("conflict")) {
    rounds_.push_back(Json{{"round", round}, {"step", "margins"}, {"conflict", proposal["conflict"]}});
    return;
  }
  if (!proposal["patches"].is_array() || proposal["patches"].empty()) return;
  Json trial = nz::merge_patches(candidate_, proposal["patches"]);
  // A repair must stay within the contract just as the plan does. Leaving it is an internal error,
  // raised before the trial is rendered, and the handler in run then restores B0.
  if (!nz::authorize(contract_, trial).empty())
    throw BridgeError("局部修复产生了约定之外的 patch（bug）", "normalize_internal");
  Json r = render(trial);
  Json vt = judge(r["manifest"], trial, relocated_);
  if (nz::better_candidate(vt, verdict_)) {
    candidate_ = trial;
    manifest_ = r["manifest"];
    verdict_ = vt;
    // Takes over nz's own record of each change and adds the cause and the round; report_lines
    // prints the cause next to the shifts.
    for (const auto& c : proposal["changed"]) {
      Json adj = c;
      adj["reason"] = "margins";
      adj["round"] = round;
      adjustments_.push_back(adj);
    }
    rounds_.push_back(round_record(round, "margins", verdict_));
    snapshot("round" + std::to_string(round) + "-margins");
    progressed = true;
  } else {
    // The session shows the trial at this point, so the accepted candidate has to be rendered
    // again; otherwise the next step or the export would start from the rejected margins. The log
    // entry below describes the rejected verdict, while verdict_ keeps the accepted one.
    render(candidate_);
    Json rec = round_record(round, "margins", vt);
    rec["rejected"] = true;
    rounds_.push_back(rec);
  }
}

// Tries other locations for each legend named by a repairable entry, one legend after another. An
// accepted move updates candidate_ and verdict_ at once, so the next legend builds on it and must
// improve on it.
void Transaction::repair_legends(int round, bool& progressed) {
  std::vector<std::string> legends;
  for (const auto& e : verdict_["repairable"]) {
    if (core::json_str(e, "repair") != "legend") continue;
    for (const auto& g : core::json_at(e, "gids")) {
      // The gid may be the legend itself or something that legend_of maps to one; an empty result
      // is passed over. Repeats are dropped, so a legend named by several entries is tried once
      // per round.
      std::string gid = text_of(g);
      std::string legend = ends_with(gid, ".legend") ? gid : nz::legend_of(gid);
      if (!legend.empty() && std::find(legends.begin(), legends.end(), legend) == legends.end()) legends.push_back(legend);
    }
  }
  for (const auto& legend : legends) {
    const std::string step = "legend " + legend;
    std::optional<std::pair<int, int>> best_score;
    Json best_trial, best_manifest, best_verdict, best_loc;
    std::vector<std::string> moved = relocated_;
    moved.push_back(legend);
    for (const auto& loc : nz::legend_candidates(contract_, legend)) {
      Json trial = nz::merge_patches(candidate_, Json::array({Json{{"gid", legend}, {"prop", "loc"}, {"value", loc}}}));
      Json r = render(trial);
      Json vt = judge(r["manifest"], trial, moved);
      std::pair<int, int> score{static_cast<int>(vt["blocking"].size()),
                                nz::legend_issue_count(nz::geometry_issues(r["manifest"], profile_), legend)};
      // A location competes only if it leaves this legend without issues and its verdict beats the
      // current one. Among those the smallest number of blocking entries wins, and a tie keeps the
      // earlier location: with 2, 1 and 1 blocking entries the second one is chosen.
      if (score.second != 0 || !nz::better_candidate(vt, verdict_)) continue;
      if (!best_score || score < *best_score) {
        best_score = score;
        best_trial = trial;
        best_manifest = r["manifest"];
        best_verdict = vt;
        best_loc = loc;
      }
      // Nothing can score lower than no blocking entry and no legend issue, so the remaining
      // locations are spared a render.
      if (score == std::pair<int, int>{0, 0}) break;
    }
    if (!best_score) {
      // No location was good enough, but the last trial is still rendered; the accepted candidate
      // is brought back before the next legend is tried.
      render(candidate_);
      rounds_.push_back(Json{{"round", round}, {"step", step}, {"rejected", true}});
      continue;
    }
    candidate_ = best_trial;
    manifest_ = best_manifest;
    verdict_ = best_verdict;
    relocated_.push_back(legend);
    // The loop may have ended on a location that lost, so the winner is rendered again to make the
    // session match candidate_. The verdict is the one from its trial and is not computed again.
    // In the record below, before is the legend's location in B0, not the one of an earlier round.
    Json r = render(candidate_);
    manifest_ = r["manifest"];
    adjustments_.push_back(Json{{"gid", legend},
                                {"prop", "loc"},
                                {"before", core::json_at(core::json_at(contract_["baseline"]["legends"], legend.c_str()), "loc")},
                                {"after", best_loc},
                                {"reason", "legend"},
                                {"round", round}});
    rounds_.push_back(round_record(round, step, verdict_));
    snapshot("round" + std::to_string(round) + "-legend");
    progressed = true;
  }
}

// Reports the B0 hash, so the caller must either have rolled back already or, as with missing
// authorization, not have rendered a candidate at all.
Json Transaction::exit_answer(const std::string& exit) {
  answer_["ok"] = false;
  answer_["exit"] = exit;
  answer_["patch_hash"] = b0_hash_;
  return answer_;
}

// Works in numbered steps. Through step 10 no candidate has been rendered, so errors simply go up;
// steps 12 to 19 sit in a try whose handler restores B0; step 20 comes after the commit and is not
// undone.
Json Transaction::run() {
  sessions::Session& s = *s_;
  // 1.
  if (!s.manifest.is_object()) throw BridgeError("会话还没有 manifest（先重新 open）", "no_manifest");
  // 2.
  Json targets;
  try {
    targets = nz::normalize_targets(args_.targets);
  } catch (const nz::NormalizeError& e) {
    throw BridgeError(e.message(), e.code(), e.extra().is_object() ? e.extra() : Json::object());
  }
  // 3.
  profile_ = publish::resolve_profile(s, args_.profile);
  formats_ = publish::parse_formats(args_.formats.is_array() ? args_.formats : Json::array());
  // When parsing yields no format, the profile's defaults apply, which is why the profile has to
  // be resolved first. A null dpi becomes 600.
  if (formats_.empty()) formats_ = publish::default_formats(profile_);
  dpi_ = publish::parse_dpi(args_.dpi.is_null() ? Json(600) : args_.dpi);
  // 4.
  b0_patches_ = s.patches;
  b0_manifest_ = s.manifest;
  b0_hash_ = s.patch_hash();
  Json b0_profile_issues = profile_issues(b0_manifest_, s.stem, profile_);
  Json original = original_artifact(s.project, s.stem, core::json_at(b0_manifest_, "size_mm"));
  auto sha = script_sha256(s);
  // 5.
  nz::ContractOptions co;
  co.profile = profile_;
  co.base_patches = b0_patches_;
  co.profile_issues = b0_profile_issues;
  co.meta = Json{{"session_id", s.id},
                 {"stem", s.stem},
                 {"script", s.script},
                 {"script_sha256", sha ? Json(*sha) : Json(nullptr)},
                 {"patch_hash", b0_hash_},
                 {"worker_generation", s.rev},
                 {"original_artifact", original},
                 {"profile", profiles::stamp(profile_)}};
  contract_ = nz::build_contract(b0_manifest_, targets, co);
  // 6.
  Json plan;
  try {
    plan = nz::plan_patches(contract_, b0_manifest_);
  } catch (const nz::NormalizeError& e) {
    throw BridgeError(e.message(), e.code(), e.extra().is_object() ? e.extra() : Json::object());
  }
  // Only edits that change something are planned: a target the figure
  // already shows needs no patch (and a figure already at every target
  // answers nothing_to_do without a render).
  if (plan["patches"].is_array()) {
    Json kept = Json::array();
    for (const auto& p : plan["patches"])
      if (!shows_already(b0_manifest_, p)) kept.push_back(p);
    plan["patches"] = kept;
  }
  int profile_count = 0, geometry_count = 0;
  profile_count = static_cast<int>(b0_profile_issues.size());
  geometry_count = static_cast<int>(contract_["baseline"]["geometry_issues"].size());
  // Filled in before the first possible exit, so an early return already carries the contract, the
  // baseline and the plan, with empty lists for what has not happened yet.
  answer_ = Json{{"ok", false},
                 {"session_id", s.id},
                 {"stem", s.stem},
                 {"contract",
                  {{"contract_id", contract_["contract_id"]},
                   {"targets", contract_["targets"]},
                   {"allowed", contract_["allowed"]},
                   {"allowed_adjust", contract_["allowed_adjust"]},
                   {"budget", contract_["budget"]},
                   {"profile_id", contract_["profile_id"]}}},
                 {"baseline",
                  {{"patch_hash", b0_hash_},
                   {"manifest_hash", contract_["baseline"]["manifest_hash"]},
                   {"size_mm", contract_["baseline"]["size_mm"]},
                   {"script_sha256", sha ? Json(*sha) : Json(nullptr)},
                   {"original_artifact", original},
                   {"profile_issue_count", profile_count},
                   {"geometry_issue_count", geometry_count}}},
                 {"plan",
                  {{"patches", plan.value("patches", Json::array())},
                   {"notes", plan.value("notes", Json::array())},
                   {"unsupported", plan.value("unsupported", Json::array())}}},
                 {"adjustments", Json::array()},
                 {"rounds", Json::array()},
                 {"files", Json::array()}};
  // 7.
  if (!plan["patches"].is_array() || plan["patches"].empty()) {
    // Ends with ok true although nothing was done or exported. report_lines therefore has to test
    // this exit before it looks at ok.
    answer_["ok"] = true;
    answer_["exit"] = nz::EXIT_NOTHING_TO_DO;
    answer_["patch_hash"] = b0_hash_;
    return answer_;
  }
  // 8.
  Json violations = nz::authorize(contract_, plan["patches"]);
  if (!violations.empty()) {
    answer_["violations"] = violations;
    return exit_answer(nz::EXIT_REQUIRES_AUTHORIZATION);
  }
  // 9.
  candidate_ = nz::merge_patches(b0_patches_, plan["patches"]);
  // 10.
  if (args_.evidence) {
    const std::string cid = core::json_str(contract_, "contract_id");
    fs::path dir = config::data_dir() / "cache" / "normalize" / cid;
    std::error_code ec;
    // The error code is not examined here. A folder that could not be made shows up in the README
    // write below, which raises evidence_unwritable while the session is still at B0.
    core::makefolders::make(dir, ec);
    const auto& orig_size = core::json_at(original, "size_mm");
    std::string orig_path = core::json_str(original, "path");
    std::string orig_mm = orig_size.is_array() && orig_size.size() >= 2
                              ? nz::general(orig_size[0].get<double>()) + "×" + nz::general(orig_size[1].get<double>())
                              : std::string("None");
    std::string readme = "Quorvel 保留式规范化的阶段证据（候选图，不是交付物）。\n"
                         "contract " + cid + "；B0 patch_hash " + b0_hash_ + "；原始产物 " +
                         (orig_path.empty() ? std::string("None") : orig_path) + "（" + orig_mm + " mm）。\n"
                         "顺序：00-b0 → 01-targets → 0N-roundN-<step> → 最终导出见 export_dir。\n";
    try {
      atomicio::write_bytes(dir / "README.txt", readme);
    } catch (const std::exception& e) {
      throw BridgeError(std::string("证据目录写不了: ") + e.what(), "evidence_unwritable");
    }
    evidence_dir_ = dir;
    answer_["evidence_dir"] = dir.string();
    // Has to come before the first candidate render, as the picture shows whatever the session
    // holds.
    snapshot("b0");
  }
  // 11. From here on any error renders B0 again and is raised again.
  try {
    // 12.
    Json r = render(candidate_);
    snapshot("targets");
    const Json& warnings = r["warnings"];
    if (warnings.is_array() && !warnings.empty()) {
      // A warning from this render ends the attempt without a repair round: B0 comes back, and the
      // warnings go into the answer to explain the exit.
      rollback();
      answer_["warnings"] = warnings;
      if (evidence_dir_) answer_["evidence_files"] = evidence_files_;
      return exit_answer(nz::EXIT_UNSUPPORTED);
    }
    manifest_ = r["manifest"];
    // 13.
    verdict_ = judge(manifest_, candidate_, relocated_);
    rounds_.push_back(round_record(0, "targets", verdict_));
    // 14.
    for (int round = 1; round <= nz::MAX_REPAIR_ROUNDS; ++round) {
      if (core::json_bool(verdict_, "ok") || core::json_str(verdict_, "exit") != nz::EXIT_CONSTRAINT_CONFLICT ||
          !verdict_["repairable"].is_array() || verdict_["repairable"].empty())
        break;
      bool progressed = false;
      std::set<std::string> kinds;
      // The kinds are collected before the margin repair, but repair_legends reads the verdict
      // after it. A legend entry that the new margins have already cured is therefore not tried.
      for (const auto& e : verdict_["repairable"]) kinds.insert(core::json_str(e, "repair"));
      if (kinds.count("margins")) repair_margins(round, progressed);
      if (kinds.count("legend")) repair_legends(round, progressed);
      if (!progressed) break;
    }
    answer_["rounds"] = rounds_;
    answer_["adjustments"] = adjustments_;
    // 15.
    answer_["verdict"] = public_verdict(verdict_);
    if (evidence_dir_) answer_["evidence_files"] = evidence_files_;
    // Rounds, adjustments and the verdict are already in the answer, so a failed attempt still
    // explains itself after the session has gone back to B0.
    if (!core::json_bool(verdict_, "ok")) {
      rollback();
      answer_["rolled_back"] = true;
      return exit_answer(core::json_str(verdict_, "exit"));
    }
    // 16.
    // A generic family (serif, sans-serif, ...) names no face a file could
    // carry: the comparison cannot tell it and neither can acceptance.
    const Json& family = core::json_at(targets, "font_family");
    const bool named = family.is_string() && !is_generic_family(family.get<std::string>());
    Json acceptance{{"contract_id", contract_["contract_id"]},
                    {"expect_mm", verdict_["size_mm"]},
                    {"font_family", named ? family : Json(nullptr)}};
    // Ids of error or not_verifiable issues that the verdict files under unchanged or improved,
    // that is, issues not caused by this call. The set drops repeats and sorts them.
    std::set<std::string> kept;
    for (const char* bucket : {"unchanged", "improved"})
      for (const auto& i : core::json_at(core::json_at(verdict_, "profile_issues"), bucket)) {
        std::string sev = core::json_str(i, "severity");
        if (sev == "error" || sev == "not_verifiable") kept.insert(core::json_str(i, "id"));
      }
    // 17.
    publish::ExportArgs e;
    e.formats = Json(formats_);
    e.dpi = dpi_;
    e.stem = args_.stem;
    e.out_dir = args_.out_dir;
    e.profile = args_.profile;
    e.explicit_confirm = true;
    e.proof = true;
    e.acceptance = acceptance;
    // The export is given the session id and no patches, so the session must hold the accepted
    // candidate here. The renders that follow a rejected trial in both repair steps keep that
    // true.
    Json exported = publish::export_session(ledger_, s.id, e);
    answer_["files"] = exported["files"];
    answer_["export_dir"] = exported["export_dir"];
    answer_["proof_path"] = exported.value("proof_path", Json(nullptr));
    answer_["acceptance"] = exported.value("acceptance", Json::object());
    answer_["kept_pre_existing"] = Json(std::vector<std::string>(kept.begin(), kept.end()));
    // 18.
    Json failed = Json::array(), published = Json::array();
    for (const auto& f : exported["files"]) {
      if (core::json_str(f, "status") != "done") failed.push_back(f);
      else if (f["path"].is_string()) published.push_back(f["path"]);
    }
    if (!failed.empty()) {
      Json withdrawn = Json::array();
      if (exported.contains("proof_path") && exported["proof_path"].is_string()) published.push_back(exported["proof_path"]);
      for (const auto& p : published) {
        std::error_code ec;
        // remove returns false for a file that is absent or cannot be deleted, so withdrawn_files
        // lists just those really removed.
        if (fs::remove(p.get<std::string>(), ec)) withdrawn.push_back(p);
      }
      rollback();
      answer_["rolled_back"] = true;
      answer_["failed_files"] = failed;
      answer_["withdrawn_files"] = withdrawn;
      answer_["files"] = Json::array();
      answer_["proof_path"] = nullptr;
      return exit_answer(nz::EXIT_ACCEPTANCE_FAILED);
    }
    // 19.
    s.contract = contract_;
    Json paths = Json::array();
    for (const auto& f : exported["files"])
      if (f["path"].is_string()) paths.push_back(f["path"]);
    s.normalized = Json{{"contract_id", contract_["contract_id"]},
                        {"patch_hash", s.patch_hash()},
                        {"verdict_exit", verdict_["exit"]},
                        {"acceptance_params", acceptance},
                        {"files", paths},
                        {"stale", false}};
  } catch (...) {
    // An error of the rollback itself is swallowed, so that the bare throw below still raises the
    // error that led here.
    try {
      rollback();
    } catch (...) {
    }
    throw;
  }
  // Read after the last render, so hash, patches and manifest are those of the accepted candidate
  // and replace the B0 hash an unsuccessful exit would report.
  answer_["ok"] = true;
  answer_["exit"] = nz::EXIT_DONE;
  answer_["patch_hash"] = s.patch_hash();
  answer_["patches"] = s.patches;
  answer_["manifest"] = s.manifest;
  answer_["size_mm"] = verdict_["size_mm"];
  answer_["rolled_back"] = false;
  // 20. A failed replay leaves the committed state rendered and is raised.
  if (args_.replay_check) {
    Json replay = verify_replay(ledger_, s.id);
    // At most REPLAY_DIVERGENCE_SHOWN entries are passed on, while ok still reflects the full
    // comparison.
    Json first = Json::array();
    for (const auto& d : replay["divergence"]) {
      if (first.size() >= REPLAY_DIVERGENCE_SHOWN) break;
      first.push_back(d);
    }
    answer_["replay"] = Json{{"ok", replay["ok"]}, {"compared_elements", replay["compared_elements"]}, {"divergence", first}};
  }
  return answer_;
}

}  // namespace

// Finds the original file for the stem and, if it is a PDF, measures its page. Null means unknown:
// mismatch stays null, not false, when there is no file, when it has another format or when live
// holds no size. A std exception ends up in error and does not stop the transaction.
Json original_artifact(const std::string& project, const std::string& stem, const Json& live) {
  Json out{{"path", nullptr}, {"size_mm", nullptr}, {"mismatch", nullptr}, {"error", nullptr}};
  try {
    auto found = figcapture::find_original_artifact(fs::path(project), stem);
    if (!found) return out;
    fs::path p(*found);
    out["path"] = (p.is_absolute() ? p.lexically_relative(project) : p).generic_string();
    fs::path full = p.is_absolute() ? p : fs::path(project) / p;
    std::string ext = core::to_lower_ascii(full.extension().string());
    if (ext != ".pdf") return out;
    Json obs = observation::observe_pdf(full);
    const Json& pt = core::json_at(obs, "size_pt");
    if (!pt.is_array() || pt.size() < 2 || !pt[0].is_number() || !pt[1].is_number())
      throw std::runtime_error(core::json_str(obs, "integrity", "unreadable"));
    // Points become millimetres at 72 to the inch: 252 pt / 72 × 25.4 = 88.9 mm. Against a live
    // width of 89 mm the difference of 0.1 is within the 0.5 allowed; either side going beyond it
    // makes a mismatch.
    double w = nz::round_to(pt[0].get<double>() / 72.0 * 25.4, 3), h = nz::round_to(pt[1].get<double>() / 72.0 * 25.4, 3);
    out["size_mm"] = Json::array({w, h});
    if (live.is_array() && live.size() >= 2 && live[0].is_number() && live[1].is_number())
      out["mismatch"] = std::fabs(w - live[0].get<double>()) > 0.5 || std::fabs(h - live[1].get<double>()) > 0.5;
  } catch (const std::exception& e) {
    out["error"] = observation::error_type(e) + ": " + e.what();
  }
  return out;
}

// Builds the caller's view of a verdict. Issues are slimmed and grouped by list and bucket,
// working data such as repairable is left out, and absent parts get a default so that each key
// exists.
Json public_verdict(const Json& v) {
  Json issues = Json::object();
  for (const char* list : {"geometry_issues", "profile_issues"}) {
    Json buckets = Json::object();
    for (const char* b : {"new", "worsened", "unchanged", "improved"})
      buckets[b] = slim_all(core::json_at(core::json_at(v, list), b));
    issues[list] = buckets;
  }
  return Json{{"ok", v.value("ok", Json(false))},
              {"exit", v.value("exit", Json(nullptr))},
              {"size_mm", v.value("size_mm", Json(nullptr))},
              {"targets_met", v.value("targets_met", Json(nullptr))},
              {"protected_changes", v.value("protected_changes", Json::array())},
              {"structure", v.value("structure", Json(nullptr))},
              {"font_unresolved", v.value("font_unresolved", Json::array())},
              {"blocking", slim_all(core::json_at(v, "blocking"))},
              {"profile_conflicts", slim_all(core::json_at(v, "profile_conflicts"))},
              {"issues", issues},
              {"budget", v.value("budget", Json(nullptr))}};
}

Json normalize_figure(sessions::Ledger& ledger, const std::string& session_id, const NormalizeArgs& args) {
  sessions::SessionPtr s = ledger.get(session_id);
  // Whatever the end, the session's state at that moment is saved once.
  struct Save {
    sessions::Ledger& ledger;
    sessions::SessionPtr s;
    // Runs on return and on throw alike, after the Transaction declared below has been destroyed,
    // and holds its own SessionPtr for that. A session the ledger has dropped in the meantime is
    // not written.
    ~Save() {
      if (ledger.holds(s->id)) ledger.persist(*s);
    }
  } save{ledger, s};
  Transaction t(ledger, s, args);
  return t.run();
}

}  // namespace quorvel::mcp::normalizefig

// ---- The tool's text -----------------------------------------------------------

namespace quorvel::mcp::normalizefig {

namespace {

// Text appears without quotes and numbers in nz's general form; anything else, null included, is
// shown as compact JSON.
std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return quorvel::normalize::general(v.get<double>());
  return core::dump_compact(v);
}

std::string size_text(const Json& size) {
  if (size.is_array() && size.size() >= 2 && size[0].is_number() && size[1].is_number())
    return value_text(size[0]) + "×" + value_text(size[1]);
  return "0×0";
}

// A missing shift prints as +0.00. The sign is always written, so 1.234 gives +1.23 and a shift
// the other way -1.23.
std::string signed_mm(const Json& v) {
  double d = v.is_number() ? v.get<double>() : 0.0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%+.2f", d);
  return buf;
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

// Stops after max_items issues and after three gids within each, which keeps a crowded figure to
// one readable line. What was cut off is not marked.
std::string issue_items(const Json& list, size_t max_items) {
  std::vector<std::string> items;
  for (const auto& i : list) {
    if (items.size() >= max_items) break;
    std::vector<std::string> gids;
    for (const auto& g : core::json_at(i, "gids")) {
      if (gids.size() >= 3) break;
      gids.push_back(value_text(g));
    }
    items.push_back(core::json_str(i, "id") + "[" + join(gids, "、") + "]");
  }
  return join(items, "；");
}

std::string text_or_id(const Json& i) {
  std::string t = core::json_str(i, "text");
  return t.empty() ? core::json_str(i, "id") : t;
}

}  // namespace

// Builds the text from top to bottom: outcome, plan notes, original file, adjustments, issues,
// conflicts, then the reasons of a failure or the delivery, and last the evidence. Early exits
// leave parts of the answer out; the missing parts give no lines.
std::vector<std::string> report_lines(const Json& a) {
  std::vector<std::string> lines;
  const Json& targets = core::json_at(core::json_at(a, "contract"), "targets");
  std::vector<std::string> want;
  if (targets.is_object())
    for (auto it = targets.begin(); it != targets.end(); ++it) want.push_back(it.key() + "=" + value_text(it.value()));
  const std::string exit = core::json_str(a, "exit");
  const bool ok = core::json_bool(a, "ok");
  // 1.
  if (exit == "nothing_to_do") {
    lines.push_back("规范化：目标（" + join(want, "、") + "）与当前状态一致，没有需要改的地方；会话未变。");
  } else if (ok) {
    const Json& patches = core::json_at(a, "patches");
    lines.push_back("规范化完成：" + join(want, "、") + "；最终尺寸 " + size_text(core::json_at(a, "size_mm")) + " mm，" +
                    std::to_string(patches.is_array() ? patches.size() : 0) + " 条 override（hash " +
                    core::json_str(a, "patch_hash").substr(0, 19) + "…）");
  } else {
    lines.push_back("规范化**未完成**（" + exit + "）：会话已回到基准 B0，没有写出任何文件。");
  }
  // 2.
  const Json& plan = core::json_at(a, "plan");
  for (const auto& n : core::json_at(plan, "notes")) lines.push_back("· " + value_text(n));
  for (const auto& u : core::json_at(plan, "unsupported"))
    lines.push_back("· 不支持：" + value_text(core::json_at(u, "gid")) + " 的 " + value_text(core::json_at(u, "prop")) + "（" +
                    value_text(core::json_at(u, "reason")) + "），未改");
  // 3.
  const Json& base = core::json_at(a, "baseline");
  const Json& orig = core::json_at(base, "original_artifact");
  // Only a definite true warns. Null, which means the sizes could not be compared, stays as silent
  // as false.
  if (core::json_at(orig, "mismatch") == Json(true))
    lines.push_back("! 原始文件 " + core::json_str(orig, "path") + " 的页面 " + size_text(core::json_at(orig, "size_mm")) +
                    " mm 与脚本重跑的图幅 " + size_text(core::json_at(base, "size_mm")) +
                    " mm 不一致（常见原因：原件是别的机器或别的 matplotlib 存的、或脚本在存盘之后改过）。规范化以脚本重跑结果为基准，原始文件未被替换。");
  // 4.
  const Json& adjustments = core::json_at(a, "adjustments");
  if (adjustments.is_array() && !adjustments.empty()) {
    lines.push_back("必要的局部调整（" + std::to_string(adjustments.size()) + " 条，均在预算内、相对 B0 计）：");
    // The heading above gives the full count, while the list ends after twelve entries.
    for (size_t i = 0; i < adjustments.size() && i < 12; ++i) {
      const Json& adj = adjustments[i];
      // Margin changes carry a shift for each of the four sides; other adjustments, such as a
      // legend's loc, are shown as before and after.
      if (core::json_str(adj, "prop") == "position") {
        const Json& sh = core::json_at(adj, "shift_mm");
        lines.push_back("  - " + value_text(core::json_at(adj, "gid")) + " 边距：左 " + signed_mm(core::json_at(sh, "left")) +
                        " / 右 " + signed_mm(core::json_at(sh, "right")) + " / 下 " + signed_mm(core::json_at(sh, "bottom")) +
                        " / 上 " + signed_mm(core::json_at(sh, "top")) + " mm（因 " + core::json_str(adj, "reason") + "）");
      } else {
        lines.push_back("  - " + value_text(core::json_at(adj, "gid")) + " " + core::json_str(adj, "prop") + ": " +
                        value_text(core::json_at(adj, "before")) + " → " + value_text(core::json_at(adj, "after")));
      }
    }
  }
  // 5.
  const Json& verdict = core::json_at(a, "verdict");
  const Json& issues = core::json_at(verdict, "issues");
  for (const auto& [bucket, head] : std::vector<std::pair<const char*, const char*>>{
           {"unchanged", "原图已有、本次未加重的问题（保留，未顺手修）："}, {"improved", "顺带改善 / 消失的原有问题："}}) {
    // Geometry and profile issues of one bucket share a line, so the limit of eight applies to
    // both kinds together, geometry first.
    Json list = Json::array();
    for (const char* kind : {"geometry_issues", "profile_issues"})
      for (const auto& i : core::json_at(core::json_at(issues, kind), bucket)) list.push_back(i);
    if (!list.empty()) lines.push_back(std::string(head) + issue_items(list, 8));
  }
  // 6.
  for (const auto& c : core::json_at(verdict, "profile_conflicts"))
    lines.push_back("! 规范与你的要求冲突，按你的要求执行了（已记进留档）：" + text_or_id(c));
  // 7.
  if (!ok && exit != "nothing_to_do") {
    // Several causes can apply at once, so each list prints its own lines instead of stopping at
    // the first cause found.
    for (const auto& b : core::json_at(verdict, "blocking")) lines.push_back("  ✗ " + text_or_id(b));
    for (const auto& p : core::json_at(verdict, "protected_changes"))
      lines.push_back("  ✗ 受保护属性被改动：" + value_text(core::json_at(p, "gid")) + "." + value_text(core::json_at(p, "prop")) +
                      " " + value_text(core::json_at(p, "before")) + " → " + value_text(core::json_at(p, "after")));
    const Json& st = core::json_at(verdict, "structure");
    for (const char* key : {"missing", "extra", "role_changed"}) {
      const Json& list = core::json_at(st, key);
      if (!list.is_array() || list.empty()) continue;
      std::vector<std::string> items;
      for (size_t i = 0; i < list.size() && i < 6; ++i) items.push_back(value_text(list[i]));
      lines.push_back(std::string("  ✗ 结构变化（") + key + "）：" + join(items, "、"));
    }
    for (const auto& f : core::json_at(verdict, "font_unresolved")) {
      const Json& mf = core::json_at(f, "math_face");
      std::string math = mf.is_string() && !mf.get<std::string>().empty() ? "（数学 " + mf.get<std::string>() + "）" : "";
      lines.push_back("  ✗ 字体 " + value_text(core::json_at(f, "requested")) + " 没有真的落地：" +
                      value_text(core::json_at(f, "gid")) + " 实际由 " + value_text(core::json_at(f, "face")) + math +
                      " 画出——这台机器上没装它，不自动替代。");
    }
    for (const auto& o : core::json_at(core::json_at(verdict, "budget"), "over"))
      lines.push_back("  ✗ 超出局部适配预算：" + value_text(o));
    // Only a margin repair that nz could not solve logs a conflict; accepted and rejected rounds
    // have none and are passed over.
    for (const auto& r : core::json_at(a, "rounds"))
      if (r.contains("conflict")) {
        const Json& c = r["conflict"];
        lines.push_back("  ✗ 装不下：" + value_text(core::json_at(c, "reason")) + "（需要 " +
                        value_text(core::json_at(c, "needed_mm")) + " mm，只有 " + value_text(core::json_at(c, "available_mm")) +
                        " mm）——要放宽的最小约束：更大的宽度，或用户明确允许缩小字号 / 减少刻度");
      }
    for (const auto& f : core::json_at(a, "failed_files")) {
      std::vector<std::string> checks;
      for (const auto& c : core::json_at(core::json_at(core::json_at(f, "error"), "params"), "failed"))
        checks.push_back(value_text(c));
      lines.push_back("  ✗ 最终产物 " + core::json_str(f, "format") + " 未通过验收：" + join(checks, "、"));
    }
    lines.push_back("没有擅自放宽任何约束：要继续，请让用户明确选择（更大的尺寸 / 缩小字号 / 其它字体 / 允许改结构）后重新发起。");
  }
  // 8.
  if (ok && exit == "done") {
    std::vector<std::string> done;
    for (const auto& f : core::json_at(a, "files"))
      if (core::json_str(f, "status") == "done") done.push_back(core::json_str(f, "path"));
    if (!done.empty()) lines.push_back("已导出并通过最终产物验收：" + join(done, "、"));
    const Json& acc = core::json_at(a, "acceptance");
    if (acc.is_object())
      for (auto it = acc.begin(); it != acc.end(); ++it) {
        const Json& un = core::json_at(it.value(), "unverified");
        if (!un.is_array() || un.empty()) continue;
        std::vector<std::string> names;
        for (const auto& n : un) names.push_back(value_text(n));
        // One reason is shown per format: the font note, or the dpi note when there is no font
        // note.
        std::string note = core::json_str(it.value(), "font_note");
        if (note.empty()) note = core::json_str(it.value(), "dpi_note");
        lines.push_back("  · " + it.key() + "：" + join(names, "、") + " 查不了（" + note + "）");
      }
    if (core::json_at(a, "proof_path").is_string()) lines.push_back("留档：" + core::json_str(a, "proof_path"));
    const Json& replay = core::json_at(a, "replay");
    if (replay.is_object())
      lines.push_back(core::json_bool(replay, "ok") ? std::string("全量重放对比：一致")
                                                    : "全量重放对比：有 " + std::to_string(core::json_at(replay, "divergence").size()) +
                                                          " 处分歧，别直接拿去投稿");
    lines.push_back("会话现在受修改约定保护：再改超出约定的东西要用户明确提出并带 user_authorized=true。");
  }
  // 9.
  if (core::json_at(a, "evidence_dir").is_string()) {
    // The entries may be snapshot's failure notes as well as file names, and both are listed.
    std::vector<std::string> files;
    for (const auto& f : core::json_at(a, "evidence_files")) files.push_back(value_text(f));
    lines.push_back("阶段证据（候选图，不是交付物）：" + core::json_str(a, "evidence_dir") + "（" + join(files, "、") + "）");
  }
  return lines;
}

}  // namespace quorvel::mcp::normalizefig
