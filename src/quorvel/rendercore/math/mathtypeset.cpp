#include "quorvel/rendercore/math/mathtypeset.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>

#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/rendercore/text/fonts.h"
#include "quorvel/rendercore/text/richtext.h"

namespace quorvel::rendercore::mathtypeset {

namespace fs = std::filesystem;
using core::Json;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex g_mu;  // services, interpreter memo, failure times
Services g_services;
struct Choice {
  std::string python;
  bool builtin = false;
};
std::map<std::string, Choice> g_choice;
std::map<std::string, Clock::time_point> g_failed;

std::mutex g_cache_mu;
std::map<std::string, Json> g_cache;

Json failure(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

bool uncacheable(const Json& r) {
  if (!r.is_object() || !r.contains("error") || !r["error"].is_string()) return false;
  std::string e = r["error"].get<std::string>();
  return e == NO_RUNTIME || e.rfind("child_failed", 0) == 0;
}

std::optional<fs::path> cache_file(const std::string& key) {
  try {
    fs::path dir = config::data_dir() / "cache" / "mathtext";
    return dir / (core::sha256_hex(std::string(CACHE_VERSION) + '\0' + key) + ".json");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Json> read_disk(const std::string& key) {
  auto f = cache_file(key);
  if (!f) return std::nullopt;
  std::ifstream in(*f, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = core::try_parse_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

void write_disk(const std::string& key, const Json& value) {
  auto f = cache_file(key);
  if (!f) return;
  try {
    fs::create_directories(f->parent_path());
    fs::path tmp = *f;
    tmp.replace_extension(".tmp");
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << core::dump_compact(value);
      if (!out) return;
    }
    fs::rename(tmp, *f);
  } catch (const std::exception&) {
  }
}

bool has_matplotlib(const std::string& python, bool builtin, const Services& s) {
  core::SpawnOptions so;
  so.argv = {python};
  if (s.probe_args)
    for (auto& a : s.probe_args(python, builtin)) so.argv.push_back(a);
  so.argv.push_back("-c");
  so.argv.push_back("import matplotlib");
  if (s.probe_env) so.env = s.probe_env(python, builtin);
  auto r = core::run_process(so, std::chrono::seconds(static_cast<int>(TIMEOUT_S)));
  return r.started && !r.timed_out && r.status == 0;
}

std::optional<Choice> choose(const std::string& project) {
  Services s;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_choice.find(project);
    if (it != g_choice.end() && fs::exists(it->second.python)) return it->second;
    auto f = g_failed.find(project);
    if (f != g_failed.end() && Clock::now() - f->second < std::chrono::duration<double>(RETRY_S)) return std::nullopt;
    s = g_services;
  }
  std::vector<Choice> candidates;
  std::optional<std::string> builtin;
  if (s.builtin_interpreter) builtin = s.builtin_interpreter();
  if (builtin && !builtin->empty()) candidates.push_back({*builtin, true});
  if (s.project_interpreter) {
    try {
      auto p = s.project_interpreter(project);
      if (p && !p->empty()) candidates.push_back({*p, builtin && *p == *builtin});
    } catch (const std::exception&) {
    }
  }
  if (s.own_interpreter)
    if (auto own = s.own_interpreter(); own && !own->empty()) candidates.push_back({*own, false});
  std::set<std::string> tried;
  for (const auto& c : candidates) {
    if (!tried.insert(c.python).second) continue;
    if (has_matplotlib(c.python, c.builtin, s)) {
      std::lock_guard<std::mutex> g(g_mu);
      g_choice[project] = c;
      g_failed.erase(project);
      return c;
    }
  }
  std::lock_guard<std::mutex> g(g_mu);
  g_failed[project] = Clock::now();
  return std::nullopt;
}

Json font_files() {
  fs::path lib = fonts::fonts_dir() / "liberation";
  Json out = Json::object();
  for (auto [fam, stem] : {std::pair{"serif", "LiberationSerif"}, std::pair{"sans-serif", "LiberationSans"},
                           std::pair{"monospace", "LiberationMono"}}) {
    Json files = Json::array();
    for (const char* style : {"Regular", "Italic", "Bold", "BoldItalic"})
      files.push_back((lib / (std::string(stem) + "-" + style + ".ttf")).string());
    out[fam] = files;
  }
  return out;
}

std::vector<Json> run_child(const std::vector<std::pair<std::string, std::string>>& todo, const std::string& project) {
  auto all = [&](const std::string& error) { return std::vector<Json>(todo.size(), failure(error)); };
  auto choice = choose(project);
  if (!choice) return all(NO_RUNTIME);
  Services s;
  {
    std::lock_guard<std::mutex> g(g_mu);
    s = g_services;
  }
  Json items = Json::array();
  for (const auto& [src, fam] : todo) items.push_back(Json{{"src", src}, {"family", fam}});
  Json input{{"fonts", font_files()}, {"items", items}};
  core::SpawnOptions so;
  so.argv = {choice->python};
  if (s.probe_args)
    for (auto& a : s.probe_args(choice->python, choice->builtin)) so.argv.push_back(a);
  so.argv.push_back((fonts::allowlist_path().parent_path() / CHILD_SCRIPT).string());
  if (s.probe_env) so.env = s.probe_env(choice->python, choice->builtin);
  auto r = core::run_process(so, std::chrono::seconds(static_cast<int>(TIMEOUT_S)), core::dump_compact(input));
  if (!r.started) return all("child_failed: OSError");
  if (r.timed_out) return all("child_failed: TimeoutExpired");
  auto parsed = core::try_parse_json(core::decode_utf8_lossy(r.out));
  if (!parsed || !parsed->is_object()) return all("child_failed: JSONDecodeError");
  if (!parsed->contains("results") || !(*parsed)["results"].is_array()) return all("child_failed: KeyError");
  const Json& results = (*parsed)["results"];
  if (results.size() != todo.size()) return all("child_failed: count");
  std::vector<Json> out;
  for (const auto& res : results) out.push_back(res.is_object() ? res : failure("child_failed: result"));
  return out;
}

// Formula runs of a text in the LaTeX writing: the text between unescaped
// dollar signs; an unmatched dollar stays text.
}  // namespace

std::string family_of(const Json& value) {
  if (value.is_string())
    for (const char* f : FAMILIES)
      if (value.get<std::string>() == f) return f;
  return "serif";
}

std::optional<std::string> face_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string v = value.get<std::string>();
  if (v.rfind(FACE_PREFIX, 0) != 0) return std::nullopt;
  std::string name = core::trim(v.substr(std::string(FACE_PREFIX).size()));
  size_t chars = core::utf8_code_points(name);
  if (chars == 0 || chars > 80) return std::nullopt;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) continue;  // letters of other scripts count as word characters
    if (!(std::isalnum(c) || c == '_' || c == ' ' || c == '.' || c == '(' || c == ')' || c == '+' || c == '&' ||
          c == '\'' || c == '-'))
      return std::nullopt;
  }
  return std::string(FACE_PREFIX) + name;
}

