// The built-in runtime's location and status, package probes, and the start
// environments of child interpreters.
#include "quorvel/envs/runtime.h"
#include "testpaths.h"

#include "core/atomicio.h"
#include "core/scopedtree.h"
#include "quorvel/envs/interpreterpath.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace quorvel::runtime {
namespace {

using quorvel::testing::SavedEnv;

// Gives each test its own data and configuration directories, so ownership checks and cache
// folders resolve inside a temporary tree. The variables that steer matplotlib, fontconfig and the
// architecture are cleared too, because a developer's own values would change the expected
// results.
class RuntimeTest : public ::testing::Test {
 protected:
  SavedEnv saved_env{{"QUORVEL_DATA_DIR", "QUORVEL_CONFIG_DIR", "QUORVEL_RUNTIME_DIR"}};
  fs::path tmp;
  void SetUp() override {
    tmp = quorvel::core::new_temp_dir("qv-runtime");
    ::setenv("QUORVEL_DATA_DIR", (tmp / "data").c_str(), 1);
    ::setenv("QUORVEL_CONFIG_DIR", (tmp / "config").c_str(), 1);
    ::unsetenv("QUORVEL_RUNTIME_HOST_ARCH");
    ::unsetenv("MPLCONFIGDIR");
    ::unsetenv("FONTCONFIG_SYSROOT");
    ::unsetenv("FONTCONFIG_FILE");
  }
  void TearDown() override {
    ::unsetenv("QUORVEL_RUNTIME_DIR");
    ::unsetenv("QUORVEL_RUNTIME_HOST_ARCH");
    std::error_code ec;
    // The error code form keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(tmp, ec);
  }
  // A runtime folder with an interpreter and the given manifest text.
  fs::path folder(const std::string& manifest) {
    fs::path root = tmp / "rt";
    fs::create_directories(root / "bin");
    // An empty file is enough, since interpreter_in checks only for a regular file and status
    // never runs it.
    std::ofstream(root / "bin" / "python3") << "";
    // Opening the stream truncates the file, so a test can call this repeatedly and each call
    // replaces the previous manifest in the same folder.
    std::ofstream(root / MANIFEST_NAME) << manifest;
    ::setenv("QUORVEL_RUNTIME_DIR", root.c_str(), 1);
    return root;
  }
};

// Builds a manifest that passes read_manifest with the default schema, whatever the platform
// values are. It has no `top_level`, and passing another schema number makes it unrecognisable.
std::string manifest_for(const std::string& os, const std::string& arch, int schema = 2) {
  return "{\"schema\": " + std::to_string(schema) +
         ", \"packages\": {\"matplotlib\": \"3.6.3\", \"Pillow\": \"9\"}, \"python\": {\"version\": \"3.11\"}, "
         "\"platform\": {\"os\": \"" + os + "\", \"arch\": \"" + arch + "\"}}";
}

// Uses the runtime in the build directory, whose interpreter is really started by the probe, so
// that folder must hold matplotlib and numpy before this test runs.
TEST_F(RuntimeTest, BuildFolderRuntimeIsValid) {
  ::setenv("QUORVEL_RUNTIME_DIR", (std::string(QUORVEL_BUILD_DIR) + "/runtime").c_str(), 1);
  Status s = status();
  EXPECT_TRUE(s.present);
  ASSERT_TRUE(s.valid) << s.error.value_or("");
  EXPECT_EQ(*s.python, std::string(QUORVEL_BUILD_DIR) + "/runtime/bin/python3");
  EXPECT_EQ(s.code, "");
  EXPECT_FALSE(s.error);
  EXPECT_EQ(bundled_python(), s.python);
  EXPECT_EQ(default_packages(), (std::vector<std::string>{"matplotlib", "numpy"}));
  auto versions = probe_packages(*s.python, std::nullopt, true);
  ASSERT_TRUE(versions["matplotlib"]);
  ASSERT_TRUE(versions["numpy"]);
  EXPECT_EQ(s.to_json().size(), 7u);
}

TEST_F(RuntimeTest, StatusCases) {
  // A null `host_arch` means no override, so the machine's real architecture applies.
  // `manifest_set` separates the two kinds of invalid runtime: a refused manifest is not reported,
  // one for another platform is.
  struct Case {
    std::string manifest;
    const char* host_arch;
    bool valid;
    std::string code;
    std::string error_start;
    bool manifest_set;
  };
  // Taken from the machine while the override is cleared, so the cases without an override match
  // on architecture anywhere and fail only for the reason they name.
  std::string arch = host_arch();
  // The system is compared before the architecture, so the windows case reports the system. The
  // accepted cases cover alias names, as "arm64" against "aarch64", stray spaces and capitals, as
  // "Linux ", and an architecture outside the alias list, which must only agree after
  // lower-casing.
  std::vector<Case> cases = {
      {manifest_for("linux", arch, 1), nullptr, false, CODE_INVALID, "内置渲染环境的清单文件无法识别：", false},
      {manifest_for("windows", arch), nullptr, false, CODE_INVALID, "内置渲染环境是给 windows 的，当前系统是 linux（",
       true},
      {manifest_for("linux", "arm64"), "x86_64", false, CODE_INVALID, "内置渲染环境是给 arm64 的，当前进程是 x86_64（",
       true},
      {manifest_for("linux", "arm64"), "aarch64", true, "", "", true},
      {manifest_for("Linux ", "AMD64"), "x86_64", true, "", "", true},
      {manifest_for("linux", "riscv64"), "RISCV64", true, "", "", true},
      {"[1]", nullptr, false, CODE_INVALID, "内置渲染环境的清单文件无法识别：", false},
  };
  for (const auto& c : cases) {
    folder(c.manifest);
    if (c.host_arch) ::setenv("QUORVEL_RUNTIME_HOST_ARCH", c.host_arch, 1);
    else ::unsetenv("QUORVEL_RUNTIME_HOST_ARCH");
    Status s = status();
    EXPECT_TRUE(s.present) << c.manifest;
    EXPECT_EQ(s.valid, c.valid) << c.manifest;
    EXPECT_EQ(s.code, c.code) << c.manifest;
    EXPECT_EQ(s.manifest.has_value(), c.manifest_set) << c.manifest;
    if (!c.valid) {
      EXPECT_FALSE(s.python);
      // rfind with position 0 is a prefix test. Only the start is compared because the message
      // goes on with the manifest's path in the temporary tree.
      EXPECT_EQ(s.error.value_or("").rfind(c.error_start, 0), 0u) << s.error.value_or("");
    }
  }
}

TEST_F(RuntimeTest, StrayAndMissingFolders) {
  // The folder exists but holds neither interpreter nor manifest, so status finds no complete
  // candidate and falls back to the stray one.
  fs::create_directories(tmp / "empty");
  ::setenv("QUORVEL_RUNTIME_DIR", (tmp / "empty").c_str(), 1);
  Status s = status();
  EXPECT_TRUE(s.present);
  EXPECT_FALSE(s.valid);
  EXPECT_EQ(s.code, "");  // a source install does not expect a runtime
  EXPECT_EQ(*s.error, "内置渲染环境不完整：" + (tmp / "empty").string());
  ::setenv("QUORVEL_RUNTIME_DIR", (tmp / "absent").c_str(), 1);
  s = status();
  // A path that does not exist is neither complete nor stray, so the status keeps its default
  // values and, unlike the empty folder, carries no message.
  EXPECT_FALSE(s.present);
  EXPECT_EQ(s.code, "");
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(runtime_root());
}

TEST_F(RuntimeTest, ImportNamesAndArguments) {
  EXPECT_EQ(import_name_of("Pillow"), "PIL");
  EXPECT_EQ(import_name_of("scikit-learn"), "sklearn");
  // Not in the table, so only the hyphen changes and the capitals stay.
  EXPECT_EQ(import_name_of("Foo-Bar"), "Foo_Bar");
  EXPECT_EQ(normalize_arch(std::string(" AMD64 ")), "x86_64");
  EXPECT_EQ(normalize_arch(std::string("aarch64")), "arm64");
  EXPECT_EQ(worker_args(true), (std::vector<std::string>{"-B"}));
  EXPECT_EQ(worker_args(false), (std::vector<std::string>{"-B", "-X", "quorvel_project_bytecode"}));
  // The probe arguments do not depend on which kind of interpreter is started.
  EXPECT_EQ(probe_args(true), probe_args(false));
}

TEST_F(RuntimeTest, ProbeOfAUserInterpreterWithoutMatplotlib) {
  std::string py = core::which("python3");
  // Skips when PATH offers nothing but the system interpreter, because the check below needs one
  // that cannot import matplotlib.
  if (py.empty() || py == "/usr/bin/python3") GTEST_SKIP() << "no second interpreter on PATH";
  auto v = probe_packages(py, std::vector<std::string>{"matplotlib", "os"});
  EXPECT_FALSE(v["matplotlib"]);
  // The `os` module imports but has no `__version__`, which the probe reports as "unknown" and so
  // keeps apart from a failed import.
  EXPECT_EQ(v["os"].value_or(""), "unknown");
  // An interpreter that cannot be started does not throw; the requested name is still in the map,
  // with no value.
  auto none = probe_packages("/nonexistent/python", std::vector<std::string>{"json"});
  EXPECT_FALSE(none["json"]);
  // An explicit empty list is not the same as no list: it returns at once and does not fall back
  // to the default packages.
  EXPECT_TRUE(probe_packages(py, std::vector<std::string>{}).empty());
}

TEST_F(RuntimeTest, ChildEnvironments) {
  // Mixes two variables from the hostile list, the separately erased cache prefix and one neutral
  // key, which must survive.
  Environment base = {{"PYTHONPATH", "/evil"}, {"PYTHONHOME", "/x"}, {"PYTHONPYCACHEPREFIX", "/c"}, {"KEEP", "1"}};
  Environment env = child_env(base);
  EXPECT_FALSE(env.count("PYTHONPATH"));
  EXPECT_FALSE(env.count("PYTHONHOME"));
  EXPECT_FALSE(env.count("PYTHONPYCACHEPREFIX"));
  EXPECT_EQ(env["KEEP"], "1");
  EXPECT_EQ(env["PYTHONNOUSERSITE"], "1");
  EXPECT_EQ(env["MPLCONFIGDIR"], (tmp / "data" / "cache" / "mpl").string());
  EXPECT_TRUE(fs::is_directory(tmp / "data" / "cache" / "mpl"));
  // An empty base is still a base, so nothing is inherited from the test process and the keys are
  // exactly those child_env sets itself. FONTCONFIG_FILE is among them only on a Linux host.
  Environment delta = child_env(Environment{});
  std::vector<std::string> keys;
  for (auto& [k, v] : delta) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"FONTCONFIG_FILE", "MPLCONFIGDIR", "PYTHONNOUSERSITE"}));
  std::string wrapper = atomicio::read_file(delta["FONTCONFIG_FILE"]);
  EXPECT_NE(wrapper.find("<cachedir>" + (tmp / "data" / "cache" / "fontconfig").string() + "</cachedir>"),
            std::string::npos);
  // Neither the base nor the process names a configuration, so the wrapper includes the default
  // name.
  EXPECT_NE(wrapper.find("<include>fonts.conf</include>"), std::string::npos);
  // A wrapper is never wrapped again; another base gets another wrapper.
  Environment again = child_env(Environment{{"FONTCONFIG_FILE", delta["FONTCONFIG_FILE"]}});
  // The path already lies in the wrapper folder and its name starts with "quorvel-", so it is
  // returned as it is.
  EXPECT_EQ(again["FONTCONFIG_FILE"], delta["FONTCONFIG_FILE"]);
  Environment other = child_env(Environment{{"FONTCONFIG_FILE", "/etc/fonts/other.conf"}});
  // The other include line changes the text, hence its hash and the file name.
  EXPECT_NE(other["FONTCONFIG_FILE"], delta["FONTCONFIG_FILE"]);
  ::setenv("MPLCONFIGDIR", "/mine", 1);
  // The process value "/mine" does not reach the built-in runtime, while the owned interpreter
  // below gets no replacement for it, because there the user's setting wins.
  EXPECT_EQ(child_env(Environment{})["MPLCONFIGDIR"], (tmp / "data" / "cache" / "mpl").string());
  // Nothing is created at this path; ownership is decided from the path text alone.
  fs::path owned = tmp / "data" / "worker-env" / "bin" / "python3";
  auto o = owned_env(owned.string(), Environment{});
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->count("MPLCONFIGDIR"));
  EXPECT_EQ((*o)["PIP_CACHE_DIR"], (tmp / "data" / "cache" / "pip").string());
  ::unsetenv("MPLCONFIGDIR");
}

