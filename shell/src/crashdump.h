// Crash dumps of the shell. At start the dump folder is made (0700), all but
// the five newest dumps of the shell in it are removed, and a handler of the
// fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) is installed on
// an alternate stack. When the shell crashes, the first crashing thread
// writes one small dump: the signal and its code, the faulting address, the
// thread id and the raw return addresses of that thread, never the
// contents of the process's memory (which holds the launch nonce and the
// page's session). The file is created exclusively, without following a
// link, 0600. Then the default action is restored and the signal raised
// again, so the process still dies of it.
//
// The crash path allocates nothing and takes no lock: the name is composed
// in a fixed buffer from the stored prefix and two numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::shell::crashdump {

namespace fs = std::filesystem;

// The program name in the dumps' names: the installed program's, whatever
// the running file is called.
constexpr const char* PROGRAM_NAME = "Quorvel.exe";
constexpr size_t KEEP = 5;
// The name buffer at crash time, terminating zero included; a prefix longer
// than MAX_PREFIX installs nothing.
constexpr size_t NAME_BUFFER = 4096;
constexpr size_t MAX_PREFIX = NAME_BUFFER - 64;
constexpr int MAX_FRAMES = 64;

// `program`, ".", one run of ASCII digits or two joined by one ".", and
// ".dmp", exactly (case-sensitive); a name that is not UTF-8 never counts.
bool is_shell_dump_name(std::string_view name, std::string_view program);

// Deletes the oldest dumps of the shell (by last-write time, listing order
// among equal times) so that `keep` remain. Every failure is silent.
void prune_crash_dumps(const fs::path& folder, std::string_view program, size_t keep);

// Makes the folder (missing ancestors too, the folder itself 0700), prunes
// it to KEEP dumps and installs the handler, once per process. Nothing
// happens without a folder; every failure is silent.
void install_crash_dumps(const std::optional<fs::path>& folder, std::string_view program);

// What one dump holds.
struct Record {
  int signal = 0;
  int code = 0;
  uintptr_t address = 0;
  long thread = 0;
  void* const* frames = nullptr;
  int frame_count = 0;
};

// The name prefix, pid, ".", n and ".dmp" into `buffer` with its zero;
// false when it does not fit. Allocation-free.
bool compose_dump_name(char* buffer, size_t capacity, const char* prefix, uint64_t pid, uint64_t n);

// Creates the dump for `pid` at counter `t` (then t+1, t+2, t+3 when the
// name exists) and writes the record; a failed write removes the file.
// True when a dump was written. Allocation-free and lock-free.
bool write_dump(const char* prefix, uint64_t pid, uint64_t t, const Record& record);

}  // namespace quorvel::shell::crashdump
