#include "core/i18n.h"

namespace quorvel::core {

Lang lang_from(std::string_view text) {
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  if (text.size() >= 2 && lower(text[0]) == 'e' && lower(text[1]) == 'n') return Lang::EnUS;
  return Lang::ZhCN;
}

std::string format_message(std::string_view tmpl, const Json& params) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{') {
      size_t close = tmpl.find('}', i + 1);
      if (close != std::string_view::npos) {
        std::string name(tmpl.substr(i + 1, close - i - 1));
        if (params.is_object() && params.contains(name)) {
          const Json& v = params[name];
          out += v.is_string() ? v.get<std::string>() : dump_compact(v);
          i = close + 1;
          continue;
        }
      }
    }
    out += tmpl[i++];
  }
  return out;
}

}  // namespace quorvel::core
