// Fuzz target for the one-pass JSON rewrite: whatever it answers is the
// writer's text of the parsed value, in both separator styles; where it
// answers nothing the parse may fail or succeed, never crash. A text the
// parse refuses is never rewritten.
#include "core/json.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using quorvel::core::DumpOptions;
  for (auto sep : {DumpOptions::Separators::Python, DumpOptions::Separators::Compact}) {
    DumpOptions o;
    o.separators = sep;
    std::vector<quorvel::core::JsonMemberSpan> top;
    const auto rewritten = quorvel::core::rewrite_json(text, o, quorvel::core::JSON_MAX_DEPTH, &top);
    std::optional<std::string> expected;
    try {
      expected = quorvel::core::dump_json(quorvel::core::parse_json(text), o);
    } catch (const std::exception&) {
    }
    if (!rewritten) continue;
    if (!expected || *rewritten != *expected) std::abort();
    for (const auto& m : top)
      if (m.begin > m.end || m.end > rewritten->size()) std::abort();
  }
  return 0;
}
