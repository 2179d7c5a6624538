// What the file-copying collectors of a problem report's send-only detail
// files add to the bundle's shared forms (the item, name ids, safe names,
// time stamps, cuts and the JSON form live in diagdetail): the bundle's
// scrubber as the collectors call it, file registration with its identity
// and the capped, identity-checked read, and member names of inner zips.
#pragma once

#include "core/json.h"
#include "quorvel/diag/diagdetail.h"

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

using diagdetail::DETAIL_SCHEMA;
using diagdetail::head_cut;
using diagdetail::Item;
using diagdetail::json_form;
using diagdetail::name_id;
using diagdetail::safe_name;

constexpr size_t SAFE_NAME_CHARS = 120;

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

// A member name from a name derived from user data: the text rules, "/"
// to `sep`, the safe name; a kept extension lost to scrubbing comes back;
// with `taken`, a taken name gets "-2", "-3", ... before its last suffix.
std::string member_name(std::string_view raw, const Scrubber& scrub, std::set<std::string>* taken = nullptr,
                        std::string_view sep = "_");
// The first cap bytes cut back to just after their last newline (unless
// that is at 0): the head that a cut keeps, without the marker.
std::string head_lines(std::string_view data, size_t cap);
// Decoded as UTF-8 with bad bytes replaced, CR LF and lone CR as LF kept as
// they are.
std::string lossy_text(std::string_view bytes);

}  // namespace quorvel::detailforms
