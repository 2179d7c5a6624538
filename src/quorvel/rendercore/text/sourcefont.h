// Source font references: the identity of the font a figure's own text
// used, carried by a canvas text object (`source_font`) so an annotation
// can be set in the same face. Pure model: the reference's shape and
// parsing, the closed set of reasons why a user face cannot be used, and
// the error that carries one. Locating and admitting faces is `userfonts`;
// choosing among the named faces is the render plan's.
//
// A face is recognised by (SHA-256 of its file, face index) only; the
// family is for display and problem reports.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace quorvel::rendercore::sourcefont {

inline constexpr std::array<const char*, 6> REASONS = {"not_found", "embedding_restricted", "too_large",
                                                       "unsupported_format", "unreadable", "invalid"};
inline constexpr size_t MAX_SIBLINGS = 3;
inline constexpr int64_t MAX_FACE_INDEX = 1023;
inline constexpr size_t MAX_FAMILY_CHARS = 200;

// Why a user face cannot be used. `detail` is for the log only (it may hold
// a path) and never leaves the machine. A reason outside REASONS is a
// programming error (std::logic_error).
class UserFontUnavailable : public std::runtime_error {
 public:
  UserFontUnavailable(std::string reason, std::string detail = "");
  const std::string& reason() const { return reason_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string reason_, detail_;
};

// Exactly 64 lowercase hexadecimal digits.
bool is_hex64(const std::string& s);

struct SiblingFace {
  std::string sha256;
  int64_t face = 0;
  bool bold = false, italic = false;
  bool operator==(const SiblingFace&) const = default;
};

struct FaceRef {
  std::string family;
  std::string sha256;
  int64_t face = 0;
  std::optional<std::vector<SiblingFace>> siblings;  // none: the face stands alone

  std::pair<std::string, int64_t> identity() const { return {sha256, face}; }
  // The first sibling of that style, as a reference under this family.
  std::optional<FaceRef> sibling(bool bold, bool italic) const;
  bool operator==(const FaceRef&) const = default;
};

struct SourceFont {
  FaceRef primary;
  bool bold = false, italic = false;  // the named face's own style
  std::optional<FaceRef> cjk;
  const std::string& family() const { return primary.family; }
  bool operator==(const SourceFont&) const = default;
};

// (reference, none) for a valid value; (none, "invalid") for any broken
// rule; (none, none) for an absent (null) value. Never throws.
std::pair<std::optional<SourceFont>, std::optional<std::string>> parse_source_font(const core::Json& raw);

}  // namespace quorvel::rendercore::sourcefont
