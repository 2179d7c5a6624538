/*
 * Turns the JSON body of an export request into a checked ExportRequest, and derives output names,
 * a payload and a hashed plan identity from it. normalize settles the format list first, because
 * the resolution, file name and merge checks read the finished list; a broken rule ends in fail,
 * which throws ExportRequestError with a code and params. The source is then read by parse_canvas,
 * parse_original or parse_merge, depending on the scope and on merge_pdf. The plan functions take
 * the finished request with a list of resources and build one canonical text, whose SHA-256 is the
 * identity. Loosely typed values go through value_text and read_number, which follow Python's text
 * and number forms. No mutable state is kept between calls.
 */
#include "quorvel/export/exportreq.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <regex>
#include <stdexcept>

#include "core/digests.h"
#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/base/filenames.h"
#include "quorvel/capture/figcapture.h"
#include "quorvel/export/svgstore.h"
#include "quorvel/rendercore/plan/plan.h"

namespace quorvel::exportreq {

namespace {

bool in(const FormatList& list, std::string_view v) { return std::find(list.begin(), list.end(), v) != list.end(); }

// True also for a member that is present but null, which get cannot tell from an absent one.
// Callers use it where an explicit null has to be treated as sent.
bool has(const Json& obj, const char* key) { return obj.is_object() && obj.contains(key); }

// The member (not a copy: a canvas holds every object), or null when absent.
const Json& get(const Json& obj, const char* key) {
  // One shared null lets the function return a reference in every case. A result that points into
  // obj is valid only as long as obj lives and is not changed.
  static const Json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

// Marked noreturn so that functions with a return value, such as checked_snapshot and dedupe_name,
// may end in it, and so that code after a failed check can rely on the check having held.
[[noreturn]] void fail(const std::string& code, const std::string& message, Json params = Json::object()) {
  throw ExportRequestError(code, message, std::move(params));
}

// An object the render plan could not draw is refused with the request,
// before any job exists, instead of failing the export: by the plan's own
// check of each object by its type. The params name the object (its id,
// its place in the list as sent, its type), the field and the reason.
void check_drawable(const Json& obj, size_t index) {
  try {
    rendercore::plan::check_object(obj);
  } catch (const rendercore::plan::PlanError& e) {
    // Starts from the params of the plan's own error, so the field and reason it reports survive,
    // and adds the place and type on top.
    Json params = e.params();
    const Json& type = get(obj, "type");
    params["index"] = index;
    // A missing or non-text type is reported as an empty text, so this param is a string whatever
    // was sent.
    params["type"] = type.is_string() ? type : Json("");
    fail("bad_objects", std::string("画布对象画不出来：") + e.what(), params);
  }
}

std::string allowed_text(const FormatList& allowed) {
  std::string out = "(";
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i) out += ", ";
    out += "'" + std::string(allowed[i]) + "'";
  }
  return out + ")";
}

// A value of a closed set: absent or null gives the default.
std::string choice(const Json& value, const FormatList& allowed, const std::string& fallback, const char* code) {
  if (value.is_null()) return fallback;
  // The comparison runs on the text form and is case-sensitive: the number 1 is compared as "1",
  // and "White" does not match "white".
  std::string text = value_text(value);
  if (!in(allowed, text))
    fail(code, "不认识的取值：" + text + "（合法值：" + allowed_text(allowed) + "）", Json{{"value", text}});
  return text;
}

std::string py_repr(const Json& v) {
  if (v.is_string()) {
    // Python's repr of a text: single quotes unless the text holds one.
    const std::string& s = v.get_ref<const std::string&>();
    // The double quote is chosen only when the text holds a single quote and no double one: it's
    // becomes "it's". If both kinds occur, single quotes are kept and the inner single quote gets
    // a backslash from the loop below.
    char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, q);
    for (char c : s) {
      if (c == q || c == '\\') out += '\\';
      out += c;
    }
    return out + q;
  }
  return value_text(v);
}

// The figure's sizes: truthy values must read as finite numbers.
std::optional<double> size_number(const Json& value, const std::string& field) {
  // Falsy values such as null mean "not given" and yield no value. Anything else must parse, so
  // the text "120" gives 120.0, while "wide" or "inf" is refused with the field's name.
  if (!core::truthy(value)) return std::nullopt;
  auto d = read_number(value);
  if (!d || !std::isfinite(*d)) fail("invalid_number", field + " 不是一个数", Json{{"field", field}});
  return *d;
}

std::optional<long long> whole_number(const Json& value, const std::string& field) {
  auto d = size_number(value, field);
  if (!d) return std::nullopt;
  double t = std::trunc(*d);
  // The limit lies just under 2^53, up to which a double holds each whole number exactly, so the
  // cast below neither overflows nor loses digits.
  if (std::fabs(t) > 9.0e15) fail("invalid_number", field + " 不是一个数", Json{{"field", field}});
  if (t == 0) return std::nullopt;
  return static_cast<long long>(t);
}

