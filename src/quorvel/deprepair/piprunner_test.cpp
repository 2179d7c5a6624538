// The pip runner with the system Python's pip in real venvs, against a
// PEP 503 index on 127.0.0.1 serving wheels written here: the mirror retry
// after an unreachable, slow or stalled default index, user sources that
// are never overruled, the classification of pip's failures, cancel, the
// worker self-test, and the markers, masking and watch as tables.
#include "quorvel/deprepair/piprunner.h"

#include "quorvel/deprepair/pipindex_testsupport.h"
#include "core/atomicio.h"
#include "core/ownedtemp.h"
#include "core/scopedtree.h"
#include "core/testkill.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::piprunner;
using quorvel::testing::PipEnvScope;
using quorvel::testing::PipIndex;
using quorvel::testing::WheelSpec;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every callback of one install, as it came.
struct Seen {
  std::mutex mu;
  std::vector<std::string> sources, mirrors;
  std::string log;
  TextFn on_log() {
    return [this](const std::string& t) {
      std::lock_guard<std::mutex> g(mu);
      log += t;
    };
  }
  TextFn on_source() {
    return [this](const std::string& t) {
      std::lock_guard<std::mutex> g(mu);
      sources.push_back(t);
    };
  }
  TextFn on_mirror() {
    return [this](const std::string& t) {
      std::lock_guard<std::mutex> g(mu);
      mirrors.push_back(t);
    };
  }
};

// pip reports a refused connection only through its retry warnings, so the
// tests that need a network marker keep one retry (PIP_RETRIES=1).
class PipRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = core::test_temp_dir("quorvel-piprunner");
    python_ = quorvel::testing::make_venv(root_ / "venv");
    saved_ = timing();
  }
  void TearDown() override { use_timing(saved_); }

  // A fast budget: a slow download is judged after 1 s; a stall only when
  // a test asks for it (a loaded machine may keep pip silent for seconds).
  void short_clock(double install = 60, double reserve = 20, double stall = 1000) {
    Timing t;
    t.install_timeout_s = install;
    t.mirror_reserve_s = reserve;
    t.slow_grace_s = 1;
    t.stall_s = stall;
    use_timing(t);
  }

  std::string dead_index() const { return "http://127.0.0.1:" + std::to_string(quorvel::testing::dead_port()) + "/simple"; }

  fs::path root_;
  std::string python_;
  Timing saved_;
};

const WheelSpec DEMO{"qvdemo", "1.0", "qvdemo", "VALUE = 42\n"};

}  // namespace

TEST(PipRunnerLines, CommandLinesAreWordLists) {
  EXPECT_EQ(pip_install_argv("/v/bin/python", "qvdemo>=1"),
            (std::vector<std::string>{"/v/bin/python", "-m", "pip", "install", "--disable-pip-version-check",
                                      "--no-input", "--only-binary=:all:", "qvdemo>=1"}));
  EXPECT_EQ(pip_install_argv("/v/bin/python", "qvdemo", true, std::string("http://m/simple")),
            (std::vector<std::string>{"/v/bin/python", "-m", "pip", "install", "--disable-pip-version-check",
                                      "--no-input", "--only-binary=:all:", "--index-url", "http://m/simple",
                                      "--upgrade", "qvdemo"}));
  EXPECT_EQ(pip_uninstall_argv("/v/bin/python", "qvdemo"),
            (std::vector<std::string>{"/v/bin/python", "-m", "pip", "uninstall", "--disable-pip-version-check",
                                      "--no-input", "-y", "qvdemo"}));
}

