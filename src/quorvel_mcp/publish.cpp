/*
 * Checks a figure session against a publication profile and exports it to files, with an optional
 * proof document. An export repeats the preflight with its own formats and resolution, stops for
 * confirmation if needed, and then hands an export job three hooks that produce, inspect and
 * report on the files. The session supplies the manifest, patches and default profile, and its
 * patch hash ties cached preflights and normalization results to the state they were computed for.
 * Formats succeed or fail separately, so an export can end as partial. A session without a
 * manifest can be neither checked nor exported.
 */
#include "quorvel_mcp/publish.h"

#include "core/makefolders.h"
#include "core/patchcanon.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/capture/figcapture.h"
#include "quorvel/export/artifactcheck.h"
#include "quorvel/export/artifactinspect.h"
#include "quorvel/export/exportcallbacks.h"
#include "quorvel/export/exportjob.h"
#include "quorvel/export/figureserial.h"
#include "quorvel/maker/telemetry.h"
#include "quorvel/publication/interference.h"
#include "quorvel/publication/preflight.h"
#include "quorvel/publication/profiles.h"
#include "quorvel_mcp/journalsel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <sstream>

namespace quorvel::mcp::publish {

namespace fs = std::filesystem;
using bridgeerrors::BridgeError;

namespace {

// The session's own profile is the starting point and the call's arguments may replace it. The
// session is const here, so an override holds for this call and is not stored.
Json resolve(const sessions::Session& s, const ProfileArgs& p) {
  try {
    return journalsel::resolve_profile(s.profile, p.profile_id, p.journal, p.journal_id);
  } catch (const quorvel::Error& e) {
    throw BridgeError(e.message(), e.code(), e.params().is_object() ? e.params() : Json::object());
  }
}

// Default stream formatting gives up to six significant digits without trailing zeros: 89.0 prints
// as "89" and 32.1428571 as "32.1429".
std::string shortest(double v) {
  std::ostringstream o;
  o << v;
  return o.str();
}

std::string local_time_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the local tm, so parallel calls do not share the static buffer that
  // localtime uses. The text carries no time zone.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The order is also the order of the report sections: format_preflight pairs this array with its
// headings by index, so both must change together.
const char* SEVERITIES[] = {"error", "warn", "not_verifiable", "suggestion"};

// Issues whose severity is not one of the four names end up in no list and no count, though they
// remain in the full issue array.
Json by_severity(const Json& issues, const std::string& sev) {
  Json out = Json::array();
  for (const auto& i : issues)
    if (core::json_str(i, "severity") == sev) out.push_back(i);
  return out;
}

// Zero by zero stands for an unknown size. Callers test for it before they print or store
// measurements.
std::pair<double, double> size_of(const Json& manifest) {
  const Json& s = core::json_at(manifest, "size_mm");
  if (s.is_array() && s.size() >= 2 && s[0].is_number() && s[1].is_number()) return {s[0].get<double>(), s[1].get<double>()};
  return {0, 0};
}

// An SVG that cannot be examined is reported as not vector, so a failed look never turns into a
// claim of vector content.
bool svg_is_vector(const fs::path& path) {
  try {
    return artifactinspect::svg_vector(path);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Null means the session was never normalized. Otherwise verified holds as long as the current
// patch hash equals the accepted one and the record is not marked stale; after a later edit the
// old hash is still returned, with the reason state_changed.
Json normalized_status(const sessions::Session& s) {
  if (!s.normalized.is_object()) return nullptr;
  const std::string accepted = core::json_str(s.normalized, "patch_hash");
  const bool verified = accepted == s.patch_hash() && !core::json_bool(s.normalized, "stale");
  return Json{{"contract_id", core::json_at(s.contract, "contract_id")},
              {"verified", verified},
              {"reason", verified ? Json(nullptr) : Json("state_changed")},
              {"verified_patch_hash", accepted}};
}

// Parameters given with the call win over those stored by normalization. Stored ones are used
// unless marked stale, and null means that no acceptance check takes place.
Json acceptance_for(const sessions::Session& s, const Json& given) {
  if (given.is_object()) return given;
  if (s.normalized.is_object() && !core::json_bool(s.normalized, "stale") &&
      core::json_at(s.normalized, "acceptance_params").is_object())
    return s.normalized["acceptance_params"];
  return nullptr;
}

namespace {

// The acceptance check of one staged file against the parameters.
Json accept_file(const fs::path& file, const std::string& fmt, const Json& params, int dpi) {
  artifactcheck::SizeMM expect;
  const Json& mm = core::json_at(params, "expect_mm");
  // With fewer than two numbers the expected size stays unset and is passed on that way; the same
  // goes for a missing or empty font family.
  if (mm.is_array() && mm.size() >= 2 && mm[0].is_number() && mm[1].is_number())
    expect = std::array<double, 2>{mm[0].get<double>(), mm[1].get<double>()};
  std::optional<std::string> family;
  if (auto f = core::json_text(params, "font_family"); f && !f->empty()) family = *f;
  // The resolution is an expectation for raster files alone; other formats are checked without
  // one.
  const bool raster = fmt == "png" || fmt == "tiff";
  return artifactcheck::check_file(file, fmt, expect, raster ? std::optional<int>(dpi) : std::nullopt, family);
}

}  // namespace

// Gives one issue covering all affected formats, or null. What counts as raster is the profile's
// preferred raster list, so a format not listed there raises nothing. The profile's names are
// lowercased but the requested ones are compared as they are, and so must already be lowercase, as
// parse_formats leaves them. For example, png at 300 with a minimum of 600 gives an issue, while
// 600 gives none.
Json export_raster_issues(const Json& profile, const std::vector<std::string>& formats, std::optional<int> dpi) {
  if (formats.empty() || !dpi) return nullptr;
  std::vector<std::string> raster;
  const Json& pf = core::json_at(core::json_at(profile, "preferred_formats"), "raster");
  std::vector<std::string> preferred;
  for (const auto& f : core::json_strings(pf)) preferred.push_back(core::to_lower_ascii(f));
  for (const auto& f : formats)
    if (std::find(preferred.begin(), preferred.end(), f) != preferred.end()) raster.push_back(f);
  if (raster.empty()) return nullptr;
  const Json& m = core::json_at(profile, "min_raster_dpi");
  // A missing minimum becomes 0 and a value of another type -1. Both lead to no issue, so a
  // malformed profile entry does not hold up an export.
  double min = m.is_null() ? 0 : (m.is_number() ? m.get<double>() : -1);
  if (min < 0) return nullptr;
  if (min == 0 || *dpi >= min) return nullptr;
  std::string fmts;
  for (const auto& f : raster) fmts += (fmts.empty() ? "" : "/") + f;
  std::string sev = core::json_str(core::json_at(profile, "severity"), "raster-dpi", "warn");
  return Json{{"id", "raster-dpi"},
              {"severity", sev},
              {"text", "导出 " + fmts + " 用的 " + std::to_string(*dpi) + "dpi 低于规范的 " + shortest(min) + "dpi"},
              {"message", {{"key", "exportRasterDpi"}, {"params", {{"formats", fmts}, {"dpi", std::to_string(*dpi)}, {"min", shortest(min)}}}}},
              {"object_ids", Json::array()},
              {"gids", Json::array()},
              {"detail", {{"dpi", *dpi}, {"min_dpi", min}, {"formats", raster}}}};
}

// Builds the readable report: title, size if known, then a section for each severity that has
// issues. It takes the blocking flag from summary and does not work it out again.
std::string format_preflight(const sessions::Session& s, const Json& profile, const Json& issues, const Json& summary) {
  std::vector<std::string> lines;
  std::string label = core::json_str(profile, "label");
  if (label.empty()) label = core::json_str(profile, "profile_id");
  // A numeric version has no string form to read, so it is written out as JSON; a string goes
  // through json_str to avoid quotation marks around it.
  std::string version = core::json_at(profile, "version").is_string() ? core::json_str(profile, "version")
                                                                        : core::json_at(profile, "version").dump();
  lines.push_back("《" + label + "》 v" + version + " · " + s.stem);
  auto [w, h] = size_of(s.manifest);
  if (w || h) lines.push_back("尺寸 " + shortest(w) + "×" + shortest(h) + " mm");
  if (issues.empty()) {
    lines.push_back("✓ 全部通过");
  } else {
    const char* heads[] = {"✗ 阻断", "! 警告", "? 无法核验", "· 建议"};
    for (int k = 0; k < 4; ++k) {
      Json group = by_severity(issues, SEVERITIES[k]);
      // Empty groups are left out together with their heading and blank line.
      if (group.empty()) continue;
      lines.push_back("");
      lines.push_back(std::string(heads[k]) + "（" + std::to_string(group.size()) + "）");
      for (const auto& i : group) {
        std::string line = "  - " + core::json_str(i, "text");
        auto names = core::json_strings(core::json_at(i, "gids"));
        // Element gids are preferred and object ids are the fallback. At most four names are
        // shown, and the line does not mention that there are more.
        if (names.empty()) names = core::json_strings(core::json_at(i, "object_ids"));
        if (!names.empty()) {
          std::string list;
          for (size_t n = 0; n < names.size() && n < 4; ++n) list += (n ? "、" : "") + names[n];
          line += "  [" + list + "]";
        }
        lines.push_back(line);
      }
    }
    if (core::json_bool(summary, "blocking")) {
      lines.push_back("");
      lines.push_back("有阻断项：quorvel_export 会拒绝导出，除非用户明确要求（explicit_confirm=true）。");
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// The stored preflight is valid for one patch state and one profile stamp. If either has changed
// since, null is returned and the caller has to run the check again.
Json cached_preflight(const sessions::Session& s) {
  if (!s.preflight_cache.is_object()) return nullptr;
  if (core::json_str(s.preflight_cache, "patch_hash") != s.patch_hash()) return nullptr;
  if (core::json_at(s.preflight_cache, "profile") != profiles::stamp(s.profile)) return nullptr;
  return s.preflight_cache;
}

// Collects issues from the preflight rules, the raster resolution test and the interference
// detection into one array, and derives the lists, counts and flags from it. The resolution test
// takes part when export formats were passed in, so a plain preflight says nothing about
// resolution.
Json run_preflight(sessions::Ledger& ledger, const std::string& session_id, const ProfileArgs& p,
                   const std::optional<std::vector<std::string>>& export_formats, std::optional<int> export_dpi) {
  sessions::SessionPtr s = ledger.get(session_id);
  if (!s->manifest.is_object())
    throw BridgeError("会话还没有 manifest（先 apply 一次 override 或重新 open）", "no_manifest");
  Json profile = resolve(*s, p);
  Json issues = Json::array();
  try {
    Json spec = preflight::spec_from_manifest(s->manifest, s->stem, "pdf", 1.0);
    for (const auto& i : preflight::run(spec, profile)) issues.push_back(i.to_json());
    if (export_formats) {
      Json extra = export_raster_issues(profile, *export_formats, export_dpi);
      if (!extra.is_null()) issues.push_back(extra);
    }
    for (const auto& i : interference::detect(s->manifest, profile, s->stem)) issues.push_back(i.to_json());
  } catch (const quorvel::Error& e) {
    throw BridgeError(e.message(), e.code());
  }
  Json counts = Json::object();
  // Each of the four severities gets a key even at zero, which the reads below depend on.
  for (const char* sev : SEVERITIES) counts[sev] = by_severity(issues, sev).size();
  const bool blocking = counts["error"].get<size_t>() > 0;
  // An item that cannot be verified asks for confirmation but does not block. With 0 errors and 2
  // unverifiable items, blocking is false and needs_confirm is true.
  const bool needs_confirm = blocking || counts["not_verifiable"].get<size_t>() > 0;
  Json summary{{"blocking", blocking}};
  // Counts sent to telemetry stop at 1000; the answer itself keeps the real numbers.
  auto cap = [](size_t n) { return std::min<size_t>(n, 1000); };
  telemetry::capture("preflight_completed",
                     Json{{"errors", cap(counts["error"])}, {"warnings", cap(counts["warn"])},
                          {"not_verifiable", cap(counts["not_verifiable"])}, {"suggestions", cap(counts["suggestion"])},
                          {"passed", counts["error"] == 0 && counts["warn"] == 0}});
  Json stamp = profiles::stamp(profile);
  Json out{{"ok", true},
           {"session_id", s->id},
           {"stem", s->stem},
           {"profile", stamp},
           {"size_mm", core::json_at(s->manifest, "size_mm")},
           {"patch_hash", s->patch_hash()},
           {"errors", by_severity(issues, "error")},
           {"warnings", by_severity(issues, "warn")},
           {"not_verifiable", by_severity(issues, "not_verifiable")},
           {"suggestions", by_severity(issues, "suggestion")},
           {"counts", counts},
           {"blocking", blocking},
           {"needs_confirm", needs_confirm},
           {"report", format_preflight(*s, profile, issues, summary)}};
  if (profile.contains("journal_ref")) out["journal_ref"] = profile["journal_ref"];
  // Stored just for a run with the session's own profile and without export settings.
  // cached_preflight compares with the stamp of that profile, and a result shaped by a one-off
  // format or resolution would otherwise be returned for a plain request.
  if (!p.any() && !export_formats && !export_dpi) s->preflight_cache = out;
  return out;
}

// Trims, lowercases and removes duplicates while keeping the order: ["PDF", " svg ", "pdf"]
// becomes pdf, svg. Unsupported names are collected first, so that one error lists them all.
// Anything but an array gives an empty list, which the export replaces with the profile's
// defaults.
std::vector<std::string> parse_formats(const Json& given) {
  std::vector<std::string> out, bad;
  if (given.is_array())
    for (const auto& f : given) {
      std::string t = core::to_lower_ascii(core::trim(f.is_string() ? f.get<std::string>() : f.dump()));
      if (t.empty()) continue;
      if (std::find(EXPORT_FORMATS.begin(), EXPORT_FORMATS.end(), t) == EXPORT_FORMATS.end()) bad.push_back(t);
      else if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
  if (!bad.empty()) {
    std::string b;
    for (const auto& x : bad) b += (b.empty() ? "" : ", ") + x;
    throw BridgeError("不支持的导出格式: " + b + "（支持 pdf, png, svg, eps, tiff）", "bad_format");
  }
  return out;
}

int parse_dpi(const Json& v) {
  double d;
  if (v.is_number()) d = v.get<double>();
  else if (v.is_string()) {
    try {
      size_t used = 0;
      std::string t = core::trim(v.get<std::string>());
      d = std::stod(t, &used);
      // stod stops at the first character it cannot use, so "300dpi" would pass as 300. Comparing
      // the used length with the whole text refuses it; the exception is caught just below and
      // turned into bad_dpi.
      if (used != t.size()) throw std::invalid_argument("x");
    } catch (const std::exception&) {
      throw BridgeError("dpi 必须是整数: '" + v.get<std::string>() + "'", "bad_dpi");
    }
  } else {
    throw BridgeError("dpi 必须是整数: " + v.dump(), "bad_dpi");
  }
  // stod also reads "inf" and "nan", which have no integer value, so they must be refused before
  // the cast.
  if (!std::isfinite(d)) throw BridgeError("dpi 必须是整数: " + v.dump(), "bad_dpi");
  long long n = static_cast<long long>(std::trunc(d));
  if (n <= 0) throw BridgeError("dpi 必须为正: " + std::to_string(n), "bad_dpi");
  return static_cast<int>(std::min<long long>(n, 1000000));
}

// Names from the profile that this export does not support are dropped silently, since they are
// not the caller's mistake. If none is left, the result is pdf, so the list is never empty.
std::vector<std::string> default_formats(const Json& profile) {
  std::vector<std::string> formats;
  for (const auto& f : core::json_strings(core::json_at(core::json_at(profile, "preferred_formats"), "export_default"))) {
    std::string t = core::to_lower_ascii(f);
    if (std::find(EXPORT_FORMATS.begin(), EXPORT_FORMATS.end(), t) != EXPORT_FORMATS.end() &&
        std::find(formats.begin(), formats.end(), t) == formats.end())
      formats.push_back(t);
  }
  if (formats.empty()) formats = {"pdf"};
  return formats;
}

Json resolve_profile(const sessions::Session& s, const ProfileArgs& p) { return resolve(s, p); }

namespace {

// Records what was exported, from which patches, under which profile, and which findings were
// accepted. The checks come from the preflight made for this export, so the document shows the
// findings that the confirmation was based on.
Json proof_report(const sessions::Session& s, const Json& pre, const std::vector<std::string>& formats, int dpi,
                  bool forced, const Json& acknowledged, const std::vector<exportjob::Output>& outputs,
                  const std::string& folder) {
  Json checks = Json::array();
  // These are the list names of the preflight answer and not the severity names, for instance
  // "errors" where an issue itself says "error".
  for (const char* key : {"errors", "warnings", "not_verifiable", "suggestions"})
    for (const auto& i : core::json_at(pre, key))
      checks.push_back(Json{{"id", i.value("id", Json(""))},
                            {"severity", i.value("severity", Json(""))},
                            {"text", i.value("text", Json(""))},
                            {"count", core::json_at(i, "object_ids").is_array() ? i["object_ids"].size() : 0},
                            {"object_ids", i.value("object_ids", Json::array())},
                            {"gids", i.value("gids", Json::array())},
                            {"detail", i.value("detail", Json::object())}});
  Json nv = Json::array();
  for (const auto& i : core::json_at(pre, "not_verifiable"))
    nv.push_back(Json{{"id", i.value("id", Json(""))}, {"text", i.value("text", Json(""))},
                      {"object_ids", i.value("object_ids", Json::array())}});
  Json files = Json::array();
  for (const auto& o : outputs)
    if (o.status == "done" && o.name) files.push_back((fs::path(folder) / *o.name).string());
  auto [w, h] = size_of(s.manifest);
  Json r{{"kind", exportjob::PROOF_KIND},
         {"version", 2},
         {"source", "codex-mcp"},
         {"stem", s.stem},
         {"project", s.project},
         {"script", s.script},
         {"profile", core::json_at(pre, "profile")},
         {"page_mm", {{"w", w}, {"h", h}, {"margin", 0}}},
         {"dpi", dpi},
         {"formats", formats},
         {"patch_hash", s.patch_hash()},
         {"patches", s.patches},
         {"checks", checks},
         {"check_counts", core::json_at(pre, "counts")},
         {"not_verifiable", nv},
         {"forced", forced},
         {"acknowledged", acknowledged},
         {"files", files},
         {"exported_at", local_time_text()}};
  if (pre.contains("journal_ref")) r["journal_ref"] = pre["journal_ref"];
  Json normalize = normalized_status(s);
  // A session that was never normalized gets no normalize key, instead of a null one.
  if (!normalize.is_null()) r["normalize"] = normalize;
  return r;
}

}  // namespace

// Works in three stages: validation and preflight, the export job, and the answer. Arguments and
// findings are settled before the target folder is made or a worker acquired, so a refused export
// writes nothing. A conflict or a complete failure throws; if some formats failed and others did
// not, the call returns with status partial.
Json export_session(sessions::Ledger& ledger, const std::string& session_id, const ExportArgs& a) {
  sessions::SessionPtr s = ledger.get(session_id);
  if (!s->manifest.is_object())
    throw BridgeError("会话还没有 manifest（先 apply 一次 override 或重新 open）", "no_manifest");
  std::vector<std::string> formats = parse_formats(a.formats);
  Json profile = resolve(*s, a.profile);
  // An empty request means the profile's defaults, so the profile has to be resolved first.
  if (formats.empty()) formats = default_formats(profile);
  const int dpi = parse_dpi(a.dpi.is_null() ? Json(600) : a.dpi);
  // Run anew with the final formats and resolution, because these can add a raster-dpi issue that
  // a cached preflight would lack.
  Json pre = run_preflight(ledger, session_id, a.profile, formats, dpi);
  const bool needs_confirm = core::json_bool(pre, "needs_confirm");
  const bool blocking = core::json_bool(pre, "blocking");
  // The error carries the whole preflight, so the caller can show the findings before asking the
  // user to confirm.
  if (needs_confirm && !a.explicit_confirm)
    throw BridgeError("预检有 " + std::to_string(pre["errors"].size()) + " 类阻断性问题、" +
                          std::to_string(pre["not_verifiable"].size()) +
                          " 类无法核验项，未导出。修好它们，或者在用户明确要求后带 explicit_confirm=true 再调一次。",
                      "preflight_blocked", Json{{"preflight", pre}});
  std::string target;
  // Both the given folder and the project's default one pass the scope check; the default gets no
  // exemption.
  if (a.out_dir.is_string() && !a.out_dir.get<std::string>().empty())
    target = bridgeerrors::check_scope(ledger.authority(), a.out_dir.get<std::string>());
  else
    target = bridgeerrors::check_scope(ledger.authority(), config::project_export_dir(fs::path(s->project)).string());
  std::error_code ec;
  core::makefolders::make(target, ec);
  // forced refers to errors alone. If just unverifiable items were confirmed, it stays false while
  // acknowledged still lists their ids.
  const bool forced = blocking && a.explicit_confirm;
  Json acknowledged = Json::array();
  if (needs_confirm && a.explicit_confirm) {
    for (const auto& i : pre["errors"]) acknowledged.push_back(i.value("id", Json("")));
    for (const auto& i : pre["not_verifiable"]) acknowledged.push_back(i.value("id", Json("")));
  }
  auto [w, h] = size_of(s->manifest);
  Json original{{"figure_id", s->stem}, {"overrides", s->patches}, {"source_kind", "figure"}};
  // The size is left out of the request when either side is zero, as size_of gives zeros for an
  // unknown size.
  if (w && h) {
    original["w_mm"] = w;
    original["h_mm"] = h;
  }
  const std::string stem = a.stem.is_string() && !a.stem.get<std::string>().empty() ? a.stem.get<std::string>() : s->stem;
  Json body{{"scope", "original"}, {"formats", formats}, {"stem", stem},
            {"dpi", dpi},          {"proof", a.proof},   {"original", original}};
  exportjob::JobPtr job;
  try {
    job = exportjob::prepare(body, target);
  } catch (const exportreq::ExportRequestError& e) {
    throw BridgeError(e.message(), e.code(), Json{{"params", e.params()}});
  }
  exportjob::sweep_stale_tmp_dirs(target);
  pool::SessionPtr worker = ledger.acquire(*s);
  // Taken once before the job starts, so the provenance of each file and the final answer name the
  // same patch state.
  const std::string patch_hash = s->patch_hash();
  const Json acceptance = acceptance_for(*s, a.acceptance);
  Json checks = Json::object();
  const Json source_id = figcapture::runtime_asset_id(s->script, s->stem, s->run ? Json(s->run->config_id) : Json(""));
  exportjob::RunHooks hooks;
  std::map<std::string, std::string> tracebacks;
  // Returns one entry per requested format, either a staged file or an error, so one failing
  // format does not stop the rest. The hooks capture local variables by reference and must not
  // outlive this call; the job is run to its end below while those variables exist.
  hooks.produce = [&](exportjob::ExportJob& j, const fs::path& staging) {
    std::vector<exportjob::Produced> out;
    const auto& fmts = j.request.formats;
    // When both are requested, PDF and SVG come from a single worker call. Requested alone, each
    // takes the ordinary path further down.
    const bool pair = std::find(fmts.begin(), fmts.end(), "pdf") != fmts.end() &&
                      std::find(fmts.begin(), fmts.end(), "svg") != fmts.end();
    // The pair's one worker answer, or its failure.
    std::optional<Json> pair_reply;
    std::optional<std::pair<std::string, Json>> pair_error;
    auto failed = [&](const std::string& fmt, const std::string& code, Json params) {
      exportjob::Produced p;
      p.format = fmt;
      p.error_code = code;
      p.error_params = std::move(params);
      out.push_back(std::move(p));
    };
    for (const auto& fmt : fmts) {
      // Cancellation is looked at between formats, so a worker export that is under way is not
      // interrupted from here.
      j.check_cancelled();
      fs::path tmp = staging / (j.id + "." + fmt);
      Json reply;
      if (pair && (fmt == "pdf" || fmt == "svg")) {
        // Whichever of the two comes first in the request triggers the export, and the other finds
        // the stored reply or error. A failed pair is therefore not tried a second time.
        if (!pair_reply && !pair_error) {
          pool::ExportOptions opts;
          opts.svg_path = (staging / (j.id + ".svg")).string();
          opts.svg_fonttype = "none";  // SVG text stays text
          try {
            pair_reply = worker->export_(s->stem, s->patches, (staging / (j.id + ".pdf")).string(), "pdf", dpi, opts);
            for (const auto& wtext : core::json_strings(core::json_at(*pair_reply, "warnings"))) j.add_warning(wtext);
          } catch (const pool::WorkerError& e) {
            pair_error = {e.code().empty() ? std::string("export_failed") : e.code(), Json{{"error", e.message()}}};
            // Filed under pdf even if svg came first. The search for a traceback goes through all
            // requested formats, and pdf is among them whenever the pair exists.
            tracebacks["pdf"] = e.traceback_text;
          } catch (const quorvel::Error& e) {
            pair_error = {e.code().empty() ? std::string("export_failed") : e.code(), Json{{"error", e.message()}}};
          }
        }
        if (pair_error) {
          // Copied before the format is added, because the stored error serves both formats and
          // each entry must name its own.
          Json params = pair_error->second;
          params["format"] = fmt;
          failed(fmt, pair_error->first, params);
          continue;
        }
        reply = *pair_reply;
        if (fmt == "svg") {
          const Json& facts = core::json_at(reply, "svg");
          // The reply has to name the very path that was asked for. If it does not, the SVG alone
          // is marked as failed and the PDF from the same call is still delivered.
          if (!facts.is_object() || core::json_str(facts, "path") != tmp.string()) {
            std::string why = core::json_str(core::json_at(reply, "svg_error"), "message");
            failed(fmt, "svg_source_unsupported",
                   Json{{"error", why.empty() ? std::string("The engine could not produce a verified PDF/SVG pair.") : why},
                        {"format", fmt}});
            continue;
          }
          try {
            // The expected hash and size describe the file as the worker reported it, so they go
            // to the normalization before the font families are extended.
            artifactinspect::Expected expected;
            expected.sha256 = core::json_str(facts, "sha256");
            expected.size_bytes = facts.value("size_bytes", 0LL);
            artifactinspect::normalize_worker_svg(tmp, expected);
            figureserial::extend_text_svg_families(tmp);
          } catch (const std::exception&) {
            failed(fmt, "artifact_rejected", Json{{"failed", "integrity"}, {"policy", "standard"}, {"format", fmt}});
            continue;
          }
        }
      } else {
        try {
          pool::ExportOptions opts;
          if (fmt == "svg") opts.svg_fonttype = "none";  // SVG text stays text
          reply = worker->export_(s->stem, s->patches, tmp.string(), fmt, dpi, opts);
          for (const auto& wtext : core::json_strings(core::json_at(reply, "warnings"))) j.add_warning(wtext);
        } catch (const pool::WorkerError& e) {
          tracebacks[fmt] = e.traceback_text;
          failed(fmt, e.code().empty() ? std::string("export_failed") : e.code(), Json{{"error", e.message()}, {"format", fmt}});
          continue;
        } catch (const quorvel::Error& e) {
          failed(fmt, e.code().empty() ? std::string("export_failed") : e.code(), Json{{"error", e.message()}, {"format", fmt}});
          continue;
        }
        if (fmt == "svg") {
          try {
            artifactinspect::normalize_worker_svg(tmp);
            // As in the paired case the families are extended after normalization, but here there
            // are no reported hash and size to compare with.
            figureserial::extend_text_svg_families(tmp);
          } catch (const std::exception&) {
            failed(fmt, "artifact_rejected", Json{{"failed", "integrity"}, {"policy", "standard"}, {"format", fmt}});
            continue;
          }
        }
      }
      // Comes after the SVG rewriting, so that the check sees the content that will be delivered.
      // The check is recorded whether it passes or not, and shows up in the answer's acceptance
      // block.
      if (acceptance.is_object()) {
        Json check = accept_file(tmp, fmt, acceptance, dpi);
        checks[fmt] = check;
        if (!core::json_bool(check, "ok")) {
          std::error_code rm;
          // The error_code overload keeps a failed deletion from throwing, so the acceptance
          // failure is still what gets reported.
          fs::remove(tmp, rm);
          failed(fmt, "acceptance_failed", Json{{"format", fmt}, {"failed", check["failed"]}, {"check", check}});
          continue;
        }
      }
      exportjob::Produced p;
      p.format = fmt;
      p.tmp_path = tmp;
      // PDF and EPS count as vector by format, an SVG after a look at its content, and raster
      // formats never do.
      p.vector = fmt == "pdf" || fmt == "eps" || (fmt == "svg" && svg_is_vector(tmp));
      if (w && h) {
        p.width_mm = w;
        p.height_mm = h;
        if (fmt == "png" || fmt == "tiff") {
          // Millimetres to pixels through 25.4 mm per inch: 89 × 60 mm at 600 dpi gives 2102.36 ×
          // 1417.32, rounded to 2102 × 1417.
          p.width_px = static_cast<long long>(std::nearbyint(w / 25.4 * dpi));
          p.height_px = static_cast<long long>(std::nearbyint(h / 25.4 * dpi));
        }
      }
      try {
        // Needs the finished file in tmp, so it stands after all changes to it. If it throws, the
        // file is still delivered and a warning says that its origin was not verified.
        p.manifest = Json{{"provenance", artifactinspect::execution_provenance(j, *worker, s->script, source_id,
                                                                               patch_hash, tmp, fmt)}};
      } catch (const std::exception& e) {
        j.add_warning(fmt + ": 来源 / 回执段装配失败（" + std::string(typeid(e).name()) + "），产物身份未核验");
      }
      out.push_back(std::move(p));
    }
    return out;
  };
  hooks.inspect = [](exportjob::ExportJob& j, std::vector<exportjob::Produced> items) {
    return exportcallbacks::inspect(j, std::move(items));
  };
  // Without a proof request the report hook stays unset. The hook is given the outputs, which lets
  // the document list the final file names.
  if (a.proof)
    hooks.report = [&](exportjob::ExportJob&, const std::vector<exportjob::Output>& outputs) -> std::optional<std::string> {
      return core::dump_json(proof_report(*s, pre, formats, dpi, forced, acknowledged, outputs, target),
                             {core::DumpOptions::Separators::Python, 1, false, false});
    };
  exportjob::run_to_end(job, hooks);
  const std::string status = job->status();
  // A name taken by another export gets its own error with the names listed, so the caller can
  // tell it from a rendering failure.
  if (status == "conflict") {
    std::string names;
    for (const auto& n : job->conflicts()) names += (names.empty() ? "" : "、") + n;
    throw BridgeError("导出目录里这几个名字正被另一次导出占用：" + names, "export_conflict", Json{{"conflicts", job->conflicts()}});
  }
  if (status == "failed") {
    std::string code = job->error_code().value_or("export_failed");
    std::string message = core::json_str(job->error_params(), "error");
    if (message.empty()) message = "导出失败（" + code + "）";
    Json extra = Json::object();
    // The error has room for one traceback, and the first requested format that has one supplies
    // it. Failures that came without a traceback add nothing.
    for (const auto& f : formats)
      if (tracebacks.count(f) && !tracebacks[f].empty()) {
        extra["traceback"] = tracebacks[f];
        break;
      }
    throw BridgeError(message, code, extra);
  }
  Json files = Json::array();
  for (const auto& o : job->outputs()) {
    // A vector file reports a null dpi, since the resolution describes raster output. A file
    // without a final name has a null path, and its error says why.
    Json f{{"format", o.format},
           {"path", o.name ? Json((fs::path(target) / *o.name).string()) : Json(nullptr)},
           {"bytes", o.bytes.value_or(0)},
           {"vector", o.vector},
           {"dpi", o.vector ? Json(nullptr) : Json(dpi)},
           {"status", o.status == "done" ? "done" : "failed"}};
    if (o.status != "done") f["error"] = Json{{"code", o.error_code.value_or("export_failed")}, {"params", o.error_params}};
    if (o.manifest.is_object()) {
      // Provenance is removed from a copy, which keeps the answer short and leaves the job's own
      // record unchanged.
      Json m = o.manifest;
      m.erase("provenance");
      f["manifest"] = m;
    }
    files.push_back(f);
  }
  // After the two throws above, a status other than done is reported as partial with ok false. The
  // caller then has to read the status of each file.
  Json out{{"ok", status == "done"},
           {"status", status == "done" ? "done" : "partial"},
           {"session_id", s->id},
           {"stem", s->stem},
           {"export_dir", target},
           {"files", files},
           {"patch_hash", patch_hash},
           {"profile", pre["profile"]}};
  if (pre.contains("journal_ref")) out["journal_ref"] = pre["journal_ref"];
  out["warnings"] = job->warnings();
  // A shortened preflight: the readable report and the session fields are left out, the latter
  // because they already stand at the top level.
  Json brief = Json::object();
  for (const char* k : {"counts", "blocking", "needs_confirm", "errors", "warnings", "not_verifiable", "suggestions"})
    brief[k] = pre[k];
  out["preflight"] = brief;
  out["forced"] = forced;
  out["acknowledged"] = acknowledged;
  out["normalized"] = normalized_status(*s);
  if (!checks.empty()) out["acceptance"] = checks;
  if (a.proof) {
    auto report = job->report();
    // A missing proof does not undo the export. The files stay listed, and proof_error carries the
    // code, with proof_failed as the fallback when the job has no report at all.
    if (report && report->status == "done" && report->name)
      out["proof_path"] = (fs::path(target) / *report->name).string();
    else
      out["proof_error"] = Json{{"code", report && report->error_code ? *report->error_code : std::string("proof_failed")},
                                {"params", report ? report->error_params : Json::object()}};
  }
  return out;
}

}  // namespace quorvel::mcp::publish
