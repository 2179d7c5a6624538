// What one export asks for, defined once for the whole engine. Every entry
// that starts an export hands the JSON body it received to `normalize`,
// the only way to build an `ExportRequest`; every default lives there. The
// module never touches the disk:
//  - normalisation: a JSON object becomes one immutable request;
//  - validation: an invalid body becomes an `ExportRequestError` with a
//    stable code before anything is written (callers map the code, never the
//    message);
//  - naming: the cross-platform validity of an export file name, the output
//    extension, numbering for the `rename` policy, the older timestamped
//    naming;
//  - the render plan reference, whose `plan_identity` is the public identity
//    of one export of given sources.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::exportreq {

using core::Json;
using FormatList = std::vector<std::string_view>;

// The formats in the HTTP routes' order, and in the order the engine's
// own (MCP) export uses.
inline const FormatList FORMATS = {"pdf", "png", "eps", "tiff", "svg"};
inline const FormatList ENGINE_FORMATS = {"pdf", "png", "svg", "eps", "tiff"};
inline const FormatList RASTER_FORMATS = {"png", "tiff"};
inline const FormatList VECTOR_FORMATS = {"pdf", "svg", "eps"};
inline const FormatList SCOPES = {"original", "canvas"};
inline const FormatList OVERWRITE_POLICIES = {"ask", "replace", "rename"};
inline const FormatList BACKGROUNDS = {"white", "transparent"};
inline const FormatList VALIDATION_POLICIES = {"block_on_error", "acknowledged"};
inline const FormatList INSPECTION_MODES = {"standard", "strict"};
inline const FormatList ANNOTATION_TYPES = {"text", "arrow", "shape"};
inline const FormatList STRIPPABLE_EXTENSIONS = {"pdf", "png", "svg", "tif", "tiff", "jpg", "jpeg", "eps"};

inline constexpr const char* SCOPE_CANVAS = "canvas";
inline constexpr const char* SCOPE_ORIGINAL = "original";
constexpr int PPI_MIN = 36;
constexpr int PPI_MAX = 1200;
constexpr int PPI_DEFAULT = 600;
constexpr size_t MERGE_PAGES_MAX = 200;
constexpr int RENDER_PLAN_VERSION = 1;
constexpr int NAME_NUMBER_MAX = 9999;
// The longest suffix an output's base name gets in its file names: a number
// " (9999)" and the style-check report's "_style-check.json" (longer than
// every format's extension, the edited script's "_edited.py" and the legacy
// "_" stamp "_proof.json"). A base name must fit in a file name with it.
constexpr size_t NAME_SUFFIX_MAX_BYTES = 7 + 17;

// A request refused with a stable lowercase code (see normalize), a human
// message and params for the wording. Status 400, or 409 for
// `artifact_source_unavailable`.
class ExportRequestError : public Error {
 public:
  ExportRequestError(const std::string& code, const std::string& message, Json params = Json::object());
};

struct CanvasSource {
  double page_w_mm = 0;
  double page_h_mm = 0;
  Json objects = Json::array();  // bottom to top, as sent; non-objects dropped
};

// The export of one figure by itself: the figure's size decides the page,
// only `pad_mm` adds a margin.
struct OriginalSource {
  std::string figure_id;
  Json overrides = Json::array();
  std::optional<double> w_mm, h_mm;
  std::optional<long long> px_w, px_h;
  std::string source_kind = "unknown";
  std::vector<std::string> ignored;
  Json source_policy;    // text or null
  Json expected_source;  // {bytes_sha256, size_bytes} or null
  Json figure_snapshot;  // a checked snapshot reference or null
  Json confirmed_reconstruction_sha256;
  Json objects = Json::array();  // text, arrow and shape annotations
  int objects_below = 0;
  std::vector<double> pad_mm;  // left, top, right, bottom; empty for none

  // (w + left + right, h + top + bottom) when both sizes are set.
  std::optional<std::pair<double, double>> page_mm() const;
};

struct MergePdf {
  std::vector<OriginalSource> pages;
  // {page_count, figure_ids}
  Json payload() const;
};

struct InspectionPolicy {
  std::string mode = "standard";
  std::optional<std::string> profile_id;
  Json payload() const;
};

struct ExportRequest {
  std::string scope = SCOPE_CANVAS;
  std::vector<std::string> formats;  // in the allowed list's order
  std::string filename;              // base name, no extension
  std::optional<int> ppi;            // set exactly when a raster format is asked for
  std::string background = "white";
  std::string overwrite = "ask";
  std::string validation_policy = "block_on_error";
  std::vector<std::string> acknowledged;
  bool include_report = false;
  std::optional<std::string> document_id, document_revision;
  std::optional<CanvasSource> canvas;
  std::optional<OriginalSource> original;
  bool legacy_naming = false;
  InspectionPolicy inspection;
  std::optional<MergePdf> merge_pdf;
  bool include_script = false;

  bool has_raster() const;
  bool has_vector() const;
  // The echo carried by every job payload and answer.
  Json to_payload() const;
};

// The closed request. Throws ExportRequestError; codes: bad_request,
// artifact_source_unavailable, bad_scope, script_export_not_for_canvas,
// no_format, bad_formats, unsupported_format, bad_ppi, ppi_out_of_range,
// bad_filename, bad_overwrite, bad_background, bad_validation, bad_policy,
// bad_inspection, bad_merge, bad_objects, bad_geometry, missing_original,
// missing_figure, bad_overrides, bad_pad, and invalid_number ({field}) for a
// size that is given but does not read as a finite number.
ExportRequest normalize(const Json& body, const FormatList& allowed = FORMATS);

// One trailing output extension removed (known: the strippable list and
// the given formats, any case), only when something is left before it.
std::string strip_output_extension(const std::string& name, const std::vector<std::string>& formats);
std::string strip_output_extension(const std::string& name);
// base + "." + format: the only place an extension is added.
std::string output_name(const std::string& base, const std::string& format);
// "base.fmt", else "base (2).fmt" ... "base (9999).fmt", the first that
// `taken` refuses; throws ExportRequestError name_exhausted.
std::string dedupe_name(const std::string& base, const std::string& format,
                        const std::function<bool(const std::string&)>& taken);
// The older sanitised stem: each run of characters other than letters,
// digits, "_", "-" and CJK ideographs becomes one "_"; none or empty gives
// "composed".
std::string legacy_stem(const Json& raw);

// The render plan reference of a request over the panels' source artifact
// payloads: {render_plan_version, plan_identity, request, resources,
// input_bytes}. Throws std::invalid_argument for a malformed resource.
Json render_plan_ref(const ExportRequest& request, const Json& resources);
// The same, with the request's part of the identity text made beforehand
// (request_identity_text of the same request).
Json render_plan_ref(const ExportRequest& request, const Json& resources, const std::string& request_text);
// The identity text whose SHA-256 is the plan identity.
std::string plan_identity_text(const ExportRequest& request, const Json& resources);
// The canonical text of the request's rendering semantics inside the
// identity text; it does not depend on the sources, so it can be made while
// the page is compiled.
std::string request_identity_text(const ExportRequest& request);

// Python's str() of a JSON value (the text of a value in messages and
// params): a text as itself, True/False/None, numbers as Python prints them.
std::string value_text(const Json& value);
// Python's float() of a JSON value: numbers, booleans and numeric texts;
// nothing for anything else (NaN and infinities are returned as read).
std::optional<double> read_number(const Json& value);

}  // namespace quorvel::exportreq
