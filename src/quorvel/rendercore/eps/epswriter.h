// The EPS overlay writer: an IR page of annotations (paths, groups, shaped
// text) as a block of PostScript operators in the page's own space (origin
// bottom-left, pt). Text is drawn as glyph outlines, one procedure per glyph
// actually used; the result has no bitmap operator and no text layer.
// Transparency, images and imported pages cannot be expressed and are
// refused by operation.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "quorvel/rendercore/ir/ir.h"
#include "quorvel/rendercore/text/hbshaper.h"

namespace quorvel::rendercore::epswriter {

// Operation → reason of what the overlay refuses.
inline constexpr std::array<std::pair<const char*, const char*>, 4> UNSUPPORTED = {{
    {"object_alpha", "PostScript has no transparency (constant alpha < 1)"},
    {"group_opacity", "PostScript has no transparency (group opacity < 1)"},
    {"image", "embedded bitmaps are not written into the EPS overlay"},
    {"imported_page", "imported pages are not written into the EPS overlay"},
}};

// The overlay writer's error: codes font_identity, font_format, non_finite,
// unsupported_capability.
class OverlayError : public quorvel::Error {
 public:
  OverlayError(const std::string& code, const std::string& message, core::Json params = core::Json::object())
      : quorvel::Error(code, message, 422, std::move(params)) {}
};

// An operation the overlay cannot represent; params {operation, reason,
// object_id}.
class UnsupportedCapability : public OverlayError {
 public:
  UnsupportedCapability(const std::string& operation, const std::string& reason, const std::string& object_id);
  const std::string& operation() const { return operation_; }
  const std::string& object_id() const { return object_id_; }

 private:
  std::string operation_, object_id_;
};

struct OverlayFacts {
  int paths = 0, groups = 0, text_objects = 0, outlined_glyphs = 0;
  std::vector<std::string> fonts;  // face ids, first use order
  core::Json to_json() const;
};

// A number as the overlay writes it: six decimals, correctly rounded,
// trailing zeros and point removed, "-0" as "0"; non_finite otherwise.
std::string fmt(double value);

// The PostScript text of the page (glyph procedures, then the body, lines
// joined by "\n" with a final "\n"). The page is validated first (IRError).
std::pair<std::string, OverlayFacts> overlay_ps(const ir::Page& page, hbshaper::HbFaceProvider& provider,
                                                const std::string& prefix = "pmg");

}  // namespace quorvel::rendercore::epswriter