TEST(PipRunnerLines, ClassificationTable) {
  struct Case {
    std::string output, code;
  };
  const std::vector<Case> cases = {
      {"WARNING: Retrying (Retry(total=4...)) after connection broken\nERROR: No matching distribution found for x",
       "dependency_network_unavailable"},
      {"Failed to establish a new connection: [Errno 111] Connection refused", "dependency_network_unavailable"},
      {"THESE PACKAGES DO NOT MATCH THE HASHES FROM THE REQUIREMENTS FILE", "dependency_hash_mismatch"},
      {"ERROR: ResolutionImpossible: for help visit", "dependency_conflict"},
      {"ERROR: Cannot install a==1 and b==2 because these package versions have conflicting dependencies.",
       "dependency_conflict"},
      {"ERROR: Could not find a version that satisfies the requirement qv (from versions: none)\n"
       "ERROR: No matching distribution found for qv",
       "dependency_not_found"},
      {"ERROR: Could not find a version that satisfies the requirement qv>=2 (from versions: 1.0)\n"
       "ERROR: No matching distribution found for qv>=2",
       "dependency_not_found"},
      {"ERROR: Hash mismatch; could not find a version (from versions: none)", "dependency_hash_mismatch"},
      {"error: subprocess-exited-with-error", "dependency_install_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_pip_failure(c.output), c.code) << c.output;
}

TEST(PipRunnerLines, MaskingTable) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"Looking in indexes: https://alice:s3cret@pypi.example.edu/simple\n", "Looking in indexes: <index>\n"},
      {"looking in indexes:   http://10.0.0.1/simple, http://b/simple", "looking in indexes: <index>"},
      {"pip install --index-url=https://t0ken@idx.example/simple qv", "pip install --index-url= <index> qv"},
      {"--extra-index-url https://x.example/simple", "--extra-index-url  <index>"},
      {"--TRUSTED-HOST idx.example", "--TRUSTED-HOST  <index>"},
      // The credentials go first; the diagnostics redaction then takes the
      // whole URL with its user part.
      {"Downloading https://bob:pw@files.example/qv-1.0.whl (2 kB)", "Downloading <email> (2 kB)"},
      {"Building wheel in /tmp/pip-0123456789abcdef0123456789abcdef", "Building wheel in /tmp/pip-***"},
      {"no address here", "no address here"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.out) << c.in;
  EXPECT_FALSE(has(sanitize("Looking in indexes: https://alice:s3cret@h/simple"), "s3cret"));
}

TEST(PipRunnerLines, WatchTable) {
  Timing t;
  struct Step {
    std::vector<std::pair<double, std::string>> lines;
    double at;
    std::string reason, detail;
  };
  const std::vector<Step> steps = {
      // 12 MB needs 120 s at 100,000 bytes/s: not slow at 31 s, slow at 121 s.
      {{{0, "  Downloading qv-1.0-py3-none-any.whl (12.0 MB)"}}, 31, "", ""},
      {{{0, "  Downloading qv-1.0-py3-none-any.whl (12.0 MB)"}}, 121, "slow_download", "12.0 MB 的文件 121 s 没下完"},
      // A small download is judged once the grace has passed.
      {{{0, "Downloading qv-1.0.whl (1 MB)"}}, 29, "", ""},
      {{{0, "Downloading qv-1.0.whl (1 MB)"}}, 30, "slow_download", "1.0 MB 的文件 30 s 没下完"},
      {{{0, "downloading qv-1.0.whl (900 kB)"}}, 30, "slow_download", "0.9 MB 的文件 30 s 没下完"},
      // A line after the download ends it; silence in the network phase is a stall.
      {{{0, "Downloading qv.whl (12 MB)"}, {1, "Collecting other"}}, 90, "", ""},
      {{{0, "Downloading qv.whl (12 MB)"}, {1, "Collecting other"}}, 91, "stalled", "联网阶段 90 s 没有进展"},
      // Installing is no network phase.
      {{{0, "Installing collected packages: qv"}}, 500, "", ""},
      {{{0, "Installing collected packages: qv"}, {1, "Looking in indexes: <index>"}}, 100, "stalled",
       "联网阶段 99 s 没有进展"},
      // The first attempt's own budget.
      {{}, 600, "first_attempt_budget", ""},
  };
  for (const auto& s : steps) {
    PipWatch w(0, 600, t);
    for (const auto& [when, line] : s.lines) w.feed(line, when);
    EXPECT_EQ(w.verdict(s.at), s.reason) << s.at << " " << (s.lines.empty() ? "" : s.lines[0].second);
    EXPECT_EQ(w.detail(), s.detail);
    if (!s.reason.empty()) EXPECT_EQ(w.verdict(s.at + 1000), s.reason) << "a verdict stays";
  }
}

