// Percent-encoding of URL parts, one rule for every program.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::core {

// UTF-8 bytes percent-encoded, leaving letters, digits and `_.-~` as they
// are (a `/` becomes `%2F`); `plus_for_space` writes a blank as `+`, as
// form encoding does.
std::string percent_encode(std::string_view s, bool plus_for_space = false);
// "%XX" sequences (either case) as their bytes, everything else as it is;
// `plus_for_space` reads a `+` as a blank, as form encoding writes it.
std::string percent_decode(std::string_view s, bool plus_for_space = false);

}  // namespace quorvel::core
