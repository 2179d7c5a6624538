// The SVG writer: one validated render IR page becomes a single
// self-contained SVG file. Every image is embedded, every outline it needs
// is defined inside the file, nothing refers outside it, and the finished
// document passes the static SVG boundary before a byte reaches the output
// path.
//
// Text is written as live text by default: one text element per shaped
// run, with the face's real family name followed by fallback families, so
// that it stays searchable and editable. A run that cannot be turned back
// into reliable Unicode is drawn as glyph outlines instead and counted. The
// "outlines" policy draws every run as outlines and depends on no font.
//
// Opaque PDF content is never rasterised here: an imported PDF page is
// written only through a verified SVG representation of the same figure.
//
// The same page and inputs always give the same bytes.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "quorvel/rendercore/ir/ir.h"
#include "quorvel/rendercore/text/hbshaper.h"

namespace quorvel::rendercore::svgwriter {

inline constexpr std::array<const char*, 2> TEXT_POLICIES = {"text", "outlines"};
inline constexpr std::array<const char*, 6> WRITER_ERROR_CODES = {
    "unsupported_capability", "font_identity", "font_format", "source_bytes_missing", "source_identity",
    "source_unreadable"};
// Pixels of one embedded raster source, and of all of them together.
inline constexpr int64_t SOURCE_MAX_PIXELS = 64000000;
inline constexpr int64_t DOCUMENT_MAX_PIXELS = 160000000;

// A writer failure: code from WRITER_ERROR_CODES, a message, params.
class WriterError : public quorvel::Error {
 public:
  WriterError(const std::string& code, const std::string& message, core::Json params = core::Json::object())
      : quorvel::Error(code, message, 422, std::move(params)) {}
};

// An operation SVG cannot give: "SVG writer cannot represent {operation}:
// {reason}", params operation, reason, object_id.
class UnsupportedCapability : public WriterError {
 public:
  UnsupportedCapability(const std::string& operation, const std::string& reason, const std::string& object_id);
};

// What a write reports; to_json gives the fields in this order.
struct WriteFacts {
  double width = 0, height = 0;
  core::Json fonts = core::Json::array();  // face_id, sha256, outlined, as_text, embedded
  int text_objects = 0, text_runs = 0, text_fallback_runs = 0;
  int outlined_glyphs = 0, notdef_codes = 0;
  std::string text_policy;
  int imported_text_elements = 0;
  int paths = 0, groups = 0, transparency_groups = 0;
  core::Json imported_pages = core::Json::array();
  core::Json images = core::Json::array();
  std::string sha256;
  int64_t bytes = 0;
  core::Json to_json() const;
};

using Bytes = std::map<std::string, std::shared_ptr<const std::string>>;

struct Inputs {
  Bytes files;                // frozen source bytes by file resource key
  Bytes imported_svgs;        // SVG representation of an imported PDF page, by resource key
  Bytes imported_text_svgs;   // its text-preserving variant, by resource key (optional)
  std::string text_policy = "text";
};

// Validates the page (IRError propagates), builds and validates the whole
// document, then writes it atomically to `out`. Throws WriterError,
// UnsupportedCapability, and quorvel::Error invalid_argument for an unknown
// text policy or a non-finite number. On any failure nothing is written.
WriteFacts write_svg(const ir::Page& page, const std::filesystem::path& out, hbshaper::HbFaceProvider& provider,
                     const Inputs& inputs = {});

// A number as the writer writes it: fixed point with nine decimals,
// trailing zeros and point removed, "-0" as "0". Throws invalid_argument
// for a non-finite value.
std::string num(double value);
// The same, appended to `out`.
void append_num(std::string& out, double value);

}  // namespace quorvel::rendercore::svgwriter
