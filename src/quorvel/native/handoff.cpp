/*
 * Turns a path given by the user into a target (a project folder plus, where known, a figure stem
 * or a script to pick from), brings the project's registry up to date, and opens the target in the
 * desktop app or a browser. resolve_target chooses the folder and stem, ensure_registered merges
 * newly discovered scripts into the registry, and resolve_script_route finds a script's figures,
 * by a trial run if need be. launch and wake_desktop then hand the target to a process through
 * command-line flags, or to a running engine over loopback HTTP. Failures the caller can report
 * are thrown as HandoffError with a code and JSON extras. The one piece of shared mutable state is
 * the local probe hook, which is guarded by a mutex.
 */
#include "quorvel/native/handoff.h"

#include "core/process.h"
#include "core/strutil.h"
#include "core/urlencode.h"
#include "quorvel/base/brand.h"
#include "quorvel/base/locate.h"
#include "quorvel/capture/figcapture.h"
#include "quorvel/http/credentials.h"
#include "quorvel/inputs/runtimeasset.h"
#include "quorvel/project/registry/discover.h"
#include "quorvel/project/registry/registry.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace quorvel::handoff {

// Entries are lower case and keep the dot, because they are compared with what lower_ext returns;
// an upper-case or dotless entry would never match.
const std::vector<std::string> OUT_EXTS = {".pdf", ".png", ".svg", ".jpg", ".jpeg", ".eps", ".tif", ".tiff"};

namespace {

// The folder without its trailing separators ("/" stays).
fs::path without_trailing_separators(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Guards g_local_probe. It is held just long enough to set or copy the hook, never while the hook
// runs, so a slow trial run does not block set_local_probe.
std::mutex g_mu;
// Empty until set_local_probe is called; resolve_script_route throws script_probe_failed if it
// needs a local trial run and finds no hook.
LocalProbe g_local_probe;

std::string lower_ext(const fs::path& p) { return core::to_lower_ascii(p.extension().string()); }

bool has_registry(const fs::path& folder) {
  return registry::existing_registry_path(folder).has_value();
}

// Takes the vector by value because it sorts its own copy. Sorting keeps the reported lists in a
// stable order.
Json sorted_array(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  Json a = Json::array();
  for (auto& s : v) a.push_back(s);
  return a;
}

// Each component of `rel` spelled as on disk: the exact name when it
// exists, else the one name equal to it under case folding.
std::string correct_case(const fs::path& project, const std::string& rel) {
  fs::path at = project;
  std::vector<std::string> out;
  for (const auto& part : core::split(rel, '/')) {
    // Doubled or trailing slashes give empty parts; dropping them means the joined result has
    // single separators.
    if (part.empty()) continue;
    std::string chosen = part;
    std::error_code ec;
    bool exact = false;
    std::vector<std::string> folded_matches;
    const std::string folded = core::to_lower_unicode(part);
    // A folder that cannot be listed ends the loop through ec, and the component then keeps the
    // spelling it was given.
    for (fs::directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name == part) exact = true;
      else if (core::to_lower_unicode(name) == folded) folded_matches.push_back(name);
    }
    // An exact name wins even if other names fold to the same text, and two or more folded matches
    // are too ambiguous to choose from. For "figs/A.PDF" with just "a.pdf" on disk the result is
    // "figs/a.pdf"; with both "a.pdf" and "A.pdf" there, "A.PDF" stays as typed.
    if (!exact && folded_matches.size() == 1) chosen = folded_matches[0];
    out.push_back(chosen);
    // Descends by the corrected name. With the typed one, the next listing would fail on a
    // case-sensitive file system and the deeper components would stay uncorrected.
    at /= chosen;
  }
  return core::join(out, "/");
}

// Stems found by inspecting the script without a trial run. A script that cannot be inspected
// gives an empty list rather than an error, so resolve_target can still open its project without a
// stem.
std::vector<std::string> static_stems(const fs::path& script, const fs::path& project) {
  try {
    Json r = discover::inspect_script(script, project);
    // One branch is a temporary, so the conditional yields a temporary Json either way; binding it
    // to a const reference keeps it alive to the end of the block.
    const Json& info = r.contains("info") ? r["info"] : Json();
    std::vector<std::string> out;
    if (info.is_object() && info.contains("stems") && info["stems"].is_array())
      for (const auto& s : info["stems"])
        if (s.is_string()) out.push_back(s.get<std::string>());
    return out;
  } catch (...) {
    return {};
  }
}

int port_of(const std::string& url, std::string* path_query) {
  const auto scheme = url.find("://");
  const size_t host_at = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t slash = url.find('/', host_at);
  const std::string authority = url.substr(host_at, slash == std::string::npos ? std::string::npos : slash - host_at);
  *path_query = slash == std::string::npos ? "/" : url.substr(slash);
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) return -1;
  const std::string digits = authority.substr(colon + 1);
  // The limit of five digits keeps std::stoi from overflowing. "99999" still passes here and is
  // turned down by the range check below.
  if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return -1;
  const int port = std::stoi(digits);
  return port >= 1 && port <= 65535 ? port : -1;
}

