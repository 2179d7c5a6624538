// Approved fonts and font files: the allowlist that ships beside the engine
// (`fonts_allowlist.json`), where the approved font files are looked for, a
// small reader of sfnt files (TrueType, OpenType, collections) that yields
// identity, metrics, coverage and licensing bits without any font library,
// and the registry that matches the files of the fonts folder against the
// allowlist by SHA-256.
//
// Only allowlisted bytes count; identity is (SHA-256 of the file, face
// index), never a name; a family or style that the approved set lacks is an
// error with a stable code, and nothing stands in for it.
//
// On this platform the approved files come from Debian's font packages; the
// build links them into `resources/fonts` beside the allowlist, and a
// collection file (.ttc) supplies the face at the entry's `face_index`.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "quorvel/rendercore/ir/ir.h"

namespace quorvel::rendercore::fonts {

inline constexpr int ALLOWLIST_SCHEMA = 1;
inline constexpr std::array<const char*, 4> FONT_ERROR_CODES = {"fonts_dir_missing", "face_missing",
                                                                "allowlist_invalid", "font_file_invalid"};
inline constexpr const char* FONTS_DIR_ENV = "QUORVEL_FONTS_DIR";
// The most code points a character map may give: every Unicode code point
// once. A crafted table that claims more is refused, never expanded.
inline constexpr size_t MAX_CMAP_ENTRIES = 0x110000;

// The error of approved fonts; code from FONT_ERROR_CODES.
class FontsUnavailable : public quorvel::Error {
 public:
  FontsUnavailable(const std::string& code, const std::string& message, core::Json params = nullptr)
      : quorvel::Error(code, message, 500, std::move(params)) {}
};

// A font file that cannot be read as an sfnt face (truncated, unknown
// signature, missing table, a table past its cap). `why` is a short word:
// "truncated", "signature", "face_index", "missing_table", "units_per_em",
// "cmap_cap".
class SfntError : public std::invalid_argument {
 public:
  SfntError(std::string why, const std::string& message) : std::invalid_argument(message), why_(std::move(why)) {}
  const std::string& why() const { return why_; }

 private:
  std::string why_;
};

struct ApprovedFace {
  std::string face_id;
  std::string file;     // as shipped; informative only
  std::string sha256;   // lower case
  std::string family;   // serif, sans-serif, monospace, cjk-serif, cjk
  bool bold = false, italic = false;
  std::string format;   // truetype or cff-cid
  std::string license;
  std::string license_file;
  core::Json source = core::Json::object();
  std::string notice;
  int64_t face_index = 0;  // the face inside a collection file (optional key, 0 by default)
  bool operator==(const ApprovedFace&) const = default;
};

struct Allowlist {
  std::vector<ApprovedFace> faces;  // in file order
  core::Json license_files = core::Json::object();
  std::vector<std::string> obligations;

  const ApprovedFace* face(std::string_view face_id) const;
  std::map<std::string, const ApprovedFace*> by_sha256() const;
};

// Code point → glyph id, non-zero glyphs only, sorted by code point.
class Cmap {
 public:
  Cmap() = default;
  explicit Cmap(std::vector<std::pair<uint32_t, uint32_t>> sorted) : entries_(std::move(sorted)) {}
  std::optional<uint32_t> glyph(uint32_t cp) const;
  bool covers(uint32_t cp) const { return glyph(cp).has_value(); }
  size_t size() const { return entries_.size(); }
  const std::vector<std::pair<uint32_t, uint32_t>>& entries() const { return entries_; }
  bool operator==(const Cmap&) const = default;

 private:
  std::vector<std::pair<uint32_t, uint32_t>> entries_;
};

struct SfntInfo {
  int units_per_em = 0;  // never 0
  int ascender = 0, descender = 0;  // OS/2 typographic, font units
  std::string postscript_name, family_name;
  std::set<std::string> tables;  // 4-character tags, blank-padded ("CFF ")
  Cmap cmap;
  int num_glyphs = 0;
  int fs_type = 0, fs_selection = 0, mac_style = 0;
};

struct FaceRecord {
  ApprovedFace approved;
  std::filesystem::path path;
  SfntInfo info;
  int64_t face_index = 0;
  std::shared_ptr<const std::string> data;  // the file's bytes, held for user faces

  std::pair<std::string, int64_t> identity() const { return {approved.sha256, face_index}; }
  ir::FontResource resource() const;
  double ascender() const { return double(info.ascender) / info.units_per_em; }
  double descender() const { return double(info.descender) / info.units_per_em; }
  bool covers(uint32_t cp) const { return info.cmap.covers(cp); }
};

// The allowlist beside the engine: resources/fonts_allowlist.json of the
// installed tree (found upwards from the running executable).
std::filesystem::path allowlist_path();
// Throws FontsUnavailable allowlist_invalid.
Allowlist load_allowlist(const std::optional<std::filesystem::path>& path = std::nullopt);
// QUORVEL_FONTS_DIR when set and not empty (exclusively), else the fonts
// folder beside the allowlist. Existence is not checked.
std::filesystem::path fonts_dir();
// Lowercase hexadecimal SHA-256 of a file, read in 64 KiB chunks.
std::string sha256_of(const std::filesystem::path& path);
// Reads one face; throws SfntError (or a file-system error when `data` is
// absent and the file cannot be read).
SfntInfo read_sfnt(const std::filesystem::path& path, int64_t face_index = 0,
                   std::optional<std::string_view> data = std::nullopt);
// One face of a collection (ttcf) as a standalone sfnt file: its offset
// table and its tables, copied; throws SfntError for a bad collection or
// index.
std::string single_face_file(std::string_view collection, int64_t face_index);
// "truetype", "cff-cid" or none (variable, colour, bitmap or other fonts).
std::optional<std::string> font_kind(const std::set<std::string>& tables);
// cjk-serif for serif, cjk for every other family.
std::string cjk_family_of(std::string_view family);

struct Rejected {
  std::string file;  // relative to the folder
  std::string sha256;
  std::string reason;  // not_in_allowlist, "unreadable: …", "format_mismatch: …"
};

class FontRegistry {
 public:
  // Scans `folder` (default fonts_dir()) against `allowlist` (default
  // load_allowlist(), whose failure propagates).
  static FontRegistry discover(const std::optional<std::filesystem::path>& folder = std::nullopt,
                               const std::optional<Allowlist>& allowlist = std::nullopt);

  const std::filesystem::path& root() const { return root_; }
  const Allowlist& allowlist() const { return allowlist_; }
  // Face id → record, in discovery order.
  const std::vector<std::pair<std::string, FaceRecord>>& faces() const { return faces_; }
  const std::vector<Rejected>& rejected() const { return rejected_; }
  const std::vector<std::string>& missing() const { return missing_; }

  // The first face of that family and style; FontsUnavailable
  // fonts_dir_missing or face_missing, never a substitute.
  const FaceRecord& record_for(std::string_view family, bool bold = false, bool italic = false) const;
  // The CJK face of the family with that weight (italic is synthesised), or
  // none; a CJK face of another family never stands in.
  const FaceRecord* cjk_record(std::string_view family, bool bold = false) const;
  // {root, faces {id: {file, sha256, postscript_name, units_per_em, glyphs,
  // license}} sorted by id, missing, rejected}.
  core::Json to_payload() const;

 private:
  std::filesystem::path root_;
  Allowlist allowlist_;
  std::vector<std::pair<std::string, FaceRecord>> faces_;
  std::vector<Rejected> rejected_;
  std::vector<std::string> missing_;
};

}  // namespace quorvel::rendercore::fonts
