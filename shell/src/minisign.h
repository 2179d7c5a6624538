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

// Nothing when `data` carries a valid signature of the key; then
// `trusted_comment`, when given, receives the signed trusted comment.
std::optional<Error> verify(std::string_view pubkey_base64, std::string_view signature_base64, std::string_view data,
                            std::string* trusted_comment = nullptr);

// Whether a trusted comment names `version` as a whole token, in the forms
// a release writes: optionally after a "v"; after the comment's start, a
// blank or other separator, or the "-" or "_" of a file name; before the
// comment's end, a separator, "_", or "." and a non-digit (a file suffix).
// "version 1.2.3", "file:quorvel-1.2.3.tar.gz" and "file:app_1.2.3_x64"
// name 1.2.3; "1.2.30", "1.2.3.1", "11.2.3", "1.2.3-rc.1" do not.
bool names_version(std::string_view trusted_comment, std::string_view version);

}  // namespace quorvel::shell::minisign