// Takes just the port and the path from the URL; the host written there is ignored, and the Host
// header names 127.0.0.1. A URL without a usable port and a request that throws both come back as
// nullopt, so callers cannot tell the two apart.
std::optional<credentials::LoopbackResponse> loopback(const std::string& url, const std::optional<Json>& payload,
                                                      double timeout) {
  std::string path;
  const int port = port_of(url, &path);
  if (port < 0) return std::nullopt;
  auto headers = credentials::auth_headers(port);
  headers["Host"] = "127.0.0.1:" + std::to_string(port);
  // Stays empty without a payload, which is how callers ask for a plain request such as the
  // version check.
  std::optional<std::string> body;
  if (payload) {
    headers["Content-Type"] = "application/json";
    body = core::dump_json(*payload);
  }
  try {
    return credentials::loopback_request(port, path, body, headers, timeout);
  } catch (...) {
    return std::nullopt;
  }
}

std::string local_url(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// A missing key, a value that is not a string and a j that is not an object all read as "", so
// callers test for empty. The contains check must come before j[key], since indexing a const Json
// by an absent key is not allowed.
std::string text(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

}  // namespace

Json HandoffError::payload() const {
  Json p = Json::object();
  p["ok"] = false;
  p["code"] = code_;
  p["error"] = message_;
  // Extras are merged last, so an extra called "code" or "error" would replace the standard field
  // of that name.
  if (extras_.is_object())
    for (const auto& [k, v] : extras_.items()) p[k] = v;
  return p;
}

// ---- Targets ------------------------------------------------------------

fs::path project_folder(const fs::path& folder) {
  // Checks the folder itself and then up to MAX_PARENTS of its ancestors, and the nearest registry
  // wins. If none is found, the starting folder is the project, not the highest folder reached.
  fs::path at = folder;
  for (int i = 0; i <= MAX_PARENTS; ++i) {
    if (has_registry(at)) return at;
    // The root is its own parent, so without this test the loop would go on checking the same
    // folder.
    if (!at.has_parent_path() || at.parent_path() == at) break;
    at = at.parent_path();
  }
  return folder;
}

Target resolve_target(const std::string& raw) {
  std::string s = core::trim(raw);
  if (s.empty()) throw HandoffError("要打开的路径不能为空", "empty_path");
  // Just "~" and "~/..." are expanded; "~name/x" is treated as a relative path. With HOME=/home/u,
  // "~/figs" becomes "/home/u" + "/figs". Without HOME the text is left alone and "~" is taken as
  // a folder name.
  if (s == "~" || core::starts_with(s, "~/")) {
    if (auto home = core::env_nonempty("HOME")) s = *home + s.substr(1);
  }
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(s), ec).lexically_normal();
  // A trailing slash leaves an empty filename: "/a/b/" has to become "/a/b", or the parent and
  // filename lookups below would be off by one level. The root is kept as it is.
  if (p.has_filename() == false && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  if (fs::is_directory(p, ec)) return Target{project_folder(p).string(), std::nullopt, std::nullopt, std::nullopt};
  if (!fs::is_regular_file(p, ec)) throw HandoffError("路径不存在: " + p.string(), "path_not_found");
  const fs::path project = project_folder(p.parent_path());
  const std::string ext = lower_ext(p);
  Target t{project.string(), std::nullopt, std::nullopt, std::nullopt};
  if (ext == ".py") {
    const auto stems = static_stems(p, project);
    // Prefers the first stem that already has an output file in the project; failing that, the
    // first stem found, and with no stems at all the target is just the project.
    for (const auto& stem : stems)
      if (figcapture::find_original_artifact(project, stem)) {
        t.stem = stem;
        return t;
      }
    if (!stems.empty()) t.stem = stems.front();
    return t;
  }
  if (core::contains(OUT_EXTS, ext)) {
    // The spelling is corrected before the registry is asked, so that a path typed in another case
    // is looked up under the name the file has on disk.
    const std::string rel = correct_case(project, p.lexically_relative(project).generic_string());
    try {
      registry::Registry r;
      r.load(project);
      t.stem = r.artifact_stem(rel);
    } catch (...) {
      // Without a usable registry the file name less its extension serves as the stem:
      // "out/fig1.pdf" gives "fig1".
      t.stem = p.stem().string();
    }
    return t;
  }
  throw HandoffError("不认识的文件类型: " + p.filename().string() + "（要一张图 pdf/png/svg…、一个 .py 脚本，或一个目录）",
                     "unsupported_file");
}

// ---- Registration ---------------------------------------------------------

Json ensure_registered(const fs::path& project, const std::optional<std::string>& stem) {
  // Taken before anything is written: it decides at the end between "created" and the other
  // statuses, and a later lookup would find the file just made.
  const auto existing = registry::existing_registry_path(project);
  Json report = Json::object();
  // Names the file the registry will have even if it does not exist yet, so the write error below
  // can quote it: write_config throws before this value is replaced.
  report["registry"] = (existing ? *existing : registry::registry_path(project)).string();
  report["status"] = "already";
  report["created"] = false;
  report["added_scripts"] = Json::array();
  report["added_stems"] = Json::object();
  report["conflicts"] = Json::array();
  report["dynamic_names"] = Json::array();
  // Stays null when no stem was asked about, which is different from false.
  report["parameterizable"] = nullptr;
  // Shortcut for a stem that is already registered: the project is not scanned and nothing is
  // written, and the status stays "already".
  if (stem && existing) {
    registry::Registry r;
    try {
      r.load(project);
    } catch (const std::exception& e) {
      // Stops before the merge, so a registry that cannot be loaded is reported and left unchanged
      // on disk.
      throw HandoffError(std::string("注册表无法加载，请先修好它: ") + e.what(), "registry_invalid");
    }
    if (r.for_stem(*stem)) {
      report["parameterizable"] = true;
      return report;
    }
  }
  discover::Merged merged;
  try {
    merged = discover::merge(project);
  } catch (const registry::InvalidRegistry& e) {
    throw HandoffError(std::string("注册表读不懂，未做任何改动: ") + e.what(), "registry_invalid");
  } catch (const std::exception& e) {
    throw HandoffError("无法读取图库目录 " + project.string() + ": " + e.what(), "project_unreadable");
  }
  const Json& changes = merged.changes;
  const bool added = !changes["added_scripts"].empty() || !changes["added_stems"].empty();
  // A first registry is written even when the scan found nothing. An existing one is rewritten
  // only if scripts or stems were added; conflicts alone do not touch the file.
  if (!existing || added) {
    try {
      report["registry"] = discover::write_config(project, merged.registry, true).string();
    } catch (const std::exception& e) {
      throw HandoffError("注册表写不进去 " + report["registry"].get<std::string>() + ": " + e.what() +
                             "（图库目录需要可写；换一个目录，或修好它的权限后重试）",
                         "registry_write_failed");
    }
  }
  report["created"] = !existing;
  report["status"] = !existing ? "created" : added ? "merged" : "unchanged";
  report["added_scripts"] = changes["added_scripts"];
  report["added_stems"] = changes["added_stems"];
  std::vector<std::string> conflicts, dynamic;
  if (merged.report.contains("conflicts"))
    for (const auto& [s, claimants] : merged.report["conflicts"].items()) conflicts.push_back(s);
  if (merged.report.contains("scripts"))
    for (const auto& [script, info] : merged.report["scripts"].items())
      if (info.is_object() && info.value("dynamic_names", false)) dynamic.push_back(script);
  report["conflicts"] = sorted_array(conflicts);
  report["dynamic_names"] = sorted_array(dynamic);
  if (stem) {
    bool has = false;
    // Reads the registry again from disk, since the write above may have added the stem. A load
    // that fails here counts as not parameterizable instead of failing the whole call.
    try {
      registry::Registry r;
      r.load(project);
      has = r.for_stem(*stem).has_value();
    } catch (...) {
    }
    report["parameterizable"] = has;
  }
  return report;
}

// ---- Script routes --------------------------------------------------------

void set_local_probe(LocalProbe probe) {
  // Replaces any earlier hook; passing an empty one switches local trial runs off again.
  std::lock_guard<std::mutex> g(g_mu);
  g_local_probe = std::move(probe);
}

// Lists the script's registered figures and how each can be opened. An unreadable registry or an
// unknown script gives an empty array, which resolve_script_route takes as the sign that a trial
// run is needed.
Json script_figures(const fs::path& project, const std::string& script) {
  Json out = Json::array();
  registry::Registry r;
  try {
    r.load(project);
  } catch (...) {
    return out;
  }
  if (!r.entries().contains(script)) return out;
  for (const auto& stem : r.stems_of(script)) {
    std::string id;
    try {
      id = figcapture::runtime_asset_id(script, stem);
    } catch (const std::exception&) {
      // A stem for which no id can be formed is left out on its own; the script's other figures
      // are still listed.
      continue;
    }
    if (!runtimeasset::is_runtime_id(id)) continue;
    const auto meta = runtimeasset::load_metadata(project, id);
    const Json descriptor = meta && meta->is_object() ? meta->value("descriptor", Json(nullptr)) : Json(nullptr);
    const auto original = figcapture::find_original_artifact(project, stem);
    Json f = Json::object();
    f["stem"] = stem;
    // Exactly one of artifact and asset_id is set. The original file is used if it exists, unless
    // the stored descriptor marks the figure as a pyplot capture; then, or without a file, the
    // figure goes by its runtime id.
    if (original && !runtimeasset::is_pyplot_capture(descriptor)) {
      f["artifact"] = *original;
      f["asset_id"] = nullptr;
    } else {
      f["artifact"] = nullptr;
      f["asset_id"] = id;
    }
    // Tells whether metadata is stored for the id. A figure with no artifact and cached false
    // cannot be opened yet, and that makes resolve_script_route run the script.
    f["cached"] = meta.has_value();
    out.push_back(std::move(f));
  }
  return out;
}

// Turns an engine's error record into a HandoffError. The two import-folder cases get their own
// text and return early, without a traceback; other codes keep the record's message, or a general
// one when it has none.
HandoffError map_probe_error(const Json& error) {
  if (!error.is_object())
    return HandoffError(error.is_string() ? error.get<std::string>() : core::dump_json(error), "script_probe_failed");
  std::string code = text(error, "code");
  if (code.empty()) code = "script_probe_failed";
  const Json params = error.contains("params") && error["params"].is_object() ? error["params"] : Json::object();
  Json extras = Json::object();
  // Keeps the code as the probe gave it, because the next step may replace it and the folder
  // checks below depend on the first value.
  const std::string probe_code = code;
  if (code == "missing_dependency") {
    code = "native_run_required";
    extras["probe_code"] = probe_code;
  }
  const std::string module = text(params, "module");
  if (!module.empty()) extras["module"] = module;
  const std::string folder = text(params, "folder");
  // Comes after the missing_dependency rewrite on purpose: a missing module with a named folder is
  // reported as import_folder_unreadable, not as native_run_required.
  if (!folder.empty() && (probe_code == "missing_dependency" || probe_code == "import_folder_unreadable")) {
    Json x = Json{{"folder", folder}, {"probe_code", probe_code}};
    if (!module.empty()) x["module"] = module;
    return HandoffError("脚本加载的项目外文件夹“" + folder +
                            "”读不了（当前账户没有读取权限）。在 Quorvel 界面里打开这张图并按提示安装缺少的依赖，或给这个账户开放该文件夹的读取权限",
                        "import_folder_unreadable", x);
  }
  if (probe_code == "import_folder_abi_mismatch" && !folder.empty()) {
    Json x = Json{{"folder", folder}, {"probe_code", probe_code}, {"abi", text(params, "abi")},
                  {"current", text(params, "current")}};
    if (!module.empty()) x["module"] = module;
    return HandoffError("脚本自带的“" + folder + "”文件夹是为 Python " + text(params, "abi") +
                            " 装的，和当前环境不兼容。在 Quorvel 界面里打开这张图并选“跳过这个文件夹重跑”即可，不需要换 Python",
                        "import_folder_abi_mismatch", x);
  }
  const std::string tb = text(error, "traceback");
  // Keeps the last 2000 bytes, because a Python traceback ends with the exception itself. One of
  // 5000 bytes loses its first 3000.
  if (!tb.empty()) extras["traceback"] = tb.size() > 2000 ? tb.substr(tb.size() - 2000) : tb;
  std::string message = text(error, "message");
  if (message.empty()) message = "试运行失败";
  if (code == "native_run_required")
    message += "；这个项目可能依赖它自己的 Python 环境。先在 Quorvel 设置里选择一个装了所需依赖的渲染环境，或等待后续版本按项目原方式运行";
  return HandoffError(message, code, extras);
}

namespace {

// The trial run in the engine on `port`; nothing when no engine answers.
std::optional<Json> remote_probe(const fs::path& project, const std::string& script, int port) {
  // The one path that returns nothing. Once the version check succeeds each later failure throws,
  // so the caller does not fall back to a local trial run beside a running engine.
  if (!http_json_ok(local_url(port, "/api/version"), std::nullopt, 0.6)) return std::nullopt;
  auto [status, opened] = http_json_status(local_url(port, "/api/projects/open"), Json{{"path", project.string()}});
  // status is optional, and an empty optional is unequal to 200, so a request with no answer is
  // handled here too and reported as "HTTP ?".
  if (status != 200 || !opened || !opened->is_object() || !opened->contains("id") || !(*opened)["id"].is_string()) {
    std::string why = opened ? text(*opened, "error") : "";
    if (why.empty()) why = "HTTP " + (status ? std::to_string(*status) : std::string("?"));
    throw HandoffError("已在运行的 Quorvel 打不开这个项目: " + why, "remote_open_failed");
  }
  const std::string pj = (*opened)["id"].get<std::string>();
  // The trial run executes the user's script, so it is given PROBE_HTTP_TIMEOUT instead of the
  // default request timeout.
  auto [pstatus, answer] = http_json_status(local_url(port, "/api/registry/probe?pj=" + core::percent_encode(pj)),
                                            Json{{"script", script}}, PROBE_HTTP_TIMEOUT);
  if (pstatus == 409 && answer && text(*answer, "code") == "probe_in_progress")
    throw HandoffError("该脚本已有一次试运行在进行中: " + script, "probe_in_progress", Json{{"retryable", true}});
  if (!answer || !answer->is_object() || pstatus != 200) {
    if (answer && answer->is_object() && !text(*answer, "code").empty()) {
      // The HTTP answer keeps its text under "error", while map_probe_error reads "message", so
      // the record is rebuilt before it is mapped.
      Json rec = Json{{"code", text(*answer, "code")}, {"message", text(*answer, "error")},
                      {"params", answer->value("params", Json::object())}};
      throw map_probe_error(rec);
    }
    std::string why = answer ? text(*answer, "error") : "";
    if (why.empty()) why = "试运行请求失败（HTTP " + (pstatus ? std::to_string(*pstatus) : std::string("?")) + "）";
    throw map_probe_error(Json{{"code", "script_probe_failed"}, {"message", why}});
  }
  return *answer;
}

}  // namespace

// Chooses what to open for a script: the stem asked for, the single figure, or a pick among
// several. Returns the target with a report of whether and how a trial run took place. With
// no_probe set, the figures already registered have to do.
std::pair<Target, Json> resolve_script_route(const fs::path& project, const std::string& script,
                                             const std::optional<std::string>& stem_arg, bool no_probe, int port) {
  Json figures = script_figures(project, script);
  Json report = Json{{"performed", false}, {"via", nullptr}, {"entry", nullptr}, {"dropped_figures", 0}};
  // True only if there is at least one figure and each has an output file or stored metadata; one
  // figure lacking both is enough for a new trial run.
  bool routed = !figures.empty();
  for (const auto& f : figures)
    if (f["artifact"].is_null() && !f["cached"].get<bool>()) routed = false;
  if (!routed && !no_probe) {
    std::string via = "remote";
    std::optional<Json> result = remote_probe(project, script, port);
    if (!result) {
      LocalProbe local;
      {
        std::lock_guard<std::mutex> g(g_mu);
        // Copied under the lock and called after it is released, so the hook may take long or even
        // set a new probe without a deadlock.
        local = g_local_probe;
      }
      if (!local) throw HandoffError("这个版本不能在本进程里试运行脚本", "script_probe_failed");
      via = "local";
      result = local(project, script);
    }
    const Json& r = *result;
    const Json stems = r.contains("stems") && r["stems"].is_array() ? r["stems"] : Json::array();
    const bool has_error = r.contains("error") && !r["error"].is_null();
    // An error is fatal here only when no figure came out. A script that drew two figures and then
    // failed goes on, as long as they were registered.
    if (has_error && stems.empty()) throw map_probe_error(r["error"]);
    // Figures were captured but not registered, so nothing could open them. A stem conflict is
    // singled out because its own error says more than the general one.
    if (!stems.empty() && !r.value("registered", false)) {
      if (has_error && r["error"].is_object() && text(r["error"], "code") == "multiple_stem_conflict")
        throw map_probe_error(r["error"]);
      throw HandoffError("试运行捕获到了图，但没能登记成可打开的素材: " + script, "runtime_asset_failed",
                         Json{{"stems", stems}});
    }
    report["performed"] = true;
    report["via"] = via;
    report["entry"] = r.contains("entry") && r["entry"].is_string() ? r["entry"] : Json(nullptr);
    report["dropped_figures"] = r.contains("dropped_figures") && r["dropped_figures"].is_number_integer()
                                    ? r["dropped_figures"].get<long long>()
                                    : 0LL;
    // Read again because the trial run may have registered stems and stored metadata; the list
    // from before the run would be out of date.
    figures = script_figures(project, script);
  }
  if (figures.empty()) {
    if (no_probe)
      throw HandoffError("静态分析解不出这个脚本会产出哪张图: " + script +
                             "（去掉 --no-probe 让 Quorvel 安全地试运行一次，或在素材库的「脚本」区点「运行并发现图」）",
                         "script_no_figure");
    throw HandoffError("脚本跑通了，但没有捕获到任何 Figure: " + script +
                           "（确认它真的创建 matplotlib Figure；出图入口不叫 main 的话，在素材库的脚本详情里能看到试过哪些入口）",
                       "script_no_figure");
  }
  report["figures"] = figures;
  Target t{project.string(), std::nullopt, std::nullopt, std::nullopt};
  std::vector<std::string> stems;
  for (const auto& f : figures) stems.push_back(f["stem"].get<std::string>());
  if (stem_arg) {
    if (!core::contains(stems, *stem_arg)) {
      Json list = Json::array();
      for (auto& s : stems) list.push_back(s);
      throw HandoffError("这个脚本没有产出名为 " + *stem_arg + " 的图（有：" + core::join(stems, ", ") + "）",
                         "invalid_stem", Json{{"stems", list}});
    }
    t.stem = *stem_arg;
  } else if (stems.size() == 1) {
    t.stem = stems[0];
  } else {
    // With several figures and no stem named, the choice is left to the window that opens, which
    // is given the script.
    t.pick = script;
  }
  return {t, report};
}

// ---- Loopback requests ------------------------------------------------------

std::pair<std::optional<int>, std::optional<Json>> http_json_status(const std::string& url,
                                                                    const std::optional<Json>& payload,
                                                                    double timeout) {
  // Both values are empty when there was no answer. An error status with a body that is not JSON
  // keeps its status, so a 502 with an HTML page gives {502, nothing}; a status below 400 with
  // such a body counts as no answer.
  auto r = loopback(url, payload, timeout);
  if (!r) return {std::nullopt, std::nullopt};
  auto body = core::try_parse_json(r->body);
  if (!body) {
    if (r->status >= 400) return {r->status, std::nullopt};
    return {std::nullopt, std::nullopt};
  }
  return {r->status, *body};
}

std::optional<Json> http_json_ok(const std::string& url, const std::optional<Json>& payload, double timeout) {
  auto r = loopback(url, payload, timeout);
  // Unlike http_json_status, this hides why a request failed: no answer, a status outside 200 to
  // 299 and an unparsable body all give nullopt.
  if (!r || r->status < 200 || r->status > 299) return std::nullopt;
  auto body = core::try_parse_json(r->body);
  if (!body) return std::nullopt;
  return *body;
}

// ---- Launch -------------------------------------------------------------------

std::vector<std::string> desktop_app_candidates() { return locate::desktop_app_candidates(locate::current()); }

std::optional<std::string> find_desktop_app() { return locate::find_desktop_app(locate::current()); }

std::vector<std::string> desktop_argv(const std::string& app, const Target& target) {
  std::vector<std::string> argv = {app, "--open", target.project};
  // A stem takes precedence over a script to pick, as in browser_url and launch; the native
  // session is independent and may go with either.
  if (target.stem) {
    argv.push_back("--stem");
    argv.push_back(*target.stem);
  } else if (target.pick) {
    argv.push_back("--pick-script");
    argv.push_back(*target.pick);
  }
  if (target.native) {
    argv.push_back("--native-session");
    argv.push_back(*target.native);
  }
  return argv;
}

std::string browser_url(int port, const Target& target, const std::optional<std::string>& pj) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::vector<std::string> params;
  if (pj) params.push_back("pj=" + core::percent_encode(*pj));
  if (target.stem) params.push_back("open=" + core::percent_encode(*target.stem));
  else if (target.pick) params.push_back("pick=" + core::percent_encode(*target.pick));
  if (!params.empty()) url += "?" + core::join(params, "&");
  return url;
}