// Run only for its refusal: the built artifact request is discarded, and an ArtifactContextError
// becomes an ExportRequestError. Its code is the one that the constructor maps to status 409. An
// unknown retryable is reported as false.
void check_source_basis(const Json& policy, const Json& expected, const Json& overrides) {
  try {
    figcapture::artifact_request(policy, expected, overrides);
  } catch (const figcapture::ArtifactContextError& e) {
    Json params = Json::object();
    params["reason"] = e.reason();
    params["retryable"] = e.retryable().value_or(false);
    fail("artifact_source_unavailable", e.message(), params);
  }
}

// Returns what validate_reference returns, and callers store that instead of the value sent. Only
// std::invalid_argument is turned into a request error; other exceptions pass through.
Json checked_snapshot(const Json& value) {
  try {
    return svgstore::validate_reference(value);
  } catch (const std::invalid_argument&) {
    fail("bad_request", "Invalid Figure snapshot reference");
  }
}

// Entries that are not objects are dropped silently, so the result may be shorter than the list
// sent; the order of the rest is kept.
Json object_list(const Json& list) {
  Json out = Json::array();
  for (const auto& e : list)
    if (e.is_object()) out.push_back(e);
  return out;
}

// Reads one original figure, either the single source of a request or one page of a merged PDF.
// The steps depend on order: objects must be stored before objects_below is checked against their
// count.
OriginalSource parse_original(const Json& src) {
  if (!src.is_object()) fail("missing_original", "按原图导出缺少 original 段");
  OriginalSource o;
  Json fid = get(src, "figure_id");
  // An id may arrive as a number: 7 is stored as "7". Null and the empty text both count as
  // missing.
  o.figure_id = fid.is_null() ? "" : value_text(fid);
  if (o.figure_id.empty()) fail("missing_figure", "按原图导出没有说是哪一张图");
  Json overrides = get(src, "overrides");
  if (core::truthy(overrides) && !overrides.is_array()) fail("bad_overrides", "overrides 必须是一个列表");
  if (overrides.is_array()) o.overrides = object_list(overrides);

  Json objects = get(src, "objects");
  if (!objects.is_null()) {
    if (!objects.is_array()) fail("bad_objects", "original.objects 必须是一个列表");
    // The whole list is checked for allowed annotation types before any object goes to the drawing
    // check, so a wrong type anywhere in it is reported ahead of a drawing fault.
    for (const auto& obj : objects)
      if (!obj.is_object() || !get(obj, "type").is_string() ||
          !in(ANNOTATION_TYPES, obj["type"].get_ref<const std::string&>()))
        fail("bad_objects", "original.objects 只能是 text / arrow / shape 标注");
    // Annotations need both figure sizes; an empty list does not.
    if (!objects.empty() && !(core::truthy(get(src, "w_mm")) && core::truthy(get(src, "h_mm"))))
      fail("bad_objects", "带标注的原图导出必须给出原图图幅 w_mm / h_mm");
    for (size_t i = 0; i < objects.size(); ++i) check_drawable(objects[i], i);
    o.objects = objects;
  }
  Json below = get(src, "objects_below");
  if (!below.is_null()) {
    // Only JSON integers pass, so 2.0 and "2" are refused although size fields accept such forms.
    bool ok = below.is_number_integer() && !below.is_boolean();
    if (ok) {
      // An unsigned value may exceed the range of long long. Clamping it to 2^62 keeps the
      // conversion from wrapping to a negative number, and the result is still far above the list
      // size, so the next test refuses it.
      long long n = below.is_number_unsigned() ? static_cast<long long>(std::min<unsigned long long>(
                                                     below.get<unsigned long long>(), 1ULL << 62))
                                               : below.get<long long>();
      ok = n >= 0 && n <= static_cast<long long>(o.objects.size());
      if (ok) o.objects_below = static_cast<int>(n);
    }
    if (!ok) fail("bad_objects", "objects_below 必须是 0 到标注个数之间的整数");
  }

  Json pad = get(src, "pad_mm");
  if (!pad.is_null()) {
    bool ok = pad.is_array() && pad.size() == 4;
    std::vector<double> p;
    if (ok)
      for (const auto& v : pad) {
        // Margins must be JSON numbers; a text such as "5" is refused here, unlike in w_mm and
        // h_mm. The order is left, top, right, bottom.
        if (!v.is_number() || v.is_boolean() || !std::isfinite(v.get<double>())) {
          ok = false;
          break;
        }
        p.push_back(v.get<double>());
      }
    if (!ok) fail("bad_pad", "original.pad_mm 必须是四个有限数 [左, 上, 右, 下]（mm）");
    // Four zeros are valid but leave pad_mm empty, so the request has the same semantics text as
    // one without padding.
    if (std::any_of(p.begin(), p.end(), [](double d) { return d != 0; })) {
      if (!(core::truthy(get(src, "w_mm")) && core::truthy(get(src, "h_mm"))))
        fail("bad_pad", "带留白的原图导出必须给出原图图幅 w_mm / h_mm");
      // Dereferencing is sound because both values were just found truthy: size_number then either
      // returns a number or throws.
      double w = *size_number(get(src, "w_mm"), "w_mm");
      double h = *size_number(get(src, "h_mm"), "h_mm");
      // Negative margins crop, so the page could vanish: a width of 100 with left -60 and right
      // -50 would leave -10 and is refused. Left -60 with right -30 leaves 10 and passes.
      if (!(w + p[0] + p[2] > 0) || !(h + p[1] + p[3] > 0))
        fail("bad_pad", "留白（负值为裁切）让页面尺寸不再是正数");
      o.pad_mm = p;
    }
  }

  // The source check gets the overrides as sent, not the filtered list in o.overrides; absent or
  // null becomes an empty list.
  Json sent_overrides = has(src, "overrides") && !get(src, "overrides").is_null() ? get(src, "overrides") : Json::array();
  check_source_basis(get(src, "source_policy"), get(src, "expected_source"), sent_overrides);
  // Tests presence and not null, so an explicit null also goes through the reference check.
  if (has(src, "figure_snapshot")) o.figure_snapshot = checked_snapshot(src["figure_snapshot"]);

  o.w_mm = size_number(get(src, "w_mm"), "w_mm");
  o.h_mm = size_number(get(src, "h_mm"), "h_mm");
  o.px_w = whole_number(get(src, "px_w"), "px_w");
  o.px_h = whole_number(get(src, "px_h"), "px_h");
  Json kind = get(src, "source_kind");
  if (core::truthy(kind)) o.source_kind = value_text(kind);
  Json ignored = get(src, "ignored");
  if (ignored.is_array())
    for (const auto& v : ignored) o.ignored.push_back(value_text(v));
  o.source_policy = get(src, "source_policy");
  o.expected_source = get(src, "expected_source");
  o.confirmed_reconstruction_sha256 = get(src, "confirmed_reconstruction_sha256");
  return o;
}

