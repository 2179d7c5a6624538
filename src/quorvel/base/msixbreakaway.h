// Process creation outside an MSIX package, and the package-identity test.
// A process that inherited a package identity has its new files redirected
// into the package's private area; a child created with the desktop-app
// break-away policy (for itself and its whole tree) escapes that. Only
// Windows has packages: here every Windows call goes through SystemLibrary,
// which this platform does not provide (null), so the identity test is
// false and the starts answer nothing; tests pass a library double to play a
// packaged Windows process.
#pragma once

#include "core/process.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::msixbreakaway {

constexpr std::uint32_t PROC_THREAD_ATTRIBUTE_DESKTOP_APP_POLICY = 0x20012;
constexpr std::uint32_t PROC_THREAD_ATTRIBUTE_HANDLE_LIST = 0x20002;
constexpr std::uint32_t PROCESS_CREATION_DESKTOP_APP_BREAKAWAY_ENABLE_PROCESS_TREE = 1;
constexpr std::uint32_t EXTENDED_STARTUPINFO_PRESENT = 0x80000;
constexpr std::uint32_t STARTF_USESTDHANDLES = 0x100;
constexpr std::uint32_t HANDLE_FLAG_INHERIT = 1;
constexpr std::uint32_t STILL_ACTIVE = 259;
constexpr std::uint32_t WAIT_TIMEOUT = 258;
constexpr std::uint32_t INFINITE = 0xFFFFFFFF;
constexpr long ERROR_INSUFFICIENT_BUFFER = 122;
constexpr long APPMODEL_ERROR_NO_PACKAGE = 15700;
constexpr int STD_INPUT_HANDLE = -10;
constexpr int STD_OUTPUT_HANDLE = -11;
constexpr int STD_ERROR_HANDLE = -12;
constexpr std::uint32_t NUL_ACCESS = 0xC0000000;   // read and write
constexpr std::uint32_t NUL_SHARE = 3;             // shared for reading and writing
constexpr std::uint32_t NUL_DISPOSITION = 3;       // open existing
constexpr std::uint32_t DETACHED_NEW_GROUP_FLAGS = 0x208;

constexpr const char* GUARD_ENV = "QUORVEL_MSIX_BREAKAWAY";
extern const std::vector<std::string> GUARD_VALUES;  // relaunched, still_packaged, failed
constexpr const char* CLI_GUARD_ENV = "QUORVEL_MSIX_CLI_RELAUNCH";

using Handle = std::uintptr_t;
constexpr Handle NULL_HANDLE = 0;
constexpr Handle INVALID_HANDLE = ~Handle(0);

struct StartupInfo {
  std::uint32_t flags = 0;
  Handle std_input = NULL_HANDLE, std_output = NULL_HANDLE, std_error = NULL_HANDLE;
  void* attribute_list = nullptr;
};

struct CreatedProcess {
  Handle process = NULL_HANDLE;
  Handle thread = NULL_HANDLE;
  long pid = 0;
};

// The Windows system functions used here. Every default answers as a
// missing function or a failure.
class SystemLibrary {
 public:
  virtual ~SystemLibrary() = default;
  // GetCurrentPackageFullName with a length of 0 and no buffer: its answer,
  // or nothing when the function is missing.
  virtual std::optional<long> current_package_full_name_probe() { return std::nullopt; }
  // Whether the process-creation functions exist.
  virtual bool has_process_functions() { return false; }
  virtual Handle create_file(const std::string& name, std::uint32_t access, std::uint32_t share,
                             std::uint32_t disposition) { return INVALID_HANDLE; }
  virtual bool set_handle_information(Handle h, std::uint32_t mask, std::uint32_t flags) { return false; }
  virtual Handle get_std_handle(int id) { return INVALID_HANDLE; }
  virtual bool close_handle(Handle h) { return false; }
  // InitializeProcThreadAttributeList's size query for `count` attributes.
  virtual std::size_t attribute_list_size(std::uint32_t count) { return 0; }
  virtual bool initialize_attribute_list(void* list, std::uint32_t count, std::size_t size) { return false; }
  virtual bool update_attribute(void* list, std::uint32_t attribute, const void* value, std::size_t size) {
    return false;
  }
  virtual void delete_attribute_list(void* list) {}
  // CreateProcessW without an application name, without security attributes.
  virtual std::optional<CreatedProcess> create_process(const std::string& command_line, bool inherit_handles,
                                                       std::uint32_t creation_flags,
                                                       const std::optional<std::string>& cwd,
                                                       const StartupInfo& startup) {
    return std::nullopt;
  }
  virtual std::optional<std::uint32_t> get_exit_code_process(Handle h) { return std::nullopt; }
  virtual std::uint32_t wait_for_single_object(Handle h, std::uint32_t milliseconds) { return 0xFFFFFFFF; }
  virtual bool terminate_process(Handle h, std::uint32_t exit_code) { return false; }
  // Whether the user interrupted (Ctrl+C) while a relaunched command runs.
  virtual bool interrupt_requested() { return false; }
};

