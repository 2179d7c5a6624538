// Execution ids and the marker files that report them between processes.
//
// An execution id is exactly 48 lowercase hexadecimal digits: 16 of the
// start time (CLOCK_MONOTONIC nanoseconds of the process that entered the
// user's code, zero-padded) and the 32 digits of a random version-4 UUID.
// The monotonic clock is shared by all processes of the machine, so the ids
// of the engine, the workers and the native bridge compare by start time.
//
// A marker is the file ".execution-<watch key>" in a worker's output folder;
// the worker writes one id into it, in one write, synced, at the moment the
// user's code is entered. The watch key (32 lowercase hexadecimal digits)
// is drawn by the engine for one request. Markers hold nothing else.
//
// No dependency on the rest of the engine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::executionfact {

namespace fs = std::filesystem;

inline constexpr const char* MARKER_PREFIX = ".execution-";
inline constexpr size_t MARKER_READ_SIZE = 49;
inline constexpr size_t WATCH_DIGITS = 32;
inline constexpr size_t ID_DIGITS = 48;
inline constexpr const char* INVALID_IDENTITY = "Invalid execution observation identity";

bool valid_watch(std::string_view value);
bool valid_id(std::string_view value);
// A fresh execution id, started now.
std::string new_id();
// A fresh watch key.
std::string new_watch();
// The start time of an id in nanoseconds; 0 for anything that is not an id.
long long started_ns(std::string_view value);
// The marker file of a watch key; std::invalid_argument
// ("Invalid execution observation identity") for an invalid key.
fs::path marker_path(const fs::path& directory, std::string_view watch);
// Writes the marker; false when the key or the id is invalid or the file
// cannot be written. Never throws.
bool write(const fs::path& directory, std::string_view watch, std::string_view execution_id) noexcept;
// The id in a marker; nothing when the key is invalid, the file is missing
// or unreadable, or its content (at most 49 bytes are read) is not exactly
// one id.
std::optional<std::string> read(const fs::path& directory, std::string_view watch);

}  // namespace quorvel::executionfact
