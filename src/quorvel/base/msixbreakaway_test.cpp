#include "quorvel/base/msixbreakaway.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>

namespace quorvel::msixbreakaway {
namespace {

namespace fs = std::filesystem;

constexpr Handle NUL_H = 100, IN_H = 10, OUT_H = 11, ERR_H = 12, PROC_H = 200, THREAD_H = 201;

// Plays the Windows system library of a packaged process.
class FakeLibrary : public SystemLibrary {
 public:
  std::optional<long> probe = 0;
  bool probe_throws = false;
  bool functions = true;
  std::map<int, Handle> std_handles = {{STD_INPUT_HANDLE, IN_H}, {STD_OUTPUT_HANDLE, OUT_H}, {STD_ERROR_HANDLE, ERR_H}};
  std::size_t list_size = 64;
  bool create_ok = true;
  std::uint32_t exit_code = STILL_ACTIVE;
  int interrupt_after_waits = -1;
  core::Environment* env = nullptr;

  // What was seen.
  std::vector<Handle> closed, terminated;
  std::vector<Handle> handle_list;
  std::optional<std::uint32_t> policy;
  bool list_deleted = false;
  std::string cmdline;
  std::uint32_t flags = 0;
  bool inherit = false;
  StartupInfo startup;
  std::optional<std::string> guard_at_create;
  int waits = 0;

