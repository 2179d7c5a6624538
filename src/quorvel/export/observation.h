// The artifact inspector's own readers. Each reopens a sealed export file
// and measures what its bytes show: PDF page boxes, rotation and user unit,
// a census of the first page's content, the fonts it declares and really
// uses (embedded, subset, ToUnicode), the text that can be extracted back
// and the effective density of every placed image; PNG and TIFF headers,
// sizes, density tags and structural soundness; SVG safety, size and static
// artwork. Nothing the producer or the client said is taken over.
//
// The PNG and TIFF readers here share no code with the raster writers nor
// with the asset readers of the render core, so that a fault on the writing
// side cannot hide itself by being repeated on the checking side. PDFs are
// read through qpdf, SVG through the static SVG boundary.
//
// Structural faults of a file are observations (integrity "failed" and one
// problem code), never errors; a file that cannot be read and faults the
// rules do not catch propagate to the caller.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "quorvel/rendercore/svg/svgasset.h"

namespace quorvel::observation {

constexpr std::array<const char*, 4> VERDICTS = {"verified", "failed", "unknown", "not_applicable"};
constexpr std::array<const char*, 5> CARRIERS = {"vector", "mixed", "raster", "empty", "unknown"};

// The content-walk budget of a PDF page.
struct Budget {
  int64_t max_depth = 8;      // nesting of form objects
  int64_t max_forms = 256;    // form invocations walked in total
  int64_t max_ops = 500000;   // content-stream instructions in total
};

// Entries read from one ToUnicode map, at most. A map that would hold more
// is not read at all: its font's text counts as undecodable, so the text
// checks answer unknown instead of passing on a partial map.
constexpr int64_t MAX_TOUNICODE_ENTRIES = 262144;

struct ToUnicode {
  std::map<uint32_t, std::string> map;  // character code → UTF-8 text
  int code_length = 2;                  // bytes per code
};
// Parses a ToUnicode CMap. Throws std::invalid_argument on a destination
// with an odd number of hex digits and std::length_error past
// MAX_TOUNICODE_ENTRIES.
ToUnicode parse_tounicode(std::string_view cmap);

core::Json observe_png(const std::filesystem::path& path);
core::Json observe_tiff(const std::filesystem::path& path);
// The full PDF observation through qpdf.
core::Json observe_pdf(const std::filesystem::path& path, const Budget& budget = {});
// The size probe of the basic observation: (path, "pdf") → {w_pt, h_pt}.
using Probe = std::function<core::Json(const std::filesystem::path&, const std::string&)>;
core::Json observe_pdf_basic(const std::filesystem::path& path, const Probe& probe);
// The full observation (qpdf is always linked in here).
core::Json observe_pdf_any(const std::filesystem::path& path, const Probe& probe = {}, const Budget& budget = {});
core::Json observe_svg(const std::filesystem::path& path, const rendercore::svgasset::SVGBudget& budget = {});

// The name of an exception's type as the problem codes write it.
std::string error_type(const std::exception& e);

}  // namespace quorvel::observation