TEST(PipRunnerLines, SourceOptionsAndDecisions) {
  PipEnvScope env({{"QUORVEL_PYPI_DEFAULT_INDEX", "https://pypi.org/simple"}});
  auto o = parse_pip_options("noise\n{\"pip_version\": \"23.0.1\", \"index_url\": \"https://PYPI.org/simple/\", "
                             "\"extra_index_urls\": [], \"no_index\": false, \"find_links\": []}\nnot json\n");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->pip_version, "23.0.1");
  EXPECT_FALSE(options_name_a_custom_index(*o));
  EXPECT_FALSE(options_name_a_user_source(*o));
  o->find_links = {"/wheels"};
  EXPECT_FALSE(options_name_a_custom_index(*o));
  EXPECT_TRUE(options_name_a_user_source(*o));
  o->find_links.clear();
  o->no_index = true;
  EXPECT_TRUE(options_name_a_user_source(*o));
  o->no_index = false;
  o->extra_index_urls = {"https://x/simple"};
  EXPECT_TRUE(options_name_a_custom_index(*o));
  o->extra_index_urls.clear();
  o->index_url = "";
  EXPECT_TRUE(options_name_a_custom_index(*o)) << "an empty index counts as differing";
  EXPECT_FALSE(parse_pip_options("{\"error\": \"ImportError\"}"));
  EXPECT_FALSE(parse_pip_options("{\"pip_version\": \"1\"}"));
  EXPECT_FALSE(parse_pip_options("nothing"));
  // The last JSON line decides, even when it is an error.
  EXPECT_FALSE(parse_pip_options("{\"index_url\": \"x\"}\n{\"error\": \"E\"}"));

  struct Decision {
    std::string code;
    std::optional<bool> user;
    bool retry;
  };
  for (const auto& d : std::vector<Decision>{{"dependency_network_unavailable", false, true},
                                             {"dependency_install_timeout", false, true},
                                             {"dependency_network_unavailable", true, false},
                                             {"dependency_network_unavailable", std::nullopt, false},
                                             {"dependency_not_found", false, false},
                                             {"dependency_conflict", false, false},
                                             {"dependency_install_cancelled", false, false},
                                             {"", false, false}})
    EXPECT_EQ(mirror_retry_warranted(d.code, d.user), d.retry) << d.code;
  EXPECT_EQ(net_failure_cause("dependency_install_timeout", "user_config"), "user_source");
  EXPECT_EQ(net_failure_cause("dependency_network_unavailable", "sorvik"), "official_and_mirror");
  EXPECT_EQ(net_failure_cause("dependency_network_unavailable", "pypi"), "");
  EXPECT_EQ(net_failure_cause("dependency_not_found", "sorvik"), "");
}

TEST_F(PipRunner, MalformedRequirementsStartNothing) {
  PipIndex index(root_ / "index");
  PipEnvScope env({{"PIP_INDEX_URL", index.simple_url()}, {"QUORVEL_PYPI_DEFAULT_INDEX", index.simple_url()}});
  CancelEvent cancel;
  for (const std::string req : {"qvdemo; import os", "-r ../secrets.txt", "https://example.org/qv-1.0.whl",
                                "qvdemo @ file:///tmp/x", "qvdemo[extra]", "qv demo", ""}) {
    Seen seen;
    auto [code, out] = pip_install(python_, req, cancel, seen.on_log(), false, seen.on_mirror(), seen.on_source());
    EXPECT_EQ(code, "package_requirement_invalid") << req;
    EXPECT_EQ(out, "需求串不合形状: '" + req + "'");
    EXPECT_TRUE(seen.sources.empty()) << "no probe ran for " << req;
  }
  auto [code, out] = pip_uninstall(python_, "qvdemo>=1", cancel, {});
  EXPECT_EQ(code, "package_requirement_invalid");
  EXPECT_EQ(out, "包名不合形状: 'qvdemo>=1'");
  EXPECT_EQ(index.requests(), 0u);
}

