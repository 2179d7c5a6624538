// What the user, or another program, asks the shell to open: read from the
// shell's own command line at start, and from a second launch, which is
// forwarded to the page as the event quorvel:open.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::shell::openrequest {

struct OpenRequest {
  std::string project;                // kept exactly as given
  std::optional<std::string> stem;
  std::optional<std::string> pick;    // never with `stem`
  std::optional<std::string> native;  // 32 lowercase hexadecimal digits
};

// `--open`, `--stem`, `--pick-script`, `--native-session`, each followed
// by its value (taken whatever it looks like), in any order; the last one
// wins, and a flag without a value drops its field. Other arguments are
// skipped. Nothing without a project that is non-blank.
std::optional<OpenRequest> parse_open_args(const std::vector<std::string>& args);

// The event payload: the four keys in order, absent fields as null.
core::Json to_json(const OpenRequest& request);

}  // namespace quorvel::shell::openrequest
