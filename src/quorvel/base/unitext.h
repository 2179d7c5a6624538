// Unicode text through ICU: NFKC normalisation, case folding and the
// characters a reader cannot see (white space and the categories Cc, Cf,
// Zs, Zl, Zp), for comparisons that must not be fooled by look-alike or
// invisible characters.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::unitext {

// The NFKC form of UTF-8 text; ill-formed input comes back unchanged.
std::string nfkc(std::string_view utf8);
// Full case folding of UTF-8 text; ill-formed input comes back unchanged.
std::string casefold(std::string_view utf8);
// White space or a character of the categories Cc, Cf, Zs, Zl or Zp.
bool invisible(char32_t c);
// The text without its invisible characters, anywhere in it.
std::string strip_invisible(std::string_view utf8);

}  // namespace quorvel::unitext