TEST_F(PipRunner, UnreachableDefaultIndexIsRetriedOnceOnTheMirror) {
  PipIndex mirror(root_ / "mirror");
  mirror.add_wheel(DEMO);
  const std::string dead = dead_index();
  PipEnvScope env({{"PIP_INDEX_URL", dead},
                   {"PIP_RETRIES", "1"},
                   {"PIP_NO_CACHE_DIR", "1"},
                   {"QUORVEL_PYPI_DEFAULT_INDEX", dead},
                   {"QUORVEL_PYPI_MIRROR_URL", mirror.simple_url()}});
  short_clock();
  CancelEvent cancel;
  Seen seen;
  auto [code, out] = pip_install(python_, "qvdemo", cancel, seen.on_log(), false, seen.on_mirror(), seen.on_source());
  EXPECT_EQ(code, "") << out;
  const std::string note = "\n连不上默认的 Python 包源，改用 PyPI 镜像 " + mirror.simple_url() + " 重试一次\n";
  EXPECT_TRUE(has(out, note)) << out;
  EXPECT_TRUE(has(seen.log, note)) << "the note reaches the log on a line of its own";
  EXPECT_EQ(seen.sources, (std::vector<std::string>{"pypi", "sorvik"}));
  EXPECT_EQ(seen.mirrors, (std::vector<std::string>{mirror.simple_url()}));
  EXPECT_EQ(installed_version(python_, "qvdemo"), "1.0");
}

TEST_F(PipRunner, UserSourcesAreNeverOverruled) {
  PipIndex mirror(root_ / "mirror");
  mirror.add_wheel(DEMO);
  const std::string dead = dead_index();
  struct Case {
    std::map<std::string, std::string> env;
    std::string label;
  };
  const std::vector<Case> cases = {
      // The user's own index.
      {{{"PIP_INDEX_URL", dead}, {"QUORVEL_PYPI_DEFAULT_INDEX", "https://pypi.org/simple"}}, "user_config"},
      // The default index plus an offline wheel folder.
      {{{"PIP_INDEX_URL", dead}, {"PIP_FIND_LINKS", (root_ / "wheels").string()}, {"QUORVEL_PYPI_DEFAULT_INDEX", dead}},
       "user_config"},
      // The default index plus an extra one.
      {{{"PIP_INDEX_URL", dead}, {"PIP_EXTRA_INDEX_URL", dead}, {"QUORVEL_PYPI_DEFAULT_INDEX", dead}}, "user_config"},
  };
  short_clock();
  for (auto c : cases) {
    c.env["PIP_RETRIES"] = "1";
    c.env["QUORVEL_PYPI_MIRROR_URL"] = mirror.simple_url();
    PipEnvScope env(c.env);
    CancelEvent cancel;
    Seen seen;
    auto [code, out] =
        pip_install(python_, "qvdemo", cancel, seen.on_log(), false, seen.on_mirror(), seen.on_source());
    EXPECT_EQ(code, "dependency_network_unavailable") << out;
    EXPECT_EQ(seen.sources, std::vector<std::string>{c.label});
    EXPECT_TRUE(seen.mirrors.empty());
    EXPECT_FALSE(has(out, "改用 PyPI 镜像"));
  }
  EXPECT_EQ(mirror.requests(), 0u) << "the mirror is never asked past a user source";
}

