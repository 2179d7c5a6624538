// A unified diff of two texts, line by line, in the form of Python's
// difflib.unified_diff: "--- from" and "+++ to" headers, hunks with
// `context` lines around each change and "@@ -a,b +c,d @@" ranges. An
// equal pair of texts gives the empty text. A last line without a line
// feed gets one in the diff.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::core {

std::string unified_diff(std::string_view before, std::string_view after, const std::string& from_label,
                         const std::string& to_label, int context = 3);

// A three-way merge, line by line: the text `base` with the changes that
// lead from it to `ours` and those that lead from it to `theirs`, each
// kept as it is. Nothing when both change or add lines at the same place
// differently. Bytes are kept as they are, line ends included.
std::optional<std::string> merge_lines(std::string_view base, std::string_view ours, std::string_view theirs);

}  // namespace quorvel::core