TEST_F(RuntimeTest, OwnedInterpreters) {
  fs::path data = tmp / "data";
  struct Case {
    fs::path python;
    bool owned;
  };
  // The pairs probe the edge of the prefix test: a folder that merely begins with "environments"
  // and the "environments" folder itself are both refused, while files below the owned folders and
  // the plugin's venv are accepted.
  std::vector<Case> cases = {
      {data / "environments" / "p1" / "bin" / "python", true},
      {data / "worker-env" / "bin" / "python3", true},
      {data / "environments-old" / "bin" / "python", false},
      {data / "environments", false},
      {tmp / "config" / "mcp-runtime" / "venv" / "bin" / "python", true},
      {"/usr/bin/python3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_owned_python(c.python.string()), c.owned) << c.python;
  // The plugin's cache root follows its own folder under the configuration directory, not the data
  // directory.
  EXPECT_EQ(*owned_cache_root((tmp / "config" / "mcp-runtime" / "venv" / "bin" / "python").string()),
            tmp / "config" / "mcp-runtime" / "cache");
  // No environment at all is returned here, as opposed to an unchanged copy.
  EXPECT_FALSE(owned_env("/usr/bin/python3"));
  EXPECT_FALSE(probe_env("/usr/bin/python3"));
  auto pip = pip_child_env((data / "worker-env" / "bin" / "python3").string(), Environment{});
  EXPECT_EQ((*pip)["PYTHONUTF8"], "1");
  // The environment passes through without the UTF-8 settings, so the empty one stays empty.
  EXPECT_TRUE(pip_child_env("/usr/bin/python3", Environment{})->empty());
}

TEST_F(RuntimeTest, LinkedMatplotlibConfiguration) {
  ::setenv("XDG_CONFIG_HOME", (tmp / "xdgc").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (tmp / "xdgk").c_str(), 1);
  // Configuration present and cache absent is the one combination that leads to the folder of
  // links.
  fs::create_directories(tmp / "xdgc" / "matplotlib");
  fs::path owned = tmp / "data" / "worker-env" / "bin" / "python3";
  auto env = owned_env(owned.string(), Environment{});
  fs::path linked = tmp / "data" / "cache" / MPL_LINKED_CONFIG_DIRNAME;
  EXPECT_EQ((*env)["MPLCONFIGDIR"], linked.string());
  // Neither entry exists in the user's folder, so this also shows that links are made to targets
  // not there yet.
  EXPECT_EQ(fs::read_symlink(linked / "stylelib"), tmp / "xdgc" / "matplotlib" / "stylelib");
  EXPECT_EQ(fs::read_symlink(linked / "matplotlibrc"), tmp / "xdgc" / "matplotlib" / "matplotlibrc");
  fs::create_directories(tmp / "xdgk" / "matplotlib");
  // With both folders present matplotlib is left to the user's own setup, even though the link
  // folder from the first call is still on disk.
  EXPECT_FALSE(owned_env(owned.string(), Environment{})->count("MPLCONFIGDIR"));
  fs::remove_all(tmp / "xdgc");
  // Without a configuration there is nothing to link, so the plain folder is used, although the
  // user's cache folder exists.
  EXPECT_EQ((*owned_env(owned.string(), Environment{}))["MPLCONFIGDIR"], (tmp / "data" / "cache" / "mpl").string());
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_CACHE_HOME");
}

// Paths are expected to compare equal after ".." and doubled slashes are resolved, with case
// respected. An absent path or an empty one equals nothing, not even another empty one.
TEST(InterpreterPath, SamePython) {
  using interpreterpath::same_python;
  EXPECT_TRUE(same_python(std::string("/usr/bin/../bin/python3"), std::string("/usr//bin/python3")));
  EXPECT_FALSE(same_python(std::string("/usr/bin/python3"), std::string("/USR/bin/python3")));
  EXPECT_FALSE(same_python(std::nullopt, std::string("/usr/bin/python3")));
  EXPECT_FALSE(same_python(std::string(""), std::string("")));
  // Links are never resolved.
  EXPECT_FALSE(same_python(std::string(QUORVEL_BUILD_DIR) + "/runtime/bin/python3", std::string("/usr/bin/python3")));
}

}  // namespace
}  // namespace quorvel::runtime