// Returns the pids whose executable is exe. Nullopt means that exe could not be resolved or /proc
// could not be opened, which is not the same as an empty list: launch_spawn needs a real list
// before it decides that a process is stuck.
std::optional<std::vector<int>> processes_of(const std::string& exe) {
  std::error_code ec;
  // /proc/<pid>/exe points to the resolved file, so a path that goes through a symlink has to be
  // resolved first or it would match nothing.
  const fs::path want = fs::weakly_canonical(exe, ec);
  if (ec) return std::nullopt;
  std::vector<int> out;
  fs::directory_iterator it("/proc", ec);
  if (ec) return std::nullopt;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code lec;
    const fs::path target = fs::read_symlink(it->path() / "exe", lec);
    if (lec) continue;  // another user's process, or one that has just gone
    if (target == want) out.push_back(std::stoi(name));
  }
  return out;
}

// A status of 0 or more is a plain exit code; a negative one is a signal, reported as 128 plus its
// number as shells do. 3 gives exit_code 3 with a null signal, -15 gives 143 with "SIGTERM", and a
// number not in the table gives a name such as "signal 12".
Json exit_details(int status) {
  static const std::pair<int, const char*> names[] = {{1, "SIGHUP"},   {2, "SIGINT"},   {3, "SIGQUIT"},
                                                      {4, "SIGILL"},   {6, "SIGABRT"},  {8, "SIGFPE"},
                                                      {9, "SIGKILL"},  {10, "SIGBUS"},  {11, "SIGSEGV"},
                                                      {13, "SIGPIPE"}, {14, "SIGALRM"}, {15, "SIGTERM"}};
  if (status >= 0) return Json{{"exit_code", status}, {"signal", nullptr}};
  const int sig = -status;
  std::string name = "signal " + std::to_string(sig);
  for (const auto& [n, s] : names)
    if (n == sig) name = s;
  return Json{{"exit_code", 128 + sig}, {"signal", name}};
}

