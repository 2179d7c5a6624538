/*
 * Installs, checks, upgrades and removes the Quorvel plug-in in the user's Codex by driving the
 * codex command, and reports the outcome as a list of step records. Install, doctor and upgrade
 * share run_pipeline, which hands one Run through the CLI, marketplace, plugin, locate, canvas,
 * engine, interpreter and health steps in that order and stops at the first failure, because later
 * steps use what earlier ones stored there. The CLI step must come first, since it sets the path
 * that run_codex starts. Codex's state is asked for as JSON, with the plain text listing as
 * fallback or supplement. Where Codex cannot start git, the marketplace step turns to the archive
 * channel in codexarchive.
 */
#include "quorvel/aihosts/codexinstall.h"

#include "core/atomicio.h"
#include "core/filelock.h"
#include "core/hashing.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/ai/agents/agentplatform.h"
#include "quorvel/ai/agents/agents.h"
#include "quorvel/aihosts/codexarchive.h"
#include "quorvel/aihosts/codexlauncher.h"
#include "quorvel/aihosts/pluginmanifest.h"
#include "quorvel/base/brand.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>

namespace quorvel::aihosts::codexinstall {

namespace {

namespace ap = agentplatform;
namespace pm = pluginmanifest;

// Builds one step record. Empty detail and code leave their keys out altogether, so emit tells "no
// detail" from a detail by the key's presence.
Json step(const std::string& name, bool ok, bool skipped = false, const std::string& detail = "",
          const std::string& code = "") {
  Json s{{"step", name}, {"ok", ok}, {"skipped", skipped}};
  if (!detail.empty()) s["detail"] = detail;
  if (!code.empty()) s["error_code"] = code;
  return s;
}

// Keeps the end of a command's output rather than the start, since tools usually print the
// decisive error last.
std::string tail(const std::string& s, size_t n) { return core::utf8_suffix(s, n); }

struct Ran {
  int code = 0;
  std::string out;
};

// Written only by cli_step and read by run_codex, so cli_step has to succeed before any step that
// asks Codex something; until then it is empty and there is no program to start. It is shared by
// the whole file, so two pipelines in one process would use the same value.
std::string codex_path;  // the CLI found for this run

// The arguments go over as a list, not as a shell line, so folder names with spaces need no
// quoting here. A caller has to look at code before it believes out.
Ran run_codex(const std::vector<std::string>& args, int timeout_s = 180) {
  std::vector<std::string> argv = {codex_path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = codexlauncher::run(argv, timeout_s, ai_agents::spawn_env(codex_path));
  return {r.code, r.out};
}

// Finds the JSON object in output that may carry other text, in three tries: the whole text, the
// text from the first brace on, then single lines from the last one upwards. For "warning: x"
// followed by a line {"a":1} the second try succeeds; if the warning itself holds a brace, that
// try fails and the last line is still found. Values that are not objects are refused, because
// callers look up keys at once.
std::optional<Json> read_answer(const std::string& out) {
  if (auto v = core::try_parse_json(out); v && v->is_object()) return v;
  if (auto p = out.find('{'); p != std::string::npos)
    if (auto v = core::try_parse_json(out.substr(p)); v && v->is_object()) return v;
  auto lines = core::split(out, '\n');
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (auto v = core::try_parse_json(core::trim(*it)); v && v->is_object()) return v;
  return std::nullopt;
}

// Empty pieces are dropped, so column padding in a listing does not shift the positions: w[0] is
// the first column's first word however wide the gaps are.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  for (auto& w : core::split_unicode_space(s))
    if (!w.empty()) out.push_back(w);
  return out;
}

// Ends the message for a query that gave no answer. The noun is set into the closing sentence,
// which tells the user that the state could not be learned, as opposed to Codex having answered
// no. The advice about node comes in front of it only when the output shows that node is missing.
std::string unknown_hint(const std::string& out, const std::string& noun) {
  // node has to stand before the error phrase on the same line: "env: node: No such file or
  // directory" matches, "codex: not found" does not.
  static const std::regex node(R"(node.*(No such file|not found|not recognized|不是内部或外部命令))", std::regex::icase);
  std::string hint;
  for (const auto& line : core::split(out, '\n'))
    if (std::regex_search(line, node)) {
      hint = "。npm 装的 codex 要靠 node 才能跑，而搜索路径上找不到 node（常见的 Homebrew、npm 全局、nvm、volta 目录已经加过了）：请把 node 所在的文件夹加进 PATH，或改用 Codex 的原生安装包";
      break;
    }
  return hint + "。这不等于没" + noun + "：是问不到，不是 Codex 答了「没有」。";
}

// ---------------------------------------------------------------- states

struct Marketplace {
  // One of unknown, absent or registered. It starts as unknown so that a failed query is never
  // read as absent, which would make an install try to add the marketplace.
  std::string state = "unknown";
  Json source_type = nullptr, source = nullptr, root = nullptr;
  std::string detail;
};

// Asks for JSON first and reads the text listing if that call fails or its answer has no
// marketplaces array. The text form yields only the root, so source_type and source stay null and
// describe_source falls back to its short wording. detail is filled only when both calls fail.
Marketplace marketplace_state() {
  Marketplace m;
  Ran j = run_codex({"plugin", "marketplace", "list", "--json"});
  if (j.code == 0)
    if (auto v = read_answer(j.out); v && (*v)["marketplaces"].is_array()) {
      m.state = "absent";
      for (const auto& e : (*v)["marketplaces"])
        if (core::json_at(e, "name") == Json("quorvel")) {
          m.state = "registered";
          const Json& src = core::json_at(e, "marketplaceSource");
          m.source_type = core::json_at(src, "sourceType");
          m.source = core::json_at(src, "source");
          m.root = core::json_at(e, "root");
        }
      return m;
    }
  Ran t = run_codex({"plugin", "marketplace", "list"});
  if (t.code != 0) {
    m.detail = tail(t.out, 300);
    return m;
  }
  // The listing ran, so from here on a missing row counts as a real "not registered".
  m.state = "absent";
  for (const auto& line : core::split(t.out, '\n')) {
    auto w = words(line);
    if (!w.empty() && w[0] == "quorvel") {
      m.state = "registered";
      std::string rest = core::trim(line);
      // Takes everything after the name instead of the second word, so a root with spaces stays
      // whole: "quorvel   /home/u/my market" gives "/home/u/my market".
      m.root = core::trim(rest.substr(std::string("quorvel").size()));
      break;
    }
  }
  return m;
}

struct Plugin {
  // One of unknown, absent, available or installed. Available means that Codex lists the plug-in
  // but has not installed it, the one state besides a reinstall in which plugin_step runs an add.
  std::string state = "unknown";
  Json version = nullptr, enabled = nullptr, source = nullptr, path = nullptr;
  std::string detail;
};

// Runs both listings even when the JSON one answers, because path is read only from the text
// table. What the JSON gave for state and version is kept, except that an absent verdict may be
// corrected by a row in the table. If the text call fails, the JSON result stands without a path.
Plugin plugin_state() {
  Plugin p;
  Ran j = run_codex({"plugin", "list", "-m", "quorvel", "--json"});
  if (j.code == 0)
    if (auto v = read_answer(j.out); v && (*v)["installed"].is_array()) {
      p.state = "absent";
      // The installed list is searched first and the first hit ends the search, so an entry that
      // stands in both lists is described by its installed one.
      for (const char* list : {"installed", "available"}) {
        bool hit = false;
        for (const auto& e : core::json_at(*v, list))
          if (core::json_at(e, "pluginId") == Json(brand::CODEX_PLUGIN_REF)) {
            // The entry's own flag decides, not the list it was found in: an entry under installed
            // whose flag is not true is reported as available.
            p.state = core::json_at(e, "installed") == Json(true) ? "installed" : "available";
            p.version = core::json_at(e, "version");
            p.enabled = core::json_at(e, "enabled");
            p.source = core::json_at(e, "source");
            hit = true;
            break;
          }
        if (hit) break;
      }
    }
  Ran t = run_codex({"plugin", "list", "-m", "quorvel"});
  if (t.code != 0) {
    // A JSON verdict is still good when only the text call failed, so the error text is kept just
    // for the case where neither call answered.
    if (p.state == "unknown") p.detail = tail(t.out, 300);
    return p;
  }
  size_t path_col = std::string::npos;
  bool row = false;
  for (const auto& line : core::split(t.out, '\n')) {
    if (core::starts_with(line, "PLUGIN") && line.find("PATH") != std::string::npos) {
      // The header's offset tells where the path begins in the rows below it. Cutting a row there,
      // rather than picking a word, keeps paths with spaces whole. Without such a header, path
      // stays null.
      path_col = line.find("PATH");
      continue;
    }
    auto w = words(line);
    if (w.empty() || w[0] != brand::CODEX_PLUGIN_REF) continue;
    row = true;
    if (p.state == "unknown" || p.state == "absent") {
      // Judges by the text right after the plug-in's id, so "installed, enabled" gives installed
      // while "not installed" gives available.
      std::string after = core::to_lower_ascii(core::trim(line.substr(line.find(w[0]) + w[0].size())));
      p.state = core::starts_with(after, "installed") ? "installed" : "available";
    }
    if (path_col != std::string::npos && line.size() > path_col) {
      std::string path = core::trim(line.substr(path_col));
      if (!path.empty()) p.path = path;
    }
    // Used only when the JSON gave no version. The whole word has to be three numbers with dots:
    // 1.4.2 is taken, v1.4.2 and 1.4.2-beta are passed over.
    if (p.version.is_null() && w.size() >= 4)
      for (size_t i = 1; i < w.size(); ++i)
        if (std::regex_match(w[i], std::regex(R"(\d+\.\d+\.\d+)"))) {
          p.version = w[i];
          break;
        }
    break;
  }
  // The text call succeeded without a row for the plug-in, which turns unknown into absent; a
  // verdict from the JSON is left alone.
  if (!row && p.state == "unknown") p.state = "absent";
  return p;
}

// registered is false for both absent and unknown; a reader who must tell them apart has to use
// state.
Json marketplace_json(const Marketplace& m, bool recovered) {
  return Json{{"registered", m.state == "registered"}, {"state", m.state}, {"source_type", m.source_type},
              {"source", m.source}, {"root", m.root}, {"recovered_from_backup", recovered}};
}

// plugin_step passes null for install_dir, because the folder is known only after locate_step,
// which then fills in that one key.
Json plugin_json(const Plugin& p, const Json& install_dir) {
  return Json{{"state", p.state}, {"version", p.version}, {"enabled", p.enabled},
              {"source", p.source}, {"path", p.path}, {"install_dir", install_dir}};
}

// Compares whole strings, so another spelling of the same address counts as custom. The result
// only picks the wording in describe_source; what an upgrade may touch is decided by the channel.
bool official_source(const Json& source) {
  if (!source.is_string()) return false;
  const std::string s = source.get<std::string>();
  return s == brand::REPO_URL || s == brand::CODEX_PLUGIN_SOURCE_URL() || s == brand::CODEX_MARKETPLACE();
}

// The archive channel is tested before the source, because that marketplace is registered from a
// local folder and would otherwise be called a custom source.
std::string describe_source(const Marketplace& m, const std::string& channel) {
  if (m.source.is_null()) return "已登记";
  std::string type = m.source_type.is_string() ? m.source_type.get<std::string>() : "?";
  std::string src = m.source.is_string() ? m.source.get<std::string>() : m.source.dump();
  std::string origin = channel == "stable-archive" ? "官方发行分支的压缩包"
                       : official_source(m.source) ? "官方源"
                                                   : "自定义来源（不改）";
  return "已登记：" + type + " " + src + "（" + origin + "）";
}

// Begins with a full stop because it is appended to an error sentence that has not been closed.
std::string manual_steps() {
  return "。手动接入：从 " + codexarchive::archive_url() +
         " 下载压缩包并解开，用 `codex plugin marketplace add <解开后的顶层文件夹>` 把它登记成本地市场，再 `codex plugin add " +
         brand::CODEX_PLUGIN_REF + "`；Windows 上的逐步说明见 Quorvel 文档。";
}

// Brings two spellings of a folder to one form for comparison: /data/a/../b and /data/b both
// become /data/b, and symbolic links are resolved. Parts that do not exist are allowed; if
// resolving fails, the text is compared as given.
std::string real_key(const std::string& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p : r.string();
}

// ---------------------------------------------------------------- pipeline

struct Run {
  // apply allows the steps to change things; without it they report what is missing. run_pipeline
  // sets apply whenever upgrade is set, so the steps need not handle an upgrade without it.
  bool apply = false, upgrade = false;
  Json steps = Json::array();
  // The keys exist from the start, so a run that stops early still shows them, as null. reinstall
  // is more than a report: the marketplace step sets it and plugin_step acts on it.
  Json summary{{"marketplace", nullptr}, {"channel", nullptr}, {"plugin", nullptr}, {"canvas", nullptr},
               {"engine", nullptr}, {"archive", nullptr}, {"reinstall", false}};
  Marketplace market;
  std::string channel = "unknown";
  Json channel_source = nullptr;
  // Filled only when this run fetched the archive; plugin_step compares the installed version with
  // it.
  std::optional<Json> snapshot;
  std::optional<fs::path> install_dir;
  // Stays empty for an older release without a manifest. canvas_step then checks in legacy mode
  // and health_step has no minimum engine version to compare with.
  std::optional<Json> manifest;
  // Returns the step's ok so that a step function can end with it; a step that is skipped but ok
  // lets the pipeline go on. The flag is read before the move, since s must not be relied on
  // afterwards.
  bool add(Json s) {
    bool ok = core::json_bool(s, "ok");
    steps.push_back(std::move(s));
    return ok;
  }
};

// Derives the channel from the root in r.market, so it has to be called again each time the
// marketplace state is read anew. Without a root the channel is unknown.
void set_channel(Run& r) {
  auto c = r.market.root.is_string() ? codexarchive::plugin_channel(r.market.root.get<std::string>())
                                     : codexarchive::Channel{"unknown", nullptr};
  r.channel = c.channel;
  r.channel_source = c.source;
  r.summary["channel"] = Json{{"channel", c.channel}, {"source", c.source}};
}

std::string snapshot_text(const Json& s) {
  std::string commit = s["commit"].is_string() ? s["commit"].get<std::string>().substr(0, 12) : "?";
  std::string t = "发行分支 plugin-stable 的压缩包（提交 " + commit + "，插件 " + core::json_str(s, "version") +
                  "，已按随包清单逐文件核对，content_digest 与 " + core::json_str(s, "release_tag") +
                  " 附带的构建清单一致），本地市场目录 " + core::json_str(s, "root");
  auto left = core::json_strings(s["leftovers"]);
  if (!left.empty()) t += "；这些一次性目录没删掉，下次运行会再清：" + core::join(left, "、");
  return t;
}

// Replaces the failed git registration: fetch and check the archive, register its folder as a
// local marketplace, then read the state back. why carries Codex's git error, so that a failed
// download still tells the user what led to it.
bool archive_step(Run& r, const std::string& why) {
  Json snap;
  try {
    snap = codexarchive::fetch_stable_snapshot();
  } catch (const codexarchive::ArchiveError& e) {
    return r.add(step("marketplace", false, false,
                      "Codex 启动不了 git（" + why + "），从代码托管站下载发行分支的压缩包也失败了：" + e.what() +
                          manual_steps(),
                      "marketplace_add_failed"));
  }
  // Recorded before the folder is registered, so the summary names the downloaded snapshot even if
  // Codex then refuses it.
  r.summary["archive"] = snap;
  r.snapshot = snap;
  Ran add = run_codex({"plugin", "marketplace", "add", core::json_str(snap, "root")});
  if (add.code != 0)
    return r.add(step("marketplace", false, false,
                      "压缩包已下载并核对，但 Codex 没能把它登记成本地市场：" + tail(add.out, 400) + manual_steps(),
                      "marketplace_add_failed"));
  r.market = marketplace_state();
  r.summary["marketplace"] = marketplace_json(r.market, false);
  set_channel(r);
  return r.add(step("marketplace", true, false, "本机没有能用的 git，已改用" + snapshot_text(snap)));
}

// An upgrade depends on the channel: an archive marketplace is fetched again, a local or custom
// one is left alone, and the rest are refreshed by Codex itself.
bool upgrade_marketplace_step(Run& r) {
  if (r.channel == "stable-archive") {
    std::string managed = codexarchive::archive_marketplace_dir().string();
    // fetch_stable_snapshot takes no target and fills its own managed folder. A marketplace
    // registered from some other folder would gain nothing from it, so that case is refused before
    // the download.
    if (!r.market.root.is_string() || real_key(r.market.root.get<std::string>()) != real_key(managed))
      return r.add(step("marketplace", false, false,
                        "这个本地市场不是 quorvel codex install 建的，不覆盖它" + manual_steps(),
                        "marketplace_add_failed"));
    Json snap;
    try {
      snap = codexarchive::fetch_stable_snapshot();
    } catch (const codexarchive::ArchiveError& e) {
      return r.add(step("marketplace", false, false, e.what(), "marketplace_add_failed"));
    }
    r.summary["archive"] = snap;
    r.snapshot = snap;
    bool changed = core::json_bool(snap, "changed");
    // New files in the marketplace folder do not replace the copy Codex has already installed, so
    // a changed snapshot makes plugin_step add the plug-in again.
    r.summary["reinstall"] = changed;
    if (!changed) return r.add(step("marketplace", true, true, "已是最新：" + snapshot_text(snap)));
    return r.add(step("marketplace", true, false, "已更新为" + snapshot_text(snap)));
  }
  // Counts as ok and skipped, so the installed plug-in and its engine are still checked for users
  // with their own source.
  if (r.market.source_type == Json("local") || r.channel == "custom")
    return r.add(step("marketplace", true, true, describe_source(r.market, r.channel) + "；不是官方发行通道，不替你升级"));
  Ran up = run_codex({"plugin", "marketplace", "upgrade", "quorvel"});
  if (up.code != 0) return r.add(step("marketplace", false, false, tail(up.out, 400), "marketplace_add_failed"));
  std::string out = tail(up.out, 200);
  return r.add(step("marketplace", true, false, out.empty() ? "已刷新 git 市场快照" : out));
}

bool marketplace_step(Run& r) {
  r.market = marketplace_state();
  bool recovered = false;
  // Repairs a managed folder before anything looks into it. Doctor does not get here, because the
  // repair may rename or delete folders.
  if ((r.apply || r.upgrade) && r.market.state == "registered" && r.market.root.is_string()) {
    auto rec = codexarchive::recover_managed_marketplace(r.market.root.get<std::string>());
    recovered = rec.restored;
    // Stops only if the folder is gone, nothing was restored and something could not be cleared
    // away. Leftovers beside an existing folder do not block the run.
    if (!rec.exists && !rec.stuck.empty() && !rec.restored)
      return r.add(step("marketplace", false, false,
                        "本地市场 " + r.market.root.get<std::string>() + " 不见了，一次性目录也没能收拾：" +
                            core::join(rec.stuck, "、") + "——可能另一个安装正在跑，或杀毒软件占着备份",
                        "marketplace_add_failed"));
  }
  r.summary["marketplace"] = marketplace_json(r.market, recovered);
  // Comes after the recovery, so the channel is judged with the restored folder in place.
  if (r.market.state == "registered") set_channel(r);
  if (r.market.state == "unknown")
    return r.add(step("marketplace", false, false,
                      "`codex plugin marketplace list` 跑不出结论，登记状态不明：" +
                          (r.market.detail.empty() ? std::string("（零输出）") : r.market.detail) +
                          unknown_hint(r.market.detail, "登记"),
                      "marketplace_state_unknown"));
  // An already registered marketplace is never registered again: an upgrade goes its own way,
  // while install and doctor only describe it, adding advice for some channels.
  if (r.market.state == "registered") {
    if (r.upgrade) return upgrade_marketplace_step(r);
    std::string d = describe_source(r.market, r.channel);
    if (r.channel == "legacy-local") d += "；这是旧的本地来源，运行 `codex plugin marketplace upgrade quorvel` 换到发行通道";
    else if (r.channel == "stable") d += "；插件来源 = 发行分支 plugin-stable";
    else if (r.channel == "stable-archive")
      d += "；这是发行分支的压缩包做成的本地市场，本地市场没有 `codex plugin marketplace upgrade`，升级请用 `quorvel codex upgrade`";
    return r.add(step("marketplace", true, true, d));
  }
  if (!r.apply) return r.add(step("marketplace", false, false, "未登记", "marketplace_add_failed"));
  std::vector<std::string> add = {"plugin", "marketplace", "add", brand::CODEX_MARKETPLACE()};
  // Each path gets its own flag: paths a and b become --sparse a --sparse b.
  for (const char* p : brand::CODEX_SPARSE_PATHS) {
    add.push_back("--sparse");
    add.push_back(p);
  }
  Ran a = run_codex(add);
  if (a.code != 0) {
    // Only a git that could not be started leads to the archive; other errors are reported as they
    // are. The word boundary keeps "failed to run github-helper" from matching, while "Failed to
    // run git: not found" does, whatever its case.
    static const std::regex nogit(R"(failed to run git\b)", std::regex::icase);
    if (std::regex_search(a.out, nogit)) return archive_step(r, tail(a.out, 200));
    return r.add(step("marketplace", false, false, tail(a.out, 400), "marketplace_add_failed"));
  }
  // The add command's output is not parsed, so the root and source that set_channel needs are read
  // back from Codex.
  r.market = marketplace_state();
  r.summary["marketplace"] = marketplace_json(r.market, false);
  set_channel(r);
  return r.add(step("marketplace", true, false, "已登记"));
}

// Hands the plug-in's state back through p, because locate_step needs its version and path. An
// installed plug-in is left as it is unless a reinstall is due.
bool plugin_step(Run& r, Plugin& p) {
  p = plugin_state();
  r.summary["plugin"] = plugin_json(p, nullptr);
  if (p.state == "unknown")
    return r.add(step("plugin", false, false,
                      "`codex plugin list` 跑不出结论，安装状态不明：" +
                          (p.detail.empty() ? std::string("（零输出）") : p.detail) + unknown_hint(p.detail, "装"),
                      "plugin_state_unknown"));
  bool reinstall = core::json_bool(r.summary, "reinstall");
  // Catches an installed copy that lags behind an unchanged archive, for instance when an earlier
  // run swapped the folder but failed to add the plug-in: with 1.3.0 in the snapshot and 1.2.0
  // installed, it is reinstalled.
  if (p.state == "installed" && !reinstall && r.snapshot && p.version.is_string() &&
      core::json_text(*r.snapshot, "version") && core::json_str(*r.snapshot, "version") != p.version.get<std::string>()) {
    reinstall = true;
    r.summary["reinstall"] = true;
  }
  if (p.state == "installed" && !reinstall) {
    std::string v = p.version.is_string() ? p.version.get<std::string>() : "?";
    std::string d = "已安装 " + v + (p.path.is_string() ? "（" + p.path.get<std::string>() + "）" : "");
    return r.add(step("plugin", true, true, d));
  }
  // Codex lists the plug-in neither as installed nor as available, so an add is not even tried;
  // the user gets the likely causes instead.
  if (p.state == "absent")
    return r.add(step("plugin", false, false,
                      "市场已登记，但 Codex 没列出这个插件：多半是这个 Codex 不认市场条目的来源类型（发行通道用 git-subdir，要较新的 "
                      "Codex），或者市场快照旧了。先跑 `codex plugin marketplace upgrade quorvel`，不行再升级 Codex",
                      "plugin_source_unsupported"));
  if (!r.apply) return r.add(step("plugin", false, false, "未安装", "plugin_add_failed"));
  // Taken now because p is overwritten after the add, and the message shows both versions.
  std::string before = p.state == "installed" && p.version.is_string() ? p.version.get<std::string>() : "";
  bool was_installed = p.state == "installed";
  Ran a = run_codex({"plugin", "add", brand::CODEX_PLUGIN_REF});
  if (a.code != 0) return r.add(step("plugin", false, false, tail(a.out, 400), "plugin_add_failed"));
  // Read again so that the summary and locate_step work with the new version and path instead of
  // the old ones.
  p = plugin_state();
  r.summary["plugin"] = plugin_json(p, nullptr);
  if (was_installed)
    return r.add(step("plugin", true, false,
                      "已重装：" + (before.empty() ? std::string("?") : before) + " → " +
                          (p.version.is_string() ? p.version.get<std::string>() : std::string("?"))));
  return r.add(step("plugin", true, false, "已安装"));
}

// Settles which folder holds the installed copy, from the strongest sign to the weakest: the one
// cache folder named after the reported version, the path Codex reported, then a sole cache
// folder. With 1.2.0 and 1.3.0 cached and 1.3.0 reported, the second is chosen. Success adds no
// step; failure is reported under the plugin step's name.
bool locate_step(Run& r, const Plugin& p) {
  auto dirs = cached_plugin_dirs();
  std::optional<fs::path> chosen;
  if (p.version.is_string()) {
    std::vector<fs::path> same;
    for (const auto& d : dirs)
      if (d.filename() == p.version.get<std::string>()) same.push_back(d);
    if (same.size() == 1) chosen = same[0];
  }
  if (!chosen && p.path.is_string()) {
    fs::path reported = ap::expand_home(p.path.get<std::string>());
    std::error_code ec;
    auto pj = atomicio::try_read_file(reported / ".codex-plugin" / "plugin.json");
    auto v = pj ? core::try_parse_json(*pj) : std::nullopt;
    // The reported path counts only if it is a folder whose plugin.json carries the plug-in's
    // name; otherwise the search goes on.
    if (fs::is_directory(reported, ec) && v && core::json_at(*v, "name") == Json("quorvel")) chosen = reported;
  }
  if (!chosen && dirs.size() == 1) chosen = dirs[0];
  // With several candidates left, no guess is made, because the later steps check this folder and
  // run its server.py.
  if (!chosen) {
    std::string d;
    if (dirs.empty())
      d = "Codex 的插件缓存里没有这个插件" +
          (p.path.is_string() ? "（plugin list 报的路径是「" + p.path.get<std::string>() + "」）" : std::string());
    else {
      std::vector<std::string> s;
      for (const auto& x : dirs) s.push_back(x.string());
      d = "Codex 的插件缓存里有好几份，分不清用的是哪一份：" + core::join(s, "、");
    }
    return r.add(step("plugin", false, false, d, "plugin_install_ambiguous"));
  }
  r.install_dir = chosen;
  r.summary["plugin"]["install_dir"] = chosen->string();
  return true;
}

// The copy is checked against its build manifest before anything of it runs.
bool canvas_step(Run& r) {
  if (!r.install_dir) {
    r.summary["canvas"] = Json{{"complete", false}, {"reason", "找不到已装的插件"}};
    return r.add(step("canvas", false, false, "找不到已装的插件，无从检查画布", "canvas_incomplete"));
  }
  try {
    r.manifest = pm::read_manifest(*r.install_dir);
  } catch (const pm::ManifestError& e) {
    r.summary["canvas"] = Json{{"complete", false}, {"reason", e.what()}};
    return r.add(step("canvas", false, false, std::string("随包清单坏了：") + e.what(), "canvas_incomplete"));
  }
  pm::VerifyOptions o;
  o.installed = true;
  // A missing manifest is not an error but marks an older release; a manifest that is there but
  // cannot be read has already failed above.
  o.legacy = !r.manifest;
  auto problems = pm::verify_dir(*r.install_dir, o);
  std::string reason = core::join(problems, "；");
  // Written before the result is judged, so the summary holds the full reason even though the
  // step's message shortens it.
  r.summary["canvas"] = Json{{"complete", problems.empty()},
                             {"reason", problems.empty() ? Json(nullptr) : Json(reason)},
                             {"verified_against_manifest", r.manifest.has_value()},
                             {"min_quorvel_version", r.manifest ? (*r.manifest)["min_quorvel_version"] : Json(nullptr)},
                             {"content_digest", r.manifest ? (*r.manifest)["content_digest"] : Json(nullptr)},
                             {"source_sha", r.manifest ? (*r.manifest)["source_sha"] : Json(nullptr)}};
  std::string which = r.manifest ? "按随包清单核对（" + core::json_str(*r.manifest, "plugin_version") + " · content " +
                                       core::json_str(*r.manifest, "content_digest").substr(0, 12) + "）"
                                 : std::string("旧发行件（没有随包清单），只验画布本身与启动清单");
  if (!problems.empty())
    return r.add(step("canvas", false, false,
                      which + "：" + core::utf8_prefix(reason, 600) + "。处方：`codex plugin remove " +
                          brand::CODEX_PLUGIN_REF + "` 后重新 `codex plugin add " + brand::CODEX_PLUGIN_REF +
                          "`，再跑一次 `quorvel codex install`。",
                      "canvas_incomplete"));
  return r.add(step("canvas", true, true, which + "：完整"));
}

// Turns the server's own report into a failed step, but only for the two version conflicts and
// only with an error text. Otherwise it returns nothing and the caller goes on with its own
// handling. The report's code becomes the step's error code.
std::optional<Json> engine_verdict(const std::string& name, const Json& report) {
  std::string code = core::json_str(report, "code");
  if ((code != "engine_too_old" && code != "engine_incompatible") || !report["error"].is_string()) return std::nullopt;
  std::string d = report["error"].get<std::string>();
  auto rec = core::json_strings(core::json_at(report, "recovery"));
  if (!rec.empty()) {
    d += "\n恢复步骤：";
    for (const auto& x : rec) d += "\n- " + x;
  }
  return step(name, false, false, d, code);
}

std::string upgrade_hint(const Json& pip_index, const std::string& required) {
  // A required version of 2.1.0 gives the package name followed by >=2.1.0; with none known, the
  // bare name asks for the newest.
  const std::string pin = required.empty() ? std::string(brand::DIST_NAME) : std::string(brand::DIST_NAME) + ">=" + required;
  // A mirror may lag behind, so a plain upgrade could find nothing newer; this command names the
  // main index explicitly.
  if (pip_index.is_object() && core::json_at(pip_index, "mirror") == Json(true))
    return "当前的包索引是镜像 " + core::json_str(pip_index, "url") + "（来自 " + core::json_str(pip_index, "source") +
           "），镜像可能还没有新版本：用 `python -m pip install --force-reinstall --index-url https://pypi.org/simple \"" + pin +
           "\"` 绕过镜像重装引擎，或升级 Quorvel 桌面版。";
  return "请升级引擎（`python -m pip install --upgrade \"" + pin +
         "\"`，或升级 Quorvel 桌面版），或者把插件退回与引擎相配的版本。";
}


// Asks the plug-in's server whether it can reach its engine and prepares one if not. It
// dereferences install_dir, so it may run only after locate_step has succeeded.
bool engine_step(Run& r, const std::optional<std::string>& python) {
  if (!python)
    return r.add(step("engine", false, false,
                      "搜索路径上没有真的 python3 或 python（Quorvel 的命令行版当不了解释器）：请装好 Python，或在 "
                      "QUORVEL_MCP_PYTHON 里指定一个",
                      "provision_failed"));
  fs::path server = *r.install_dir / "mcp" / "server.py";
  std::error_code ec;
  if (!fs::is_regular_file(server, ec))
    return r.add(step("engine", false, false, "插件里没有 " + server.string(), "provision_failed"));
  // -B keeps Python from writing bytecode files into the installed copy, so asking for its health
  // does not add files to a folder that has just been verified.
  auto h = codexlauncher::run({*python, "-B", server.string(), "--health"}, 90, codexlauncher::health_environment());
  if (h.code == 0) return r.add(step("engine", true, true, "插件已能解析到引擎"));
  // A version conflict ends the step before provisioning, even when changes are allowed, so the
  // user sees the report's own recovery steps.
  if (auto rep = codexlauncher::last_json_line(h.stdout_text))
    if (auto v = engine_verdict("engine", *rep)) return r.add(*v);
  if (!r.apply) return r.add(step("engine", false, false, "需要 provision", "provision_failed"));
  auto p = codexlauncher::run({*python, server.string(), "--provision"}, 180, core::current_environment());
  if (p.code != 0) return r.add(step("engine", false, false, tail(p.out, 400), "provision_failed"));
  return r.add(step("engine", true, false, "已准备匹配版本的引擎"));
}

// Asks for the health once more, now that the engine and interpreter steps are done, and records
// the engine's data in the summary. As the last step, its result is the result of the pipeline.
bool health_step(Run& r, const std::optional<std::string>& python) {
  if (!r.install_dir) return r.add(step("health", false, false, "找不到已装的插件", "health_failed"));
  if (!python)
    return r.add(step("health", false, false, "PATH 上找不到真的 python3/python，跑不了插件的体检", "health_failed"));
  fs::path server = *r.install_dir / "mcp" / "server.py";
  auto h = codexlauncher::run({*python, "-B", server.string(), "--health"}, 90, codexlauncher::health_environment());
  // Without a JSON line an empty object stands in, so the lookups below give null and the summary
  // is still written.
  Json rep = codexlauncher::last_json_line(h.stdout_text).value_or(Json::object());
  std::string required = r.manifest ? core::json_str(*r.manifest, "min_quorvel_version") : "";
  Json ev = core::json_at(rep, "engine_version");
  auto have = ev.is_string() ? pm::semver(ev.get<std::string>()) : std::nullopt;
  auto need = pm::semver(required);
  // Has three values: engine 2.3.0 against a minimum of 2.4.0 gives false, 2.4.0 gives true, and
  // null means that one of the versions is missing or unreadable. Null does not fail the step.
  Json satisfied = have && need ? Json(*have >= *need) : Json(nullptr);
  r.summary["engine"] = Json{{"version", ev}, {"min_required", required.empty() ? Json(nullptr) : Json(required)},
                             {"satisfied", satisfied}, {"python", core::json_at(rep, "python")},
                             {"mode", core::json_at(rep, "mode")}};
  if (h.code != 0) {
    if (auto v = engine_verdict("health", rep)) return r.add(*v);
    return r.add(step("health", false, false, tail(h.out, 400), "health_failed"));
  }
  // Needed besides the exit code: a server that reports success still fails here if its engine is
  // older than the manifest demands.
  if (satisfied == Json(false))
    return r.add(step("health", false, false,
                      "引擎 " + ev.get<std::string>() + " 低于已装插件要求的最低版本 " + required +
                          "——插件的桥 import 不动这么老的引擎。" + upgrade_hint(core::json_at(rep, "pip_index"), required),
                      "engine_too_old"));
  return r.add(step("health", true, false, tail(h.out, 400)));
}

// Prints either one JSON object on stdout or one line per step, with failed steps on stderr.
// summary is null for uninstall, which has none.
void emit(const std::string& action, bool ok, const Json& steps, const Json* summary, bool as_json) {
  if (as_json) {
    Json j{{"ok", ok}, {"action", action}, {"steps", steps}};
    if (summary) j["summary"] = *summary;
    for (const auto& s : steps)
      if (!core::json_bool(s, "ok")) {
        if (auto c = core::json_text(s, "error_code"); c && !c->empty()) {
          j["error_code"] = *c;
          j["error"] = core::json_str(s, "detail");
        }
        // Only the first failed step gives the top-level error, even if it has no code; an
        // uninstall can hold two failures.
        break;
      }
    std::string t = core::dump_json(j) + "\n";
    std::fwrite(t.data(), 1, t.size(), stdout);
  } else {
    for (const auto& s : steps) {
      bool sok = core::json_bool(s, "ok");
      // Skipped is tested first, so a step that had nothing to do shows as skipped and not as
      // done.
      std::string mark = core::json_bool(s, "skipped") ? "跳过" : sok ? "✓" : "✗";
      std::string line = mark + " " + core::json_str(s, "step");
      if (auto d = core::json_text(s, "detail")) line += "：" + *d;
      line += "\n";
      std::fwrite(line.data(), 1, line.size(), sok ? stdout : stderr);
    }
    if (ok && action == "install") std::fputs("\n装好了。请新开一个 Codex 会话。\n", stdout);
    if (ok && action == "upgrade") std::fputs("\n升级完成。请新开一个 Codex 会话。\n", stdout);
  }
  std::fflush(stdout);
  std::fflush(stderr);
}

// Hands the search result back through found and stores the path for run_codex. On failure the
// message lists the places searched.
Json cli_step(FoundCli& found) {
  found = find_codex();
  if (!found.path)
    return step("codex_cli", false, false,
                "找不到 codex 命令。找过：" + core::join(found.places, "、") + "。请先安装 Codex CLI（本命令不代装），装好后重跑。",
                "codex_cli_missing");
  codex_path = *found.path;
  return step("codex_cli", true, false, *found.path);
}

}  // namespace

// Looks from the most specific place to the least: managed copies, the search path, usual install
// folders, then on Windows the desktop app's copies. places collects the names for the error
// message. An empty path means nothing was found.
FoundCli find_codex() {
  FoundCli f;
  f.places = {"managed", "PATH"};
  auto managed = ai_agents::managed_paths({"codex"});
  if (!managed.empty()) {
    f.path = managed[0];
    return f;
  }
  std::string on_path = core::which("codex");
  if (!on_path.empty()) {
    f.path = on_path;
    return f;
  }
  // These folders are tried directly because a program started from a desktop often has a shorter
  // search path than the user's shell.
  const fs::path h = ap::home();
  std::vector<fs::path> dirs = {h / ".codex" / "bin", h / ".local" / "bin", h / "bin"};
  if (ap::windows()) {
    if (auto a = core::env_nonempty("APPDATA")) dirs.push_back(fs::path(*a) / "npm");
  } else {
    dirs.push_back("/usr/local/bin");
    dirs.push_back("/opt/homebrew/bin");
  }
  for (const auto& d : dirs) {
    f.places.push_back(d.string());
    fs::path c = d / (ap::windows() ? "codex.cmd" : "codex");
    std::error_code ec;
    // A folder or a file without execute permission under that name is passed over, and the search
    // goes on.
    if (fs::is_regular_file(c, ec) && ::access(c.c_str(), X_OK) == 0) {
      f.path = c.string();
      return f;
    }
  }
  if (ap::windows()) {
    auto lad = core::env_nonempty("LOCALAPPDATA");
    f.places.push_back(ai_agents::desktop_codex_glob(lad));
    for (const auto& c : ai_agents::desktop_codex_candidates(lad)) {
      // Finding the file is not enough for these candidates: one is accepted only if it really
      // runs and exits with 0.
      auto r = codexlauncher::run({c, "--version"}, 60, core::current_environment());
      if (r.code == 0) {
        f.path = c;
        return f;
      }
    }
  }
  return f;
}

fs::path codex_home() {
  if (auto c = core::env_nonempty("CODEX_HOME")) return fs::path(*c);
  return fs::path(ap::home()) / ".codex";
}

// Lists the cache folders whose plugin.json can be read and carries the plug-in's name; others are
// ignored. If the cache does not exist, ec is set, the loop never starts and the list is empty.
std::vector<fs::path> cached_plugin_dirs() {
  std::vector<fs::path> out;
  fs::path base = codex_home() / "plugins" / "cache" / brand::CODEX_MARKETPLACE_NAME / brand::CODEX_PLUGIN_NAME;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    auto text = atomicio::try_read_file(it->path() / ".codex-plugin" / "plugin.json");
    auto v = text ? core::try_parse_json(*text) : std::nullopt;
    if (v && v->is_object() && core::json_at(*v, "name") == Json(brand::CODEX_PLUGIN_NAME)) out.push_back(it->path());
  }
  // Directory order is unspecified, so sorting keeps the result and the ambiguity message the same
  // from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// Answers from the cache alone, without asking Codex, and only when exactly one copy is there. Two
// cached versions give nothing, where locate_step could still choose by the reported version.
std::optional<fs::path> installed_plugin_dir() {
  auto d = cached_plugin_dirs();
  if (d.size() == 1) return d[0];
  return std::nullopt;
}

PipelineResult run_pipeline(bool apply, bool upgrade) {
  Run r;
  r.apply = apply || upgrade;
  r.upgrade = upgrade;
  FoundCli found;
  PipelineResult out;
  auto done = [&]() {
    out.steps = r.steps;
    out.summary = r.summary;
    // Since the run stops at the first failure, the last step alone decides: if it is ok, so are
    // the ones before it.
    out.ok = !r.steps.empty() && core::json_bool(r.steps.back(), "ok");
    return out;
  };
  if (!r.add(cli_step(found))) return done();
  if (!marketplace_step(r)) return done();
  Plugin p;
  if (!plugin_step(r, p)) return done();
  if (!locate_step(r, p)) return done();
  if (!canvas_step(r)) return done();
  // Looked up once, so the engine, interpreter and health steps all judge the same Python. It may
  // be empty; engine_step then fails the run.
  auto python = codexlauncher::plugin_python();
  if (!engine_step(r, python)) return done();
  if (!r.add(codexlauncher::interpreter_step(*r.install_dir, python, r.apply))) return done();
  health_step(r, python);
  return done();
}

// Removes the plug-in before its marketplace. A failed plug-in removal does not stop the second
// part, so the list can hold several failures and cli has to check each step; only a missing CLI
// ends it early.
Json uninstall_steps() {
  Json steps = Json::array();
  FoundCli found;
  Json first = cli_step(found);
  steps.push_back(first);
  if (!core::json_bool(first, "ok")) return steps;
  Plugin p = plugin_state();
  if (p.state == "installed") {
    Ran rm = run_codex({"plugin", "remove", brand::CODEX_PLUGIN_REF});
    std::string out = tail(rm.out, 400);
    steps.push_back(rm.code == 0 ? step("plugin", true, false, out.empty() ? "已移除" : out)
                                 : step("plugin", false, false, out, "uninstall_failed"));
  } else {
    steps.push_back(step("plugin", true, true, "本来就没装"));
  }
  Marketplace m = marketplace_state();
  if (m.state == "registered") {
    Ran rm = run_codex({"plugin", "marketplace", "remove", "quorvel"});
    std::string out = tail(rm.out, 400);
    steps.push_back(rm.code == 0 ? step("marketplace", true, false, out.empty() ? "已移除" : out)
                                 : step("marketplace", false, false, out, "uninstall_failed"));
  } else {
    steps.push_back(step("marketplace", true, true, "本来就没登记"));
  }
  return steps;
}

// The lock is let go before this returns, so the answer describes a moment and does not reserve
// anything for the caller.
LockProbe probe_marketplace_lock() {
  auto busy = codexarchive::probe_busy();
  if (!busy) return LockProbe::Error;
  return *busy ? LockProbe::Busy : LockProbe::Free;
}

// Returns 0 on success, 1 when a step failed and 2 for wrong usage. --json may stand anywhere; any
// other word, a mistyped option included, counts as an action, so "install --jsn" has two and
// prints the usage line.
int cli(const std::vector<std::string>& args) {
  static const std::vector<std::string> actions = {"install", "doctor", "upgrade", "uninstall"};
  bool as_json = false;
  std::vector<std::string> pos;
  for (const auto& a : args) {
    if (a == "--json") as_json = true;
    else pos.push_back(a);
  }
  if (pos.size() != 1 || std::find(actions.begin(), actions.end(), pos[0]) == actions.end()) {
    std::fputs("usage: quorvel-cli codex {install,doctor,upgrade,uninstall} [--json]\n", stderr);
    return 2;
  }
  const std::string& action = pos[0];
  if (action == "uninstall") {
    Json steps = uninstall_steps();
    bool ok = std::all_of(steps.begin(), steps.end(), [](const Json& s) { return core::json_bool(s, "ok"); });
    emit(action, ok, steps, nullptr, as_json);
    return ok ? 0 : 1;
  }
  // Doctor runs with both flags off, install with apply only, upgrade with both.
  auto res = run_pipeline(action != "doctor", action == "upgrade");
  emit(action, res.ok, res.steps, &res.summary, as_json);
  return res.ok ? 0 : 1;
}

}  // namespace quorvel::aihosts::codexinstall
