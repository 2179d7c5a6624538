#include "minisign.h"

#include "core/hashing.h"
#include "core/strutil.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace quorvel::shell::minisign {

namespace {

constexpr size_t KEY_ID = 8;
constexpr const char* UNTRUSTED = "untrusted comment:";
constexpr const char* TRUSTED = "trusted comment: ";

Error fail(Error::What what, std::string text) { return Error{what, std::move(text)}; }

// The lines of a decoded file, without their line ends.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::string line : core::split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::optional<std::string> decoded_text(std::string_view b64, const char* what, std::optional<Error>& error) {
  auto raw = core::base64_decode_strict(core::trim(b64));
  if (!raw) {
    error = fail(Error::What::Base64, std::string(what) + " is not valid base64");
    return std::nullopt;
  }
  if (!core::is_utf8(*raw)) {
    error = fail(Error::What::Utf8, std::string(what) + " is not UTF-8 text");
    return std::nullopt;
  }
  return raw;
}

}  // namespace

std::optional<Error> verify(std::string_view pubkey_base64, std::string_view signature_base64, std::string_view data,
                            std::string* trusted_comment) {
  if (sodium_init() < 0) return fail(Error::What::Format, "the signature library cannot start");
  std::optional<Error> error;
  auto key_file = decoded_text(pubkey_base64, "the public key", error);
  if (!key_file) return error;
  auto sig_file = decoded_text(signature_base64, "the signature", error);
  if (!sig_file) return error;

  // The key: the first line that is not the untrusted comment.
  std::optional<std::string> key_line;
  for (const std::string& line : lines_of(*key_file)) {
    if (line.rfind(UNTRUSTED, 0) == 0 || core::trim(line).empty()) continue;
    key_line = core::trim(line);
    break;
  }
  if (!key_line) return fail(Error::What::Format, "the public key holds no key line");
  auto key = core::base64_decode_strict(*key_line);
  if (!key) return fail(Error::What::Base64, "the public key line is not valid base64");
  if (key->size() != 2 + KEY_ID + crypto_sign_PUBLICKEYBYTES || key->compare(0, 2, "Ed") != 0)
    return fail(Error::What::Format, "the public key is not an Ed25519 minisign key");

  const auto lines = lines_of(*sig_file);
  if (lines.size() < 4 || lines[0].rfind(UNTRUSTED, 0) != 0 || lines[2].rfind(TRUSTED, 0) != 0)
    return fail(Error::What::Format, "the signature is not a minisign signature file");
  auto sig = core::base64_decode_strict(core::trim(lines[1]));
  auto global = core::base64_decode_strict(core::trim(lines[3]));
  if (!sig || !global) return fail(Error::What::Base64, "a signature line is not valid base64");
  if (sig->size() != 2 + KEY_ID + crypto_sign_BYTES || global->size() != crypto_sign_BYTES)
    return fail(Error::What::Format, "the signature has the wrong length");
  const std::string alg = sig->substr(0, 2);
  if (alg != "ED" && alg != "Ed") return fail(Error::What::Format, "unsupported signature algorithm " + alg);
  if (sig->compare(2, KEY_ID, *key, 2, KEY_ID) != 0)
    return fail(Error::What::Mismatch, "the signature was made with another key");

  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 2 + KEY_ID);
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 2 + KEY_ID);
  int bad = 0;
  if (alg == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    bad = crypto_sign_verify_detached(signature, digest, sizeof digest, pk);
  } else {
    bad = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(), pk);
  }
  if (bad) return fail(Error::What::Mismatch, "the signature does not verify");

  // The global signature covers the signature and the trusted comment.
  std::string signed_comment(sig->data() + 2 + KEY_ID, crypto_sign_BYTES);
  signed_comment += lines[2].substr(std::strlen(TRUSTED));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), pk))
    return fail(Error::What::Mismatch, "the trusted comment's signature does not verify");
  if (trusted_comment) *trusted_comment = lines[2].substr(std::strlen(TRUSTED));
  return std::nullopt;
}

namespace {
bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether the character before a version (after an optional "v") lets the
// version start there: the comment's start, a blank or other separator,
// or the "-" or "_" of a file name. A letter, digit, "." or "+" would make
// the version part of a longer one (19.9.9, 1.9.9.9).
bool may_precede(std::string_view c, size_t start) {
  if (start == 0) return true;
  const char p = c[start - 1];
  return !(digit(p) || letter(p) || p == '.' || p == '+');
}

// Whether what follows a version ends it: the comment's end, a blank or
// other separator, "_" (file:app_1.2.3_x64), or "." followed by anything
// but a digit (a file suffix, the end of a sentence). A letter, digit, "-"
// or "+" continues it (9.9.90, 9.9.9rc1, 9.9.9-rc.1), as does "." with a
// digit (9.9.9.1).
bool may_follow(std::string_view c, size_t end) {
  if (end == c.size()) return true;
  const char n = c[end];
  if (n == '.') return end + 1 == c.size() || !digit(c[end + 1]);
  return !(digit(n) || letter(n) || n == '-' || n == '+');
}
}  // namespace

bool names_version(std::string_view comment, std::string_view version) {
  if (version.empty()) return false;
  for (size_t at = comment.find(version); at != std::string_view::npos; at = comment.find(version, at + 1)) {
    size_t start = at;
    if (start > 0 && (comment[start - 1] == 'v' || comment[start - 1] == 'V')) --start;
    if (may_precede(comment, start) && may_follow(comment, at + version.size())) return true;
  }
  return false;
}

}  // namespace quorvel::shell::minisign