namespace {

// With null streams and a session of its own, the child neither writes to the caller's terminal
// nor gets its hang-up or Ctrl-C.
core::Process start_detached(const std::vector<std::string>& argv) {
  core::SpawnOptions o;
  o.argv = argv;
  o.stdin_mode = o.stdout_mode = o.stderr_mode = core::Stdio::Null;
  o.new_session = true;
  o.new_process_group = false;
  return core::Process::spawn(o);
}

// Signal 0 delivers nothing and only tests for the process. EPERM means that it exists but may not
// be signalled, so it counts as alive.
bool alive(int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

long long ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

Json desktop_extras(const std::string& app, Json extra = Json::object()) {
  Json x = Json::object();
  x["app"] = app;
  // Only a log that is there to be read is named.
  std::error_code ec;
  auto log = sidecar_log_path();
  x["log_path"] = log && fs::is_regular_file(*log, ec) ? Json(log->string()) : Json(nullptr);
  x["retryable"] = false;
  // Merged last, so a caller's extra can override a default such as retryable.
  for (const auto& [k, v] : extra.items()) x[k] = v;
  return x;
}

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(s * 1000))); }

core::Process start_shell(const std::string& app, const std::vector<std::string>& argv) {
  try {
    return start_detached(argv);
  } catch (const std::exception& e) {
    throw HandoffError("Quorvel 桌面应用启动失败 " + app + ": " + e.what(), "launch_failed", desktop_extras(app));
  }
}

