// Where the repair tools of a fix session may read, which credential
// locations are never read whatever path points at them, a bounded reader
// of text files, and the secret scrub applied to every text a model is
// shown. The MCP bridge and the coding agents' permission rules use the
// same deny table (`deny_spec`).
#pragma once

#include "core/json.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::readscope {

using core::Json;

inline constexpr size_t MAX_READ_BYTES = 262144;
inline constexpr size_t SNIFF_BYTES = 8192;
inline constexpr size_t CHUNK_BYTES = 65536;
inline constexpr const char* REASON_DENIED = "denied";
inline constexpr const char* REASON_OUTSIDE = "outside_scope";
inline constexpr const char* REASON_BAD_PATH = "bad_path";

// Credential locations relative to the home folder (forward slashes), each
// denying its whole subtree or the one file it names.
extern const std::vector<std::string> DENY_HOME_RELATIVE;
// Credential-shaped file names (glob patterns on the last component).
extern const std::vector<std::string> DENY_NAME_PATTERNS;

// The engine's own secrets: the configuration file (AI provider keys), the
// data folder's session folder (the local API secret, attach tokens) and
// the contact inbox (reply tokens). Empty where a path cannot be known.
std::vector<std::string> default_absolute_deny();

struct Resolved {
  bool ok = false;
  std::string real;
  std::string reason;
  bool in_project = false;
};

struct ReadOutcome {
  std::string kind;  // "text", "binary", "error"
  std::string text;
  unsigned long long size = 0;
  bool truncated = false;
  std::string note;
  std::string code;
  long start_line = 1;
  long end_line = 0;
};

class ReadScope {
 public:
  ReadScope(const std::string& home, const std::string& project_root, const std::vector<std::string>& env_prefixes = {},
            const std::optional<std::vector<std::string>>& extra_deny = std::nullopt,
            std::optional<bool> case_insensitive = std::nullopt);

  // The absolute lexical path of a raw value, or nothing when unusable.
  std::optional<std::string> expand(const Json& raw) const;
  Resolved check(const Json& raw) const;
  // As check, but a path outside every root joins the roots.
  Resolved grant(const Json& raw);
  // Whether the resolved form of a path is a credential location.
  bool is_denied(const std::string& path) const;
  // The same for one object as it is named, without following a link at
  // it (a link named like a credential folder is refused by its name).
  bool is_denied_as_named(const std::string& path, bool is_dir) const;
  const std::vector<std::string>& roots() const { return roots_; }
  // Whether the file at a path (links followed) may be one of the denied
  // files under another name. Only a regular file with more than one link
  // is judged: it is denied when its device and inode equal those of a
  // denied file (inside a denied location, or named like a credential
  // anywhere under the readable roots), and also when that is not settled:
  // not every one of its links was seen in the walks of the denied
  // locations, the readable roots, the package caches environments are
  // linked from and the other environments of those caches (a name
  // elsewhere may be a credential's), or the file changed while they ran.
  bool is_denied_file_identity(const std::string& path) const;
  // The names, outside the denied locations, of the multiply linked files
  // seen under the walked folders whose identity is denied or not settled:
  // what a sandbox that hides credentials by path must hide as well.
  // Gathered afresh at every call; `complete` (when given) says whether the
  // gathering saw everything or was cut by its bounds.
  std::vector<std::string> denied_file_links(bool* complete = nullptr) const;

 private:
  std::string norm(const std::string& path) const;
  bool path_denied(const std::string& normalised, bool is_dir) const;
  bool under(const std::string& normalised, const std::string& root) const;
  Resolved judge(const Json& raw, bool granting);

  bool fold_;
  std::string home_disk_, project_disk_;
  std::string home_norm_, project_norm_;
  std::vector<std::string> roots_;
  std::vector<std::string> deny_;
  // The denied locations in the order their identities are gathered
  // (on-disk spelling), and the folders walked for identities after the
  // project and before the home folder: the environments, the package
  // caches they are hard-linked from and the installations they belong to
  // (whose other environments are linked from the same caches).
  std::vector<std::string> deny_walk_;
  std::vector<std::string> link_sources_;
  struct Identities;
  void gather_identities(Identities& ix) const;
  std::shared_ptr<Identities> identities_;
};

// Entry bounds of the identity gathering: one for the denied locations
// (walked first, most sensitive first), one for the readable roots. Tests
// lower them; 0 restores the defaults.
void set_identity_walk_limits(size_t denied_entries, size_t readable_entries);

// {home_relative, names, absolute}, built from the tables at every call.
Json deny_spec();
// The text with secrets masked; pure and idempotent.
std::string scrub(std::string_view text);
// The kinds of value `scrub` masks in the text, each once in rule order:
// "private_key", "credential_header", "secret_setting" (an option or a
// name = value whose name reads as a secret), "token", "url_password",
// "random_string", "email". The home folder written as `~` and the user
// name as `<user>` are no hidden value. Empty when nothing is masked.
std::vector<std::string> scrub_kinds(std::string_view text);
// Reads a text file within the byte cap; the path must have passed check.
ReadOutcome read_text_capped(const std::string& path, long start_line = 1, std::optional<long> max_lines = std::nullopt,
                             size_t cap = MAX_READ_BYTES);

}  // namespace quorvel::readscope