// Reads the canvas from body.canvas or, when that is not an object, from the body itself. Entries
// that are not objects are skipped, and each remaining one must pass the source and drawing checks
// before it is kept.
CanvasSource parse_canvas(const Json& body) {
  const Json& src = get(body, "canvas").is_object() ? body["canvas"] : body;
  const Json& listed = get(src, "objects");
  Json gathered;  // the objects of the older items / texts lists
  // The reference is bound to gathered while that is still null and sees the list filled in below.
  // This avoids copying the objects in the usual case; gathered must stay declared before it and
  // outlive it.
  const Json& objects = listed.is_null() ? gathered : listed;
  if (listed.is_null()) {
    gathered = Json::array();
    // Collects one of the older lists from the body, not from src. An object without a type gets
    // the one its list implies, and an existing type is left alone. Items come before texts in the
    // result.
    auto add = [&](const char* key, const char* type) {
      Json list = get(body, key);
      if (list.is_null()) return;
      if (!list.is_array()) fail("bad_objects", "objects 必须是一个列表");
      for (const auto& item : list) {
        if (!item.is_object()) continue;
        Json obj = item;
        if (!obj.contains("type")) obj["type"] = type;
        gathered.push_back(obj);
      }
    };
    add("items", "panel");
    add("texts", "text");
  }
  if (!objects.is_array()) fail("bad_objects", "objects 必须是一个列表");
  CanvasSource c;
  for (size_t i = 0; i < objects.size(); ++i) {
    const Json& obj = objects[i];
    if (!obj.is_object()) continue;
    Json overrides = get(obj, "overrides");
    check_source_basis(get(obj, "source_policy"), get(obj, "expected_source"),
                       overrides.is_null() ? Json::array() : overrides);
    // A copy is needed because the snapshot is replaced by its checked form, while the body stays
    // const. The drawing check still runs on the object as sent, with its index in the full list,
    // skipped entries included.
    Json kept = obj;
    if (obj.contains("figure_snapshot")) kept["figure_snapshot"] = checked_snapshot(obj["figure_snapshot"]);
    check_drawable(obj, i);
    c.objects.push_back(std::move(kept));
  }
  // Pairs each target with its field name so that width and height go through the same checks.
  // Neither has a default: a missing size is refused as not being a number.
  double* dims[] = {&c.page_w_mm, &c.page_h_mm};
  const char* fields[] = {"page_w_mm", "page_h_mm"};
  for (int i = 0; i < 2; ++i) {
    auto d = read_number(get(src, fields[i]));
    std::string field = fields[i];
    if (!d) fail("bad_geometry", field + " 不是一个数", Json{{"field", field}});
    if (!std::isfinite(*d) || *d <= 0) fail("bad_geometry", field + " 必须是正的有限数", Json{{"field", field}});
    *dims[i] = *d;
  }
  return c;
}