// A started shell that ended with a status other than 0 before it was up.
HandoffError early_exit(const std::string& app, int status) {
  Json d = exit_details(status);
  const std::string msg = d["signal"].is_null()
                              ? "Quorvel 桌面进程在就绪前退出（退出码 " + std::to_string(d["exit_code"].get<int>()) + "）"
                              : "Quorvel 桌面进程在就绪前退出（信号 " + d["signal"].get<std::string>() + "）";
  return HandoffError(msg, "launch_failed", desktop_extras(app, d));
}

// Starts the shell and watches it for LAUNCH_CRASH_WINDOW seconds. An exit with 0 means that it
// passed the target to a running shell, any other exit is a crash, and still running means a new
// window, unless an earlier shell is alive as well.
Json launch_spawn(const std::string& app, const Target& target) {
  const std::vector<std::string> argv = desktop_argv(app, target);
  // Must be listed before the spawn, or the new process would count as one that was already
  // running. If it cannot be listed, the check for a stuck forwarder below is skipped.
  const std::vector<int> before = processes_of(app).value_or(std::vector<int>{});
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<core::Process> proc;
  proc.emplace(start_shell(app, argv));
  Json report = Json::object();
  report["mode"] = "desktop";
  report["app"] = app;
  report["argv"] = argv;
  report["via"] = "spawn";
  while (ms_since(t0) < static_cast<long long>(LAUNCH_CRASH_WINDOW * 1000)) {
    if (auto st = proc->poll()) {
      if (*st == 0) {
        report["handoff"] = "forwarded";
        report["pid"] = nullptr;
        report["ready"] = "forwarder_exited";
        report["ready_ms"] = ms_since(t0);
        return report;
      }
      throw early_exit(app, *st);
    }
    sleep_s(LAUNCH_POLL);
  }
  const int pid = proc->pid();
  // A shell still running after the window is either the new main window or a forwarder that
  // cannot reach the earlier shell. It is taken for the latter only if a process from the first
  // list is still there.
  if (!before.empty()) {
    auto now = processes_of(app);
    bool earlier_alive = false;
    if (now)
      for (int p : before)
        if (p != pid && std::find(now->begin(), now->end(), p) != now->end() && alive(p)) earlier_alive = true;
    if (now && earlier_alive) {
      ::kill(pid, SIGTERM);
      bool gone = false;
      for (double w = 0; w < LAUNCH_REAP_WINDOW && !gone; w += LAUNCH_POLL) {
        // poll also collects the exit status. Without that, the ended child would remain as a
        // zombie and still look present.
        if (proc->poll()) gone = true;
        else sleep_s(LAUNCH_POLL);
      }
      // The process ignored TERM for LAUNCH_REAP_WINDOW, so it is killed, and the wait after that
      // is bounded as well.
      if (!gone) {
        ::kill(pid, SIGKILL);
        proc->wait_for(std::chrono::milliseconds(static_cast<int>(LAUNCH_REAP_WINDOW * 1000)));
      }
      throw HandoffError(
          "Quorvel 桌面应用已在运行，但把这次交接转发给它的进程卡住了（6s 内没有退出），已结束该进程。多半是当前环境（受限沙箱）挡住了进程间转发，请在沙箱外重新运行同一条交接命令。",
          "launch_failed", desktop_extras(app, Json{{"reason", "forward_stuck"}}));
    }
  }
  report["handoff"] = "launched";
  report["pid"] = pid;
  report["ready"] = "process_alive";
  report["ready_ms"] = ms_since(t0);
  return report;
}

