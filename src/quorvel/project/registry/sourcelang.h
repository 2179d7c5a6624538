// The language of a script file: Python, R or MATLAB, or none of these. A
// `.m` file counts as MATLAB only with enough MATLAB features and no
// Objective-C sign; when the language cannot be told the answer is none.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sourcelang {

extern const std::vector<std::string> LANGUAGES;  // python, r, matlab
extern const std::vector<std::string> FOREIGN;    // r, matlab
constexpr size_t MAX_BYTES = 1048576;
constexpr int MATLAB_MIN_FEATURES = 2;

// `content` is the file's bytes (or its text as UTF-8).
std::optional<std::string> detect(const std::filesystem::path& path, std::string_view content);
std::optional<std::string> detect_file(const std::filesystem::path& path);
// A first guess from the suffix only: r for .R and .r, matlab for .m.
std::optional<std::string> extension_hint(const std::string& file_name);

}  // namespace quorvel::sourcelang