  std::optional<long> current_package_full_name_probe() override {
    if (probe_throws) throw std::runtime_error("boom");
    return probe;
  }
  bool has_process_functions() override { return functions; }
  Handle create_file(const std::string& name, std::uint32_t access, std::uint32_t share,
                     std::uint32_t disposition) override {
    return name == "NUL" && access == NUL_ACCESS && share == 3 && disposition == 3 ? NUL_H : INVALID_HANDLE;
  }
  bool set_handle_information(Handle h, std::uint32_t mask, std::uint32_t f) override {
    return mask == HANDLE_FLAG_INHERIT && f == HANDLE_FLAG_INHERIT;
  }
  Handle get_std_handle(int id) override { return std_handles.count(id) ? std_handles[id] : INVALID_HANDLE; }
  bool close_handle(Handle h) override {
    closed.push_back(h);
    return true;
  }
  std::size_t attribute_list_size(std::uint32_t count) override { return count == 2 ? list_size : 0; }
  bool initialize_attribute_list(void*, std::uint32_t count, std::size_t size) override {
    return count == 2 && size == list_size;
  }
  bool update_attribute(void*, std::uint32_t attribute, const void* value, std::size_t size) override {
    if (attribute == PROC_THREAD_ATTRIBUTE_HANDLE_LIST) {
      const Handle* h = static_cast<const Handle*>(value);
      handle_list.assign(h, h + size / sizeof(Handle));
    } else if (attribute == PROC_THREAD_ATTRIBUTE_DESKTOP_APP_POLICY && size == 4) {
      std::uint32_t v;
      std::memcpy(&v, value, 4);
      policy = v;
    } else {
      return false;
    }
    return true;
  }
  void delete_attribute_list(void*) override { list_deleted = true; }
  std::optional<CreatedProcess> create_process(const std::string& command_line, bool inherit_handles,
                                               std::uint32_t creation_flags, const std::optional<std::string>&,
                                               const StartupInfo& si) override {
    cmdline = command_line;
    flags = creation_flags;
    inherit = inherit_handles;
    startup = si;
    if (env && env->count(CLI_GUARD_ENV)) guard_at_create = (*env)[CLI_GUARD_ENV];
    if (!create_ok) return std::nullopt;
    return CreatedProcess{PROC_H, THREAD_H, 4242};
  }
  std::optional<std::uint32_t> get_exit_code_process(Handle) override { return exit_code; }
  std::uint32_t wait_for_single_object(Handle, std::uint32_t) override {
    ++waits;
    return exit_code == STILL_ACTIVE ? WAIT_TIMEOUT : 0;
  }
  bool terminate_process(Handle h, std::uint32_t code) override {
    terminated.push_back(h);
    exit_code = code;
    return true;
  }
  bool interrupt_requested() override { return interrupt_after_waits >= 0 && waits >= interrupt_after_waits; }
};

TEST(MsixBreakaway, WithoutTheWindowsLibraryNothingHappens) {
  EXPECT_EQ(system_library(), nullptr);
  EXPECT_FALSE(has_package_identity());
  EXPECT_EQ(spawn_detached({"/bin/true"}), nullptr);
  core::Environment env{{"A", "b"}};
  RelaunchOptions opt;
  opt.env = &env;
  opt.identity = true;
  EXPECT_EQ(relaunch_cli({"open", "x"}, opt), std::nullopt);
  EXPECT_EQ(env, (core::Environment{{"A", "b"}}));
  EXPECT_EQ(relaunch_cli({"open"}), std::nullopt);
  EXPECT_EQ(::getenv(CLI_GUARD_ENV), nullptr);
}

TEST(MsixBreakaway, PackageIdentityFromTheProbe) {
  struct Case {
    std::optional<long> answer;
    bool throws;
    bool identity;
  } cases[] = {{0, false, true},      {122, false, true},         {15700, false, false},
               {87, false, false},    {std::nullopt, false, false}, {0, true, false}};
  for (const auto& c : cases) {
    auto lib = std::make_shared<FakeLibrary>();
    lib->probe = c.answer;
    lib->probe_throws = c.throws;
    EXPECT_EQ(has_package_identity(lib), c.identity) << c.answer.value_or(-1);
  }
}

TEST(MsixBreakaway, ShellOutcome) {
  struct Case {
    std::optional<std::string> value;
    std::string outcome;
  } cases[] = {{"relaunched", "relaunched"}, {"still_packaged", "still_packaged"}, {"failed", "failed"},
               {"RELAUNCHED", "none"},      {"", "none"},                       {std::nullopt, "none"}};
  for (const auto& c : cases) {
    core::Environment env;
    if (c.value) env[GUARD_ENV] = *c.value;
    EXPECT_EQ(shell_breakaway_outcome(&env), c.outcome);
  }
}

TEST(MsixBreakaway, PathUnderPackages) {
  fs::path base = fs::temp_directory_path() / ("breakaway-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "Packages" / "Pkg" / "LocalCache");
  fs::create_directory_symlink(base / "Packages" / "Pkg", base / "link");
  struct Case {
    std::optional<std::string> path;
    bool under;
  } cases[] = {
      {"C:\\Users\\u\\AppData\\Local\\packages\\Pkg_1\\LocalCache\\Local\\Quorvel", true},
      {"C:/Users/u/AppData/Local/PACKAGES/Pkg/LocalCache", true},
      {"C:\\Users\\u\\AppData\\Local\\Packages", false},
      {(base / "Packages").string(), false},
      {(base / "link" / "LocalCache").string(), true},
      {(base / "packages-old" / "x").string(), false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_under_packages(c.path), c.under) << c.path.value_or("(none)");
  fs::remove_all(base);
}

TEST(MsixBreakaway, CommandLineQuoting) {
  struct Case {
    std::vector<std::string> words;
    std::string line;
  } cases[] = {
      {{"quorvel-cli.exe", "open", "C:\\My Figures\\a.py"}, "quorvel-cli.exe open \"C:\\My Figures\\a.py\""},
      {{"a\\\\b", "c\\"}, "a\\\\b c\\"},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"a\\\"b"}, "a\\\\\\\"b"},
      {{"", "x"}, "\"\" x"},
      {{"C:\\dir with space\\"}, "\"C:\\dir with space\\\\\""},
      {{"tab\there"}, "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(command_line(c.words), c.line);
}

TEST(MsixBreakaway, SpawnSendsStreamsToNulAndBreaksAway) {
  auto lib = std::make_shared<FakeLibrary>();
  auto proc = spawn_detached({"Quorvel Desktop.exe", "--open", "x"}, DETACHED_NEW_GROUP_FLAGS, std::nullopt, lib);
  ASSERT_NE(proc, nullptr);
  EXPECT_EQ(proc->pid(), 4242);
  EXPECT_EQ(lib->cmdline, "\"Quorvel Desktop.exe\" --open x");
  EXPECT_EQ(lib->flags, DETACHED_NEW_GROUP_FLAGS | EXTENDED_STARTUPINFO_PRESENT);
  EXPECT_TRUE(lib->inherit);
  EXPECT_EQ(lib->startup.flags, STARTF_USESTDHANDLES);
  EXPECT_EQ(lib->startup.std_input, NUL_H);
  EXPECT_EQ(lib->startup.std_output, NUL_H);
  EXPECT_EQ(lib->startup.std_error, NUL_H);
  EXPECT_EQ(lib->handle_list, std::vector<Handle>{NUL_H});
  EXPECT_EQ(lib->policy, 1u);
  EXPECT_TRUE(lib->list_deleted);
  EXPECT_EQ(std::set<Handle>(lib->closed.begin(), lib->closed.end()), (std::set<Handle>{THREAD_H, NUL_H}));
}

TEST(MsixBreakaway, InheritedStdioFallsBackToNulForAnInvalidHandle) {
  auto lib = std::make_shared<FakeLibrary>();
  lib->std_handles[STD_OUTPUT_HANDLE] = INVALID_HANDLE;
  auto proc = spawn_detached({"x"}, 0, std::nullopt, lib, nullptr, true);
  ASSERT_NE(proc, nullptr);
  EXPECT_EQ(lib->startup.std_input, IN_H);
  EXPECT_EQ(lib->startup.std_output, NUL_H);
  EXPECT_EQ(lib->startup.std_error, ERR_H);
  EXPECT_EQ(lib->handle_list, (std::vector<Handle>{IN_H, NUL_H, ERR_H}));
}

TEST(MsixBreakaway, AnyFailedStepAnswersNothingAndCleansUp) {
  struct Case {
    const char* what;
    std::function<void(FakeLibrary&)> setup;
    bool list_initialised;
  } cases[] = {
      {"functions missing", [](FakeLibrary& l) { l.functions = false; }, false},
      {"empty attribute list", [](FakeLibrary& l) { l.list_size = 0; }, false},
      {"create fails", [](FakeLibrary& l) { l.create_ok = false; }, true},
  };
  for (const auto& c : cases) {
    auto lib = std::make_shared<FakeLibrary>();
    c.setup(*lib);
    EXPECT_EQ(spawn_detached({"x"}, 0, std::nullopt, lib), nullptr) << c.what;
    EXPECT_EQ(lib->list_deleted, c.list_initialised) << c.what;
    if (lib->functions) {
      EXPECT_EQ(lib->closed, std::vector<Handle>{NUL_H}) << c.what;
    }
  }
  auto lib = std::make_shared<FakeLibrary>();
  EXPECT_EQ(spawn_detached({"x"}, 0, std::nullopt, lib, [] { return INVALID_HANDLE; }), nullptr);
}

TEST(MsixBreakaway, ProcessPollWaitTerminate) {
  auto lib = std::make_shared<FakeLibrary>();
  auto proc = spawn_detached({"x"}, 0, std::nullopt, lib);
  ASSERT_NE(proc, nullptr);
  EXPECT_THROW(proc->wait(0.5), WaitTimeout);
  EXPECT_EQ(proc->poll(), std::nullopt);
  proc->terminate();
  EXPECT_EQ(lib->terminated, std::vector<Handle>{PROC_H});
  EXPECT_EQ(proc->wait(), 1);
  EXPECT_EQ(proc->returncode(), 1);
  EXPECT_EQ(std::count(lib->closed.begin(), lib->closed.end(), PROC_H), 1);
  proc->kill();  // already ended: nothing more
  EXPECT_EQ(lib->terminated.size(), 1u);
}

TEST(MsixBreakaway, RelaunchOnceOutsideThePackage) {
  auto lib = std::make_shared<FakeLibrary>();
  core::Environment env;
  lib->env = &env;
  lib->exit_code = 7;
  RelaunchOptions opt;
  opt.env = &env;
  opt.lib = lib;
  opt.executable = "C:\\Program Files\\Quorvel\\quorvel-cli.exe";
  EXPECT_EQ(relaunch_cli({"open", "fig.pdf"}, opt), 7);
  EXPECT_EQ(lib->cmdline, "\"C:\\Program Files\\Quorvel\\quorvel-cli.exe\" open fig.pdf");
  EXPECT_EQ(lib->guard_at_create, "1");
  EXPECT_EQ(lib->startup.std_output, OUT_H);

  // The relaunched process itself does not relaunch again.
  auto again = std::make_shared<FakeLibrary>();
  opt.lib = again;
  EXPECT_EQ(relaunch_cli({"open"}, opt), std::nullopt);
  EXPECT_TRUE(again->cmdline.empty());

  // No identity: nothing; a failed start leaves the guard unset.
  core::Environment env2;
  auto plain = std::make_shared<FakeLibrary>();
  plain->probe = APPMODEL_ERROR_NO_PACKAGE;
  opt.env = &env2;
  opt.lib = plain;
  EXPECT_EQ(relaunch_cli({"open"}, opt), std::nullopt);
  auto failing = std::make_shared<FakeLibrary>();
  failing->create_ok = false;
  opt.lib = failing;
  EXPECT_EQ(relaunch_cli({"open"}, opt), std::nullopt);
  EXPECT_EQ(env2.count(CLI_GUARD_ENV), 0u);
}

TEST(MsixBreakaway, InterruptWhileWaitingTerminatesTheChild) {
  auto lib = std::make_shared<FakeLibrary>();
  lib->interrupt_after_waits = 2;
  core::Environment env;
  RelaunchOptions opt;
  opt.env = &env;
  opt.lib = lib;
  opt.executable = "q.exe";
  EXPECT_EQ(relaunch_cli({"run"}, opt), 130);
  EXPECT_EQ(lib->terminated, std::vector<Handle>{PROC_H});
}

}  // namespace
}  // namespace quorvel::msixbreakaway