// Opens the system browser at the address; a browser that cannot be
// started is not a failure of the hand-off.
void open_system_browser(const std::string& url) {
  try {
    core::Process p = start_detached({"xdg-open", url});
    // Waits at most five seconds and ignores the exit status, so a slow xdg-open cannot hold up
    // the launch for long.
    p.wait_for(std::chrono::seconds(5));
  } catch (const std::exception&) {
  }
}

// Whether this session names a display a new window can open on.
bool display_named() { return core::env_nonempty("DISPLAY") || core::env_nonempty("WAYLAND_DISPLAY"); }

// The session bus a process was started on, from its environment (empty
// when it names none or cannot be read).
std::string session_bus_of(int pid) {
  // Entries in environ are separated by NUL bytes, not newlines, hence the binary mode and the
  // '\0' delimiter.
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string key = "DBUS_SESSION_BUS_ADDRESS=";
  for (std::string entry; std::getline(in, entry, '\0');)
    if (entry.compare(0, key.size(), key) == 0) return entry.substr(key.size());
  return "";
}

// Whether a shell of this program runs that a second launch would reach:
// it hands the target over the session bus, so only a shell of this user on
// this session's bus takes it and shows it on its own display. Shells of
// other sessions (and a launch without a bus, which reaches none) do not.
bool shell_running(const std::string& app) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return false;
  const auto pids = processes_of(app);
  if (!pids) return false;
  for (int pid : *pids) {
    struct stat st {};
    // /proc/<pid> belongs to the process's user. A pid that vanished since the listing fails the
    // stat and is skipped like another user's.
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
    if (session_bus_of(pid) == bus) return true;
  }
  return false;
}

