// A unified diff of two texts, line by line, in the form of Python's
// difflib.unified_diff: "--- from" and "+++ to" headers, hunks with
// `context` lines around each change and "@@ -a,b +c,d @@" ranges. An
// equal pair of texts gives the empty text. A last line without a line
// feed gets one in the diff.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::core {

std::string unified_diff(std::string_view before, std::string_view after, const std::string& from_label,
                         const std::string& to_label, int context = 3);

}  // namespace quorvel::core
