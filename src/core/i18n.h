// User-visible texts: per-area tables with zh-CN and en-US side by side and
// named placeholders in braces ("{name}").
#pragma once

#include "core/json.h"

#include <string>
#include <string_view>

namespace quorvel::core {

enum class Lang { ZhCN, EnUS };

struct Message {
  const char* key;
  const char* zh;
  const char* en;
};

// Picks a language from an Accept-Language style text or "zh"/"en" prefix;
// Chinese unless the text asks for English.
Lang lang_from(std::string_view text);

// Replaces "{name}" by the text of params[name] (strings as themselves,
// other values as compact JSON). Unknown placeholders stay as they are.
std::string format_message(std::string_view tmpl, const Json& params);

// Looks a key up in a table (a null-terminated array: the last entry has a
// null key). Gives the key itself when it is missing.
template <size_t N>
std::string message_text(const Message (&table)[N], std::string_view key, Lang lang, const Json& params = Json::object()) {
  for (const auto& m : table) {
    if (m.key && key == m.key) return format_message(lang == Lang::ZhCN ? m.zh : m.en, params);
  }
  return std::string(key);
}

}  // namespace quorvel::core
