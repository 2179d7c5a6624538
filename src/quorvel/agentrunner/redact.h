// Keeps a known secret (the API key the executor was given) out of every
// exit of the executor: its events, its diagnostic lines and the files its
// tools write. A model's reply is untrusted too: the server got the key in
// a header and may echo it.
#pragma once

#include "core/json.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::redact {

using core::Json;

// A form shorter than this is never redacted (too short to tell from text).
constexpr size_t MIN_SECRET_LEN = 8;
inline constexpr const char* PLACEHOLDER = "[redacted]";

// The forms of its secrets, longest first: each secret as given and
// trimmed, and the JSON-escaped text of each (ASCII escapes), where at
// least MIN_SECRET_LEN characters long. Immutable; any thread may use it.
class Redactor {
 public:
  Redactor() = default;
  explicit Redactor(const std::vector<std::string>& secrets);

  // True when it holds at least one form.
  explicit operator bool() const { return !forms_.empty(); }
  // "Redactor(<n> forms)", never a form itself.
  std::string text() const;
  const std::vector<std::string>& forms() const { return forms_; }

  // Whether any form occurs in the text.
  bool contains(std::string_view text) const;
  // Every occurrence of every form replaced by PLACEHOLDER, longest form first.
  std::string redact(std::string_view text) const;
  // A copy of a JSON value with every string redacted, object keys included.
  Json redact_obj(const Json& value) const;

 private:
  std::vector<std::string> forms_;
};

// The redactor that holds no secret.
extern const Redactor NO_REDACTION;

}  // namespace quorvel::redact
