/*
 * Turns a JSON font reference into a typed SourceFont, or into the single reason "invalid" when a
 * rule is broken. parse_source_font passes the top-level object, then its optional cjk object, to
 * face_ref, whose helpers return an empty optional for a bad value. Nothing partial comes back:
 * one bad sibling or cjk entry rejects the whole reference. The error class is separate from
 * parsing and accepts just the listed reasons.
 */
#include "quorvel/rendercore/text/sourcefont.h"

#include <algorithm>

#include "core/strutil.h"

namespace quorvel::rendercore::sourcefont {

namespace {

std::string message_of(const std::string& reason, const std::string& detail) {
  return detail.empty() ? reason : reason + ": " + detail;
}

const std::string& checked(const std::string& reason) {
  if (std::find(REASONS.begin(), REASONS.end(), reason) == REASONS.end())
    throw std::logic_error("unknown user font reason: " + reason);
  return reason;
}

// Absent and broken are kept apart: no key gives 0, while true, 1.5, -1 or 1024 give an empty
// optional.
std::optional<int64_t> face_index(const core::Json& obj) {
  auto it = obj.find("face");
  if (it == obj.end()) return 0;
  if (!it->is_number_integer() && !it->is_number_unsigned()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(MAX_FACE_INDEX)) return std::nullopt;
  int64_t v = it->get<int64_t>();
  if (v < 0 || v > MAX_FACE_INDEX) return std::nullopt;
  return v;
}

std::optional<std::string> hash_of(const core::Json& obj) {
  auto it = obj.find("sha256");
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  std::string h = it->get<std::string>();
  if (!is_hex64(h)) return std::nullopt;
  return h;
}

std::optional<bool> opt_bool(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<FaceRef> face_ref(const core::Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  FaceRef ref;
  auto fam = obj.find("family");
  if (fam == obj.end() || !fam->is_string()) return std::nullopt;
  const std::string& raw = fam->get_ref<const std::string&>();
  // The limit is counted before trimming: 198 letters with a space at either end make 200 code
  // points and pass, and one more space would be refused.
  if (core::utf8_code_points(raw) > MAX_FAMILY_CHARS) return std::nullopt;
  ref.family = core::trim(raw);
  if (ref.family.empty()) return std::nullopt;
  auto h = hash_of(obj);
  auto f = face_index(obj);
  if (!h || !f) return std::nullopt;
  ref.sha256 = *h;
  ref.face = *f;
  auto sib = obj.find("siblings");
  if (sib != obj.end() && !sib->is_null()) {
    if (!sib->is_array() || sib->size() > MAX_SIBLINGS) return std::nullopt;
    std::vector<SiblingFace> list;
    for (const auto& s : *sib) {
      if (!s.is_object()) return std::nullopt;
      auto sh = hash_of(s);
      auto sf = face_index(s);
      auto sb = opt_bool(s, "bold");
      auto si = opt_bool(s, "italic");
      if (!sh || !sf || !sb || !si) return std::nullopt;
      list.push_back(SiblingFace{*sh, *sf, *sb, *si});
    }
    ref.siblings = std::move(list);
  }
  return ref;
}

bool exactly_true(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// The base is built first, so reason and detail are read for the message before they are moved
// into the members. checked() throws there for an unlisted reason, and no object comes into being.
UserFontUnavailable::UserFontUnavailable(std::string reason, std::string detail)
    : std::runtime_error(message_of(checked(reason), detail)), reason_(std::move(reason)), detail_(std::move(detail)) {}

bool is_hex64(const std::string& s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<FaceRef> FaceRef::sibling(bool bold, bool italic) const {
  if (!siblings) return std::nullopt;
  for (const auto& s : *siblings)
    if (s.bold == bold && s.italic == italic) return FaceRef{family, s.sha256, s.face, std::nullopt};
  return std::nullopt;
}

std::pair<std::optional<SourceFont>, std::optional<std::string>> parse_source_font(const core::Json& raw) {
  if (raw.is_null()) return {std::nullopt, std::nullopt};
  auto primary = face_ref(raw);
  if (!primary) return {std::nullopt, "invalid"};
  SourceFont out;
  out.primary = *primary;
  // These two flags are read leniently, unlike a sibling's: "yes" counts as false here, but as a
  // sibling's bold it makes the whole reference invalid.
  out.bold = exactly_true(raw, "bold");
  out.italic = exactly_true(raw, "italic");
  auto cjk = raw.find("cjk");
  if (cjk != raw.end() && !cjk->is_null()) {
    auto ref = face_ref(*cjk);
    if (!ref) return {std::nullopt, "invalid"};
    out.cjk = *ref;
  }
  return {out, std::nullopt};
}

}  // namespace quorvel::rendercore::sourcefont
