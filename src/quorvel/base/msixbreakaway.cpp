/*
 * Starts programs outside an MSIX package and waits for them. `relaunch_cli` checks its guard
 * variable and the package identity, sets the guard, and has `spawn_detached` start the same
 * program again; the resulting `BreakawayProcess` is then polled in short waits until it ends or
 * the user interrupts. Identity and start failures become empty or false answers, so that a caller
 * can carry on in the ordinary way.
 */
#include "quorvel/base/msixbreakaway.h"

#include "core/strutil.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

namespace quorvel::msixbreakaway {

const std::vector<std::string> GUARD_VALUES = {"relaunched", "still_packaged", "failed"};

namespace {

// How often a relaunch's wait looks for an interrupt.
constexpr double RELAUNCH_WAIT_SLICE_S = 0.1;

// A variable that is set but empty is returned as an empty string, not as nothing; callers decide
// what empty means.
std::optional<std::string> env_lookup(const core::Environment* env, const char* name) {
  if (!env) return core::env_get(name);
  auto it = env->find(name);
  if (it == env->end()) return std::nullopt;
  return it->second;
}

void env_set(core::Environment* env, const char* name, const char* value) {
  if (env) (*env)[name] = value;
  else ::setenv(name, value, 1);
}

void env_unset(core::Environment* env, const char* name) {
  if (env) env->erase(name);
  else ::unsetenv(name);
}

}  // namespace

std::shared_ptr<SystemLibrary> system_library() { return nullptr; }

BreakawayProcess::BreakawayProcess(std::shared_ptr<SystemLibrary> lib, Handle process, long pid)
    : lib_(std::move(lib)), handle_(process), pid_(pid) {}

BreakawayProcess::~BreakawayProcess() { close(); }

void BreakawayProcess::close() {
  if (handle_ != NULL_HANDLE && lib_) {
    try {
      lib_->close_handle(handle_);
    } catch (...) {
    }
  }
  // Cleared even when closing threw, so a later call or the destructor cannot close the same
  // handle twice.
  handle_ = NULL_HANDLE;
}

std::optional<int> BreakawayProcess::poll() {
  // Once the code is stored the handle is gone, so later calls answer from the stored value.
  if (returncode_ || handle_ == NULL_HANDLE) return returncode_;
  std::optional<std::uint32_t> code;
  try {
    code = lib_->get_exit_code_process(handle_);
  } catch (...) {
    return std::nullopt;
  }
  // While the process runs nothing is stored and the handle stays open for the next poll.
  if (!code || *code == STILL_ACTIVE) return std::nullopt;
  // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
  returncode_ = static_cast<int>(*code);
  close();
  return returncode_;
}

int BreakawayProcess::wait(std::optional<double> timeout_s) {
  if (returncode_) return *returncode_;
  if (handle_ != NULL_HANDLE) {
    std::uint32_t ms = INFINITE;
    // Seconds become whole milliseconds, so 0.1 gives 100; a negative timeout is raised to 0 and
    // only checks the state.
    if (timeout_s) ms = static_cast<std::uint32_t>(std::max(0.0, *timeout_s * 1000.0));
    if (lib_->wait_for_single_object(handle_, ms) == WAIT_TIMEOUT) throw WaitTimeout();
  }
  return poll().value_or(0);
}

void BreakawayProcess::terminate() {
  // Polling first keeps the real exit code of a process that has already ended.
  if (poll()) return;
  if (handle_ == NULL_HANDLE) return;
  try {
    lib_->terminate_process(handle_, 1);
  } catch (...) {
  }
}

bool has_package_identity(const std::shared_ptr<SystemLibrary>& lib) {
  if (!lib) return false;
  try {
    auto answer = lib->current_package_full_name_probe();
    // With no buffer, "insufficient buffer" means that there is a name to return, hence an
    // identity. A process without a package gets APPMODEL_ERROR_NO_PACKAGE and so false.
    return answer && (*answer == 0 || *answer == ERROR_INSUFFICIENT_BUFFER);
  } catch (...) {
    return false;
  }
}

std::string shell_breakaway_outcome(const core::Environment* env) {
  auto value = env_lookup(env, GUARD_ENV);
  if (value && std::find(GUARD_VALUES.begin(), GUARD_VALUES.end(), *value) != GUARD_VALUES.end()) return *value;
  return "none";
}

bool path_under_packages(const std::optional<std::string>& path) {
  if (!path || path->empty()) return false;
  try {
    std::error_code ec;
    // weakly_canonical also accepts a path whose last parts do not exist: it resolves links in the
    // existing part and normalises the rest.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(*path, ec);
    if (ec) return false;
    std::string text = resolved.string();
    std::vector<std::string> parts;
    std::string cur;
    for (char c : text) {
      if (c == '/' || c == '\\') {
        if (!cur.empty()) parts.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) parts.push_back(cur);
    // The last component is left out, so /x/Packages/app matches but /x/packages does not. Writing
    // i + 1 avoids an underflow when there are no parts.
    for (size_t i = 0; i + 1 < parts.size(); ++i)
      if (core::to_lower_ascii(parts[i]) == "packages") return true;
    return false;
  } catch (...) {
    return false;
  }
}

std::string command_line(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& arg : words) {
    if (!out.empty()) out += ' ';
    // An empty word has to be written as "" or it would vanish from the child's arguments.
    bool quote = arg.empty() || arg.find(' ') != std::string::npos || arg.find('\t') != std::string::npos;
    if (quote) out += '"';
    // Counts the backslashes not yet written, because their number in the output depends on the
    // character that follows the run.
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
      } else if (c == '"') {
        // A quote doubles the backslashes before it and adds one for itself, so one backslash and
        // a quote become three backslashes and a quote.
        out.append(backslashes * 2 + 1, '\\');
        out += '"';
        backslashes = 0;
      } else {
        out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
      }
    }
    // Backslashes before the closing quote are doubled so that they stay
    // backslashes.
    out.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) out += '"';
  }
  return out;
}

