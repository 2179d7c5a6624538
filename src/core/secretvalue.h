// The secret-value shapes that diagnostics never keep: secret keys in the
// published OpenAI form (its two-letter prefix and a hyphen, then at least
// 8 letters, digits, underscores or hyphens), classic GitHub personal
// access tokens (their prefix, then at least 10 letters or digits), and
// any run of 32 or more hexadecimal digits, each between word boundaries.
#pragma once

#include <string_view>

namespace quorvel::core {

bool has_secret_value(std::string_view text);

}  // namespace quorvel::core
