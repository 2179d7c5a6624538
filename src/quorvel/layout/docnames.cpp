/*
 * Classifies, filters and folds UTF-8 names with ICU. The sanitiser and the id check both decode
 * with U8_NEXT, which advances the index and yields a negative value for malformed bytes, then ask
 * is_word_char about each character.
 */
#include "quorvel/layout/docnames.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quorvel::docnames {

bool is_word_char(uint32_t cp) {
  if (cp == '_') return true;
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  const UChar32 c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      break;
  }
  // Admits characters outside the letter categories that carry a numeric value, such as "²".
  return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string sanitize(std::string_view name, bool keep_cjk, bool keep_dot) {
  std::string out;
  bool in_run = false;
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(name.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(name.data(), i, n, c);
    const bool keep = c >= 0 && (c == '-' || (keep_dot && c == '.') || is_word_char(static_cast<uint32_t>(c)) ||
                                 (keep_cjk && c >= 0x4E00 && c <= 0x9FFF));
    if (keep) {
      out.append(name.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      in_run = false;
    } else if (!in_run) {
      // By default "a. /b" becomes "a_b", but "a_/b" becomes "a__b", because a kept underscore
      // ends the run.
      out.push_back('_');
      in_run = true;
    }
  }
  return out;
}

bool valid_doc_id(std::string_view id) {
  if (id.empty()) return false;
  size_t count = 0;
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(id.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(id.data(), i, n, c);
    if (c < 0 || !(c == '-' || is_word_char(static_cast<uint32_t>(c)))) return false;
    // Counts code points, so 128 Chinese characters pass although they take 384 bytes.
    if (++count > 128) return false;
  }
  return true;
}

std::string nfc_casefold(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // On an ICU failure the text comes back unfolded, so names differing only in case then stay
  // distinct.
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString a = nfc->normalize(s, status);
  a.foldCase(U_FOLD_CASE_DEFAULT);
  // Folding can leave a sequence that is no longer composed, hence the second pass.
  icu::UnicodeString b = nfc->normalize(a, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  b.toUTF8String(out);
  return out;
}

size_t char_count(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace quorvel::docnames