std::unique_ptr<BreakawayProcess> spawn_detached(const std::vector<std::string>& command,
                                                 std::uint32_t creation_flags,
                                                 const std::optional<std::string>& cwd,
                                                 std::shared_ptr<SystemLibrary> lib, const NulFactory& nul_factory,
                                                 bool inherit_stdio) {
  if (!lib) return nullptr;
  // Starts as invalid so that the cleanup at the end closes the handle only if it was really
  // opened.
  Handle nul = INVALID_HANDLE;
  std::vector<unsigned char> list_buffer;
  bool list_ready = false;
  std::unique_ptr<BreakawayProcess> result;
  try {
    if (!lib->has_process_functions()) return nullptr;
    nul = nul_factory ? nul_factory() : lib->create_file("NUL", NUL_ACCESS, NUL_SHARE, NUL_DISPOSITION);
    if (nul != NULL_HANDLE && nul != INVALID_HANDLE &&
        lib->set_handle_information(nul, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      // Room for two attributes: the list of inheritable handles and the break-away policy. The
      // size has to be asked for before the buffer can be made.
      std::size_t size = lib->attribute_list_size(2);
      if (size > 0) {
        list_buffer.assign(size, 0);
        list_ready = lib->initialize_attribute_list(list_buffer.data(), 2, size);
      }
      if (list_ready) {
        // Each stream starts on the null device, and only a valid handle that could be made
        // inheritable replaces it below.
        Handle std_handles[3] = {nul, nul, nul};
        std::vector<Handle> handle_list = {nul};
        if (inherit_stdio) {
          handle_list.clear();
          const int ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
          for (int i = 0; i < 3; ++i) {
            Handle h = lib->get_std_handle(ids[i]);
            if (h != NULL_HANDLE && h != INVALID_HANDLE &&
                lib->set_handle_information(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
              std_handles[i] = h;
            // Windows rejects a handle list with duplicates. With an invalid input and output and
            // error both on handle 7, the list becomes the null device and 7.
            if (std::find(handle_list.begin(), handle_list.end(), std_handles[i]) == handle_list.end())
              handle_list.push_back(std_handles[i]);
          }
        }
        std::uint32_t policy = PROCESS_CREATION_DESKTOP_APP_BREAKAWAY_ENABLE_PROCESS_TREE;
        // The handle list narrows inheritance to these handles, although create_process is told to
        // inherit. The list and the policy are passed by pointer, so both must live until that
        // call is done.
        if (lib->update_attribute(list_buffer.data(), PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle_list.data(),
                                  handle_list.size() * sizeof(Handle)) &&
            lib->update_attribute(list_buffer.data(), PROC_THREAD_ATTRIBUTE_DESKTOP_APP_POLICY, &policy,
                                  sizeof policy)) {
          StartupInfo si;
          si.flags = STARTF_USESTDHANDLES;
          si.std_input = std_handles[0];
          si.std_output = std_handles[1];
          si.std_error = std_handles[2];
          si.attribute_list = list_buffer.data();
          // The extended flag tells Windows that the startup data carries an attribute list;
          // without it the policy would not be applied.
          auto created = lib->create_process(command_line(command), true,
                                             creation_flags | EXTENDED_STARTUPINFO_PRESENT, cwd, si);
          if (created) {
            // Only the process handle is kept; the result takes it over and closes it.
            if (created->thread != NULL_HANDLE) lib->close_handle(created->thread);
            result = std::make_unique<BreakawayProcess>(lib, created->process, created->pid);
          }
        }
      }
    }
  } catch (...) {
    result.reset();
  }
  try {
    // Cleanup runs after success too: the child holds its own inherited copy of the null device,
    // so this one is no longer needed.
    if (list_ready) lib->delete_attribute_list(list_buffer.data());
    if (nul != NULL_HANDLE && nul != INVALID_HANDLE) lib->close_handle(nul);
  } catch (...) {
  }
  return result;
}

std::optional<int> relaunch_cli(const std::vector<std::string>& args, const RelaunchOptions& options) {
  auto guard = env_lookup(options.env, CLI_GUARD_ENV);
  // A guard that is set marks this process as the relaunched one. Without this check a child that
  // still had an identity would start itself again without end.
  if (guard && !guard->empty()) return std::nullopt;
  bool identity = options.identity.value_or(has_package_identity(options.lib));
  if (!identity || !options.lib) return std::nullopt;

  // The engine is one executable in every kind of installation, so the
  // product build and a development build relaunch the same way.
  std::vector<std::string> command = {options.executable.value_or(core::self_executable())};
  command.insert(command.end(), args.begin(), args.end());

  // Set before the start because spawn_detached takes no environment: the child can see the guard
  // only by inheriting it from this process.
  env_set(options.env, CLI_GUARD_ENV, "1");
  auto child = spawn_detached(command, 0, std::nullopt, options.lib, nullptr, true);
  if (!child) {
    // Nothing was started, so the guard is taken back; otherwise later children of this process
    // would pass for relaunched ones.
    env_unset(options.env, CLI_GUARD_ENV);
    return std::nullopt;
  }
  while (true) {
    try {
      // A timeout only means that the child still runs, so the loop goes on to the interrupt check
      // and then waits again.
      return child->wait(RELAUNCH_WAIT_SLICE_S);
    } catch (const WaitTimeout&) {
    }
    bool interrupted = false;
    try {
      interrupted = options.lib->interrupt_requested();
    } catch (...) {
    }
    if (interrupted) {
      child->terminate();
      // 130 is the shell convention for a command ended by Ctrl+C: 128 plus 2, the number of
      // SIGINT.
      return 130;
    }
  }
}

}  // namespace quorvel::msixbreakaway