HandoffError no_display(const std::string& app) {
  return HandoffError(
      "这里没有图形显示（DISPLAY 与 WAYLAND_DISPLAY 都没设），Quorvel 桌面应用开不了窗口，也没有已在运行的窗口可以转交；请在图形会话里再运行同一条命令。",
      "launch_failed", desktop_extras(app, Json{{"reason", "no_display"}}));
}

}  // namespace

// "desktop" must use the app or fail, "browser" skips it, and "auto" tries the app and falls
// through to the browser when it is missing or cannot show a window. An error from launch_spawn
// does not fall through; it reaches the caller.
Json launch(const Target& target, const std::string& prefer, int port) {
  if (prefer != "auto" && prefer != "desktop" && prefer != "browser")
    throw HandoffError("未知的唤起方式: " + prefer, "bad_launch_mode");
  if (prefer != "browser") {
    if (auto app = find_desktop_app()) {
      // Without a display no new window can open: only a running shell can
      // take the target; else a browser engine does, unless the desktop
      // app was asked for.
      if (display_named() || shell_running(*app)) return launch_spawn(*app, target);
      if (prefer == "desktop") throw no_display(*app);
    } else if (prefer == "desktop")
      throw HandoffError(
          "没找到 Quorvel 桌面应用。装一个（GitHub Releases），或用 QUORVEL_DESKTOP_APP 指到它的可执行文件，或去掉 --desktop 走浏览器模式。",
          "desktop_missing");
  }
  // An engine that already answers on the port is reused: the project is opened in it and the
  // browser sent there, rather than a second engine being started on the same port.
  if (http_json_ok(local_url(port, "/api/version"), std::nullopt, 0.6)) {
    auto [status, opened] = http_json_status(local_url(port, "/api/projects/open"), Json{{"path", target.project}});
    if (opened && opened->is_object() && opened->contains("error")) {
      const Json& e = (*opened)["error"];
      throw HandoffError("已在运行的 Quorvel 打不开这个项目: " + (e.is_string() ? e.get<std::string>() : core::dump_json(e)),
                         "remote_open_failed");
    }
    // Stays empty if the answer carries no string id; the browser is then opened without a pj
    // parameter.
    std::optional<std::string> pj;
    if (opened && opened->is_object() && opened->contains("id") && (*opened)["id"].is_string())
      pj = (*opened)["id"].get<std::string>();
    const std::string url = browser_url(port, target, pj);
    auto nonce = credentials::relaunch_nonce(port, 3.0);
    // The nonce goes in the fragment, which browsers do not send in HTTP requests. The URL
    // returned below leaves it out, so it does not end up in the report.
    open_system_browser(nonce ? url + "#dnonce=" + *nonce : url);
    return Json{{"mode", "browser-existing"}, {"url", url}};
  }
  std::vector<std::string> argv = {core::self_executable(), "--figures", target.project, "--port",
                                   std::to_string(port)};
  if (target.stem) {
    argv.push_back("--open-stem");
    argv.push_back(*target.stem);
  } else if (target.pick) {
    argv.push_back("--open-pick");
    argv.push_back(*target.pick);
  }
  try {
    // Returns once the process has been started, without waiting for it to listen; the URL in the
    // answer may not respond yet.
    start_detached(argv);
  } catch (const std::exception& e) {
    throw HandoffError(std::string("Quorvel 启动失败: ") + e.what(), "launch_failed");
  }
  return Json{{"mode", "browser-new"}, {"argv", argv}, {"url", browser_url(port, target, std::nullopt)}};
}

