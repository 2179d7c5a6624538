#include "quorvel/rendercore/math/mathtypeset.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <variant>

#include "core/hashing.h"
#include "core/makefolders.h"
#include "core/parallel.h"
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
// Shared with the disk writes of CacheWrites, which may outlive a reset.
std::map<std::string, std::shared_ptr<const Json>> g_cache;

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
    core::makefolders::make(f->parent_path());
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

// A formula child kept running for an interpreter: started with --serve,
// it loads matplotlib once, says it is ready, then answers one request
// line with one answer line. A child that dies, times out or breaks the
// protocol is dropped and the next request starts a fresh one.
class Child {
 public:
  explicit Child(core::Process p)
      : proc_(std::move(p)), reader_(proc_.stdout_fd(), size_t(1) << 31), starting_(std::make_unique<core::CpuHold>()) {}
  ~Child() {
    if (!proc_.exited()) proc_.kill_tree();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // One line of the child's output within the time-out: the line, or the
  // name of what went wrong.
  bool read(std::string& line, std::string& error) {
    switch (reader_.read_line(line, std::chrono::milliseconds(static_cast<int64_t>(TIMEOUT_S * 1000)))) {
      case core::LineReader::Status::Line: return true;
      case core::LineReader::Status::Timeout: error = "TimeoutExpired"; break;
      default: error = "JSONDecodeError"; break;
    }
    proc_.kill_tree();
    return false;
  }
  bool send(const std::string& line) {
    if (proc_.write_stdin(line)) return true;
    proc_.kill_tree();
    return false;
  }
  bool alive() { return !proc_.exited() && !proc_.poll(); }
  // Its ready line is read (or it failed to start).
  void started() { starting_.reset(); }
  std::mutex mu;  // one request at a time

 private:
  core::Process proc_;
  core::LineReader reader_;
  // The child loads its interpreter and matplotlib alone, the first part
  // of a first export's wait: work spread over threads meanwhile leaves it
  // a processor.
  std::unique_ptr<core::CpuHold> starting_;
};

struct Started {
  std::shared_ptr<Child> child;
  std::string error;  // without a child: "OSError", "TimeoutExpired", or "no_matplotlib"
};

std::string child_key(const Choice& c) { return c.python + (c.builtin ? "\n1" : "\n0"); }

// Children started ahead of their first request (see prepare), by the key
// of child_key, whose ready line is not read yet; under g_mu.
std::map<std::string, std::shared_ptr<Child>> g_spawned;

// A serving child's process, not waited for.
std::shared_ptr<Child> spawn_child(const Choice& c, const Services& s) {
  core::SpawnOptions so;
  so.argv = {c.python};
  if (s.probe_args)
    for (auto& a : s.probe_args(c.python, c.builtin)) so.argv.push_back(a);
  so.argv.push_back((fonts::allowlist_path().parent_path() / CHILD_SCRIPT).string());
  so.argv.push_back("--serve");
  if (s.probe_env) so.env = s.probe_env(c.python, c.builtin);
  so.stderr_mode = core::Stdio::Null;
  return std::make_shared<Child>(core::Process::spawn(so));
}

// Starts a serving child (or takes the one started ahead for it) and waits
// for its ready line; a child that cannot load matplotlib says so (or just
// ends) and is not kept.
Started start_child(const Choice& c, const Services& s) {
  Started out;
  std::shared_ptr<Child> child;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto ahead = g_spawned.find(child_key(c));
    if (ahead != g_spawned.end()) {
      child = std::move(ahead->second);
      g_spawned.erase(ahead);
    }
  }
  if (!child) {
    try {
      child = spawn_child(c, s);
    } catch (const std::exception&) {
      out.error = "OSError";
      return out;
    }
  }
  std::string line, error;
  const bool read = child->read(line, error);
  child->started();
  if (!read) {
    out.error = error == "TimeoutExpired" ? error : "no_matplotlib";
    return out;
  }
  auto ready = core::try_parse_json(core::decode_utf8_lossy(line));
  if (!ready || !ready->is_object() || !ready->contains("ready") || (*ready)["ready"] != true) {
    out.error = "no_matplotlib";
    return out;
  }
  out.child = std::move(child);
  return out;
}

// Running children by interpreter (and whether it is the built-in
// runtime's, which starts it differently), kept for the engine's life.
std::map<std::string, std::shared_ptr<Child>> g_children;  // under g_mu

// The running child for an interpreter, started when there is none (or it
// has gone). Call without g_mu.
Started child_for(const Choice& c, const Services& s) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_children.find(child_key(c));
    if (it != g_children.end()) {
      if (it->second->alive()) return {it->second, ""};
      g_children.erase(it);
    }
  }
  Started st = start_child(c, s);
  if (st.child) {
    std::lock_guard<std::mutex> g(g_mu);
    auto [it, fresh] = g_children.emplace(child_key(c), st.child);
    if (!fresh) st.child = it->second;  // another request started one first
  }
  return st;
}

