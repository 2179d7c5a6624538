// The two small files in the shell's configuration folder that carry facts
// from one start of the shell to the next: `desktop-port`, the engine port
// remembered so that the main window keeps one web origin (and the page's
// storage with it), and `safe-start-once`, a one-time request that the next
// engine start does not reopen the last project. Also the clock in whole
// Unix seconds that the safe-start flag and the exit marker use, and the
// one writer of the shell's small state files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::shell::launchstate {

namespace fs = std::filesystem;

constexpr uint16_t LOWEST_REMEMBERED_PORT = 1024;
// A port drawn at random lies from 20000 to 29999.
constexpr uint16_t RANDOM_PORT_MIN = 20000;
constexpr uint16_t RANDOM_PORT_SPAN = 10000;
// Consecutive misses of the remembered port after which the engine's
// actual port is remembered instead.
constexpr uint32_t MISSES_BEFORE_MOVING = 3;
constexpr uint64_t SAFE_START_VALID_SECS = 600;

struct DesktopPortState {
  uint16_t port = 0;
  uint32_t misses = 0;
  bool operator==(const DesktopPortState&) const = default;
};

std::optional<fs::path> desktop_port_path(const std::optional<fs::path>& config_dir);
// The accepted forms of the file's text; none when invalid or the port is
// below 1024.
std::optional<DesktopPortState> parse_desktop_port(std::string_view text);
// The written form: compact JSON, `misses` then `port`, one line feed.
std::string desktop_port_text(const DesktopPortState& state);
std::optional<DesktopPortState> read_desktop_port(const std::optional<fs::path>& path);
// Every error is ignored.
void write_desktop_port(const std::optional<fs::path>& path, const DesktopPortState& state);
// The remembered port, else 20000 plus the low 16 bits of a fresh random
// number modulo 10000.
uint16_t choose_preferred_port(const std::optional<DesktopPortState>& remembered);
// After a ready handshake: what the launch learnt about the port.
void record_port_outcome(const std::optional<fs::path>& path, uint16_t preferred, uint16_t bound,
                         const std::optional<DesktopPortState>& remembered);
// The state that `record_port_outcome` writes, or none when it writes nothing.
std::optional<DesktopPortState> port_outcome(uint16_t preferred, uint16_t bound,
                                             const std::optional<DesktopPortState>& remembered);

std::optional<fs::path> safe_start_once_path(const std::optional<fs::path>& config_dir);
// An unsigned decimal number of 64 bits with an optional leading "+",
// white space around it stripped.
std::optional<uint64_t> parse_safe_start_time(std::string_view text);
// True when the flag was written.
bool write_safe_start_once(const std::optional<fs::path>& path, uint64_t now);
// Deletes a present flag file, whatever it holds, and answers whether this
// start is a safe start: a time at most 600 s old and not in the future.
bool consume_safe_start_once(const std::optional<fs::path>& path, uint64_t now);

uint64_t now_unix_secs();

// Replaces a small state file through `<name>.tmp` beside it: the folder is
// made first; a failed write leaves the target as it was, a failed rename
// removes the temporary file. False on any failure.
bool replace_state_file(const fs::path& target, std::string_view text);

}  // namespace quorvel::shell::launchstate