TEST_F(PipRunner, PipOutputDecidesTheCode) {
  PipIndex index(root_ / "index");
  index.add_wheel(DEMO);
  index.add_sdist("qvsource", "1.0");
  PipEnvScope env({{"PIP_INDEX_URL", index.simple_url()},
                   {"PIP_NO_CACHE_DIR", "1"},
                   {"QUORVEL_PYPI_DEFAULT_INDEX", index.simple_url()},
                   {"QUORVEL_PYPI_MIRROR_URL", index.simple_url()}});
  CancelEvent cancel;
  struct Case {
    std::string requirement, code;
  };
  // pip 23 lists no versions under --only-binary=:all: both for a project
  // the index lacks and for one with source distributions only (the index
  // itself tells them apart), and the wheels' versions when none meets the
  // range.
  for (const auto& c : std::vector<Case>{{"qvabsent", "dependency_not_found"},
                                         {"qvsource", "dependency_requires_build"},
                                         {"qvdemo>=2", "dependency_not_found"}}) {
    Seen seen;
    auto [code, out] = pip_install(python_, c.requirement, cancel, seen.on_log(), false, seen.on_mirror(),
                                   seen.on_source());
    EXPECT_EQ(code, c.code) << out;
    EXPECT_TRUE(seen.mirrors.empty()) << "only network failures switch";
  }
  auto [code, out] = pip_install(python_, "qvabsent", cancel, {});
  Json extra = not_found_extra(code, out, {Json{{"import_name", "qv_absent"}, {"distribution", "QVAbsent"}}},
                               root_, "plot.py");
  EXPECT_EQ(extra, (Json{{"not_found", {{"name", "qvabsent"}, {"import_name", "qv_absent"}, {"source", ""}}}}));
  EXPECT_EQ(not_found_extra("dependency_requires_build", out, {}, root_, ""), Json::object());
  // Installed, then removed.
  EXPECT_EQ(pip_install(python_, "qvdemo", cancel, {}).first, "");
  EXPECT_EQ(installed_version(python_, "qvdemo"), "1.0");
  auto inv = inventory(python_);
  ASSERT_TRUE(inv);
  ASSERT_TRUE(inv->count("qvdemo"));
  EXPECT_EQ(inv->at("qvdemo").version, "1.0");
  EXPECT_TRUE(has(freeze(python_), "qvdemo==1.0"));
  EXPECT_EQ(pip_uninstall(python_, "qvdemo", cancel, {}).first, "");
  EXPECT_EQ(installed_version(python_, "qvdemo"), "");
}

TEST_F(PipRunner, SlowDownloadIsRetriedOnTheMirror) {
  PipIndex slow(root_ / "slow"), mirror(root_ / "mirror");
  WheelSpec big = DEMO;
  big.padding = 300000;
  slow.add_wheel(big);
  mirror.add_wheel(DEMO);
  slow.slow_files(0.05);  // about 20 kB/s
  PipEnvScope env({{"PIP_INDEX_URL", slow.simple_url()},
                   {"PIP_NO_CACHE_DIR", "1"},
                   {"QUORVEL_PYPI_DEFAULT_INDEX", slow.simple_url()},
                   {"QUORVEL_PYPI_MIRROR_URL", mirror.simple_url()}});
  // pip prints nothing while it downloads into a pipe: only the speed rule
  // may decide here, not the silence.
  short_clock();
  CancelEvent cancel;
  Seen seen;
  auto [code, out] = pip_install(python_, "qvdemo", cancel, seen.on_log(), false, seen.on_mirror(), seen.on_source());
  EXPECT_EQ(code, "") << out;
  EXPECT_TRUE(has(out, "\n默认的 Python 包源太慢（0.3 MB 的文件 ")) << out;
  EXPECT_TRUE(has(out, " s 没下完），改用 PyPI 镜像 " + mirror.simple_url() + " 重试一次\n")) << out;
  EXPECT_EQ(seen.sources, (std::vector<std::string>{"pypi", "sorvik"}));
  EXPECT_EQ(installed_version(python_, "qvdemo"), "1.0");
}

TEST_F(PipRunner, StalledIndexIsRetriedOnTheMirror) {
  PipIndex stalled(root_ / "stalled"), mirror(root_ / "mirror");
  stalled.add_wheel(DEMO);
  mirror.add_wheel(DEMO);
  stalled.stall_pages(20);
  PipEnvScope env({{"PIP_INDEX_URL", stalled.simple_url()},
                   {"PIP_TIMEOUT", "60"},
                   {"PIP_NO_CACHE_DIR", "1"},
                   {"QUORVEL_PYPI_DEFAULT_INDEX", stalled.simple_url()},
                   {"QUORVEL_PYPI_MIRROR_URL", mirror.simple_url()}});
  short_clock(60, 20, 2);
  CancelEvent cancel;
  Seen seen;
  auto [code, out] = pip_install(python_, "qvdemo", cancel, seen.on_log(), false, seen.on_mirror(), seen.on_source());
  EXPECT_EQ(code, "") << out;
  EXPECT_TRUE(has(out, "\n默认的 Python 包源太慢（联网阶段 ")) << out;
  EXPECT_EQ(seen.mirrors, std::vector<std::string>{mirror.simple_url()});
}

