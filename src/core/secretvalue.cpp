#include "core/secretvalue.h"

#include <regex>
#include <string>

namespace quorvel::core {

bool has_secret_value(std::string_view text) {
  static const std::regex shape(R"(\b(?:sk-[A-Za-z0-9_-]{8,}|ghp_[A-Za-z0-9]{10,}|[0-9A-Fa-f]{32,})\b)");
  return std::regex_search(text.begin(), text.end(), shape);
}

}  // namespace quorvel::core