// The platform's library: none on this platform.
std::shared_ptr<SystemLibrary> system_library();

// Raised by BreakawayProcess::wait when the timeout passes.
class WaitTimeout : public std::runtime_error {
 public:
  WaitTimeout() : std::runtime_error("timed out waiting for the process") {}
};

// A process started by spawn_detached. Owns its process handle and closes
// it once the exit code is known, or when destroyed.
class BreakawayProcess {
 public:
  BreakawayProcess(std::shared_ptr<SystemLibrary> lib, Handle process, long pid);
  ~BreakawayProcess();
  BreakawayProcess(const BreakawayProcess&) = delete;
  BreakawayProcess& operator=(const BreakawayProcess&) = delete;

  long pid() const { return pid_; }
  std::optional<int> returncode() const { return returncode_; }
  // The exit code, or nothing while it runs (or when it cannot be read).
  std::optional<int> poll();
  // Waits (for ever without a timeout); throws WaitTimeout. An unknown exit
  // code answers 0.
  int wait(std::optional<double> timeout_s = std::nullopt);
  void terminate();
  void kill() { terminate(); }

 private:
  void close();
  std::shared_ptr<SystemLibrary> lib_;
  Handle handle_;
  long pid_;
  std::optional<int> returncode_;
};

// Whether this process has a package identity; false without a library and
// on any failure. Only the boolean leaves.
bool has_package_identity(const std::shared_ptr<SystemLibrary>& lib = system_library());

// The desktop shell's break-away outcome from QUORVEL_MSIX_BREAKAWAY (the
// process environment when null): one of GUARD_VALUES, else "none".
std::string shell_breakaway_outcome(const core::Environment* env = nullptr);

// Whether a path, links resolved, has a folder named "packages" (any case,
// either separator) before its last component.
bool path_under_packages(const std::optional<std::string>& path);

// The command line of the words by the Microsoft C runtime's quoting rules.
std::string command_line(const std::vector<std::string>& words);

using NulFactory = std::function<Handle()>;

// Starts the command outside the package with its standard streams on the
// null device (or, with inherit_stdio, on this process's own where valid);
// nothing on any failure, so that the caller uses its ordinary start.
std::unique_ptr<BreakawayProcess> spawn_detached(const std::vector<std::string>& command,
                                                 std::uint32_t creation_flags = 0,
                                                 const std::optional<std::string>& cwd = std::nullopt,
                                                 std::shared_ptr<SystemLibrary> lib = system_library(),
                                                 const NulFactory& nul_factory = nullptr,
                                                 bool inherit_stdio = false);

struct RelaunchOptions {
  core::Environment* env = nullptr;                 // the process environment when null
  std::shared_ptr<SystemLibrary> lib = system_library();
  std::optional<bool> identity;                     // default: has_package_identity(lib)
  std::optional<bool> product_build;                // default: true
  std::optional<std::string> executable;            // default: this program
};

// Runs the current subcommand once more outside the package and answers its
// exit code; nothing when no relaunch took place (then the caller goes on).
std::optional<int> relaunch_cli(const std::vector<std::string>& args, const RelaunchOptions& options = {});

}  // namespace quorvel::msixbreakaway
