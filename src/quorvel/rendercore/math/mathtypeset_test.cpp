#include "quorvel/rendercore/math/mathtypeset.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/hashing.h"
#include "core/parallel.h"
#include "quorvel/rendercore/text/fonts.h"

namespace quorvel::rendercore::mathtypeset {
namespace {

using core::Json;
namespace fs = std::filesystem;
using Items = std::vector<std::pair<std::string, std::string>>;

// A test's own folder and data folder: the formula services, caches and
// children are reset and the data folder setting restored at its end.
struct Scratch {
  fs::path dir;
  std::optional<std::string> data_dir;
  explicit Scratch(const std::string& name)
      : dir(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    fs::create_directories(dir);
    if (const char* d = std::getenv("QUORVEL_DATA_DIR")) data_dir = d;
  }
  ~Scratch() {
    reset();
    set_services(Services{});
    if (data_dir) ::setenv("QUORVEL_DATA_DIR", data_dir->c_str(), 1);
    else ::unsetenv("QUORVEL_DATA_DIR");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Installs as the formula interpreter a stand-in child: a shell script of
// `body` run after its ready line (or in its place, without `ready_first`),
// which finds the file `answer` of `dir` in $ANSWER_FILE and the path `go`
// of `dir` in $GO.
void use_stand_in_child(const fs::path& dir, const std::string& body, bool ready_first = true) {
  fs::path child = dir / "stand-in-python";
  std::ofstream(child) << "#!/bin/sh\n" << (ready_first ? "echo '{\"ready\": true}'\n" : "") << body;
  fs::permissions(child, fs::perms::owner_all);
  Services s;
  s.own_interpreter = [child] { return child.string(); };
  s.probe_env = [dir](const std::string&, bool) {
    core::Environment env = core::current_environment();
    env["ANSWER_FILE"] = (dir / "answer").string();
    env["GO"] = (dir / "go").string();
    return std::optional<core::Environment>(env);
  };
  set_services(s);
}

// The JSON report a script prints when run by /usr/bin/python3 in `dir`
// with the child script's path and the Liberation fonts' folder as its
// arguments (matplotlib's configuration folder inside `dir`); none, with
// the failure recorded, when it fails.
std::optional<Json> run_report(const fs::path& dir, const std::string& script) {
  std::ofstream(dir / "compare.py") << script;
  core::SpawnOptions o;
  o.argv = {"/usr/bin/python3", "-B", (dir / "compare.py").string(),
            (fonts::allowlist_path().parent_path() / CHILD_SCRIPT).string(), (fonts::fonts_dir() / "liberation").string()};
  o.env = core::current_environment();
  (*o.env)["MPLCONFIGDIR"] = (dir / "mpl").string();
  auto r = core::run_process(o, std::chrono::seconds(120));
  EXPECT_EQ(r.status, 0) << r.err;
  auto report = core::try_parse_json(r.out);
  EXPECT_TRUE(report) << r.out;
  if (r.status != 0) return std::nullopt;
  return report;
}

Json latex_text(const std::string& text, Json family = nullptr) {
  Json o = {{"type", "text"}, {"text_format", "latex"}, {"text", text}};
  if (!family.is_null()) o["font_family"] = family;
  return o;
}

TEST(MathItems, FormulasAreTheMathRunsOfTheRichTextReader) {
  struct Case {
    const char* name;
    Json objects;
    Items expected;
  };
  const std::vector<Case> cases = {
      {"one formula", Json::array({latex_text("Energy $E=mc^2$ here")}), {{"E=mc^2", "serif"}}},
      {"two formulas in order", Json::array({latex_text("$a$ and $\\beta_1$")}), {{"a", "serif"}, {"\\beta_1", "serif"}}},
      {"escaped dollars are text", Json::array({latex_text("costs \\$5, not $x$")}), {{"x", "serif"}}},
      {"an unclosed dollar is text", Json::array({latex_text("$x$ costs $5")}), {{"x", "serif"}}},
      {"an empty formula gives nothing", Json::array({latex_text("$$ plain")}), {}},
      {"family of the object", Json::array({latex_text("$y$", "sans-serif")}), {{"y", "sans-serif"}}},
      {"unknown family means serif", Json::array({latex_text("$y$", "Comic")}), {{"y", "serif"}}},
      {"plain text is not read for formulas",
       Json::array({{{"type", "text"}, {"text_format", "plain"}, {"text", "$x$"}}}),
       {}},
      {"hidden objects are skipped",
       Json::array({{{"type", "text"}, {"text_format", "latex"}, {"text", "$x$"}, {"hidden", true}}}),
       {}},
      {"other objects are skipped", Json::array({{{"type", "image"}, {"text", "$x$"}}, 3, "x"}), {}},
      {"not a list", Json::object(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(math_items(c.objects), c.expected);
  }
}

TEST(MathItems, NoFormulasStartNoChild) {
  // Without formulas nothing is typeset, so no interpreter is looked for.
  EXPECT_TRUE(layouts_for(Json::array({latex_text("no formula here")})).empty());
}

// The built-in runtime without matplotlib: the interpreter the project's
// figures use typesets the formula; a project whose figures have none, and
// no other candidate, gets no_runtime.
TEST(MathInterpreter, TheProjectsInterpreterStandsInForABrokenRuntime) {
  fs::path tmp = fs::temp_directory_path() / ("mathtypeset-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  const char* old_data = std::getenv("QUORVEL_DATA_DIR");
  std::optional<std::string> keep = old_data ? std::optional<std::string>(old_data) : std::nullopt;
  ::setenv("QUORVEL_DATA_DIR", (tmp / "data").c_str(), 1);
  fs::path broken = tmp / "python-without-matplotlib";
  std::ofstream(broken) << "#!/bin/sh\nexit 1\n";
  fs::permissions(broken, fs::perms::owner_all);

  Services s;
  s.builtin_interpreter = [broken] { return broken.string(); };
  s.project_interpreter = [](const std::string& project) -> std::optional<std::string> {
    if (project == "/figures/with-python") return std::string("/usr/bin/python3");
    return std::nullopt;
  };
  set_services(s);
  reset();
  const Items items = {{"x^2", "sans"}};
  auto with = typeset_many(items, std::string("/figures/with-python"));
  ASSERT_EQ(with.size(), 1u);
  EXPECT_EQ(with.begin()->second["ok"], true) << with.begin()->second.dump();
  auto without = typeset_many({{"y^3", "sans"}}, std::string("/figures/without"));
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without.begin()->second["error"], NO_RUNTIME) << without.begin()->second.dump();

  set_services(Services{});
  reset();
  if (keep) ::setenv("QUORVEL_DATA_DIR", keep->c_str(), 1);
  else ::unsetenv("QUORVEL_DATA_DIR");
  std::error_code ec;
  fs::remove_all(tmp, ec);
}

// Process ids of the children of a process (zombies included), by state.
std::vector<std::pair<long, char>> children_of(long parent) {
  std::vector<std::pair<long, char>> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    char state = 0;
    long ppid = 0;
    if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == parent) out.emplace_back(std::stol(name), state);
  }
  return out;
}

// Process ids of this process's serving formula children.
std::vector<long> serving_children() {
  std::vector<long> out;
  for (auto [pid, state] : children_of(::getpid())) {
    if (state == 'Z') continue;
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (args.find(CHILD_SCRIPT) != std::string::npos && args.find("--serve") != std::string::npos) out.push_back(pid);
  }
  return out;
}

// The serving children once a child just spawned shows as one: until it
// has executed its program, /proc shows it under this program's name.
std::vector<long> started_children() {
  for (int i = 0; i < 500; ++i) {
    auto out = serving_children();
    if (!out.empty()) return out;
    ::usleep(10000);
  }
  return {};
}

// One child serves every batch for the engine's life; a child that has
// gone is replaced on the next batch, and reset ends the running one.
TEST(MathChild, StaysRunningAndIsReplacedWhenGone) {
  fs::path tmp = fs::temp_directory_path() / ("mathchild-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  const char* old_data = std::getenv("QUORVEL_DATA_DIR");
  std::optional<std::string> keep = old_data ? std::optional<std::string>(old_data) : std::nullopt;
  ::setenv("QUORVEL_DATA_DIR", (tmp / "data").c_str(), 1);
  Services s;
  s.own_interpreter = [] { return std::string("/usr/bin/python3"); };
  set_services(s);
  reset();

  auto first = typeset_many({{"x^2", "serif"}, {"\\frac{a}{b}", "serif"}});
  ASSERT_EQ(first.size(), 2u);
  for (auto& [key, r] : first) EXPECT_EQ(r["ok"], true) << r.dump();
  auto running = serving_children();
  ASSERT_EQ(running.size(), 1u);

  auto second = typeset_many({{"y_1", "sans-serif"}});
  EXPECT_EQ(second.begin()->second["ok"], true) << second.begin()->second.dump();
  EXPECT_EQ(serving_children(), running);

  ::kill(static_cast<pid_t>(running[0]), SIGKILL);
  for (int i = 0; i < 500 && !serving_children().empty(); ++i) ::usleep(10000);  // until it is a zombie
  auto third = typeset_many({{"z^3", "serif"}});
  EXPECT_EQ(third.begin()->second["ok"], true) << third.begin()->second.dump();
  auto replaced = serving_children();
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_NE(replaced[0], running[0]);

  // Cached results come back without the child.
  auto again = typeset_many({{"x^2", "serif"}});
  EXPECT_EQ(again.begin()->second, first.at(key_of("x^2", "serif")));

  reset();
  EXPECT_TRUE(serving_children().empty());
  set_services(Services{});
  if (keep) ::setenv("QUORVEL_DATA_DIR", keep->c_str(), 1);
  else ::unsetenv("QUORVEL_DATA_DIR");
  std::error_code ec;
  fs::remove_all(tmp, ec);
}

// An export's formulas start their child ahead of the layout: the layout
// then takes that child (no second one is started), the results are those
// of a child started by the layout itself, and nothing is started when
// every formula is cached or there is none.
// A child holds a processor from its start until its ready line is read
// (work spread over threads meanwhile leaves it free), whether it says it
// is ready or ends without a word; one that is dropped before then gives
// it back too.
TEST(MathChild, AChildHoldsAProcessorWhileItStarts) {
  Scratch scratch("mathhold");
  const fs::path& tmp = scratch.dir;
  const Json objects = Json::array({latex_text("$x^2$")});
  const std::string wait = "while [ ! -e \"$GO\" ]; do sleep 0.01; done\n";
  const Json answer = {{"results", Json::array({{{"ok", false}, {"error", "ValueError: x"}}})}};
  struct Case {
    const char* name;
    std::string script;
  };
  for (const Case& c : {Case{"ready", wait + "echo '{\"ready\": true}'\nread line\ncat \"$ANSWER_FILE\"\n"},
                        Case{"no word", wait}}) {
    SCOPED_TRACE(c.name);
    ::setenv("QUORVEL_DATA_DIR", (tmp / c.name).c_str(), 1);
    std::ofstream(tmp / "answer") << answer.dump() << "\n";
    fs::remove(tmp / "go");
    use_stand_in_child(tmp, c.script, false);
    reset();
    ASSERT_EQ(core::CpuHold::count(), 0u);
    ASSERT_TRUE(prepare(objects));
    EXPECT_EQ(core::CpuHold::count(), 1u);
    std::ofstream(tmp / "go") << "";
    typeset_many(math_items(objects));
    EXPECT_EQ(core::CpuHold::count(), 0u);
  }
  ::setenv("QUORVEL_DATA_DIR", (tmp / "dropped").c_str(), 1);
  fs::remove(tmp / "go");
  reset();
  ASSERT_TRUE(prepare(objects));
  EXPECT_EQ(core::CpuHold::count(), 1u);
  reset();
  EXPECT_EQ(core::CpuHold::count(), 0u);
}

TEST(MathChild, AChildStartedAheadIsTheOneTheLayoutTakes) {
  Scratch scratch("mathahead");
  Services s;
  s.own_interpreter = [] { return std::string("/usr/bin/python3"); };
  set_services(s);
  const Json objects = Json::array({latex_text("$x_{1}^{2}$ and $\\frac{a}{b}$"), latex_text("$\\sqrt{y}$", "sans-serif")});
  const Items items = math_items(objects);
  ASSERT_EQ(items.size(), 3u);

  ::setenv("QUORVEL_DATA_DIR", (scratch.dir / "by-layout").c_str(), 1);
  reset();
  auto by_layout = typeset_many(items);

  ::setenv("QUORVEL_DATA_DIR", (scratch.dir / "ahead").c_str(), 1);
  reset();
  EXPECT_FALSE(prepare(Json::array({Json{{"type", "text"}, {"text", "plain $x$"}}})));
  EXPECT_TRUE(serving_children().empty());
  ASSERT_TRUE(prepare(objects));
  auto started = started_children();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_FALSE(prepare(objects));  // already started: not a second one
  EXPECT_EQ(serving_children(), started);
  auto ahead = typeset_many(items);
  EXPECT_EQ(serving_children(), started);
  EXPECT_EQ(ahead, by_layout);
  for (const auto& [key, r] : ahead) EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_FALSE(prepare(objects));  // every formula cached
  EXPECT_EQ(serving_children(), started);

  // A child started ahead and never asked ends with the others.
  ::setenv("QUORVEL_DATA_DIR", (scratch.dir / "unused").c_str(), 1);
  reset();
  ASSERT_TRUE(prepare(objects));
  ASSERT_EQ(started_children().size(), 1u);
  reset();
  for (int i = 0; i < 500 && !serving_children().empty(); ++i) ::usleep(10000);
  EXPECT_TRUE(serving_children().empty());
}

// The child writes each result as json.dumps writes the result's object,
// byte for byte: for formulas of every family (straight and curved
// outlines, rules, a rejected formula), and for outlines that take the
// other way (a number that is not finite, a curve at the start or cut
// short, no codes).
TEST(MathChild, ResultsAreWrittenAsJsonDumpsWritesThem) {
  Scratch scratch("mathtext-json");
  const std::string script = R"PY(
import json, os, sys
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import mathtext_child as mc
import numpy as np

ts = mc.Typesetter()
lib = sys.argv[2]
fonts = {fam: [os.path.join(lib, "%s-%s.ttf" % (stem, style)) for style in ("Regular", "Italic", "Bold", "BoldItalic")]
         for fam, stem in (("serif", "LiberationSerif"), ("sans-serif", "LiberationSans"), ("monospace", "LiberationMono"))}
names = ts.names(fonts)
report = []
for family in ("serif", "sans-serif", "monospace"):
    for src in (r"x_{1}^{2}+y", r"\frac{a}{b}", r"\sqrt{2\alpha}", r"\sum_{i=1}^{n} i", r"\int_0^\infty e^{-x}dx",
                r"\overline{xy}", r"\frac{1", ""):
        item = {"src": src, "family": family}
        try:
            want = json.dumps(ts.one(item, names))
        except Exception as e:
            want = json.dumps({"ok": False, "error": "%s: %s" % (type(e).__name__, str(e)[:300])})
        report.append({"case": family + " " + src, "same": ts.result(item, names) == want})
M, L, Q, C, Z = 1, 2, 3, 4, 79
outlines = {
    "lines": ([[0, 0], [1.5, 0.25], [0.1, 2]], [M, L, Z]),
    "quadratic": ([[0, 0], [0.3, 0.7], [1, 0]], [M, Q, Q]),
    "cubic": ([[0, 0], [0.1, 1], [0.9, 1], [1, 0]], [M, C, C, C]),
    "not finite": ([[0, 0], [float("inf"), 1]], [M, L]),
    "not a number": ([[float("nan"), 0]], [M]),
    "curve first": ([[0.5, 0.5], [1, 0], [0.25, 0.75]], [Q, Q, L]),
    "curve cut short": ([[0, 0], [1, 1]], [M, Q]),
    "cubic cut short": ([[0, 0], [1, 1], [2, 0]], [M, C, C]),
    "stop codes": ([[0, 0], [1, 1]], [0, M]),
}
for name, (verts, codes) in outlines.items():
    v, c = np.array(verts, dtype=float), np.array(codes, dtype=np.uint8)
    try:
        want = json.dumps({"ok": True, "width": 1.25, "segments": mc.segments(v, c)})
    except Exception as e:
        want = type(e).__name__
    try:
        got = mc.result_text(1.25, v, c)
    except Exception as e:
        got = type(e).__name__
    report.append({"case": name, "same": got == want})
report.append({"case": "no codes", "same": mc.result_text(0.5, np.zeros((0, 2)), None) == json.dumps(
    {"ok": True, "width": 0.5, "segments": []})})
print(json.dumps(report))
)PY";
  auto report = run_report(scratch.dir, script);
  ASSERT_TRUE(report && report->is_array());
  EXPECT_EQ(report->size(), 34u);
  for (const auto& row : *report) EXPECT_EQ(row["same"], true) << row.dump();
}

// A result written as the child writes a layout is read by the fast reader
// into the very value the general reader gives (the same numbers, each a
// float, the same order of members); any other form is left to the
// general reader. The child's own results for a few formulas are among the
// cases.
TEST(MathChild, ResultsReadFastAreThoseOfTheGeneralReader) {
  Scratch scratch("mathfastread");
  const std::string script = R"PY(
import json, os, sys
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import mathtext_child as mc
ts = mc.Typesetter()
lib = sys.argv[2]
names = ts.names({"serif": [os.path.join(lib, "LiberationSerif-%s.ttf" % s) for s in ("Regular", "Italic", "Bold", "BoldItalic")]})
print(json.dumps([ts.result({"src": src, "family": "serif"}, names)
                  for src in (r"x_{1}^{2}+y", r"\frac{a}{b}", r"\sqrt{2\alpha}", r"\sum_{i=1}^{n} i", "-")]))
)PY";
  auto child = run_report(scratch.dir, script);
  ASSERT_TRUE(child && child->is_array());
  ASSERT_EQ(child->size(), 5u);
  const std::string segs = R"(, "segments": [["M", 0.5, -0.0], ["L", 1e-300, 2.5e+20], ["C", 0.1, 0.2, 0.3, 0.4, 0.5, 0.6], ["Z"]]})";
  struct Case {
    std::string text;
    bool fast;
  };
  std::vector<Case> cases = {
      {R"({"ok": true, "width": 0.25)" + segs, true},
      {R"( {"ok": true, "width": 1.5E-7, "segments": []})" "\n", true},
      {R"({"ok": true, "width": 4.9406564584124654e-324, "segments": [["Z"], ["M", -1.0, 17.000000000000004]]})", true},
      {R"({"ok": true, "width": 1)" + segs, false},                      // an integer stays one
      {R"({"ok": true, "width": 0.25, "segments": [["M", 0, 1.0]]})", false},
      {R"({"ok": true, "width": 1e400)" + segs, false},                  // no double holds it
      {R"({"ok": true, "width": 01.5)" + segs, false},
      {R"({"ok": true, "width": .5)" + segs, false},
      {R"({"ok": true, "width": 1.)" + segs, false},
      {R"({"ok": true, "width": 0.25, "segments": [["Q", 1.0, 2.0]]})", false},
      {R"({"ok": true, "width": 0.25, "segments": [["M", 1.0]]})", false},
      {R"({"ok": true, "width": 0.25, "segments": [["L", 1.0, 2.0, 3.0]]})", false},
      {R"({"ok": true, "width": 0.25, "segments": [["M", 1.0, 2.0],]})", false},
      {R"({"ok":true,"width":0.25,"segments":[]})", false},
      {R"({"ok": true, "width": 0.25, "segments": [], "extra": 1})", false},
      {R"({"ok": true, "width": 0.25, "segments": []} x)", false},
      {R"({"ok": false, "error": "ValueError: x"})", false},
  };
  for (const auto& text : *child) {
    ASSERT_TRUE(text.is_string());
    cases.push_back({text.get<std::string>(), true});
  }
  for (const auto& c : cases) {
    auto fast = read_child_result(c.text);
    EXPECT_EQ(fast.has_value(), c.fast) << c.text;
    if (!fast) continue;
    auto general = core::try_parse_json(c.text);
    ASSERT_TRUE(general) << c.text;
    EXPECT_EQ(core::dump_compact(*fast), core::dump_compact(*general)) << c.text;
    EXPECT_EQ(*fast, *general) << c.text;
  }
}

// A fresh child shares out its first batch before it has laid out any
// formula (each helper builds the parser and loads the fonts itself): its
// answer is the one a fresh child on a single processor, which lays out the
// batch alone and in order, gives, and the one a serving child writes each
// time it is asked (the second time, helpers forked from a process that
// has laid out those very formulas lay them out again with their own
// font files).
TEST(MathChild, AFreshChildSharesOutItsFirstBatchWithTheSameAnswer) {
  Scratch scratch("mathcold");
  const std::string script = R"PY(
import json, os, subprocess, sys
child, lib = sys.argv[1], sys.argv[2]
fonts = {fam: [os.path.join(lib, "%s-%s.ttf" % (stem, style)) for style in ("Regular", "Italic", "Bold", "BoldItalic")]
         for fam, stem in (("serif", "LiberationSerif"), ("sans-serif", "LiberationSans"), ("monospace", "LiberationMono"))}
forms = [r"x_{%d}^{2}+y", r"\frac{a_{%d}}{b}", r"\sqrt{%d\alpha}", r"\sum_{i=1}^{%d} i", r"\frac{%d", r"\hat{a}+\bar{b}_{%d}"]
families = ["serif", "sans-serif", "monospace"]
items = [{"src": forms[i % len(forms)] % i, "family": families[(i // 4) % 3]} for i in range(40)]
request = json.dumps({"fonts": fonts, "items": items})

def answer(cpus):
    return subprocess.run([sys.executable, "-B", child], input=request, capture_output=True, text=True, check=True,
                          preexec_fn=lambda: os.sched_setaffinity(0, cpus)).stdout

everywhere = os.sched_getaffinity(0)
shared, alone = answer(everywhere), answer({min(everywhere)})
# A serving child writes the same answer, each time it is asked.
serving = subprocess.Popen([sys.executable, "-B", child, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
ready = json.loads(serving.stdout.readline())
served = []
for _ in range(2):
    serving.stdin.write(request + "\n")
    serving.stdin.flush()
    served.append(serving.stdout.readline())
serving.stdin.close()
serving.wait()
sys.path.insert(0, os.path.dirname(child))
import mathtext_child as mc
results = json.loads(shared)["results"]
print(json.dumps({"shared_out": mc.Typesetter.helpers_for(len(items)) > 1, "same": shared == alone,
                  "served": ready == {"ready": True} and served == [shared + "\n"] * 2 and serving.returncode == 0,
                  "count": len(results), "rejected": sum(not r["ok"] for r in results)}))
)PY";
  auto report = run_report(scratch.dir, script);
  ASSERT_TRUE(report && report->is_object());
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1) EXPECT_EQ((*report)["shared_out"], true);
  EXPECT_EQ((*report)["same"], true);
  EXPECT_EQ((*report)["served"], true);
  EXPECT_EQ((*report)["count"], 40);
  EXPECT_EQ((*report)["rejected"], 6);  // the unclosed fractions
}

// A large batch is shared out among helper processes of the kept child:
// the layouts are those of each formula typeset alone, also when a helper
// is killed before it answers (its share is done by the child itself), and
// no helper outlives the batch.
TEST(MathChild, ALargeBatchIsSharedOutWithTheSameLayouts) {
  Scratch scratch("mathshare");
  const fs::path& tmp = scratch.dir;
  Services s;
  s.own_interpreter = [] { return std::string("/usr/bin/python3"); };
  set_services(s);

  const std::vector<std::string> forms = {"x_{%}^{2}+y", "\\frac{a_{%}}{b}", "\\sqrt{%\\alpha}",
                                          "\\sum_{i=1}^{%} i", "\\lim_{n\\to\\infty} x_{%}", "\\mathrm{d}x+\\mathbf{v}_{%}",
                                          "\\left(\\frac{1}{%}\\right)^2", "\\frac{%", "\\hat{a}+\\bar{b}_{%}"};
  const std::vector<std::string> families = {"serif", "sans-serif", "monospace"};
  Items batch;
  for (int i = 0; i < 72; ++i) {
    std::string f = forms[i % forms.size()];
    f.replace(f.find('%'), 1, std::to_string(i));
    batch.emplace_back(f, families[(i / 5) % families.size()]);
  }

  ::setenv("QUORVEL_DATA_DIR", (tmp / "shared").c_str(), 1);
  reset();
  ASSERT_EQ(typeset_many({{"w", "serif"}}).begin()->second["ok"], true);  // the child is running
  auto running = serving_children();
  ASSERT_EQ(running.size(), 1u);
  std::atomic<bool> done{false};
  auto shared = std::async(std::launch::async, [&] {
    auto r = typeset_many(batch);
    done = true;
    return r;
  });
  std::set<long> helpers;
  bool killed = false;
  while (!done) {
    for (auto [pid, state] : children_of(running[0])) {
      helpers.insert(pid);
      if (!killed && state != 'Z' && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0) killed = true;
    }
    ::usleep(500);
  }
  auto together = shared.get();
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1) {
    EXPECT_FALSE(helpers.empty());
  }
  EXPECT_TRUE(children_of(running[0]).empty()) << "a helper outlived its batch";
  EXPECT_EQ(serving_children(), running);

  ::setenv("QUORVEL_DATA_DIR", (tmp / "alone").c_str(), 1);
  reset();
  ASSERT_EQ(together.size(), batch.size());
  size_t rejected = 0;
  for (const auto& item : batch) {
    auto alone = typeset_many({item});
    const Json& got = together.at(key_of(item.first, item.second));
    EXPECT_EQ(got, alone.begin()->second) << item.first;
    if (got["ok"] != true) ++rejected;
  }
  EXPECT_EQ(rejected, batch.size() / forms.size());  // each "\frac{..." and nothing else
}

// A child's answer is read member by member where it has the child's own
// form, and whole otherwise: each answer gives what reading it whole gives
// (strings holding brackets, commas and escaped quotes, nested lists,
// another member beside the results, a broken or trailing text, a count
// that does not match, a member that is not an object). A stand-in child
// answers each request with the case's line.
TEST(MathChild, AnswersAreReadAsAWhole) {
  Scratch scratch("mathanswer");
  const fs::path& tmp = scratch.dir;
  use_stand_in_child(tmp, "read line\ncat \"$ANSWER_FILE\"\n");

  const Json a = {{"ok", true}, {"width", 0.5}, {"segments", Json::array({Json::array({"M", 0, 0}), Json::array({"Z"})})}};
  const Json b = {{"ok", false}, {"error", "ValueError: a \"quoted\" [1, 2] {x}, \\ end"}};
  const Json c = {{"ok", true}, {"width", 1e-3}, {"segments", Json::array()}, {"extra", {{"k", Json::array({1, {{"z", "]"}}})}}}};
  auto fail = [](const char* e) { return Json{{"ok", false}, {"error", e}}; };
  struct Case {
    const char* name;
    std::string answer;
    std::vector<Json> want;
  };
  const std::string ab = a.dump() + ", " + b.dump();
  const std::vector<Case> cases = {
      {"the child's form", "{\"results\": [" + ab + ", " + c.dump() + "]}", {a, b, c}},
      {"spaced", " { \"results\" :[ " + a.dump() + " ,\t" + b.dump() + "," + c.dump() + " ] } ", {a, b, c}},
      {"another member", "{\"results\": [" + ab + ", " + c.dump() + "], \"n\": 3}", {a, b, c}},
      {"results second", "{\"n\": [1], \"results\": [" + ab + ", " + c.dump() + "]}", {a, b, c}},
      {"trailing text", "{\"results\": [" + ab + ", " + c.dump() + "]} x",
       {fail("child_failed: JSONDecodeError"), fail("child_failed: JSONDecodeError"), fail("child_failed: JSONDecodeError")}},
      {"broken member", "{\"results\": [" + ab + ", {\"ok\": tru}]}",
       {fail("child_failed: JSONDecodeError"), fail("child_failed: JSONDecodeError"), fail("child_failed: JSONDecodeError")}},
      {"no results", "{\"answers\": [" + ab + "]}",
       {fail("child_failed: KeyError"), fail("child_failed: KeyError"), fail("child_failed: KeyError")}},
      {"too few", "{\"results\": [" + ab + "]}",
       {fail("child_failed: count"), fail("child_failed: count"), fail("child_failed: count")}},
      {"not objects", "{\"results\": [" + a.dump() + ", [1, 2], \"x\"]}",
       {a, fail("child_failed: result"), fail("child_failed: result")}},
  };
  const Items items = {{"p", "serif"}, {"q", "serif"}, {"r", "serif"}};
  for (size_t n = 0; n < cases.size(); ++n) {
    const auto& c = cases[n];
    ::setenv("QUORVEL_DATA_DIR", (tmp / ("data" + std::to_string(n))).c_str(), 1);
    std::ofstream(tmp / "answer") << c.answer << "\n";
    reset();
    auto got = typeset_many(items);
    ASSERT_EQ(got.size(), items.size()) << c.name;
    for (size_t i = 0; i < items.size(); ++i)
      EXPECT_EQ(got.at(key_of(items[i].first, items[i].second)), c.want[i]) << c.name << " " << i;
  }
}

// Work given to run meanwhile runs while the child lays out the formulas
// (the stand-in child answers only once that work has begun), has ended
// when the layouts are returned, and what it throws changes nothing; with
// every formula cached it is not run.
TEST(MathChild, WorkMeanwhileRunsWhileTheChildWorks) {
  Scratch scratch("mathmeanwhile");
  const fs::path& tmp = scratch.dir;
  // The child takes the go file away before it answers: taken after, on a
  // loaded machine the removal could come after the next case's go.
  use_stand_in_child(tmp, "while read line; do\n"
                          "  n=0; while [ ! -e \"$GO\" ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n+1)); done\n"
                          "  if [ -e \"$GO\" ]; then rm -f \"$GO\"; cat \"$ANSWER_FILE\"; else echo '{\"results\": []}'; fi\n"
                          "done\n");
  std::ofstream(tmp / "answer") << "{\"results\": [{\"ok\": true, \"width\": 0.5, \"segments\": []}]}\n";
  const Json laid_out = {{"ok", true}, {"width", 0.5}, {"segments", Json::array()}};
  struct Case {
    const char* name;
    const char* formula;
    bool throws;
  };
  const Case cases[] = {{"ends normally", "a", false}, {"throws", "b", true}};
  ::setenv("QUORVEL_DATA_DIR", (tmp / "data").c_str(), 1);
  reset();
  for (const auto& c : cases) {
    std::atomic<int> runs{0};
    std::atomic<bool> ended{false};
    auto meanwhile = [&] {
      ++runs;
      std::ofstream(tmp / "go") << "go";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ended = true;
      if (c.throws) throw std::runtime_error("meanwhile failed");
    };
    auto got = typeset_many({{c.formula, "serif"}}, std::nullopt, meanwhile);
    EXPECT_EQ(runs, 1) << c.name;
    EXPECT_TRUE(ended) << c.name;
    EXPECT_EQ(got.at(key_of(c.formula, "serif")), laid_out) << c.name;
    // Now cached: no child, and nothing to do meanwhile.
    got = typeset_many({{c.formula, "serif"}}, std::nullopt, meanwhile);
    EXPECT_EQ(runs, 1) << c.name;
    EXPECT_EQ(got.at(key_of(c.formula, "serif")), laid_out) << c.name;
  }
}

// A new result's disk cache file is in place when the layouts are
// returned, or, when its writes are handed to a CacheWrites, once those
// are finished (or the CacheWrites is gone), also after a reset; it holds
// the result.
TEST(MathChild, CacheFilesAreInPlaceOnceTheirWritesAreDone) {
  Scratch scratch("mathwrites");
  const fs::path& tmp = scratch.dir;
  use_stand_in_child(tmp, "while read line; do cat \"$ANSWER_FILE\"; done\n");
  const Json laid_out = {{"ok", true}, {"width", 0.25}, {"segments", Json::array({Json::array({"M", 0.5, -1e-3})})}};
  std::ofstream(tmp / "answer") << "{\"results\": [" << laid_out.dump() << "]}\n";
  enum class Way { Returned, Finished, Destroyed, AfterReset };
  const std::pair<const char*, Way> ways[] = {{"returned", Way::Returned},
                                              {"finished", Way::Finished},
                                              {"destroyed", Way::Destroyed},
                                              {"after a reset", Way::AfterReset}};
  for (const auto& [name, way] : ways) {
    const fs::path data = tmp / ("data-" + std::string(name));
    ::setenv("QUORVEL_DATA_DIR", data.c_str(), 1);
    reset();
    const std::string key = key_of(name, "serif");
    std::map<std::string, Json> got;
    if (way == Way::Returned) {
      got = typeset_many({{name, "serif"}});
    } else {
      CacheWrites writes;
      got = typeset_many({{name, "serif"}}, std::nullopt, {}, &writes);
      if (way == Way::AfterReset) reset();
      if (way == Way::Finished || way == Way::AfterReset) writes.finish();
    }
    EXPECT_EQ(got.at(key), laid_out) << name;
    const fs::path file = data / "cache" / "mathtext" / (core::sha256_hex(std::string(CACHE_VERSION) + '\0' + key) + ".json");
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << name;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(core::try_parse_json(text), std::optional<Json>(laid_out)) << name;
  }
}

// The child draws a formula's outline without making a text artist; the
// vertices and codes are still those of matplotlib's own TextPath, for
// formulas in each family, an escaped dollar, a text with an odd number of
// dollars (plain text), and the same error for the formulas matplotlib
// rejects (an empty one, an unclosed group).
TEST(MathChild, OutlinesAreThoseOfMatplotlibsTextPath) {
  fs::path tmp = fs::temp_directory_path() / ("mathoutline-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  const std::string script = R"PY(
import json, os, sys
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import mathtext_child
import numpy as np
from matplotlib.font_manager import FontProperties
from matplotlib.textpath import TextPath

ts = mathtext_child.Typesetter()
lib = sys.argv[2]
fonts = {fam: [os.path.join(lib, "%s-%s.ttf" % (stem, style)) for style in ("Regular", "Italic", "Bold", "BoldItalic")]
         for fam, stem in (("serif", "LiberationSerif"), ("sans-serif", "LiberationSans"), ("monospace", "LiberationMono"))}
names = ts.names(fonts)
texts = [r"$x_{1}^{2}+y$", r"$\frac{a}{b}$", r"$\sqrt{2\alpha}$", r"$\sum_{i=1}^{n} i$", r"$a\$b$", "$$",
         r"$x$y$", r"$\mathrm{d}x+\mathbf{v}$", r"$\left(\frac{1}{2}\right)^2$", r"$\frac{1$"]
report = []
for family, name in sorted(names.items()):
    ts.one({"src": "x", "family": family}, names)  # the family's rcParams, as for a formula of it
    prop = FontProperties(family=name, size=1)
    for text in texts:
        try:
            path = TextPath((0, 0), text, size=1, prop=prop)
            want = (path.vertices.tolist(), path.codes.tolist())
        except Exception as e:
            want = type(e).__name__
        try:
            verts, codes = ts.outline(text, prop)
            got = (np.asarray(verts).tolist(), np.asarray(codes).tolist())
        except Exception as e:
            got = type(e).__name__
        report.append({"family": family, "text": text, "same": got == want, "drawn": not isinstance(want, str)})
print(json.dumps(report))
)PY";
  auto report = run_report(tmp, script);
  ASSERT_TRUE(report && report->is_array());
  EXPECT_EQ(report->size(), 30u);
  size_t drawn = 0;
  for (const auto& row : *report) {
    EXPECT_EQ(row["same"], true) << row.dump();
    drawn += row["drawn"] == true;
  }
  EXPECT_EQ(drawn, 24u);  // "\frac{1" and the empty formula are rejected in every family
  std::error_code ec;
  fs::remove_all(tmp, ec);
}

// The image library that matplotlib imports (for writing a colormap as
// PNG) is not loaded to lay out formulas; asked for afterwards, it is the
// real one: a colormap's PNG is byte for byte the one an interpreter
// without the stand-ins writes, and the class imported by name makes real
// instances.
TEST(MathChild, TheImageLibraryLoadsOnlyWhenAskedFor) {
  Scratch scratch("mathimage");
  const std::string script = R"PY(
import json, os, subprocess, sys
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import mathtext_child as mc

def stand_ins():
    return [isinstance(sys.modules.get(name), mc.ModuleOnDemand) for name, _ in mc.IMAGE_MODULES]

ts = mc.Typesetter()
lib = sys.argv[2]
fonts = {"serif": [os.path.join(lib, "LiberationSerif-%s.ttf" % style) for style in ("Regular", "Italic", "Bold", "BoldItalic")]}
answer = json.loads(ts.answer({"fonts": fonts, "items": [{"src": r"\frac{a}{b}"}, {"src": "x^2", "family": "serif"}]}))
report = {"laid_out": [r.get("ok") for r in answer["results"]], "before": stand_ins()}
import matplotlib
import matplotlib.colors
png = matplotlib.colormaps["viridis"]._repr_png_()
plain = subprocess.run([sys.executable, "-c", "import sys, matplotlib; sys.stdout.buffer.write(matplotlib.colormaps['viridis']._repr_png_())"],
                       capture_output=True, check=True).stdout
from PIL import PngImagePlugin
report.update(after=stand_ins(), same_png=png == plain and png.startswith(b"\x89PNG"),
              real_class=isinstance(matplotlib.colors.PngInfo(), PngImagePlugin.PngInfo))
print(json.dumps(report))
)PY";
  auto report = run_report(scratch.dir, script);
  ASSERT_TRUE(report && report->is_object());
  EXPECT_EQ((*report)["laid_out"], Json::array({true, true}));
  EXPECT_EQ((*report)["before"], Json::array({true, true}));
  EXPECT_EQ((*report)["after"], Json::array({false, false}));
  EXPECT_EQ((*report)["same_png"], true);
  EXPECT_EQ((*report)["real_class"], true);
}

// matplotlib's registry of colormaps is not built while formulas are laid
// out; matplotlib.colormaps then gives the colormap module's own registry,
// loaded the first time it is asked for, whether the module was imported
// by name before or not, and the package's other names behave as in a
// plain interpreter. A matplotlib loaded before the child's typesetter
// keeps its registry.
TEST(MathChild, TheColormapsLoadOnlyWhenAskedFor) {
  Scratch scratch("mathcmaps");
  const std::string script = R"PY(
import json, os, subprocess, sys
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import mathtext_child as mc
ts = mc.Typesetter()
lib = sys.argv[2]
fonts = {"serif": [os.path.join(lib, "LiberationSerif-%s.ttf" % style) for style in ("Regular", "Italic", "Bold", "BoldItalic")]}
answer = json.loads(ts.answer({"fonts": fonts, "items": [{"src": r"\frac{a}{b}"}, {"src": "x^2"}]}))
import matplotlib
report = {"laid_out": [r.get("ok") for r in answer["results"]], "before": "matplotlib.cm" in sys.modules}
if os.environ.get("CM_FIRST"):
    import matplotlib.cm
cmaps = matplotlib.colormaps
import matplotlib.cm
try:
    matplotlib.no_such_name
    missing = False
except AttributeError:
    missing = True
USE = "import matplotlib; print(matplotlib.colormaps['magma'](0.3), sorted(matplotlib.colormaps)[:5], matplotlib.__version__)"
plain = subprocess.run([sys.executable, "-c", USE], capture_output=True, check=True, text=True).stdout
report.update(registry=cmaps is matplotlib.cm._colormaps and matplotlib.colormaps is cmaps, missing=missing,
              same=str(cmaps["magma"](0.3)) + " " + str(sorted(cmaps)[:5]) + " " + matplotlib.__version__ + "\n" == plain)
print(json.dumps(report))
)PY";
  for (const char* first : {"", "CM_FIRST", "MPL_FIRST"}) {
    SCOPED_TRACE(first);
    if (*first) ::setenv(first, "1", 1);
    auto report = run_report(scratch.dir, (std::string(first) == "MPL_FIRST" ? "import matplotlib\n" : "") + script);
    if (*first) ::unsetenv(first);
    ASSERT_TRUE(report && report->is_object());
    EXPECT_EQ((*report)["laid_out"], Json::array({true, true}));
    EXPECT_EQ((*report)["before"], std::string(first) == "MPL_FIRST");
    EXPECT_EQ((*report)["registry"], true);
    EXPECT_EQ((*report)["missing"], true);
    EXPECT_EQ((*report)["same"], true);
  }
}

// The TeX machinery and the parts of numpy that no formula uses are not
// loaded while formulas are laid out, and each loads the first time something
// of it is asked for, through what holds its stand-in or by an import of it or
// of one of its submodules by name, giving what it gives in a plain
// interpreter; a numpy loaded before the child's typesetter keeps its own
// parts.
TEST(MathChild, ModulesNoFormulaUsesLoadOnlyWhenAskedFor) {
  Scratch scratch("mathunused");
  const std::string script = R"PY(
import json, os, subprocess, sys
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import mathtext_child as mc

NAMES = [name for name, _ in mc.TEX_MODULES + mc.NUMPY_MODULES]

def loaded():
    return {name: name in sys.modules for name in NAMES}

ts = mc.Typesetter()
lib = sys.argv[2]
fonts = {"serif": [os.path.join(lib, "LiberationSerif-%s.ttf" % style) for style in ("Regular", "Italic", "Bold", "BoldItalic")]}
answer = json.loads(ts.answer({"fonts": fonts, "items": [{"src": r"\frac{a}{b}"}, {"src": r"\sqrt{x}^2"}]}))
report = {"laid_out": [r.get("ok") for r in answer["results"]], "before": loaded()}
USE = r"""
import numpy as np, numpy.random.mtrand, matplotlib.texmanager, matplotlib.textpath
out = [np.random.default_rng(7).random(), np.polynomial.Polynomial([1, 2, 3])(2.0),
       np.fft.fft([1.0, 2.0, 0.0, 0.0]).real.tolist(), np.ctypeslib.as_array((__import__("ctypes").c_double * 2)(1.5, 2.5)).tolist(),
       type(matplotlib.textpath.TexManager()) is matplotlib.texmanager.TexManager,
       matplotlib.textpath.dviread.Dvi.__name__, numpy.random.mtrand.RandomState(3).randint(100)]
"""
scope = {}
exec(USE, scope)
plain = subprocess.run([sys.executable, "-c", USE + "import json; print(json.dumps(out))"], capture_output=True, check=True, text=True).stdout
report.update(after=loaded(), same=json.loads(json.dumps(scope["out"])) == json.loads(plain))
print(json.dumps(report))
)PY";
  for (const bool numpy_first : {false, true}) {
    SCOPED_TRACE(numpy_first ? "numpy loaded first" : "child alone");
    auto report = run_report(scratch.dir, (numpy_first ? "import numpy\n" : "") + script);
    ASSERT_TRUE(report && report->is_object());
    EXPECT_EQ((*report)["laid_out"], Json::array({true, true}));
    for (const char* name : {"matplotlib.texmanager", "matplotlib.dviread"}) EXPECT_EQ((*report)["before"][name], false) << name;
    for (const char* name : {"numpy.random", "numpy.polynomial", "numpy.fft", "numpy.ctypeslib"})
      EXPECT_EQ((*report)["before"][name], numpy_first) << name;
    for (const auto& [name, in] : (*report)["after"].items()) EXPECT_EQ(in, true) << name;
    EXPECT_EQ((*report)["after"].size(), 6u);
    EXPECT_EQ((*report)["same"], true);
  }
}

// A child started over a matplotlib configuration folder that holds no
// font list yet lays out formulas without the system's fonts in its list
// and saves no list there (a worker reading that folder would otherwise
// lose the system's fonts); a formula in a system font face is still set in
// that face, as by a child over a folder where matplotlib saved its list.
TEST(MathChild, AFreshMatplotlibFolderGetsNoPartialFontList) {
  fs::path tmp = fs::temp_directory_path() / ("mathfonts-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  const char* old_data = std::getenv("QUORVEL_DATA_DIR");
  std::optional<std::string> keep = old_data ? std::optional<std::string>(old_data) : std::nullopt;
  auto over = [&](const std::string& name) {
    fs::create_directories(tmp / name / "mpl");
    ::setenv("QUORVEL_DATA_DIR", (tmp / name / "data").c_str(), 1);
    Services s;
    s.own_interpreter = [] { return std::string("/usr/bin/python3"); };
    s.probe_env = [dir = tmp / name / "mpl"](const std::string&, bool) {
      core::Environment env = core::current_environment();
      env["MPLCONFIGDIR"] = dir.string();
      return std::optional<core::Environment>(env);
    };
    set_services(s);
    reset();
    return tmp / name / "mpl";
  };
  auto font_lists = [](const fs::path& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().rfind("fontlist-", 0) == 0;
    return n;
  };
  fs::path saved = over("saved");
  core::SpawnOptions build;
  build.argv = {"/usr/bin/python3", "-c", "import matplotlib.font_manager"};
  build.env = core::current_environment();
  (*build.env)["MPLCONFIGDIR"] = saved.string();
  ASSERT_EQ(core::run_process(build, std::chrono::seconds(120)).status, 0);
  ASSERT_EQ(font_lists(saved), 1u);
  // A face of the system's own, from the list matplotlib saved: neither
  // one of matplotlib's fonts nor one a request names.
  std::string face;
  for (const auto& e : fs::directory_iterator(saved)) {
    std::ifstream in(e.path());
    auto list = core::try_parse_json(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    if (!list || !list->contains("ttflist")) continue;
    for (const auto& font : (*list)["ttflist"]) {
      std::string name = core::json_str(font, "name"), file = core::json_str(font, "fname");
      if (face.empty() && file.rfind("/", 0) == 0 && file.find("mpl-data") == std::string::npos &&
          name.rfind("DejaVu", 0) != 0 && name.rfind("Liberation", 0) != 0 && name.size() > 4)
        face = name;
    }
  }
  ASSERT_FALSE(face.empty()) << "no system font";
  const Items items = {{"x_{1}+\\alpha", "face:" + face}, {"x_{1}+\\alpha", "face:No Such Face"},
                       {"\\frac{a}{b}", "serif"}};
  auto with_list = typeset_many(items);

  fs::path fresh = over("fresh");
  auto without_list = typeset_many(items);
  EXPECT_EQ(font_lists(fresh), 0u);

  ASSERT_EQ(with_list.size(), items.size());
  for (const auto& [src, family] : items) {
    const Json& got = without_list.at(key_of(src, family));
    EXPECT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(got, with_list.at(key_of(src, family))) << family;
  }
  // The face is the system's font, not matplotlib's fallback.
  EXPECT_NE(without_list.at(key_of(items[0].first, items[0].second)),
            without_list.at(key_of(items[1].first, items[1].second)));

  reset();
  set_services(Services{});
  if (keep) ::setenv("QUORVEL_DATA_DIR", keep->c_str(), 1);
  else ::unsetenv("QUORVEL_DATA_DIR");
  std::error_code ec;
  fs::remove_all(tmp, ec);
}

}  // namespace
}  // namespace quorvel::rendercore::mathtypeset
