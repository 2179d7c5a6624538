// Names of layout documents on disk: the Unicode word characters that file
// names keep (as Python's \w sees them), the sanitising of layout names and
// document ids into file stems, the shape of a slot id, and the
// case-insensitive identity of a file name that picks its lock stripe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::docnames {

// A letter (Lu, Ll, Lt, Lm, Lo), a character with a numeric value, or "_".
bool is_word_char(uint32_t cp);
// Every run of characters that are neither word characters nor "-" (nor,
// with `keep_cjk`, CJK unified ideographs U+4E00..U+9FFF, nor, with
// `keep_dot`, ".") becomes one "_". Invalid UTF-8 bytes count as such
// characters.
std::string sanitize(std::string_view name, bool keep_cjk = false, bool keep_dot = false);
// 1 to 128 characters, each a word character or "-".
bool valid_doc_id(std::string_view id);
// NFC, full case folding, NFC again, as UTF-8.
std::string nfc_casefold(std::string_view text);
// The number of characters (code points) of UTF-8 text.
size_t char_count(std::string_view text);

}  // namespace quorvel::docnames
