// The exit marker `session-state.json` in the shell's data folder: whether
// the shell's last session ended in an orderly way and whether its engine
// died while it ran. Opened and marked running at set-up, updated when the
// engine dies or is restarted, sealed clean on an orderly end; the next
// start reads the verdict the previous process left before it overwrites
// the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::shell::exitmarker {

namespace fs = std::filesystem;

constexpr const char* FILE_NAME = "session-state.json";
constexpr int FORMAT_VERSION = 1;

// How the engine ended.
enum class ExitKind { Signal, NonZero, Zero };
std::string exit_kind_text(ExitKind kind);
std::optional<ExitKind> parse_exit_kind(std::string_view text);

// What the previous process left: the shell died, or its engine did.
enum class PreviousExit { AppUnclean, EngineExited };
std::string previous_exit_text(PreviousExit verdict);

// The verdict of a marker file's text; none for a damaged, foreign or
// newer file.
std::optional<PreviousExit> verdict_of(std::string_view text);

// The file's text: compact JSON with its keys in byte order, one line feed.
std::string marker_text(const std::string& app, std::optional<ExitKind> engine_exit, uint64_t started_at,
                        const std::string& state);

// Copies share the sealed flag and the state behind the lock, so a copy
// handed to another owner writes the same file under the same lock.
class ExitMarker {
 public:
  // Writes nothing. No folder: every write is skipped and no verdict read.
  static ExitMarker open(const std::optional<fs::path>& data_dir, std::string app_version);

  const std::optional<fs::path>& target() const { return target_; }
  uint64_t started_at() const { return started_at_; }

  std::optional<PreviousExit> read_previous_state() const;
  void mark_running();
  void record_engine_exit(ExitKind kind);
  uint64_t engine_exit_generation() const;
  // Clears the recorded exit unless a newer exit came after `seen`.
  bool clear_engine_exit(uint64_t seen);
  // Writes "clean" and seals the file: no later write from any copy.
  void mark_clean();

 private:
  struct Shared {
    std::mutex mutex;
    uint64_t generation = 0;
    std::optional<ExitKind> engine_exit;
  };
  ExitMarker() = default;
  // The single writer; called with the lock held.
  void write(const char* state, std::optional<ExitKind> engine_exit) const;

  std::optional<fs::path> target_;
  std::string app_;
  uint64_t started_at_ = 0;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace quorvel::shell::exitmarker