// Expects the format list that normalize has already lowercased and deduplicated, so ["PDF",
// "pdf"] arrives as a single "pdf" and passes. A top-level original is refused, since each page
// brings its own source.
MergePdf parse_merge(const Json& body, const Json& merge, const std::vector<std::string>& formats) {
  if (!merge.is_object() || !get(merge, "pages").is_array()) fail("bad_merge", "merge_pdf 必须是 {pages: [...]}");
  if (formats.size() != 1 || formats[0] != "pdf") fail("bad_merge", "多页 PDF 只能和 pdf 格式一起导出");
  if (!get(body, "original").is_null()) fail("bad_merge", "多页 PDF 的第一页来源只能在 pages 里给");
  const Json& pages = merge["pages"];
  if (pages.empty() || pages.size() > MERGE_PAGES_MAX) fail("bad_merge", "多页 PDF 的页数要在 1–200 之间");
  MergePdf m;
  // Pages keep their order, and the first page that fails refuses the whole request.
  for (const auto& page : pages) m.pages.push_back(parse_original(page));
  return m;
}

// A falsy value such as null or an empty text yields no value, so ids are either absent or
// non-empty.
std::optional<std::string> truthy_text(const Json& v) {
  if (!core::truthy(v)) return std::nullopt;
  return value_text(v);
}

// Python's \w plus "-" and the CJK block: letters, digits and other numerics.
bool stem_char(char32_t c) {
  if (c == '_' || c == '-' || (c >= 0x4E00 && c <= 0x9FFF)) return true;
  if (u_isalpha(static_cast<UChar32>(c))) return true;
  // u_isalpha covers letters only, so numerics are matched by category. This admits signs such as
  // ² and Ⅳ as well as plain digits.
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

}  // namespace

// Status 409 is kept for an unavailable source, 400 is used for every other code. Null params
// become an empty object, so readers can look up members directly.
ExportRequestError::ExportRequestError(const std::string& code, const std::string& message, Json params)
    : Error(code, message, code == "artifact_source_unavailable" ? 409 : 400,
            params.is_null() ? Json::object() : std::move(params)) {}

// The page size with margins applied, or nothing when a side is missing or zero. For 100 by 80
// with margins [5, 0, -10, 2] it is 95 by 82.
std::optional<std::pair<double, double>> OriginalSource::page_mm() const {
  if (!w_mm || !h_mm || *w_mm == 0 || *h_mm == 0) return std::nullopt;
  double l = 0, t = 0, r = 0, b = 0;
  if (pad_mm.size() == 4) l = pad_mm[0], t = pad_mm[1], r = pad_mm[2], b = pad_mm[3];
  return std::make_pair(*w_mm + l + r, *h_mm + t + b);
}

Json MergePdf::payload() const {
  Json ids = Json::array();
  for (const auto& p : pages) ids.push_back(p.figure_id);
  return Json{{"page_count", pages.size()}, {"figure_ids", ids}};
}

Json InspectionPolicy::payload() const {
  return Json{{"mode", mode}, {"profile_id", profile_id ? Json(*profile_id) : Json()}};
}

bool ExportRequest::has_raster() const {
  return std::any_of(formats.begin(), formats.end(), [](const std::string& f) { return in(RASTER_FORMATS, f); });
}

bool ExportRequest::has_vector() const {
  return std::any_of(formats.begin(), formats.end(), [](const std::string& f) { return in(VECTOR_FORMATS, f); });
}

// A summary for others to read, not the basis of the identity hash: it carries the file name and
// policies but neither the canvas nor the overrides. For a merged PDF the figure fields describe
// the first page, because normalize copies that page into original.
Json ExportRequest::to_payload() const {
  auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(); };
  Json p = Json::object();
  p["scope"] = scope;
  p["formats"] = formats;
  p["filename"] = filename;
  p["ppi"] = ppi ? Json(*ppi) : Json();
  p["background"] = background;
  p["overwrite"] = overwrite;
  p["validation_policy"] = validation_policy;
  p["acknowledged"] = acknowledged;
  p["include_report"] = include_report;
  p["document_id"] = opt(document_id);
  p["document_revision"] = opt(document_revision);
  p["figure_id"] = original ? Json(original->figure_id) : Json();
  p["inspection"] = inspection.payload();
  if (merge_pdf) p["merge_pdf"] = merge_pdf->payload();
  if (original) {
    if (!original->expected_source.is_null()) p["expected_source"] = original->expected_source;
    if (!original->source_policy.is_null()) p["source_policy"] = original->source_policy;
    if (!original->confirmed_reconstruction_sha256.is_null())
      p["confirmed_reconstruction_sha256"] = original->confirmed_reconstruction_sha256;
    if (!original->figure_snapshot.is_null()) p["figure_snapshot"] = original->figure_snapshot;
  }
  return p;
}