std::string request_family(const Json& value) {
  if (auto f = face_of(value)) return *f;
  return family_of(value);
}

std::string key_of(const std::string& source, const std::string& family) { return family + '\0' + source; }

std::vector<std::pair<std::string, std::string>> math_items(const Json& objects) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!objects.is_array()) return out;
  for (const auto& o : objects) {
    if (!o.is_object() || core::json_str(o, "type") != "text") continue;
    if (o.contains("hidden") && o["hidden"].is_boolean() && o["hidden"].get<bool>()) continue;
    if (core::json_str(o, "text_format") != "latex") continue;
    std::string fam = family_of(o.contains("font_family") ? o["font_family"] : Json(nullptr));
    // The rich-text reader finds the formulas exactly as the page compiler
    // does (escaped dollars, commands and groups included), so the layouts
    // asked for here are the ones the page looks up.
    for (const auto& run : richtext::parse_runs(core::json_str(o, "text"), "latex"))
      if (run.math && !run.text.empty()) out.emplace_back(run.text, fam);
  }
  return out;
}

void set_services(Services services) {
  std::lock_guard<std::mutex> g(g_mu);
  g_services = std::move(services);
  g_choice.clear();
  g_failed.clear();
}

Services installed_services() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_services;
}

std::map<std::string, Json> typeset_many(const std::vector<std::pair<std::string, std::string>>& items,
                                         const std::optional<std::string>& project) {
  std::map<std::string, Json> out;
  std::vector<std::pair<std::string, std::string>> todo;
  std::vector<std::string> todo_keys;
  for (const auto& [src, fam_in] : items) {
    std::string fam = request_family(Json(fam_in));
    std::string key = key_of(src, fam);
    if (out.count(key) || std::find(todo_keys.begin(), todo_keys.end(), key) != todo_keys.end()) continue;
    {
      std::lock_guard<std::mutex> g(g_cache_mu);
      auto it = g_cache.find(key);
      if (it != g_cache.end()) {
        out[key] = it->second;
        continue;
      }
    }
    if (auto disk = read_disk(key)) {
      std::lock_guard<std::mutex> g(g_cache_mu);
      g_cache[key] = *disk;
      out[key] = *disk;
      continue;
    }
    todo.emplace_back(src, fam);
    todo_keys.push_back(key);
  }
  if (!todo.empty()) {
    auto results = run_child(todo, project.value_or(""));
    for (size_t i = 0; i < todo.size(); ++i) {
      out[todo_keys[i]] = results[i];
      if (uncacheable(results[i])) continue;
      {
        std::lock_guard<std::mutex> g(g_cache_mu);
        g_cache[todo_keys[i]] = results[i];
      }
      write_disk(todo_keys[i], results[i]);
    }
  }
  return out;
}

std::map<std::string, Json> layouts_for(const Json& objects, const std::optional<std::string>& project) {
  auto items = math_items(objects);
  if (items.empty()) return {};
  return typeset_many(items, project);
}

void reset() {
  {
    std::lock_guard<std::mutex> g(g_cache_mu);
    g_cache.clear();
  }
  std::lock_guard<std::mutex> g(g_mu);
  g_choice.clear();
  g_failed.clear();
}

}  // namespace quorvel::rendercore::mathtypeset
