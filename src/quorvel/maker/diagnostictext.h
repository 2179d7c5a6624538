// The text redaction of everything that enters a diagnostics bundle or a
// copied diagnostics text, in one place: secret-shaped values, the
// telemetry install id, project roots, the home folder, the user name,
// cloud-storage account names and e-mail addresses, in that order (the
// order is the contract: a project under the home folder must be found
// before the home folder becomes "~"). It reads nothing but the install id
// (read-only) and the environment, so any module may call it: pip logs, the
// fallback environment's progress log and the repair tools clean their
// texts with `redact_text`; the diagnostics bundle adds project roots.
// Pure functions; any thread; nothing raises on ordinary input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::diagnostictext {

// The short digest behind every hash token of the diagnostics vocabulary:
// the first 10 lowercase hexadecimal digits of the SHA-1 of the UTF-8 text.
std::string digest(std::string_view text);

// Whether the text holds a secret shape of the one table of
// core/secretshapes (service tokens and long hexadecimal runs).
bool has_secret_value(std::string_view text);
// The text with every secret shape replaced by "***".
std::string mask_secret_values(std::string_view text);

// The telemetry install id, or an empty text when none is set or reading
// the configuration fails. Read afresh.
std::string install_id();

// One spelling under which a project root may appear in text and the
// `<project:…>` token that replaces it. Lists are ordered longest spelling
// first.
struct RootPair {
  std::string spelling;
  std::string token;
};
using Roots = std::vector<RootPair>;

// The environment facts a redaction uses: the install id, the home folder
// (HOME) and the user name (USER, else USERNAME). A document reads them
// once and hands them to every call that redacts it.
struct Facts {
  std::string install_id;
  std::string home;
  std::string user;
  static Facts current();
};

// The public redaction of one text, without project roots (reads the facts
// afresh).
std::string redact_text(std::string_view text);
// The full redaction with project roots, in the contract's order.
std::string redact_text(std::string_view text, const Roots& roots, const Facts& facts);
// Only the e-mail pass: whole whitespace-delimited tokens that hold an
// address become "<email>"; inside a line that parses as JSON only string
// contents change. A text without any at mark comes back unchanged.
std::string redact_emails(std::string_view text);

// Python's \w for one code point (ASCII letters, digits and "_", and the
// identifier characters of other scripts).
bool is_word_char(char32_t cp);

}  // namespace quorvel::diagnostictext