ExportRequest normalize(const Json& body, const FormatList& allowed) {
  if (!body.is_object()) fail("bad_request", "请求体不是一个对象");
  // A source policy at the top level is refused in any scope, as parse_original and parse_canvas
  // read it per source.
  if (!get(body, "source_policy").is_null())
    fail("artifact_source_unavailable", "Source policy belongs to each source.",
         Json{{"reason", "unsupported_render_state"}, {"retryable", false}});
  ExportRequest r;
  // The mere presence of the filename key selects the newer behaviour, even when its value is
  // null. The flag also decides the overwrite default and whether a script may be included.
  r.legacy_naming = !body.contains("filename");
  r.scope = choice(get(body, "scope"), SCOPES, SCOPE_CANVAS, "bad_scope");
  Json merge = get(body, "merge_pdf");

  r.include_script = core::truthy(get(body, "include_edited_script")) && !r.legacy_naming;
  if (r.include_script && (r.scope != SCOPE_ORIGINAL || !merge.is_null()))
    fail("script_export_not_for_canvas", "整版导出不能附带脚本");

  Json formats = get(body, "formats");
  // With a script requested, formats may be left out or empty, and r.formats then stays empty. A
  // non-empty list is checked as usual.
  if (!(r.include_script && !core::truthy(formats))) {
    if (formats.is_null()) fail("no_format", "至少要选一种输出格式");
    if (formats.is_string()) formats = Json::array({formats});
    if (!formats.is_array()) fail("bad_formats", "格式必须是一个列表");
    std::vector<std::string> wanted;
    for (const auto& f : formats) {
      std::string text = core::to_lower_ascii(value_text(f));
      if (!in(allowed, text)) fail("unsupported_format", "不支持的格式：" + text, Json{{"format", text}});
      wanted.push_back(text);
    }
    // Walking the allowed list instead of the wanted one gives a fixed order and removes
    // duplicates. If allowed lists pdf before svg, ["svg", "PDF", "pdf"] becomes pdf, svg.
    for (auto f : allowed)
      if (std::find(wanted.begin(), wanted.end(), f) != wanted.end()) r.formats.emplace_back(f);
    if (r.formats.empty()) fail("no_format", "至少要选一种输出格式");
  }

  // Resolution is read only when a raster format was chosen; otherwise ppi stays unset and
  // whatever was sent for it is not checked.
  if (r.has_raster()) {
    // dpi is a fallback for an absent ppi key. An explicit null ppi hides dpi and gives the
    // default.
    Json raw = body.contains("ppi") ? body["ppi"] : get(body, "dpi");
    if (raw.is_null()) {
      r.ppi = PPI_DEFAULT;
    } else {
      auto d = read_number(raw);
      if (!d || !std::isfinite(*d))
        fail("bad_ppi", "分辨率不是一个数：" + py_repr(raw), Json{{"value", value_text(raw)}});
      // The fraction is dropped before the range test. With the range named in the message, 1200.7
      // passes as 1200 and 35.9 is refused as 35.
      double t = std::trunc(*d);
      if (t < PPI_MIN || t > PPI_MAX) {
        // Casting a double beyond the range of long long is undefined, so only values under
        // 9.0e18, which is below 2^63, are reported as integers; larger ones stay floating point.
        Json value = std::fabs(t) < 9.0e18 ? Json(static_cast<long long>(t)) : Json(t);
        fail("ppi_out_of_range", "分辨率要在 36–1200 之间", Json{{"value", value}, {"min", PPI_MIN}, {"max", PPI_MAX}});
      }
      r.ppi = static_cast<int>(t);
    }
  }

  if (r.legacy_naming) {
    r.filename = legacy_stem(get(body, "stem"));
  } else {
    // The key is known to exist here, since legacy_naming is false; the const lookup must not be
    // used on a missing key.
    Json raw = body["filename"];
    std::string name = raw.is_null() ? "" : value_text(raw);
    // The extension goes first, so the name is checked in the form in which output_name later
    // extends it. "fig.pdf" sent with the pdf format is checked and stored as "fig".
    name = strip_output_extension(name, r.formats);
    if (auto reason = filenames::check_filename(name, NAME_SUFFIX_MAX_BYTES))
      fail("bad_filename", "文件名不合法（" + *reason + "）", Json{{"reason", *reason}});
    r.filename = name;
  }

  Json overwrite = get(body, "overwrite");
  // Older boolean values are translated first: true means "replace", false becomes null and so
  // takes the default below.
  if (overwrite.is_boolean()) overwrite = overwrite.get<bool>() ? Json("replace") : Json();
  r.overwrite = choice(overwrite, OVERWRITE_POLICIES, r.legacy_naming ? "replace" : "ask", "bad_overwrite");
  r.background = choice(get(body, "background"), BACKGROUNDS, "white", "bad_background");

  Json validation = get(body, "validation");
  if (!core::truthy(validation)) validation = Json::object();
  if (!validation.is_object()) fail("bad_validation", "validation 必须是一个对象");
  r.validation_policy = choice(get(validation, "policy"), VALIDATION_POLICIES, "block_on_error", "bad_policy");
  Json ack = get(validation, "acknowledged");
  // Texts and integers are kept, integers as text, so 12 becomes "12". Other entries are dropped
  // without an error, and so is an acknowledged value that is not a list.
  if (ack.is_array())
    for (const auto& a : ack)
      if (a.is_string() || (a.is_number_integer() && !a.is_boolean())) r.acknowledged.push_back(value_text(a));

  Json inspection = get(body, "inspection");
  if (!inspection.is_null()) {
    if (!inspection.is_object()) fail("bad_inspection", "inspection 必须是一个对象", Json{{"value", ""}});
    r.inspection.mode = choice(get(inspection, "mode"), INSPECTION_MODES, "standard", "bad_inspection");
    r.inspection.profile_id = truthy_text(get(inspection, "profile_id"));
  }

  if (r.scope == SCOPE_CANVAS) {
    if (!merge.is_null()) fail("bad_merge", "多页 PDF 只能按原图导出");
    r.canvas = parse_canvas(body);
  } else if (!merge.is_null()) {
    r.merge_pdf = parse_merge(body, merge, r.formats);
    // Copying the first page lets code that reads original work for merged PDFs too. parse_merge
    // has refused an empty page list, so front is valid.
    r.original = r.merge_pdf->pages.front();
  } else {
    r.original = parse_original(get(body, "original"));
  }

  r.include_report = core::truthy(get(body, "include_style_check_report")) || core::truthy(get(body, "proof"));
  r.document_id = truthy_text(get(body, "document_id"));
  r.document_revision = truthy_text(get(body, "document_revision"));
  return r;
}