DesktopWake::DesktopWake(core::Process process, std::string app) : process_(std::move(process)), app_(std::move(app)) {}

// Never blocks, so it can be called again and again while waiting for the window. ended_ is set
// before the throw, so a failed start is reported once and later calls return quietly; an exit
// with 0 is no error.
void DesktopWake::check() {
  if (ended_) return;
  const auto status = process_.poll();
  if (!status) return;
  ended_ = true;
  if (*status != 0) throw early_exit(app_, *status);
}

// The counterpart of launch_spawn for callers that do their own waiting: it returns right after
// the start, and an early crash shows up through DesktopWake::check.
std::shared_ptr<DesktopWake> wake_desktop(const std::string& app, const Target& target) {
  if (!display_named() && !shell_running(app)) throw no_display(app);
  return std::make_shared<DesktopWake>(start_shell(app, desktop_argv(app, target)), app);
}

// A relative XDG_DATA_HOME is ignored and HOME is used instead; with neither there is no path. The
// file may not exist, which is why desktop_extras checks it before naming it.
std::optional<fs::path> sidecar_log_path() {
  std::optional<fs::path> base;
  if (auto x = core::env_nonempty("XDG_DATA_HOME"); x && fs::path(*x).is_absolute())
    base = without_trailing_separators(*x);
  else if (auto h = core::env_nonempty("HOME"))
    base = without_trailing_separators(*h) / ".local" / "share";
  if (!base) return std::nullopt;
  return *base / brand::DESKTOP_BUNDLE_ID / "logs" / "sidecar.log";
}

}  // namespace quorvel::handoff
