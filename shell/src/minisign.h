// Verification of minisign signatures with libsodium, as the update
// facility checks every downloaded installer: a public key and a
// signature each given as the Base64 text of a minisign file (the key file
// "untrusted comment: …" + key line; the signature file with its untrusted
// comment, signature line, trusted comment and global signature). Both
// signature forms are taken: the prehashed "ED" (Ed25519 over the BLAKE2b-512
// digest of the data) and the legacy "Ed" (Ed25519 over the data itself);
// the global signature over the signature and the trusted comment is
// checked too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::shell::minisign {

struct Error {
  // Base64: a text is not Base64; Utf8: a decoded file is not UTF-8 text;
  // Format: not a minisign key or signature; Mismatch: the key id differs
  // or a signature does not verify.
  enum class What { Base64, Utf8, Format, Mismatch };
  What what;
  std::string text;
};

// Nothing when `data` carries a valid signature of the key.
std::optional<Error> verify(std::string_view pubkey_base64, std::string_view signature_base64, std::string_view data);

}  // namespace quorvel::shell::minisign