// ------------------------------------------------------------------ naming

std::string strip_output_extension(const std::string& name, const std::vector<std::string>& formats) {
  std::string lower = core::to_lower_ascii(name);
  auto try_ext = [&](std::string_view ext) -> std::optional<std::string> {
    std::string suffix = "." + core::to_lower_ascii(ext);
    // The name must be longer than the suffix, so a bare ".pdf" is left as it is instead of
    // becoming empty. The match ignores ASCII case, but the returned part keeps its own.
    if (name.size() > suffix.size() && core::ends_with(lower, suffix)) return name.substr(0, name.size() - suffix.size());
    return std::nullopt;
  };
  // At most one extension is removed, by the first match: with pdf among the candidates,
  // "fig.pdf.pdf" becomes "fig.pdf".
  for (auto ext : STRIPPABLE_EXTENSIONS)
    if (auto s = try_ext(ext)) return *s;
  for (const auto& ext : formats)
    if (auto s = try_ext(ext)) return *s;
  return name;
}

std::string strip_output_extension(const std::string& name) {
  std::vector<std::string> all(FORMATS.begin(), FORMATS.end());
  return strip_output_extension(name, all);
}

std::string output_name(const std::string& base, const std::string& format) { return base + "." + format; }

// Tries the plain name, then numbers from 2: "fig.pdf", "fig (2).pdf", "fig (3).pdf". It only asks
// taken and reserves nothing, so the caller has to claim the name itself. Running past
// NAME_NUMBER_MAX throws name_exhausted.
std::string dedupe_name(const std::string& base, const std::string& format,
                        const std::function<bool(const std::string&)>& taken) {
  std::string plain = output_name(base, format);
  if (!taken(plain)) return plain;
  for (int n = 2; n <= NAME_NUMBER_MAX; ++n) {
    std::string candidate = output_name(base + " (" + std::to_string(n) + ")", format);
    if (!taken(candidate)) return candidate;
  }
  fail("name_exhausted", "无法为这个文件名找到可用的编号");
}

