// Text shaping: the render core's one adapter to HarfBuzz (shaping and
// hb-subset) and FreeType (CID charset, glyph names). It turns a face record
// of the approved set into a face that can be shaped, measured, subset and
// embedded, and keeps one loaded face per identity in the process's face
// provider.
//
// Shaping returns IR glyphs in font units; when one cluster yields several
// glyphs only the first carries the cluster's text, and a glyph that covers
// several code points (a ligature) carries all of them, from which the
// writers build ToUnicode and ActualText. A CFF face must be CID-keyed;
// anything else is refused with font_file_invalid, never replaced.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "quorvel/rendercore/child/renderhost.h"
#include "quorvel/rendercore/ir/ir.h"
#include "quorvel/rendercore/text/fonts.h"
#include "quorvel/rendercore/text/sourcefont.h"

namespace quorvel::rendercore::hbshaper {

// Entries of each shaping cache of a face; the cache is emptied when full.
inline constexpr size_t SHAPE_CACHE_ENTRIES = 4096;
// User faces kept by the provider at most, and the most bytes of their files.
inline constexpr size_t USER_FACE_LIMIT = 32;
inline constexpr size_t USER_FACE_BYTES = 402653184;
// Native components, by the names `require` and `versions` use.
inline constexpr std::array<const char*, 4> COMPONENTS = {"harfbuzz", "freetype", "qpdf", "mupdf"};

// Raises CandidatePackagesMissing naming every component that cannot be
// loaded (the libraries are linked here, so only an unknown name fails).
void require(const std::vector<std::string>& names);
// {harfbuzz, freetype, qpdf, mupdf}: the version text of each component.
core::Json versions();

// PDF font descriptor values, thousandths of an em (the angle in degrees).
struct DescriptorMetrics {
  int flags = 4;
  std::array<int64_t, 4> bbox{};
  double italic_angle = 0;
  int64_t ascent = 0, descent = 0, cap_height = 0, stem_v = 80;
};

struct SubsetResult {
  std::string program;                  // the subset file (truetype) or the bare CFF table (cff-cid)
  std::map<uint32_t, uint32_t> remap;   // face glyph id → subset glyph id
  int glyph_count = 0;                  // glyphs in the subset
};

class HbFace {
 public:
  // Throws FontsUnavailable font_file_invalid for a file that does not
  // match its listed kind or a CFF face that is not CID-keyed.
  explicit HbFace(fonts::FaceRecord record);
  ~HbFace();
  HbFace(const HbFace&) = delete;
  HbFace& operator=(const HbFace&) = delete;

  const fonts::FaceRecord& record() const { return record_; }
  const ir::FontResource& resource() const { return resource_; }
  double ascender() const { return record_.ascender(); }
  double descender() const { return record_.descender(); }
  const std::string& kind() const { return kind_; }
  int upem() const { return upem_; }
  int glyph_count() const { return glyph_count_; }

  bool covers(uint32_t cp) const { return record_.covers(cp); }
  // The hmtx advance in font units.
  int64_t advance(uint32_t gid) const;
  // Horizontal shaping with the engine's guessed script, language and
  // direction and its default features; cached per text.
  std::vector<ir::Glyph> shape(std::string_view text) const;
  // Top-to-bottom shaping with vert and vrt2; y_advance positive downward.
  std::vector<ir::VGlyph> shape_vertical(std::string_view text) const;
  std::string glyph_name(uint32_t gid) const;
  // The glyph's outline in font units, y up, as move, line, cubic and close
  // segments (quadratic curves raised to cubics exactly); empty for a glyph
  // that draws nothing (a space), none for a glyph id outside the face.
  std::optional<std::vector<ir::Segment>> outline(uint32_t gid) const;
  // The CID of a glyph of a CID-keyed CFF face (.notdef is 0).
  uint32_t cid_of(uint32_t gid) const;
  // Glyph id → the smallest code point that maps to it.
  std::map<uint32_t, uint32_t> reverse_cmap() const;
  // The requested glyphs plus .notdef, renumbered; deterministic bytes.
  SubsetResult subset(const std::set<uint32_t>& gids) const;
  DescriptorMetrics descriptor_metrics() const;

 private:
  struct Native;
  template <typename G>
  std::vector<G> run_shaper(std::string_view text, bool vertical) const;

  fonts::FaceRecord record_;
  ir::FontResource resource_;
  std::string kind_;
  int upem_ = 0;
  int glyph_count_ = 0;
  std::unique_ptr<Native> native_;
  mutable std::mutex cache_mu_;
  mutable std::unordered_map<std::string, std::vector<ir::Glyph>> h_cache_;
  mutable std::unordered_map<std::string, std::vector<ir::VGlyph>> v_cache_;
};

using FacePtr = std::shared_ptr<const HbFace>;

// The process's face provider over the approved registry: one loaded face
// per identity (SHA-256, face index), built outside the lock.
class HbFaceProvider {
 public:
  // Discovers the registry (default folder and allowlist) when none is given.
  explicit HbFaceProvider(std::optional<fonts::FontRegistry> registry = std::nullopt);

  const fonts::FontRegistry& registry() const { return registry_; }
  // The approved face of the family and style; FontsUnavailable otherwise.
  FacePtr face_for(std::string_view family, bool bold = false, bool italic = false);
  // The approved CJK face of the family and weight, or null.
  FacePtr cjk_face(std::string_view family, bool bold = false);
  // The face of an admitted user font (userfonts::admit), kept by identity
  // while its file's size and modification time are unchanged; the least
  // recently used are dropped past USER_FACE_LIMIT faces or USER_FACE_BYTES.
  // Throws sourcefont::UserFontUnavailable (unsupported_format when the face
  // cannot be loaded for shaping, unreadable for other load failures).
  FacePtr user_face(const sourcefont::FaceRef& ref);
  // The loaded face whose resource equals this one field by field (user
  // faces first, a user face dropped from the kept set admitted again by
  // its identity, then the approved registry);
  // FontsUnavailable face_missing otherwise (a face with the same name and
  // other bytes is never accepted).
  FacePtr face_by_resource(const ir::FontResource& resource);

 private:
  FacePtr load(const fonts::FaceRecord& record);

  struct UserSlot {
    FacePtr face;
    std::string path;
    int64_t size = 0, mtime_ns = 0;
    size_t bytes = 0;
    uint64_t used = 0;
  };

  fonts::FontRegistry registry_;
  std::recursive_mutex mu_;
  std::map<std::pair<std::string, int64_t>, FacePtr> loaded_;
  std::map<std::pair<std::string, int64_t>, UserSlot> users_;
  uint64_t use_clock_ = 0;
};

}  // namespace quorvel::rendercore::hbshaper
