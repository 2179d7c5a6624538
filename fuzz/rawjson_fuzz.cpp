// Fuzz target for the number-keeping JSON reader: any input either fails
// with a one-line description or gives a value whose compact text reads
// back to the same text.
#include "core/rawjson.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quorvel::rawjson::ParseResult r = quorvel::rawjson::parse(text);
  if (!r.value) {
    if (r.error.empty() || r.error.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  std::string once;
  if (!quorvel::rawjson::write_compact(*r.value, once)) std::abort();
  quorvel::rawjson::ParseResult again = quorvel::rawjson::parse(once);
  if (!again.value) std::abort();
  std::string twice;
  if (!quorvel::rawjson::write_compact(*again.value, twice) || twice != once) std::abort();
  (void)quorvel::rawjson::to_json(*r.value);
  return 0;
}