// Replaces each run of other characters by one underscore: "a /b" becomes "a_b". Underscores in
// the input are ordinary stem characters and do not join a run, so "a_ b" becomes "a__b". Null and
// empty text give "composed".
std::string legacy_stem(const Json& raw) {
  std::string text = raw.is_null() ? "" : value_text(raw);
  if (text.empty()) return "composed";
  std::string out;
  bool in_run = false;
  size_t i = 0;
  while (i < text.size()) {
    long cp = core::decode_utf8(text, i);
    // A failed decode steps over one byte so that the loop moves on; the byte counts as a
    // character to be replaced.
    if (cp < 0) ++i;
    if (cp >= 0 && stem_char(static_cast<char32_t>(cp))) {
      core::append_utf8(out, static_cast<char32_t>(cp));
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  return out;
}

// ------------------------------------------------------------- plan identity

namespace {

// Collects the fields that enter the plan identity. The file name, overwrite policy, validation,
// inspection and document ids stay out, so requests that differ only in those share one text.
// Adding, removing or renaming a member here changes the identity of the requests it touches.
Json request_semantics(const ExportRequest& r) {
  Json q = Json::object();
  q["scope"] = r.scope;
  q["formats"] = r.formats;
  q["ppi"] = r.ppi ? Json(*r.ppi) : Json();
  q["background"] = r.background;
  if (r.canvas) {
    q["canvas"] = Json{{"page_w_mm", r.canvas->page_w_mm}, {"page_h_mm", r.canvas->page_h_mm},
                       {"objects", r.canvas->objects}};
  }
  if (r.original) {
    const auto& o = *r.original;
    // Unset sizes are written as null and not left out, so these keys are present for every
    // original.
    auto num = [](const auto& v) { return v ? Json(*v) : Json(); };
    Json s = Json::object();
    s["figure_id"] = o.figure_id;
    s["overrides"] = o.overrides;
    s["w_mm"] = num(o.w_mm);
    s["h_mm"] = num(o.h_mm);
    s["px_w"] = num(o.px_w);
    s["px_h"] = num(o.px_h);
    s["source_kind"] = o.source_kind;
    // From here on members are written only when set, so a request that does not use them yields
    // the same text as if they did not exist.
    if (!o.objects.empty()) {
      s["objects"] = o.objects;
      if (o.objects_below) s["objects_below"] = o.objects_below;
    }
    if (!o.pad_mm.empty()) s["pad_mm"] = o.pad_mm;
    if (!o.expected_source.is_null()) s["expected_source"] = o.expected_source;
    if (!o.source_policy.is_null()) s["source_policy"] = o.source_policy;
    if (!o.confirmed_reconstruction_sha256.is_null())
      s["confirmed_reconstruction_sha256"] = o.confirmed_reconstruction_sha256;
    q["original"] = s;
  }
  if (r.merge_pdf) {
    Json pages = Json::array();
    for (const auto& p : r.merge_pdf->pages) pages.push_back(Json{{"figure_id", p.figure_id}, {"overrides", p.overrides}});
    q["merge_pdf"] = pages;
  }
  return q;
}

bool nonempty_text(const Json& res, const char* key) {
  Json v = get(res, key);
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

// Throws std::invalid_argument and not ExportRequestError, so a bad resource list is not reported
// as a request error. Both identity_text and checked_plan_ref rely on this having run.
void check_resources(const Json& resources) {
  if (!resources.is_array()) throw std::invalid_argument("render plan resources must be a list");
  for (const auto& res : resources) {
    if (!res.is_object()) throw std::invalid_argument("render plan resource must be an object");
    for (const char* k : {"source_id", "origin", "kind", "bytes_sha256"})
      if (!nonempty_text(res, k)) throw std::invalid_argument(std::string("render plan resource needs ") + k);
    // The direct lookup of origin is valid because the loop above has required it to be a
    // non-empty text.
    if (res["origin"] == "execution" && get(res, "receipt_identity").is_null())
      throw std::invalid_argument("execution resource needs receipt_identity");
  }
}

}  // namespace

std::string request_identity_text(const ExportRequest& request) {
  return core::canonical_json(request_semantics(request));
}

namespace {

// The canonical text of {render_plan_version, request, resources}: the
// members in key order, the request's text as made by request_identity_text.
// The resources are checked already.
std::string identity_text(const std::string& request_text, const Json& resources) {
  // Only these five members enter the identity; absent ones appear as null. The byte hash, receipt
  // id and generation are left out, so a change in them alone keeps the identity. The order of the
  // resources does count.
  Json s = Json::array();
  for (const auto& res : resources)
    s.push_back(Json{{"source_id", get(res, "source_id")},
                     {"origin", get(res, "origin")},
                     {"kind", get(res, "kind")},
                     {"receipt_identity", get(res, "receipt_identity")},
                     {"patch_hash", get(res, "patch_hash")}});
  const std::string version = core::canonical_json(Json(RENDER_PLAN_VERSION));
  const std::string sources = core::canonical_json(s);
  std::string text;
  // The fixed pieces below take 48 characters, so 64 leaves 16 for the version and the text is
  // normally built in one allocation.
  text.reserve(request_text.size() + sources.size() + 64);
  text += "{\"render_plan_version\":";
  text += version;
  text += ",\"request\":";
  text += request_text;
  text += ",\"resources\":";
  text += sources;
  text += '}';
  return text;
}

// The plan reference over resources that are checked already.
Json checked_plan_ref(const ExportRequest& request, const Json& resources, const std::string& request_text) {
  std::string text = identity_text(request_text, resources);
  Json res_out = Json::array(), bytes = Json::array();
  for (const auto& res : resources) {
    res_out.push_back(Json{{"source_id", get(res, "source_id")},
                           {"origin", get(res, "origin")},
                           {"kind", get(res, "kind")},
                           {"receipt_identity", get(res, "receipt_identity")},
                           {"patch_hash", get(res, "patch_hash")},
                           {"receipt_id", get(res, "receipt_id")},
                           {"generation", get(res, "generation")}});
    // The byte hashes are listed beside the identity and keyed by source_id, so changed input
    // bytes show up here even when plan_identity stays the same.
    bytes.push_back(Json{{"source_id", get(res, "source_id")}, {"bytes_sha256", get(res, "bytes_sha256")}});
  }
  Json ref = Json::object();
  ref["render_plan_version"] = RENDER_PLAN_VERSION;
  ref["plan_identity"] = "sha256:" + core::sha256_hex(text);
  ref["request"] = request.to_payload();
  ref["resources"] = res_out;
  ref["input_bytes"] = bytes;
  return ref;
}

}  // namespace

// Returns the exact text whose SHA-256 render_plan_ref puts into plan_identity, for the same
// request and resources.
std::string plan_identity_text(const ExportRequest& request, const Json& resources) {
  check_resources(resources);
  return identity_text(request_identity_text(request), resources);
}

Json render_plan_ref(const ExportRequest& request, const Json& resources) {
  check_resources(resources);
  return checked_plan_ref(request, resources, request_identity_text(request));
}

// Spares building the request text again when the caller already has it. The text must come from
// request_identity_text for this same request: it is hashed as given, while the request member is
// taken from request, and a mismatch is not noticed.
Json render_plan_ref(const ExportRequest& request, const Json& resources, const std::string& request_text) {
  check_resources(resources);
  return checked_plan_ref(request, resources, request_text);
}

// ------------------------------------------------------------- value helpers

std::string value_text(const Json& v) {
  // Gives the text Python's str would show: null is "None" and true is "True". A text at the top
  // level comes back bare, but inside a list or object it is quoted by py_repr, which calls back
  // here for nested values: ["a", true, null] gives "['a', True, None]".
  switch (v.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::number_integer: return std::to_string(v.get<long long>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<unsigned long long>());
    case Json::value_t::number_float: return core::python_float_repr_any(v.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + py_repr(v[i]);
      return out + "]";
    }
    default: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        out += (first ? "" : ", ") + py_repr(it.key()) + ": " + py_repr(it.value());
        first = false;
      }
      return out + "}";
    }
  }
}

// Reads a number as Python's float does: true is 1.0, and " 1_000 " is 1000. Other texts, lists,
// objects and null give no value. Infinities and NaN are valid results, so callers that need a
// finite number must test for it.
std::optional<double> read_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  std::string s = v.get<std::string>();
  // Blanks around the number are allowed, as are "_" between digits.
  size_t a = 0, b = s.size();
  auto blank = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); };
  while (a < b && blank(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && blank(static_cast<unsigned char>(s[b - 1]))) --b;
  s = s.substr(a, b - a);
  // An underscore must stand between two digits: "1_0" matches, while "1__0" and "1_" do not. Both
  // patterns are static, so they are compiled once.
  static const std::regex number(R"(^[+-]?((\d(_?\d)*)(\.(\d(_?\d)*)?)?|\.\d(_?\d)*)([eE][+-]?\d(_?\d)*)?$)");
  static const std::regex special(R"(^[+-]?(inf|infinity|nan)$)", std::regex::icase);
  if (std::regex_match(s, special)) {
    bool neg = s[0] == '-';
    std::string word = core::to_lower_ascii(s.substr(s[0] == '+' || s[0] == '-' ? 1 : 0));
    if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (!std::regex_match(s, number)) return std::nullopt;
  // from_chars accepts neither underscores nor a leading plus sign, so both are removed after the
  // pattern has approved them.
  s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  if (s[0] == '+') s.erase(0, 1);
  double d = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large reads as an infinity, too small as zero, as Python reads it.
    bool tiny = s.find_first_of("eE") != std::string::npos && s[s.find_first_of("eE") + 1] == '-';
    // The sign of the exponent separates the two cases: "1e-999" gives 0, "1e999" infinity and
    // "-1e999" negative infinity.
    return tiny ? 0.0 : (s[0] == '-' ? -1.0 : 1.0) * std::numeric_limits<double>::infinity();
  }
  return d;
}

}  // namespace quorvel::exportreq
