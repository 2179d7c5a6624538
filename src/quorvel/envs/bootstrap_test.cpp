// The fallback worker environment: a real venv made from the system Python,
// pip installing a stub matplotlib wheel made here from a package index on
// 127.0.0.1, the progress records, the refusals, the classification lines
// and the sanitising of the log.
#include "quorvel/envs/bootstrap.h"
#include "testpaths.h"

#include "core/error.h"
#include "core/hashing.h"
#include "core/process.h"
#include "quorvel/base/config.h"
#include "quorvel/base/testenv.h"
#include "quorvel/base/testservers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>

namespace quorvel::bootstrap {
namespace {

const char* SYSTEM_PYTHON = "/usr/bin/python3";

// Builds matplotlib-<version>-py3-none-any.whl in `dir` with the system Python.
fs::path make_wheel(const fs::path& dir, const std::string& version) {
  const std::string name = "matplotlib-" + version + "-py3-none-any.whl";
  core::SpawnOptions o;
  o.argv = {SYSTEM_PYTHON, std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/wheels/make_stub_wheel.py",
            (dir / name).string(), version};
  auto r = core::run_process(o, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.err;
  return dir / name;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Bootstrap : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    saved_ = std::make_unique<quorvel::testing::SavedEnv>(
        std::vector<std::string>{"PIP_INDEX_URL", "PIP_CONFIG_FILE", "PIP_RETRIES"});
    reset_for_tests();
    Services s;
    s.find_worker_python = []() -> Chosen { throw Error("no_worker_python", "找不到装有 matplotlib 的 Python。", 500); };
    s.chain_candidates = [this] { return chain_; };
    s.set_worker_python = [this](const std::string& p) { configured_ = p; };
    s.reset_worker_python = [this] { ++resets_; };
    s.ships_bundled_runtime = [this] { return ships_; };
    set_services(s);
  }
  void TearDown() override {
    reset_for_tests();
    set_services({});
    saved_.reset();
    TempFolders::TearDown();
  }
  std::vector<ChainCandidate> chain_ = {{SYSTEM_PYTHON, "system"}};
  std::string configured_;
  int resets_ = 0;
  bool ships_ = false;
  std::unique_ptr<quorvel::testing::SavedEnv> saved_;
};

TEST_F(Bootstrap, SanitisingDropsTheDataFolderCredentialsAndQueries) {
  const std::string data = config::data_dir().string();
  std::string back = data;
  std::replace(back.begin(), back.end(), '/', '\\');
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"created " + data + "/worker-env ok", "created <data>/worker-env ok"},
      {"win " + back + "\\worker-env", "win <data>\\worker-env"},
      {"Looking in https://user:s3cret@pypi.example.org/simple/?token=abc#frag now",
       "Looking in https://pypi.example.org/simple/ now"},
      {"get /srv/pkgs/a.whl?sig=xyz#part", "get /srv/pkgs/a.whl#part"},
      {"see file?key=value here", "see file here"},
      {"what? key=value", "what? key=value"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.out) << c.in;
}

TEST_F(Bootstrap, StatusWithoutAnInterpreterOffersTheInstallOrTheRightMessage) {
  Json st = status();
  EXPECT_EQ(st["ok"], false);
  EXPECT_EQ(st["code"], "no_worker_python");
  EXPECT_EQ(st["can_install"], true);
  EXPECT_EQ(st["base_python"], SYSTEM_PYTHON);
  EXPECT_EQ(st["state"], "idle");
  EXPECT_EQ(st["boot"].get<std::string>().size(), 16u);
  EXPECT_TRUE(st["runtime"].contains("expected"));
  // A user environment failure shows its own message.
  Services s;
  s.find_worker_python = []() -> Chosen {
    throw Error("explicit_python_unusable", "你指定的解释器不能用", 500);
  };
  s.chain_candidates = [this] { return chain_; };
  s.ships_bundled_runtime = [] { return true; };
  set_services(s);
  st = status();
  EXPECT_EQ(st["error"], "你指定的解释器不能用");
  EXPECT_EQ(st["can_install"], false);
  // A form that carries the built-in runtime refuses to install at all.
  Json r = install();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(progress()["state"], "failed");
}

TEST_F(Bootstrap, NoBaseInterpreterFailsWithTheNoPythonMessage) {
  chain_ = {{"/nonexistent/python3", "system"}, {SYSTEM_PYTHON, "bundled"}};
  Json r = install();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"].get<std::string>().rfind("这台机器上没找到可用的 Python。", 0), 0u);
  EXPECT_EQ(progress()["attempt"], 1);
}

TEST_F(Bootstrap, InstallsMatplotlibFromTheConfiguredIndex) {
  fs::path wheels = root_ / "wheels";
  fs::create_directories(wheels);
  fs::path wheel = make_wheel(wheels, "3.9.9");
  const std::string bytes = read_all(wheel);
  const std::string digest = core::sha256_hex(bytes);
  quorvel::testing::LocalServer index([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/simple/matplotlib/") {
      res.set_content("<html><body><a href=\"/files/" + wheel.filename().string() + "#sha256=" + digest + "\">" +
                          wheel.filename().string() + "</a></body></html>",
                      "text/html");
    } else if (req.path == "/files/" + wheel.filename().string()) {
      res.set_content(bytes, "application/octet-stream");
    } else {
      res.status = 404;
    }
  });
  setenv("PIP_INDEX_URL", ("http://user:s3cret@127.0.0.1:" + std::to_string(index.port()) + "/simple/").c_str(), 1);
  setenv("PIP_CONFIG_FILE", "/dev/null", 1);
  std::mutex m;
  std::vector<Json> events;
  Json r = install([&](const Json& p) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(p);
  });
  ASSERT_EQ(r["ok"], true) << progress()["log"].get<std::string>();
  EXPECT_EQ(r["matplotlib"], "3.9.9");
  EXPECT_EQ(r["python"], venv_python().string());
  EXPECT_EQ(configured_, venv_python().string());
  EXPECT_EQ(resets_, 1);
  Json p = progress();
  EXPECT_EQ(p["state"], "done");
  EXPECT_EQ(p["attempt"], 1);
  const std::string log = p["log"];
  EXPECT_NE(log.find("目标环境: <data>/worker-env"), std::string::npos) << log;
  EXPECT_NE(log.find("✓ 完成，matplotlib 3.9.9"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_EQ(log.find(config::data_dir().string()), std::string::npos) << log;
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["state"], "running");
  EXPECT_EQ(events.back()["state"], "done");

  // An existing environment is reused: only pip runs; a failing index is classified.
  index.set_reply([](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  fs::path marker = config::data_dir() / "worker-env" / "keep";
  std::ofstream(marker) << "x";
  // Take the installed package away, so that pip has to fetch it again.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(config::data_dir() / "worker-env" / "lib", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == "matplotlib" || name.rfind("matplotlib-", 0) == 0)) {
      fs::remove_all(it->path());
      it = fs::recursive_directory_iterator(config::data_dir() / "worker-env" / "lib", ec);
      if (ec) break;
    }
  }
  r = install();
  EXPECT_EQ(r["error"], "安装 matplotlib 失败，日志见下方。");
  EXPECT_TRUE(fs::exists(marker));
  const std::string failed = progress()["log"];
  EXPECT_NE(failed.find("[bootstrap] stage=pip class=exit:1\n"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("基础解释器"), 0u);
  EXPECT_EQ(progress()["attempt"], 2);
}

TEST_F(Bootstrap, ALeftOverFolderWithoutInterpreterIsRemovedFirst) {
  fs::path env = config::data_dir() / "worker-env";
  fs::create_directories(env / "junk");
  chain_ = {{SYSTEM_PYTHON, "system"}};
  // pip has nowhere to install from: the venv stage must still have replaced the folder.
  setenv("PIP_INDEX_URL", "http://127.0.0.1:9/simple/", 1);
  setenv("PIP_RETRIES", "0", 1);
  setenv("PIP_CONFIG_FILE", "/dev/null", 1);
  set_install_timeout_for_tests(120);
  Json r = install();
  EXPECT_EQ(r["ok"], false);
  EXPECT_FALSE(fs::exists(env / "junk"));
  EXPECT_TRUE(fs::exists(venv_python()));
}

TEST_F(Bootstrap, TwoInstallRequestsRunOneInstallation) {
  chain_ = {};  // fails fast once it runs
  std::promise<void> second_sent;
  std::shared_future<void> sent = second_sent.get_future().share();
  bool waited = false;
  install_async([&, sent](const Json& p) {
    // The first record is emitted while the installation holds its lock.
    if (!waited && p["state"] == "running") {
      waited = true;
      sent.wait();
    }
  });
  install_async();
  second_sent.set_value();
  wait_idle();
  EXPECT_EQ(progress()["attempt"], 1);
  EXPECT_EQ(progress()["state"], "failed");
  install();  // a synchronous call afterwards runs a new attempt
  EXPECT_EQ(progress()["attempt"], 2);
}

TEST_F(Bootstrap, ATimedOutCommandLeavesATimeoutClass) {
  // A base interpreter whose venv step hangs.
  fs::path fake = root_ / "bin" / "python3";
  fs::create_directories(fake.parent_path());
  std::ofstream(fake) << "#!/bin/sh\nif [ \"$1\" = \"-m\" ]; then sleep 60; fi\necho 3.11.2\n";
  fs::permissions(fake, fs::perms::owner_all);
  chain_ = {{fake.string(), "system"}};
  set_install_timeout_for_tests(1);
  Json r = install();
  EXPECT_EQ(r["ok"], false);
  EXPECT_NE(progress()["log"].get<std::string>().find("[bootstrap] stage=venv class=timeout\n"), std::string::npos)
      << progress()["log"];
}

// The version of a base interpreter is recorded for later engine processes;
// behind a launcher (a version manager's shim, whose own file stays as it
// was) the record holds only while the launcher leads to the interpreter
// that answered.
TEST_F(Bootstrap, ARecordedBaseVersionFollowsTheInterpreterALauncherLeadsTo) {
  const fs::path runs = root_ / "runs", selected = root_ / "selected", shim = root_ / "shims" / "python3";
  auto fake = [&](const std::string& name, const std::string& version) {
    const fs::path p = root_ / name / "bin" / "python3";
    fs::create_directories(p.parent_path());
    // The version question imports venv; the launcher question does not.
    // Each answer says its process id and waits for its input to close, as
    // a measuring child does.
    std::ofstream(p) << "#!/bin/sh\ncase \"$*\" in\n  *\"sys, venv\"*) echo " << name << " >> '" << runs.string() << "'\n"
                     << "    printf '{\"version\": \"" << version << "\", \"executable\": \"" << p.string()
                     << "\", \"watched\": [], \"pid\": %d}\\n' $$ ;;\n  *) printf '{\"executable\": \"" << p.string()
                     << "\", \"pid\": %d}\\n' $$ ;;\nesac\nread _ || true\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  };
  const fs::path a = fake("a", "3.11.2"), b = fake("b", "3.12.4");
  fs::create_directories(shim.parent_path());
  std::ofstream(shim) << "#!/bin/sh\nexec \"$(cat '" << selected.string() << "')\" \"$@\"\n";
  fs::permissions(shim, fs::perms::owner_all);
  chain_ = {{shim.string(), "system"}};
  auto count = [&] {
    std::ifstream in(runs);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  struct Step {
    fs::path selected;
    std::string version;
    int runs;
  };
  const Step steps[] = {{a, "3.11.2", 1}, {a, "3.11.2", 1}, {b, "3.12.4", 2}, {b, "3.12.4", 2}, {a, "3.11.2", 3}};
  for (size_t k = 0; k < std::size(steps); ++k) {
    std::ofstream(selected) << steps[k].selected.string();
    std::string seen;
    auto found = find_base_python([&](const std::string&, const std::string& version) {
      seen = version;
      return true;
    });
    EXPECT_EQ(found, shim.string()) << k;
    EXPECT_EQ(seen, steps[k].version) << k;
    EXPECT_EQ(count(), steps[k].runs) << k;
  }
}

}  // namespace
}  // namespace quorvel::bootstrap