TEST_F(PipRunner, FirstAttemptBudgetLeavesTheRestToTheMirror) {
  PipIndex stalled(root_ / "stalled"), mirror(root_ / "mirror");
  stalled.add_wheel(DEMO);
  mirror.add_wheel(DEMO);
  stalled.stall_pages(40);
  PipEnvScope env({{"PIP_INDEX_URL", stalled.simple_url()},
                   {"PIP_TIMEOUT", "60"},
                   {"PIP_NO_CACHE_DIR", "1"},
                   {"QUORVEL_PYPI_DEFAULT_INDEX", stalled.simple_url()},
                   {"QUORVEL_PYPI_MIRROR_URL", mirror.simple_url()}});
  // First attempt 10 s, no stall verdict before it.
  short_clock(60, 50, 1000);
  CancelEvent cancel;
  Seen seen;
  auto [code, out] = pip_install(python_, "qvdemo", cancel, seen.on_log(), false, seen.on_mirror(), seen.on_source());
  EXPECT_EQ(code, "") << out;
  EXPECT_TRUE(has(out, "\n默认的 Python 包源太慢（first_attempt_budget），改用 PyPI 镜像 ")) << out;
}

TEST_F(PipRunner, MirrorThatFailsTooEndsWithItsOwnCode) {
  const std::string dead = dead_index(), dead_mirror = dead_index();
  PipEnvScope env({{"PIP_INDEX_URL", dead},
                   {"PIP_RETRIES", "1"},
                   {"QUORVEL_PYPI_DEFAULT_INDEX", dead},
                   {"QUORVEL_PYPI_MIRROR_URL", dead_mirror}});
  short_clock();
  CancelEvent cancel;
  Seen seen;
  auto [code, out] = pip_install(python_, "qvdemo", cancel, seen.on_log(), false, seen.on_mirror(), seen.on_source());
  EXPECT_EQ(code, "dependency_network_unavailable");
  EXPECT_EQ(seen.sources, (std::vector<std::string>{"pypi", "sorvik"}));
  EXPECT_EQ(net_failure_cause(code, seen.sources.back()), "official_and_mirror");
}

TEST_F(PipRunner, CancelBeforeAndDuringTheRun) {
  PipIndex stalled(root_ / "stalled");
  stalled.add_wheel(DEMO);
  stalled.stall_pages(30);
  PipEnvScope env({{"PIP_INDEX_URL", stalled.simple_url()},
                   {"PIP_TIMEOUT", "60"},
                   {"QUORVEL_PYPI_DEFAULT_INDEX", "https://pypi.org/simple"}});
  CancelEvent before;
  before.set();
  auto [code, out] = run_pip(pip_install_argv(python_, "qvdemo"), before, {});
  EXPECT_EQ(code, "dependency_install_cancelled");
  EXPECT_EQ(out, "");
  EXPECT_EQ(stalled.requests(), 0u) << "nothing started";

  CancelEvent during;
  std::thread canceller([&] {
    while (stalled.requests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    during.set();
  });
  auto [code2, out2] = pip_install(python_, "qvdemo", during, {});
  canceller.join();
  EXPECT_EQ(code2, "dependency_install_cancelled") << out2;
  EXPECT_EQ(installed_version(python_, "qvdemo"), "");
}

TEST_F(PipRunner, WhatPipStartsEndsWithItWhateverItsSession) {
  // A build backend that leaves pip's group: a child in a session of its
  // own and a grandchild whose parent has ended, both holding the output.
  CancelEvent cancel;
  auto [code, out] =
      run_pip({"/bin/sh", "-c", "setsid sleep 300 & echo $!; sh -c 'sleep 301 & echo $!'; exit 0"}, cancel, {});
  EXPECT_EQ(code, "") << out;
  std::istringstream lines(out);
  std::vector<pid_t> left;
  for (long pid; lines >> pid;) left.push_back(static_cast<pid_t>(pid));
  ASSERT_EQ(left.size(), 2u) << out;
  // Gone by the time the run has answered: a zombie waiting for the
  // system to reap it no longer runs.
  for (const pid_t pid : left) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    EXPECT_TRUE(close == std::string::npos || all.compare(close + 2, 1, "Z") == 0) << pid << ": " << all;
  }
}

