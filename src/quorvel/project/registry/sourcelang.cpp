/*
 * Decides whether a source file is Python, R or MATLAB from its suffix and, for the ambiguous .m,
 * from its text. detect_file reads a bounded amount and passes it to detect, which rejects
 * unsuitable content before it looks at the suffix. A .m file is first tested for signs of
 * Objective-C and then needs enough distinct MATLAB features. extension_hint works from the name
 * alone.
 */
#include "quorvel/project/registry/sourcelang.h"

#include "core/json.h"

#include <fcntl.h>
#include <unistd.h>

#include <regex>

namespace quorvel::sourcelang {

const std::vector<std::string> LANGUAGES = {"python", "r", "matlab"};
const std::vector<std::string> FOREIGN = {"r", "matlab"};

namespace {

using std::regex;

// Searches line by line so that ^ and $ in the patterns mean the ends of one line.
bool any_line(const std::vector<std::string_view>& lines, const regex& r) {
  for (auto line : lines)
    if (std::regex_search(line.begin(), line.end(), r)) return true;
  return false;
}

// Treats "\r\n" as one break and a lone "\r" or "\n" as another. The views point into text, which
// must outlive them; text ending in a break yields a final empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find_first_of("\r\n", start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + ((text[nl] == '\r' && nl + 1 < text.size() && text[nl + 1] == '\n') ? 2 : 1);
  }
  return out;
}

// One sign is enough, unlike the count needed for MATLAB. The last two patterns are not tied to
// line ends, so they search the whole text at once.
bool objective_c(const std::vector<std::string_view>& lines, std::string_view text) {
  static const regex pre(R"(^[ \t]*#[ \t]*(import|include|define|ifdef|ifndef|pragma)\b)");
  static const regex at(R"(^[ \t]*@(interface|implementation|end|property|protocol|class|synthesize|autoreleasepool|selector)\b)");
  static const regex cmain(R"(^[ \t]*(int|void)[ \t]+main[ \t]*\()");
  static const regex method(R"(^[ \t]*[-+][ \t]*\([ \t]*\w[\w \t*<>]*\)[ \t]*\w)");
  static const regex ns(R"(\b(NS|UI)[A-Z]\w+)");
  static const regex alloc(R"(\[\[\w+[ \t]+(alloc|new)\])");
  if (any_line(lines, pre) || any_line(lines, at) || any_line(lines, cmain) || any_line(lines, method)) return true;
  return std::regex_search(text.begin(), text.end(), ns) || std::regex_search(text.begin(), text.end(), alloc);
}

// Counts kinds of feature, not matching lines: a comment line followed by two plot calls gives 2,
// and the result is at most 7.
int matlab_features(const std::vector<std::string_view>& lines) {
  static const regex comment(R"(^[ \t]*%)");
  static const regex function(R"(^[ \t]*function[ \t]+[\w\[\]=,. \t]+)");
  static const regex end(R"(^[ \t]*end[ \t]*;?[ \t]*(%.*)?$)");
  static const regex call(
      R"(\b(plot|plot3|figure|scatter|errorbar|bar|barh|histogram|hist|boxplot|subplot|tiledlayout|nexttile|xlabel|ylabel|zlabel|title|legend|hold|axis|xlim|ylim|grid|colorbar|colormap|saveas|exportgraphics|readtable|readmatrix|csvread|importdata|xlsread|fitlm|polyfit|polyval|fitnlm|lsqcurvefit|linspace|meshgrid|surf|contour|imagesc|semilogx|semilogy|loglog)\b([ \t]*\(|[ \t]+['"\w]))");
  static const regex workspace(R"(^[ \t]*(clc|clear([ \t]+all)?|close[ \t]+all|hold[ \t]+(on|off)|format[ \t]+\w+)[ \t]*;?[ \t]*(%.*)?$)");
  static const regex continuation(R"(\.\.\.[ \t]*$)");
  static const regex matrix(R"(=[ \t]*\[[^\]]*;)");
  static const regex indexed(R"(\w+\([^()]*\)[ \t]*=[ \t]*\[)");
  int n = 0;
  for (const regex* r : {&comment, &function, &end, &call, &workspace, &continuation})
    if (any_line(lines, *r)) ++n;
  // The two matrix forms share one point, because a line such as "x(1) = [1; 2];" matches both.
  if (any_line(lines, matrix) || any_line(lines, indexed)) ++n;
  return n;
}

// Keeps the case of the suffix, which is why callers test both ".R" and ".r". A name whose last
// dot comes first, such as ".r", has no suffix.
std::string suffix_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
}

}  // namespace

std::optional<std::string> detect(const std::filesystem::path& path, std::string_view content) {
  if (content.size() > MAX_BYTES) return std::nullopt;
  // The byte order mark must go before the lines are split, or patterns anchored with ^ would miss
  // the first line.
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  if (!core::is_valid_utf8(content)) return std::nullopt;
  // A NUL byte is valid UTF-8, so it needs its own test.
  if (content.find('\0') != std::string_view::npos) return std::nullopt;
  if (content.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return std::nullopt;
  const std::string suffix = suffix_of(path);
  if (suffix == ".py") return std::string("python");
  if (suffix == ".R" || suffix == ".r") return std::string("r");
  if (suffix != ".m") return std::nullopt;
  const auto lines = split_lines(content);
  if (objective_c(lines, content)) return std::nullopt;
  if (matlab_features(lines) >= MATLAB_MIN_FEATURES) return std::string("matlab");
  return std::nullopt;
}

std::optional<std::string> detect_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string buf;
  char chunk[65536];
  while (buf.size() <= MAX_BYTES) {
    // Reads up to one byte past MAX_BYTES, so detect can tell an oversized file from one of
    // exactly that size. The requested length is at least 1 inside the loop, so a result of 0
    // means end of file.
    ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, MAX_BYTES + 1 - buf.size()));
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return detect(path, buf);
}

// Takes .m as MATLAB without looking at the text, so it can differ from detect; Python names give
// no hint.
std::optional<std::string> extension_hint(const std::string& file_name) {
  const std::string suffix = suffix_of(file_name);
  if (suffix == ".R" || suffix == ".r") return std::string("r");
  if (suffix == ".m") return std::string("matlab");
  return std::nullopt;
}

}  // namespace quorvel::sourcelang
