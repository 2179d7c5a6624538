// What the collectors of a problem report's send-only detail files share:
// the item a collector hands to the bundle, the bundle's scrubber as the
// collectors call it, file registration with its identity and the capped,
// identity-checked read, member names of inner zips, name ids, time stamps,
// the head cut with its marker and the common JSON form of a document.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::detailforms {

using core::Json;
namespace fs = std::filesystem;

constexpr int DETAIL_SCHEMA = 1;
constexpr size_t SAFE_NAME_CHARS = 120;

// One detail file on its way into the bundle: its category, its outer entry
// name or member name inside the category's inner zip, its bytes, an
// optional shrinker (a smaller version of about the given size, or
// nothing), its size before any cut, and bytes of the category's files left
// out and accounted here.
struct Item {
  std::string kind;
  std::string path;
  std::string data;
  std::function<std::optional<std::string>(size_t cap)> shrink;
  std::optional<size_t> original_bytes;
  size_t dropped_bytes = 0;
};

// The bundle's scrubber for one collection, as the collectors use it: the
// text rules for free text, a whole file that may be JSON (a JSON document
// is written again in the common form), and the structural scrub of a
// document. The bundle builder makes it once per collection.
struct Scrubber {
  std::function<std::string(std::string_view)> text;
  std::function<std::string(std::string_view)> json_or_text;
  std::function<Json(const Json&)> structural;
};

// Size, modification time in nanoseconds and inode, taken by one status
// query when candidates are enumerated.
struct FileId {
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uintmax_t inode = 0;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> register_file(const fs::path& path, bool follow_links = true);

// The read of a registered file: its bytes, or the reason it has none
// ("read_failed", "changed_while_reading", "skipped_over_budget").
struct ReadResult {
  std::optional<std::string> data;
  std::string failure;
};
// Head mode reads the smaller of the registered size and the cap; whole
// mode skips a file registered larger than the cap and otherwise asks for
// one byte more than registered, so that a file that grew is noticed. The
// identity is compared before and after.
ReadResult capped_read(const fs::path& path, const FileId& id, size_t cap, bool whole = false);

// The first 10 hexadecimal digits of the SHA-1 of the raw name.
std::string name_id(std::string_view raw);
// Local time with its UTC offset, whole seconds (2026-01-02T03:04:05+08:00).
std::string timestamp(std::int64_t mtime_ns);
// Every character but a letter, digit, underscore, dot or hyphen becomes
// an underscore; at most 120 characters; empty gives "file".
std::string safe_name(std::string_view text);
// A member name from a name derived from user data: the text rules, "/"
// to `sep`, the safe name; a kept extension lost to scrubbing comes back;
// with `taken`, a taken name gets "-2", "-3", ... before its last suffix.
std::string member_name(std::string_view raw, const Scrubber& scrub, std::set<std::string>* taken = nullptr,
                        std::string_view sep = "_");
// "[truncated: kept {how} {kept} of {original} bytes]" and a newline.
std::string marker(std::string_view how, size_t kept, size_t original);
// Data within the cap unchanged; otherwise the first cap bytes cut back to
// a whole line (unless the only newline is at 0), a newline and the marker.
std::string head_cut(std::string_view data, size_t cap);
// The first cap bytes cut back to just after their last newline (unless
// that is at 0): the head that a cut keeps, without the marker.
std::string head_lines(std::string_view data, size_t cap);
// The common JSON form: one blank of indentation per level, non-ASCII as
// itself.
std::string json_form(const Json& doc);
// Decoded as UTF-8 with bad bytes replaced, CR LF and lone CR as LF kept as
// they are.
std::string lossy_text(std::string_view bytes);

}  // namespace quorvel::detailforms