TEST_F(PipRunner, ProbesAndPipPresence) {
  auto [rc, out] = run({python_, "-c", "import sys; print(sys.flags.dont_write_bytecode)"}, 30);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(core::trim(out), "1") << "probes run with -B";
  auto [rc2, out2] = run({python_, "-c", "import time; time.sleep(10)"}, 0.5);
  EXPECT_EQ(rc2, 1);
  EXPECT_EQ(out2, "超时（0.5s）");
  auto [rc3, out3] = run({(root_ / "missing" / "python").string(), "-c", "pass"}, 5);
  EXPECT_EQ(rc3, 1);
  EXPECT_FALSE(out3.empty());
  EXPECT_NO_THROW(require_pip(python_));
  const std::string bare = quorvel::testing::make_venv(root_ / "bare", false);
  try {
    require_pip(bare);
    ADD_FAILURE() << "a venv without pip has no pip";
  } catch (const RepairError& e) {
    EXPECT_EQ(e.code(), "pip_unavailable");
  }
  // A name reaches the probe as an argument, never inside its program text.
  EXPECT_EQ(installed_version(python_, "x'); import os; print('pwned"), "");
}

TEST_F(PipRunner, WorkerSelfTest) {
  SelfTest ok = worker_self_test(QUORVEL_TEST_PYTHON);
  EXPECT_TRUE(ok.ok) << ok.detail;
  EXPECT_EQ(ok.figures, 1);
  EXPECT_EQ(ok.to_json(), (Json{{"ok", true}, {"figures", 1}}));
  // Without matplotlib the worker cannot capture a figure.
  const std::string bare = quorvel::testing::make_venv(root_ / "bare", false);
  SelfTest bad = worker_self_test(bare);
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(has(bad.detail, "matplotlib")) << bad.detail;
  RepairError e = selftest_error(bad);
  EXPECT_EQ(e.code(), "dependency_worker_selftest_failed");
  EXPECT_LE(e.message().size(), 800u);
}

namespace {
std::string pip_fixture(const char* name) {
  return quorvel::atomicio::read_file(fs::path(QUORVEL_SOURCE_DIR) / "tests" / "fixtures" / "pip" / name);
}
}  // namespace

TEST(PipRunnerLines, WhatPipReallyPrintsIsClassifiedAndNamed) {
  // Debian's pip 23 under --only-binary=:all:.
  struct Case {
    const char* fixture;
    std::string code, name;
  };
  for (const auto& c : std::vector<Case>{{"sdist_only.txt", "dependency_not_found", "qvsdist"},
                                         {"not_on_index.txt", "dependency_not_found", "qvnothere"},
                                         {"no_version_meets.txt", "dependency_not_found", "qvwheel"},
                                         {"dead_index.txt", "dependency_network_unavailable", "matplotlib"}}) {
    const std::string out = pip_fixture(c.fixture);
    EXPECT_EQ(classify_pip_failure(out), c.code) << c.fixture;
    EXPECT_EQ(not_found_detail(out, {}, fs::path("/nonexistent"), "")["name"], c.name) << c.fixture;
  }
  // A mirror retry: the default index unreachable (its output names
  // matplotlib), the mirror without qvnothere. The detail names what the
  // last attempt missed.
  for (const std::string note : {std::string("\n连不上默认的 Python 包源，改用 PyPI 镜像 http://m/simple 重试一次\n"),
                                 std::string("\n默认的 Python 包源太慢（12.0 MB 的文件 40 s 没下完），改用 PyPI 镜像 "
                                             "http://m/simple 重试一次\n")}) {
    const std::string out = pip_fixture("dead_index.txt") + note + pip_fixture("mirror_lacks.txt");
    EXPECT_EQ(not_found_extra("dependency_not_found", out, {Json{{"import_name", "qvn"}, {"distribution", "QVNothere"}}},
                              fs::path("/nonexistent"), ""),
              (Json{{"not_found", {{"name", "qvnothere"}, {"import_name", "qvn"}, {"source", ""}}}}));
  }
}