void drop_child(const Choice& c, const std::shared_ptr<Child>& child) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_children.find(child_key(c));
  if (it != g_children.end() && it->second == child) g_children.erase(it);
}

// The interpreters that may typeset a project's formulas, in the order
// they are tried: the built-in runtime's, the project's, the engine's own.
std::vector<Choice> candidates(const std::string& project, const Services& s) {
  std::vector<Choice> out;
  std::optional<std::string> builtin;
  if (s.builtin_interpreter) builtin = s.builtin_interpreter();
  if (builtin && !builtin->empty()) out.push_back({*builtin, true});
  if (s.project_interpreter) {
    try {
      auto p = s.project_interpreter(project);
      if (p && !p->empty()) out.push_back({*p, builtin && *p == *builtin});
    } catch (const std::exception&) {
    }
  }
  if (s.own_interpreter)
    if (auto own = s.own_interpreter(); own && !own->empty()) out.push_back({*own, false});
  return out;
}

// The interpreter that typesets a project's formulas: the first candidate
// whose child loads matplotlib (that child is kept running).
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
  std::set<std::string> tried;
  for (const auto& c : candidates(project, s)) {
    if (!tried.insert(c.python).second) continue;
    if (child_for(c, s).child) {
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

// At most this many threads read a child's answer and write the disk cache.
constexpr size_t ANSWER_THREADS_MAX = 8;

size_t answer_threads(size_t items) {
  return std::max<size_t>(1, std::min<size_t>({ANSWER_THREADS_MAX, std::thread::hardware_concurrency(), items}));
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The members of an answer written as the child writes it, {"results": [
// ...]} with nothing else in it, each as its own text (split at the list's
// own commas, outside strings and nested values); none when the text has
// another form. Each member is then read by itself, on several threads: a
// page's formulas are a few hundred kilobytes of numbers.
std::optional<std::vector<std::string_view>> split_results(std::string_view text) {
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && json_space(text[i])) ++i;
  };
  auto expect = [&](std::string_view word) {
    skip();
    if (text.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  if (!expect("{") || !expect("\"results\"") || !expect(":") || !expect("[")) return std::nullopt;
  std::vector<std::string_view> members;
  skip();
  if (i < text.size() && text[i] == ']') {
    ++i;
    if (!expect("}")) return std::nullopt;
    skip();
    if (i != text.size()) return std::nullopt;
    return members;
  }
  // The characters that end a run of others (numbers, keys, blanks): the
  // runs are passed over a table look-up at a time.
  static constexpr auto plain = [] {
    std::array<bool, 256> t{};
    t.fill(true);
    for (unsigned char c : std::string_view("\"\\{}[],")) t[c] = false;
    return t;
  }();
  size_t start = i;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    while (i < text.size() && plain[static_cast<unsigned char>(text[i])]) ++i;
    if (i >= text.size()) break;
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && depth > 0) --depth;
    else if (depth == 0 && (c == ',' || c == ']')) {
      members.push_back(text.substr(start, i - start));
      start = i + 1;
      if (c == ']') {
        ++i;
        if (!expect("}")) return std::nullopt;
        skip();
        if (i != text.size()) return std::nullopt;
        return members;
      }
    } else if (depth == 0 && c == '}') {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A JSON number with a fraction or an exponent at `i`, read as the general
// reader reads it (the nearest double); `i` is left after it. False for an
// integer, which that reader keeps as one, and for a number no double
// holds.
bool read_float(std::string_view t, size_t& i, double& out) {
  const size_t start = i;
  auto digits = [&] {
    const size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') ++i;
  else if (!digits()) return false;
  bool real = false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
    real = true;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
    real = true;
  }
  if (!real) return false;
  const auto r = std::from_chars(t.data() + start, t.data() + i, out);
  return r.ec == std::errc() && r.ptr == t.data() + i;
}

}  // namespace

std::optional<Json> read_child_result(std::string_view t) {
  size_t i = 0;
  auto skip = [&] {
    while (i < t.size() && json_space(t[i])) ++i;
  };
  auto word = [&](std::string_view w) {
    if (t.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  };
  skip();
  double width = 0;
  if (!word("{\"ok\": true, \"width\": ") || !read_float(t, i, width) || !word(", \"segments\": [")) return std::nullopt;
  Json segments = Json::array();
  auto& list = segments.get_ref<Json::array_t&>();
  if (!word("]")) {
    for (;;) {
      if (!word("[\"") || i >= t.size()) return std::nullopt;
      const char op = t[i++];
      const size_t numbers = op == 'M' || op == 'L' ? 2 : op == 'C' ? 6 : 0;
      if ((numbers == 0 && op != 'Z') || !word("\"")) return std::nullopt;
      Json segment = Json::array();
      auto& items = segment.get_ref<Json::array_t&>();
      items.reserve(numbers + 1);
      items.emplace_back(std::string(1, op));
      for (size_t k = 0; k < numbers; ++k) {
        double v = 0;
        if (!word(", ") || !read_float(t, i, v)) return std::nullopt;
        items.emplace_back(v);
      }
      if (!word("]")) return std::nullopt;
      list.push_back(std::move(segment));
      if (word("]")) break;
      if (!word(", ")) return std::nullopt;
    }
  }
  if (!word("}")) return std::nullopt;
  skip();
  if (i != t.size()) return std::nullopt;
  Json out(Json::value_t::object);
  out["ok"] = true;
  out["width"] = width;
  out["segments"] = std::move(segments);
  return out;
}

namespace {

// The results list of a child's answer: its members, or the name of what
// is wrong with it (the answer is read whole where it has another form).
std::variant<std::vector<Json>, std::string> answer_results(const std::string& text) {
  if (auto members = split_results(text)) {
    std::vector<std::optional<Json>> parsed(members->size());
    core::parallel_for(members->size(), answer_threads(members->size()),
                       [&](size_t k) {
                         parsed[k] = read_child_result((*members)[k]);
                         if (!parsed[k]) parsed[k] = core::try_parse_json((*members)[k]);
                       });
    std::vector<Json> out;
    out.reserve(parsed.size());
    for (auto& p : parsed) {
      if (!p) return std::string("JSONDecodeError");
      out.push_back(std::move(*p));
    }
    return out;
  }
  auto parsed = core::try_parse_json(text);
  if (!parsed || !parsed->is_object()) return std::string("JSONDecodeError");
  if (!parsed->contains("results") || !(*parsed)["results"].is_array()) return std::string("KeyError");
  return (*parsed)["results"].get<std::vector<Json>>();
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
  const std::string request = core::dump_compact(Json{{"fonts", font_files()}, {"items", items}}) + "\n";
  std::string line, error;
  // A kept child may have ended while idle: one more try with a fresh one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Started st = child_for(*choice, s);
    if (!st.child) return all("child_failed: " + (st.error == "no_matplotlib" ? std::string("JSONDecodeError") : st.error));
    std::lock_guard<std::mutex> g(st.child->mu);
    if (st.child->send(request) && st.child->read(line, error)) {
      error.clear();
      break;
    }
    if (error.empty()) error = "JSONDecodeError";
    drop_child(*choice, st.child);
    if (error == "TimeoutExpired") break;
  }
  if (!error.empty()) return all("child_failed: " + error);
  if (!core::is_valid_utf8(line)) line = core::decode_utf8_lossy(line);
  auto read = answer_results(line);
  if (auto* wrong = std::get_if<std::string>(&read)) return all("child_failed: " + *wrong);
  auto& results = std::get<std::vector<Json>>(read);
  if (results.size() != todo.size()) return all("child_failed: count");
  for (auto& res : results)
    if (!res.is_object()) res = failure("child_failed: result");
  return std::move(results);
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
  std::map<std::string, std::shared_ptr<Child>> children;
  std::lock_guard<std::mutex> g(g_mu);
  g_services = std::move(services);
  g_choice.clear();
  g_failed.clear();
  children.swap(g_children);  // started with the old services; they end here
  for (auto& [key, child] : g_spawned) children.emplace("ahead\n" + key, std::move(child));
  g_spawned.clear();
}

Services installed_services() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_services;
}

namespace {

// What the two caches hold of the items (a result found on disk joins the
// memory cache), and the items neither holds, each key once, in order.
struct Lookup {
  std::map<std::string, Json> found;
  std::vector<std::pair<std::string, std::string>> todo;
  std::vector<std::string> todo_keys;
};

Lookup look_up(const std::vector<std::pair<std::string, std::string>>& items) {
  Lookup l;
  std::set<std::string> missing;
  for (const auto& [src, fam_in] : items) {
    std::string fam = request_family(Json(fam_in));
    std::string key = key_of(src, fam);
    if (l.found.count(key) || missing.count(key)) continue;
    {
      std::lock_guard<std::mutex> g(g_cache_mu);
      auto it = g_cache.find(key);
      if (it != g_cache.end()) {
        l.found[key] = *it->second;
        continue;
      }
    }
    if (auto disk = read_disk(key)) {
      auto kept = std::make_shared<const Json>(*disk);
      std::lock_guard<std::mutex> g(g_cache_mu);
      g_cache[key] = std::move(kept);
      l.found[key] = std::move(*disk);
      continue;
    }
    missing.insert(key);
    l.todo.emplace_back(src, fam);
    l.todo_keys.push_back(key);
  }
  return l;
}

}  // namespace

bool prepare(const Json& objects, const std::optional<std::string>& project) {
  if (look_up(math_items(objects)).todo.empty()) return false;
  const std::string p = project.value_or("");
  Services s;
  std::optional<Choice> chosen;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto f = g_failed.find(p);
    if (f != g_failed.end() && Clock::now() - f->second < std::chrono::duration<double>(RETRY_S)) return false;
    auto it = g_choice.find(p);
    if (it != g_choice.end()) chosen = it->second;
    s = g_services;
  }
  // The interpreter the layout will try first: the one chosen before, else
  // the first candidate.
  if (!chosen) {
    auto all = candidates(p, s);
    if (all.empty()) return false;
    chosen = all.front();
  }
  const std::string key = child_key(*chosen);
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto running = g_children.find(key);
    if (running != g_children.end() && running->second->alive()) return false;
    if (g_spawned.count(key)) return false;
  }
  std::shared_ptr<Child> child;
  try {
    child = spawn_child(*chosen, s);
  } catch (const std::exception&) {
    return false;  // the layout starts it and says what failed
  }
  std::lock_guard<std::mutex> g(g_mu);
  return g_spawned.emplace(key, std::move(child)).second;
}

std::map<std::string, Json> typeset_many(const std::vector<std::pair<std::string, std::string>>& items,
                                         const std::optional<std::string>& project, const Meanwhile& meanwhile,
                                         CacheWrites* writes) {
  Lookup l = look_up(items);
  std::map<std::string, Json> out = std::move(l.found);
  const auto& todo = l.todo;
  const auto& todo_keys = l.todo_keys;
  if (!todo.empty()) {
    std::future<void> beside;
    if (meanwhile) {
      try {
        beside = std::async(std::launch::async, [&meanwhile] {
          try {
            meanwhile();
          } catch (...) {
          }
        });
      } catch (const std::system_error&) {
        // No thread: the work is left to its caller's own turn.
      }
    }
    auto results = run_child(todo, project.value_or(""));
    if (beside.valid()) beside.wait();
    std::vector<size_t> kept;
    for (size_t i = 0; i < todo.size(); ++i)
      if (!uncacheable(results[i])) kept.push_back(i);
    // The memory cache's copies are made side by side; the answer then
    // takes the results themselves. One file each, written side by side
    // from those copies (each written and renamed into place, as one at a
    // time would be), before returning or through `writes`.
    std::vector<std::pair<std::string, std::shared_ptr<const Json>>> files(kept.size());
    core::parallel_for(kept.size(), answer_threads(kept.size()), [&](size_t k) {
      const size_t i = kept[k];
      auto copy = std::make_shared<const Json>(results[i]);
      files[k] = {todo_keys[i], copy};
      std::lock_guard<std::mutex> g(g_cache_mu);
      g_cache[todo_keys[i]] = std::move(copy);
    });
    auto write_all = [files = std::move(files)] {
      core::parallel_for(files.size(), answer_threads(files.size()),
                         [&](size_t k) { write_disk(files[k].first, *files[k].second); });
    };
    if (writes) writes->begin(std::move(write_all));
    else write_all();
    for (size_t i = 0; i < todo.size(); ++i) out[todo_keys[i]] = std::move(results[i]);
  }
  return out;
}

Json layouts_for(const Json& objects, const std::optional<std::string>& project, const Meanwhile& meanwhile,
                 CacheWrites* writes) {
  Json table = Json::object();
  auto items = math_items(objects);
  if (items.empty()) return table;
  auto results = typeset_many(items, project, meanwhile, writes);
  // Room for every member first: the table's list would otherwise copy the
  // results it holds each time it grows.
  table.get_ref<Json::object_t&>().reserve(results.size());
  for (auto& [key, result] : results) table[key] = std::move(result);
  return table;
}

void CacheWrites::begin(std::function<void()> writing) {
  finish();
  try {
    writing_ = std::async(std::launch::async, std::move(writing));
  } catch (const std::system_error&) {
    writing();
  }
}

void CacheWrites::finish() {
  if (writing_.valid()) writing_.wait();
}

void reset() {
  {
    std::lock_guard<std::mutex> g(g_cache_mu);
    g_cache.clear();
  }
  std::map<std::string, std::shared_ptr<Child>> children;
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_choice.clear();
    g_failed.clear();
    children.swap(g_children);
    for (auto& [key, child] : g_spawned) children.emplace("ahead\n" + key, std::move(child));
    g_spawned.clear();
  }
  // Each child ends once no request holds it.
}

}  // namespace quorvel::rendercore::mathtypeset
