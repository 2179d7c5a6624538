// Extended-length paths for the engine's own file operations on Windows,
// where a path longer than 260 characters otherwise fails. The text rules
// are pure functions, so they can be exercised with Windows inputs on any
// platform; on other platforms every path passes through unchanged.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace quorvel::longpath {

constexpr const char* EXTENDED_PREFIX = "\\\\?\\";
constexpr const char* EXTENDED_UNC_PREFIX = "\\\\?\\UNC\\";
// Windows error of a path beyond the classic length limit.
constexpr int WINDOWS_FILENAME_EXCED_RANGE = 206;

// The category of Windows system error numbers, so that a Windows error can
// be told apart from a POSIX errno of the same value.
const std::error_category& windows_category();

// The extended-length form of a path (`\\?\` or `\\?\UNC\`), or the path
// unchanged when it is not a rooted Windows path with a drive or share, is
// already extended, is a device path, or `windows` is false. `windows`
// defaults to whether the engine runs on Windows.
std::string extended(const std::string& path, std::optional<bool> windows = std::nullopt);

// The same as a path value, for wrapping the engine's own file operations
// unconditionally; unchanged off Windows.
std::filesystem::path long_path(const std::filesystem::path& path);

// Whether an error is the operating system's "name too long": Windows error
// 206 or ENAMETOOLONG.
bool is_too_long(const std::error_code& error);
bool is_too_long(const std::exception& error);

}  // namespace quorvel::longpath