TEST(PipRunnerLines, TheLastAttemptAndAListWithoutVersions) {
  const std::string note = std::string("\n连不上默认的 Python 包源") + MIRROR_NOTE_MARK + "http://m/simple 重试一次\n";
  const std::string out = pip_fixture("dead_index.txt") + note + pip_fixture("mirror_lacks.txt");
  EXPECT_EQ(last_attempt_output(out), pip_fixture("mirror_lacks.txt"));
  EXPECT_EQ(last_attempt_output(pip_fixture("sdist_only.txt")), pip_fixture("sdist_only.txt"));
  EXPECT_TRUE(lists_no_versions(pip_fixture("sdist_only.txt")));
  EXPECT_FALSE(lists_no_versions(pip_fixture("no_version_meets.txt")));
}

// The child of the test below: a worker self-test that stops once its
// worker runs.
TEST(PipRunnerKill, KillChildStopsWhileTheSelfTestRuns) {
  if (!core::testkill::marker()) GTEST_SKIP() << "started by KilledDuringTheWorkerSelfTest";
  set_selftest_started_hook_for_tests([](const fs::path& dir, long pid) {
    core::testkill::stop_here(dir.string() + "\n" + std::to_string(pid));
  });
  worker_self_test(QUORVEL_TEST_PYTHON);
  ADD_FAILURE() << "the self-test should have stopped once its worker started";
}

// A process killed during the worker self-test: its folder (the script,
// out/, sandbox/) lies in the process's own private folder, the worker ends
// with it, and the next start leaves nothing of it in the system's
// temporary folder.
TEST(PipRunnerKill, KilledDuringTheWorkerSelfTest) {
  namespace tk = core::testkill;
  const fs::path shared = core::system_temp_dir();
  const fs::path own = core::new_temp_dir("quorvel-kill-test");
  core::ScopedTree cleanup{own};
  auto child = tk::start_child("PipRunnerKill.KillChildStopsWhileTheSelfTestRuns", own / "marker");
  ASSERT_FALSE(child.text.empty()) << "the child did not reach its worker";
  const long pid = child.process->pid();
  const auto lines = core::split(child.text, '\n');
  ASSERT_EQ(lines.size(), 2u);
  const fs::path dir = lines[0];
  const long worker = std::stol(lines[1]);
  EXPECT_TRUE(fs::is_regular_file(dir / "quorvel_selftest.py"));
  EXPECT_TRUE(fs::is_directory(dir / "sandbox"));
  EXPECT_EQ(dir.filename().string().rfind("quorvel-selftest-", 0), 0u) << dir;
  const fs::path mine = dir.parent_path();
  EXPECT_EQ(mine.parent_path(), shared);
  EXPECT_EQ(mine.filename().string().rfind(std::string(core::PRIVATE_TEMP_PREFIX) + std::to_string(pid) + "-", 0), 0u)
      << mine;
  EXPECT_EQ(fs::status(mine).permissions(), fs::perms::owner_all);

  tk::kill9(child);
  // The worker ends with the process that started it (a bound, not a
  // measurement).
  for (int i = 0; i < 1500 && core::pid_alive(worker).value_or(false); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(core::pid_alive(worker).value_or(false));
  EXPECT_TRUE(fs::exists(dir)) << "a kill runs no clean-up";
  // What the engine does at its start.
  core::sweep_private_temp_dirs();
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_EQ(tk::names_in(shared, {"quorvel-selftest-", std::string(core::PRIVATE_TEMP_PREFIX) + std::to_string(pid) + "-"}),
            std::vector<std::string>{});
}
