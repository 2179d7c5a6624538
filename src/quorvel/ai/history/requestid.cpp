/*
 * Checks the length before the characters and compares plain ASCII ranges, so the locale cannot
 * change which ids pass.
 */
#include "quorvel/ai/history/requestid.h"

namespace quorvel::requestid {

bool valid(std::string_view id) {
  if (id.size() < MIN_CHARS || id.size() > MAX_CHARS) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quorvel::requestid
