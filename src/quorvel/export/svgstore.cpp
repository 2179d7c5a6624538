/*
 * Checks the JSON records that name an archived figure version and the script execution behind it,
 * before a reader relies on them. Validation is all or nothing: a record comes back as a copy with
 * its content unchanged, or an exception says which part was refused. The reference check covers
 * its own members first and then hands an owner, if there is one, to the owner check, whose errors
 * pass through.
 */
#include "quorvel/export/svgstore.h"

#include <stdexcept>

#include "core/strutil.h"
#include "quorvel/capture/figcapture.h"

namespace quorvel::svgstore {

namespace {

[[noreturn]] void bad_reference() { throw std::invalid_argument("invalid Figure snapshot reference"); }
[[noreturn]] void bad_owner() { throw std::invalid_argument("invalid Figure execution owner"); }

bool is_text(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  // The limit counts code points rather than bytes, so non-ASCII text may take more bytes than the
  // limit's number.
  return !s.empty() && s.find('\0') == std::string::npos && core::utf8_code_points(s) <= REFERENCE_TEXT_MAX;
}

bool is_plain_hash(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_prefixed_hash(const Json& v) {
  if (!v.is_string()) return false;
  std::string_view s = v.get_ref<const std::string&>();
  // The prefix test comes first, which guarantees the seven characters that substr(7) drops.
  return core::starts_with(s, "sha256:") && is_plain_hash(s.substr(7));
}

// The path as a POSIX path prints it back: empty and "." components
// collapse, a trailing slash goes.
std::string posix_printed(const std::string& path, size_t& components, bool& dotdot) {
  // Exactly two leading slashes are kept, while one, or three and more, become a single slash.
  std::string out = path.size() > 1 && path[0] == '/' && path[1] == '/' && (path.size() < 3 || path[2] != '/')
                        ? "//"
                        : (!path.empty() && path[0] == '/' ? "/" : "");
  components = 0;
  dotdot = false;
  for (const auto& part : core::split(path, '/')) {
    // "a/./b//" comes out as "a/b" with two components; ".." is only flagged, not resolved.
    if (part.empty() || part == ".") continue;
    if (part == "..") dotdot = true;
    if (components > 0) out += '/';
    out += part;
    ++components;
  }
  return out.empty() ? "." : out;
}

}  // namespace

Json validate_owner(const Json& value) {
  // Two members with both names present leaves no room for an unknown one.
  if (!value.is_object() || value.size() != 2 || !value.contains("script") || !value.contains("run_config"))
    bad_owner();
  const Json& script = value["script"];
  const Json& run_config = value["run_config"];
  if (!is_text(script) || !(run_config.is_null() || is_text(run_config))) bad_owner();
  const std::string& raw = script.get_ref<const std::string&>();
  std::string norm = figcapture::normalize_relative_script(script);  // throws its own error
  size_t components = 0;
  bool dotdot = false;
  // Nothing is repaired: "./plot.py" prints as "plot.py", differs from the input and is refused.
  // The last two tests are needed because "." and ".." print back as themselves.
  if (norm != raw || posix_printed(raw, components, dotdot) != raw || components == 0 || dotdot)
    throw std::invalid_argument("Figure execution owner script must be a canonical project path");
  return value;
}

Json validate_reference(const Json& value) {
  if (!value.is_object()) bad_reference();
  static const char* required[] = {"version", "sourceId", "patchHash", "receiptId", "snapshotId"};
  for (const char* k : required)
    if (!value.contains(k)) bad_reference();
  // With the required members present, the exact count rules out unknown ones. An executionOwner
  // of null counts as present and then fails the owner check.
  size_t expected = value.contains("executionOwner") ? 6 : 5;
  if (value.size() != expected) bad_reference();
  const Json& version = value["version"];
  // The integer test refuses 1.0 and "1" before the value is read.
  if (!version.is_number_integer() || version.get<long long>() != 1) bad_reference();
  if (!is_text(value["sourceId"])) bad_reference();
  if (!is_prefixed_hash(value["patchHash"]) || !is_prefixed_hash(value["receiptId"])) bad_reference();
  // Unlike the two hashes above, the snapshot id is bare, without "sha256:".
  if (!value["snapshotId"].is_string() || !is_plain_hash(value["snapshotId"].get_ref<const std::string&>()))
    bad_reference();
  Json copy = value;
  if (value.contains("executionOwner")) copy["executionOwner"] = validate_owner(value["executionOwner"]);
  return copy;
}

}  // namespace quorvel::svgstore
