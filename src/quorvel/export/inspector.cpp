/*
 * Judges an exported file against the plan it was made from and writes the outcome as a JSON
 * manifest. `inspect` hashes the file, picks an observer by the lower-cased format, and hands the
 * observation to the PDF, raster or SVG checks, which give each check a status: verified, failed,
 * unknown or not_applicable. The policy then decides which of those statuses can reject the file.
 * `uninspected` builds a manifest of the same layout when the checks could not be run, and
 * `summary` and `public_projection` cut a finished manifest down for its readers. No state is kept
 * between calls; plan, observation and options travel as arguments.
 */
#include "quorvel/export/inspector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <system_error>

#include "core/atomicio.h"
#include "core/error.h"
#include "core/hashing.h"
#include "core/strutil.h"

namespace quorvel::inspector {

namespace fs = std::filesystem;
using core::Json;

namespace {

// A format without a reader, such as `eps`, gets this one check, and `inspect` leaves it unknown:
// strict policy therefore rejects the file, the other policies accept it.
constexpr std::array<const char*, 1> CHECKS_OTHER = {"integrity"};

// Ties the checks that are reported for a family of formats to the subset that decides the
// verdict.
struct Kind {
  std::string name;  // pdf, raster, svg, other
  std::vector<std::string> checks;
  // Any policy other than `strict` falls into the relaxed lists, so callers test the name against
  // POLICIES first. `clipping` and `dpi_tag` are in no list: when they fail, the verdict stays as
  // it is.
  std::vector<std::string> required(const std::string& policy) const {
    if (name == "pdf")
      return policy == "strict" ? std::vector<std::string>{"integrity", "size", "carrier", "fonts_embedded",
                                                           "text_layer", "image_ppi"}
                                : std::vector<std::string>{"integrity", "size"};
    if (name == "raster")
      return policy == "strict" ? std::vector<std::string>{"integrity", "size", "raster_density"}
                                : std::vector<std::string>{"integrity", "size"};
    // The same list under every policy. Strict is still harder on an SVG, because there an unknown
    // status rejects as well.
    if (name == "svg") return {"integrity", "size", "structure", "carrier"};
    return {"integrity"};
  }
};

template <size_t N>
std::vector<std::string> list_of(const std::array<const char*, N>& a) {
  return std::vector<std::string>(a.begin(), a.end());
}

// Compares exact lower-case names, so the format has to be lowered before the call; `PDF` would
// end up as `other`.
Kind kind_of(const std::string& fmt) {
  if (fmt == "pdf") return {"pdf", list_of(CHECKS_PDF)};
  if (fmt == "png" || fmt == "tif" || fmt == "tiff") return {"raster", list_of(CHECKS_RASTER)};
  if (fmt == "svg") return {"svg", list_of(CHECKS_SVG)};
  return {"other", list_of(CHECKS_OTHER)};
}

// A plan value; an absent key and null mean the same. The value itself,
// not a copy: plans and observations hold every text line and object.
const Json& get(const Json& m, const char* key) {
  // Static, so that the reference returned for a missing key outlives the call. In the other case
  // the reference points into `m`, which must stay alive and unmoved while it is used.
  static const Json none = nullptr;
  if (!m.is_object()) return none;
  auto it = m.find(key);
  return it == m.end() ? none : *it;
}

// Exactly two numbers, or nothing. Callers read nothing as "not stated", so a malformed size is
// handled like an absent one.
std::optional<std::array<double, 2>> pair_of(const Json& v) {
  if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number()) return std::nullopt;
  return std::array<double, 2>{v[0].get<double>(), v[1].get<double>()};
}

std::optional<double> number_of(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

// A readable bracketed list of quoted texts: ['a', 'b'].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out.push_back('\'');
    for (char c : items[i]) {
      // Escaped so that the end of each item stays recognisable: it's is written as 'it\'s'.
      if (c == '\\' || c == '\'') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('\'');
  }
  return out + "]";
}

std::string one_decimal(double v) {
  char buf[64];
  // snprintf stops at the size of the buffer, so an enormous value is cut short instead of running
  // past it.
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Every run of white space one space, ends trimmed.
std::string normalise_ws(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    // The pending space is written just before the next visible character, which is why blanks at
    // either end vanish: "  a \n b " becomes "a b".
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// The expected lines that the observed text does not contain.
std::vector<std::string> missing_lines(const Json& expected, const Json& observed_lines) {
  // Lines are joined by a space so that a text broken over two observed lines is still found:
  // "mean value" matches the lines "mean" and "value".
  std::string joined;
  if (observed_lines.is_array())
    for (size_t i = 0; i < observed_lines.size(); ++i) {
      if (i) joined.push_back(' ');
      if (observed_lines[i].is_string()) joined += observed_lines[i].get<std::string>();
    }
  std::string text = normalise_ws(joined);
  std::vector<std::string> missing;
  // The lines mostly come back in the order they were asked for: each is
  // looked for after the one before first, then anywhere.
  size_t from = 0;
  for (const auto& line : expected) {
    if (!line.is_string()) continue;
    std::string want = normalise_ws(line.get<std::string>());
    // Blank lines and entries that are not strings ask for nothing, so they are not counted as
    // missing.
    if (want.empty()) continue;
    size_t at = text.find(want, from);
    // Handles lines that come back in another order. With the text "b a" and the expected lines a,
    // b: a is found at 2 and `from` becomes 3; b is not found from there, and the second search
    // finds it at 0. One occurrence can thus satisfy a line that is asked for twice.
    if (at == std::string::npos && from > 0) at = text.find(want);
    // The line is reported as the plan wrote it, not in its normalised form.
    if (at == std::string::npos) missing.push_back(line.get<std::string>());
    else from = at + want.size();
  }
  return missing;
}

// Both axes must agree. The bound is inclusive, and TOL_EPSILON keeps floating-point rounding from
// failing a difference that is exactly the tolerance.
bool within(const std::array<double, 2>& a, const std::array<double, 2>& b, double tol) {
  return std::fabs(a[0] - b[0]) <= tol + TOL_EPSILON && std::fabs(a[1] - b[1]) <= tol + TOL_EPSILON;
}

using Checks = std::map<std::string, std::string>;

// A missing minimum, one that is not a number, and 0 all mean that the profile sets no limit; the
// density checks then answer unknown instead of passing.
std::optional<double> profile_minimum(const Json& profile) {
  auto v = number_of(get(profile, "min_raster_dpi"));
  if (!v || *v == 0) return std::nullopt;
  return v;
}

// Gives every PDF check a status on every path, and adds a note where a status needs explaining.
// Size and clipping are judged apart from the content checks, since they need the page size and
// the plan but no walk through the content streams.
void pdf_checks(const Json& obs, const Json& plan, const Json& profile, Checks& c, Json& notes) {
  std::string integrity = obs.value("integrity", "unknown");
  c["integrity"] = integrity;
  if (integrity != "verified") {
    // Nothing can be said about a file that was not read, so the rest is unknown, not failed: the
    // failed list then names the real cause alone.
    for (const char* k : {"size", "carrier", "fonts_embedded", "text_layer", "image_ppi", "clipping"}) c[k] = "unknown";
    notes.push_back(integrity == "unknown" ? "没有可用的 PDF 读取器，完整性无从检查" : "文件打不开或结构损坏，其余项无从检查");
    return;
  }
  if (get(obs, "reader") == "probe")
    notes.push_back("没有 PDF 对象读取器：只检查了文件能否打开与页面尺寸，普查 / 字体 / 文字 / 位图未核验");
  auto page = pair_of(get(plan, "page_pt"));
  auto seen = pair_of(get(obs, "size_pt"));
  // Without a planned size there is nothing to compare, hence unknown. With one, a file whose own
  // size could not be read counts as failed.
  if (!page) {
    c["size"] = "unknown";
    notes.push_back("计划里没有页面尺寸，尺寸无从比对");
  } else {
    c["size"] = seen && within(*seen, *page, SIZE_TOL_PT) ? "verified" : "failed";
  }
  const Json& exceeded = get(obs, "budget_exceeded");
  if (exceeded.is_string() && !exceeded.get<std::string>().empty()) {
    // A walk that was cut off may have missed fonts, text or images, so what it did collect proves
    // neither presence nor absence.
    for (const char* k : {"carrier", "fonts_embedded", "text_layer", "image_ppi"}) c[k] = "unknown";
    notes.push_back("内容流遍历预算耗尽（" + exceeded.get<std::string>() + "），普查 / 字体 / 文字 / 位图未核验");
  } else {
    Json vector = get(plan, "vector");
    std::string carrier = obs.value("carrier", "unknown");
    // `vector` has to be a real boolean; a plan that leaves it out gives unknown, not a raster
    // plan.
    if (!vector.is_boolean() || carrier == "unknown") {
      c["carrier"] = "unknown";
    } else if (vector.get<bool>()) {
      // A vector plan fails on a purely raster carrier alone. A mixed one passes with a note,
      // because a vector page may hold bitmap panels.
      c["carrier"] = carrier == "raster" ? "failed" : "verified";
      if (carrier == "mixed") notes.push_back("载体是 mixed：矢量之外还有位图对象（面板里的位图源或位图面板）");
    } else {
      // The reverse case: some bitmap content must be present, so a carrier of `vector` fails
      // here.
      c["carrier"] = carrier == "raster" || carrier == "mixed" ? "verified" : "failed";
    }
    const Json& used = get(obs, "fonts_used");
    bool any_used = used.is_array() && !used.empty();
    if (!any_used) {
      // not_applicable is neither failed nor unknown, so a page without fonts can still pass the
      // strict policy.
      c["fonts_embedded"] = "not_applicable";
    } else {
      bool failed = false, unknown = false;
      // The whole list is read before deciding, because failed outranks unknown wherever it
      // stands: [unknown, failed] gives failed.
      for (const auto& f : used) {
        std::string e = f.value("embedded", "unknown");
        failed = failed || e == "failed";
        unknown = unknown || e == "unknown";
      }
      if (failed) {
        c["fonts_embedded"] = "failed";
      } else if (unknown) {
        c["fonts_embedded"] = "unknown";
        notes.push_back("有 Type 3 字体（字形在 CharProcs 里），嵌入这一维记 unknown");
      } else {
        c["fonts_embedded"] = "verified";
      }
    }
    const Json& text = get(plan, "text");
    if (!text.is_array()) {
      // With no expected lines, the use of fonts is the remaining hint that there is text to
      // verify; without fonts the check does not apply.
      c["text_layer"] = any_used ? "unknown" : "not_applicable";
      if (any_used) notes.push_back("计划里没有期望的文字行，文字层只抽不比");
    } else if (text.empty()) {
      c["text_layer"] = "not_applicable";
    } else {
      auto missing = missing_lines(text, get(obs, "text_lines"));
      if (missing.empty()) {
        c["text_layer"] = "verified";
      } else if (get(obs, "undecodable_runs").is_number() && get(obs, "undecodable_runs").get<int64_t>() != 0) {
        // A missing line may sit in a run that could not be decoded, so its absence is not proven.
        // This matters only when a line is missing; if all were found, undecodable runs change
        // nothing.
        c["text_layer"] = "unknown";
        notes.push_back("有文字段没有 ToUnicode 映射，抽不回来的行记 unknown");
      } else {
        c["text_layer"] = "failed";
        // The note names three lines at most. Taking the minimum keeps resize from padding a
        // shorter list with empty strings.
        missing.resize(std::min<size_t>(missing.size(), 3));
        notes.push_back("期望的文字行没能从文字层抽回来：" + quoted_list(missing));
      }
    }
    const Json& images = get(obs, "images");
    auto minimum = profile_minimum(profile);
    if (!images.is_array() || images.empty()) {
      c["image_ppi"] = "not_applicable";
    } else if (std::any_of(images.begin(), images.end(), [](const Json& i) { return !pair_of(get(i, "ppi")); })) {
      // One image without a usable density leaves the whole check open. This case has to come
      // before the counting loop, which relies on each image having a pair.
      c["image_ppi"] = "unknown";
      notes.push_back("有位图的有效 dpi 算不出（内联图或退化 CTM）");
    } else if (!minimum) {
      c["image_ppi"] = "unknown";
      notes.push_back("没有规范给出最低 dpi，位图密度只记录不判");
    } else {
      int64_t low = 0;
      for (const auto& i : images) {
        // Dereferenced without a test because the branch above has already caught any image
        // without a pair.
        auto ppi = *pair_of(get(i, "ppi"));
        // The weaker axis decides: 600 by 290 counts as low against a minimum of 300. The 1e-6
        // absorbs rounding, so 299.9999995 still passes.
        if (std::min(ppi[0], ppi[1]) + 1e-6 < *minimum) ++low;
      }
      c["image_ppi"] = low ? "failed" : "verified";
      if (low)
        notes.push_back(std::to_string(low) + " 张位图的有效 dpi 低于规范 " + core::python_float_repr(*minimum));
    }
  }
  // Reached even when the content budget ran out, as the boxes come from the plan and not from the
  // file's content.
  const Json& boxes = get(plan, "object_boxes");
  if (!boxes.is_array() || boxes.empty()) {
    c["clipping"] = "unknown";
    notes.push_back("没有对象包围盒，裁切只对计划里的对象可判——本次无对象可判");
  } else {
    double w = seen ? (*seen)[0] : 0, h = seen ? (*seen)[1] : 0;
    std::vector<std::string> outside;
    for (const auto& b : boxes) {
      const Json& bbox = get(b, "bbox");
      // An entry without four coordinates cannot be placed, so it is passed over.
      if (!bbox.is_array() || bbox.size() != 4) continue;
      double x0 = bbox[0].get<double>(), y0 = bbox[1].get<double>(), x1 = bbox[2].get<double>(),
             y1 = bbox[3].get<double>();
      const double tol = SIZE_TOL_PT + TOL_EPSILON;
      // Expects ordered corners in points, with the page starting at 0,0: the low corner is tested
      // against zero and the high corner against the page size. A box that overshoots by exactly
      // the tolerance is still inside.
      if (x0 < -tol || y0 < -tol || x1 > w + tol || y1 > h + tol) {
        Json id = get(b, "id");
        // An id that is not text is shown as its JSON, so the number 7 appears as '7' and a
        // missing id as 'null'.
        outside.push_back(id.is_string() ? id.get<std::string>() : id.dump());
      }
    }
    c["clipping"] = outside.empty() ? "verified" : "failed";
    if (!outside.empty()) {
      // Shortened for the note after the status has been set, so the limit of five has no effect
      // on the result.
      outside.resize(std::min<size_t>(outside.size(), 5));
      notes.push_back("这些对象的包围盒越出页面（会被裁掉）：" + quoted_list(outside));
    }
    notes.push_back("裁切只对计划里的对象判；外来页内部不分析（unknown）");
  }
}

// `obs` is changed here: the measured density is added to it, and reaches the manifest because
// `inspect` moves the observation in afterwards.
void raster_checks(Json& obs, const Json& plan, const Json& profile, Checks& c, Json& notes) {
  std::string integrity = obs.value("integrity", "unknown");
  c["integrity"] = integrity;
  if (integrity != "verified") {
    for (const char* k : {"size", "dpi_tag", "raster_density"}) c[k] = "unknown";
    notes.push_back("文件损坏，其余项无从检查");
    return;
  }
  auto px = pair_of(get(obs, "px"));
  auto planned_px = pair_of(get(plan, "px"));
  // As with PDF, a missing plan value gives unknown, while a missing pixel size in the file gives
  // failed.
  if (!planned_px) c["size"] = "unknown";
  else c["size"] = px && within(*px, *planned_px, PX_TOL) ? "verified" : "failed";
  // The declared density is compared with the requested one, independently of the pixel count. A
  // file tagged correctly but drawn with too few pixels passes here and fails raster_density.
  auto dpi = number_of(get(obs, "dpi"));
  auto ppi = number_of(get(plan, "ppi"));
  if (!dpi) {
    c["dpi_tag"] = "unknown";
    notes.push_back("文件没有声明密度（没有 pHYs / 分辨率标签）");
  } else if (!ppi) {
    c["dpi_tag"] = "unknown";
  } else if (std::fabs(*dpi - *ppi) <= DPI_TOL + TOL_EPSILON) {
    c["dpi_tag"] = "verified";
  } else {
    c["dpi_tag"] = "failed";
    notes.push_back("文件声明的密度 " + core::python_float_repr(*dpi) + " 与本次请求的 " + core::python_float_repr(*ppi) +
                    " dpi 不符");
  }
  auto minimum = profile_minimum(profile);
  std::optional<double> effective;
  // A raster's pixels are whole: a page that does not fall on whole pixels
  // at the wanted density is rendered at the nearest whole count, so a
  // density measured from the pixels is judged with half a pixel of the
  // page in its favour on each axis.
  std::optional<double> with_rounding;
  auto page = pair_of(get(plan, "page_pt"));
  // Zero or negative page sizes are kept out, since the inches computed from them are divisors
  // below.
  if (page && px && (*page)[0] > 0 && (*page)[1] > 0) {
    const double w_in = (*page)[0] / 72.0, h_in = (*page)[1] / 72.0;
    // There are 72 points to the inch, and the axis with fewer pixels per inch decides.
    effective = std::min((*px)[0] / w_in, (*px)[1] / h_in);
    // For a page 80 pt wide at 300 dpi, 333.33 pixels are wanted and 333 drawn. That measures
    // 299.7, but 333.5 pixels give 300.15, so the file passes. With 332 pixels the favoured value
    // is 299.25 and it fails.
    with_rounding = std::min(((*px)[0] + 0.5) / w_in, ((*px)[1] + 0.5) / h_in);
    // The plain measurement is recorded, without the half pixel: 299.7 in that example.
    obs["effective_ppi"] = core::round_places(*effective, 1);
  } else {
    // Without a page or pixels nothing can be measured, so the requested density is judged in its
    // place and no effective_ppi is recorded.
    effective = ppi;
    with_rounding = ppi;
  }
  if (!minimum || !effective) {
    c["raster_density"] = "unknown";
    if (!minimum) notes.push_back("没有规范给出最低 dpi，密度只记录不判");
  } else if (*with_rounding + 1e-6 >= *minimum) {
    c["raster_density"] = "verified";
  } else {
    c["raster_density"] = "failed";
    // Quotes the plain density, so the number in the note is a little lower than the one that was
    // compared.
    notes.push_back("有效密度 " + one_decimal(*effective) + " dpi 低于规范 " + core::python_float_repr(*minimum));
  }
}

// Takes no profile, because the density of bitmaps inside an SVG is not judged.
void svg_checks(const Json& obs, const Json& plan, Checks& c, Json& notes) {
  std::string integrity = obs.value("integrity", "unknown");
  c["integrity"] = integrity;
  if (integrity != "verified") {
    for (const char* k : {"size", "structure", "carrier", "fonts_embedded", "text_layer"}) c[k] = "unknown";
    notes.push_back("SVG 结构损坏、包含不安全内容或超过读取预算，其余项无从检查");
    return;
  }
  auto seen = pair_of(get(obs, "size_pt"));
  auto page = pair_of(get(plan, "page_pt"));
  // Tested before the plan: an SVG without a physical size fails even when there is no planned
  // page to compare it with.
  if (!seen) {
    c["size"] = "failed";
    notes.push_back("SVG 缺少有限、正值的物理宽高");
  } else if (!page) {
    c["size"] = "unknown";
    notes.push_back("计划里没有页面尺寸，尺寸无从比对");
  } else {
    c["size"] = within(*seen, *page, SIZE_TOL_PT) ? "verified" : "failed";
  }
  // The observer's own status is passed on. If it gives none, failed is used, and that rejects the
  // file, as structure is required under every policy.
  c["structure"] = obs.value("structure", "failed");
  Json vector = get(plan, "vector");
  // Stricter than for PDF: once the plan states `vector`, an unknown carrier fails instead of
  // staying unknown. An empty drawing satisfies either kind of plan.
  std::string carrier = obs.value("carrier", "unknown");
  if (!vector.is_boolean()) c["carrier"] = "unknown";
  else if (vector.get<bool>()) c["carrier"] = carrier == "vector" || carrier == "mixed" || carrier == "empty" ? "verified" : "failed";
  else c["carrier"] = carrier == "raster" || carrier == "mixed" || carrier == "empty" ? "verified" : "failed";
  // Outlined or absent text leaves no font to embed and no line to search for, so neither check
  // applies.
  if (obs.value("text_mode", "") == "outlines_or_absent") {
    c["fonts_embedded"] = "not_applicable";
    c["text_layer"] = "not_applicable";
    notes.push_back("SVG 没有可检索的文字对象；文字若存在则为轮廓，不声称字体嵌入或文字可检索");
  } else {
    c["fonts_embedded"] = "unknown";
    notes.push_back("SVG 文字对象存在，但字体嵌入与跨设备字形呈现未核验");
    const Json& text = get(plan, "text");
    // There is no allowance for undecodable runs here as in the PDF check: one missing line is
    // enough to fail.
    if (!text.is_array()) c["text_layer"] = "unknown";
    else if (text.empty()) c["text_layer"] = "not_applicable";
    else c["text_layer"] = missing_lines(text, get(obs, "text_lines")).empty() ? "verified" : "failed";
  }
  notes.push_back("SVG 载体按静态图形结构判；复杂裁剪、隐藏样式、位图有效密度与实际视觉呈现未核验");
}

// Both values come from the same read, so they describe the same bytes.
struct Digest {
  std::string sha256;
  int64_t bytes = 0;
};

// Streamed, the file passes through one buffer of 1 MiB, so memory use does not grow with its
// size; otherwise it is read whole. Either way a file that cannot be opened or read throws
// std::system_error, and no partial digest is returned.
Digest digest_of(const fs::path& path, bool streamed) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot open the artifact");
  Digest d;
  if (streamed) {
    core::Sha256 h;
    std::string chunk(1048576, '\0');
    while (in) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      // The last read usually hits the end and puts the stream in a failed state, yet its bytes
      // still count: a file of 1500000 bytes arrives as 1048576 and then 451424. A length that is
      // an exact multiple of the buffer ends with a read of 0.
      auto n = in.gcount();
      if (n <= 0) break;
      h.update(std::string_view(chunk.data(), static_cast<size_t>(n)));
      d.bytes += n;
    }
    // Reaching the end is normal; a real read error must throw, or the hash of a truncated read
    // would pass for that of the file.
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read the artifact");
    d.sha256 = h.hex_digest();
    return d;
  }
  std::string data;
  try {
    data = atomicio::read_file(path);  // one read into a string of the file's size
  } catch (const std::system_error&) {
    // Rethrown with the code and message of the streamed branch, so callers see one kind of read
    // failure in both modes.
    throw std::system_error(EIO, std::generic_category(), "cannot read the artifact");
  }
  d.bytes = static_cast<int64_t>(data.size());
  d.sha256 = core::sha256_hex(data);
  return d;
}

// Anything that is not a list becomes an empty one, so the provenance members are arrays whatever
// the plan holds.
Json copies(const Json& v) { return v.is_array() ? v : Json::array(); }

// The semantic and render identities are taken from the plan, the artifact identity is the hash of
// the written bytes. Missing values are null, so the keys are the same in every manifest.
Json identity_block(const Json& plan, const std::string& sha, const std::optional<std::string>& run_id) {
  return Json{{"identity_version", 1},
              {"semantic", get(plan, "plan_identity")},
              {"render", get(plan, "render_identity")},
              {"artifact", sha},
              {"run", run_id ? Json(*run_id) : Json(nullptr)}};
}

Json provenance_block(const Json& plan) {
  Json truncated = get(plan, "nodes_truncated");
  return Json{{"sources", copies(get(plan, "sources"))},
              {"execution_receipts", copies(get(plan, "execution_receipts"))},
              {"receipts", copies(get(plan, "receipts"))},
              {"nodes", copies(get(plan, "nodes"))},
              {"nodes_truncated", truncated.is_boolean() ? truncated : Json(false)}};
}

Json svg_budget_json(const rendercore::svgasset::SVGBudget& b) {
  return Json{{"max_bytes", b.max_bytes},
              {"max_depth", b.max_depth},
              {"max_elements", b.max_elements},
              {"max_attributes", b.max_attributes},
              {"max_attribute_chars", b.max_attribute_chars},
              {"max_text_chars", b.max_text_chars},
              {"max_image_bytes", b.max_image_bytes},
              {"max_image_pixels", b.max_image_pixels},
              {"max_expanded_elements", b.max_expanded_elements}};
}

Json limits_of(const std::string& kind) {
  if (kind == "svg")
    return Json::array({"SVG 只检查静态结构，不证明视觉呈现、复杂裁剪或位图有效密度", "字形轮廓不代表字体嵌入或可检索文字"});
  return Json::array({"Type 3 字体的嵌入记 unknown", "外来页内部与复杂裁剪 / 透明组不分析", "裁切只对计划里的对象判"});
}

Json to_list(const std::vector<std::string>& v) { return Json(v); }

}  // namespace

// Fixed wording, independent of the manifest. It tells readers that equal identities do not
// promise equal bytes.
Json reproducibility() {
  return Json{{"semantic", "语义身份相同：同一张图、同样的导出意图"},
              {"visual", "渲染身份相同：在同一渲染栈下语义与视觉可复现"},
              {"byte", "没有任何身份承诺字节完全相同"}};
}

Json inspect(const fs::path& path, const std::string& format, const Json& plan, const Options& options) {
  // The explicit copy selects the rvalue overload; passing `plan` itself would call this function
  // again without end. Use this form when the plan is still needed afterwards.
  return inspect(path, format, Json(plan), options);
}

// Consumes the plan, which is moved into the manifest; the caller should not read it again.
Json inspect(const fs::path& path, const std::string& format, Json&& plan, const Options& options) {
  // Checked before the file is touched. An unknown name would otherwise be treated as a relaxed
  // policy by `Kind::required`.
  if (std::find(POLICIES.begin(), POLICIES.end(), options.policy) == POLICIES.end())
    throw quorvel::Error("invalid_argument", "policy 非法: '" + options.policy + "'", 400);
  std::string fmt = core::to_lower_ascii(format);
  Kind kind = kind_of(fmt);
  // The digest and the observer read the file separately, so it must not be rewritten during the
  // call, or the hash would belong to other bytes than the checks.
  Digest d = digest_of(path, fmt == "svg");
  Json obs;
  Checks c;
  Json notes = Json::array();
  if (fmt == "pdf") {
    obs = observation::observe_pdf_any(path, options.probe, options.budget);
    pdf_checks(obs, plan, options.profile, c, notes);
  } else if (fmt == "svg") {
    obs = observation::observe_svg(path, options.svg_budget);
    svg_checks(obs, plan, c, notes);
  } else if (fmt == "png" || fmt == "tif" || fmt == "tiff") {
    obs = fmt == "png" ? observation::observe_png(path) : observation::observe_tiff(path);
    raster_checks(obs, plan, options.profile, c, notes);
  } else {
    obs = Json{{"format", fmt}, {"bytes", d.bytes}, {"integrity", "unknown"}, {"problems", Json::array()}};
    c["integrity"] = "unknown";
    notes.push_back(fmt + "：本模块没有这个格式的读取器");
  }
  Json checks = Json::object();
  // The kind's list decides what is reported: a status outside it is dropped, and a listed check
  // that got none is unknown.
  for (const auto& id : kind.checks) checks[id] = c.count(id) ? c[id] : "unknown";
  auto required = kind.required(options.policy);
  std::vector<std::string> failed, unknown, optional_failed, optional_unknown;
  for (const auto& id : required) {
    // Looks the name up among the reported checks, so every name in `Kind::required` must also be
    // in the check list of that kind.
    std::string v = checks[id];
    if (v == "failed") failed.push_back(id);
    if (v == "unknown") unknown.push_back(id);
  }
  // The remaining checks are listed for information and have no part in the verdict.
  for (const auto& id : kind.checks) {
    if (core::contains(required, id)) continue;
    std::string v = checks[id];
    if (v == "failed") optional_failed.push_back(id);
    if (v == "unknown") optional_unknown.push_back(id);
  }
  // Take a PDF with images and a profile without a minimum density: image_ppi is unknown, so
  // strict rejects the file. Under the relaxed policy image_ppi is not required, and unknown would
  // not reject anyway.
  bool rejected = !failed.empty() || (options.policy == "strict" && !unknown.empty());
  Json profile_id = get(options.profile, "profile_id");
  // Both blocks read the plan, so they are built before it is moved into the manifest below.
  Json identity = identity_block(plan, d.sha256, options.run_id);
  Json provenance = provenance_block(plan);
  // Readers can rely on `plan` being an object, even if the caller passed null.
  if (!plan.is_object()) plan = Json::object();
  Json manifest{
      {"manifest_version", MANIFEST_VERSION},
      {"format", fmt},
      {"artifact", Json{{"sha256", d.sha256}, {"bytes", d.bytes}}},
      {"identity", std::move(identity)},
      {"provenance", std::move(provenance)},
      {"plan", std::move(plan)},
      {"observed", std::move(obs)},
      {"checks", checks},
      {"policy", Json{{"mode", options.policy},
                      {"profile_id", options.profile.is_object() ? profile_id : Json(nullptr)},
                      {"required", to_list(required)},
                      {"verdict", rejected ? "rejected" : "accepted"},
                      {"failed", to_list(failed)},
                      {"unknown", to_list(unknown)},
                      {"optional_failed", to_list(optional_failed)},
                      {"optional_unknown", to_list(optional_unknown)}}},
      {"notes", notes},
      {"scope", Json{{"budget", kind.name == "svg" ? svg_budget_json(options.svg_budget)
                                                  : Json{{"max_depth", options.budget.max_depth},
                                                         {"max_forms", options.budget.max_forms},
                                                         {"max_ops", options.budget.max_ops}}},
                     {"limits", limits_of(kind.name)}}}};
  return manifest;
}

// Still reads the file for its hash and size, so it throws when the file itself is unreadable. The
// reason is placed both in the observed problems and in the notes.
Json uninspected(const fs::path& path, const std::string& format, const Json& plan, const std::string& policy,
                 const std::string& reason, const std::optional<std::string>& run_id) {
  if (std::find(POLICIES.begin(), POLICIES.end(), policy) == POLICIES.end())
    throw quorvel::Error("invalid_argument", "policy 非法: '" + policy + "'", 400);
  std::string fmt = core::to_lower_ascii(format);
  Kind kind = kind_of(fmt);
  Digest d = digest_of(path, false);
  Json checks = Json::object();
  for (const auto& id : kind.checks) checks[id] = "unknown";
  auto required = kind.required(policy);
  std::vector<std::string> others;
  for (const auto& id : kind.checks)
    if (!core::contains(required, id)) others.push_back(id);
  // An SVG that was not inspected is rejected under every policy, although `inspect` lets unknown
  // checks through outside strict. Other formats are accepted under a relaxed policy with all
  // their checks listed as unknown.
  bool rejected = policy == "strict" || fmt == "svg";
  return Json{
      {"manifest_version", MANIFEST_VERSION},
      {"format", format},
      {"artifact", Json{{"sha256", d.sha256}, {"bytes", d.bytes}}},
      {"identity", identity_block(plan, d.sha256, run_id)},
      {"provenance", provenance_block(plan)},
      {"plan", plan.is_object() ? plan : Json::object()},
      {"observed", Json{{"format", format}, {"bytes", d.bytes}, {"integrity", "unknown"}, {"problems", Json::array({reason})}}},
      {"checks", checks},
      {"policy", Json{{"mode", policy},
                      {"profile_id", nullptr},
                      {"required", to_list(required)},
                      {"verdict", rejected ? "rejected" : "accepted"},
                      {"failed", Json::array()},
                      {"unknown", to_list(required)},
                      {"optional_failed", Json::array()},
                      {"optional_unknown", to_list(others)}}},
      {"notes", Json::array({"检查器异常，所有项未核验：" + reason})},
      {"scope", Json{{"budget", nullptr}, {"limits", Json::array()}}}};
}

Json summary(const Json& m) { return summary(Json(m)); }

Json summary(Json&& m) {
  // These references point into `m`, so the members they name must stay in place until the result
  // is built; just identity and provenance are moved out below.
  const Json& obs = get(m, "observed");
  const Json& plan = get(m, "plan");
  const Json& policy = get(m, "policy");
  Json fonts = Json::array();
  // The test for an array also proves that the key exists, which the const lookup in the loop
  // depends on.
  if (get(obs, "fonts_used").is_array())
    for (const auto& f : obs["fonts_used"]) fonts.push_back(get(f, "name"));
  // Taken out of the manifest (it is the caller's to drop): the largest
  // members are moved, not copied.
  auto take = [&m](const char* key) {
    if (!m.is_object()) return Json();
    auto it = m.find(key);
    return it == m.end() ? Json() : std::move(*it);
  };
  Json identity = take("identity");
  Json provenance = take("provenance");
  // Members that are absent come out as null, while text_outlined becomes a plain boolean:
  // anything except a literal true gives false.
  return Json{{"manifest_version", get(m, "manifest_version")},
              {"format", get(m, "format")},
              {"sha256", get(get(m, "artifact"), "sha256")},
              {"bytes", get(get(m, "artifact"), "bytes")},
              {"policy", get(policy, "mode")},
              {"verdict", get(policy, "verdict")},
              {"required", get(policy, "required")},
              {"checks", get(m, "checks")},
              {"notes", get(m, "notes")},
              {"carrier", get(obs, "carrier")},
              {"size_pt", get(obs, "size_pt")},
              {"px", get(obs, "px")},
              {"dpi", get(obs, "dpi")},
              {"fonts_used", fonts},
              {"plan_identity", get(plan, "plan_identity")},
              {"backend", get(plan, "backend")},
              {"text_outlined", get(plan, "text_outlined") == Json(true)},
              {"identity", identity.is_object() ? std::move(identity) : Json::object()},
              {"provenance", provenance.is_object() ? std::move(provenance) : Json::object()}};
}

namespace {

// Copies the named keys of each entry and nothing else. A key the entry lacks becomes null, so all
// entries have the same shape; a value that is not a list gives an empty one.
Json reduced(const Json& list, std::initializer_list<const char*> keys) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (const auto& entry : list) {
    Json r = Json::object();
    for (const char* k : keys) r[k] = get(entry, k);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// Every member is named one by one, so a field added to the manifest stays out of the public view
// until it is added here. Notes, scope and the optional check lists are left out; the identity
// block goes through whole, including the artifact hash.
Json public_projection(const Json& m, const Json& trace) {
  const Json& obs = get(m, "observed");
  const Json& plan = get(m, "plan");
  const Json& policy = get(m, "policy");
  const Json& prov = get(m, "provenance");
  Json fonts = Json::array();
  if (get(obs, "fonts_used").is_array())
    for (const auto& f : obs["fonts_used"]) fonts.push_back(get(f, "name"));
  // Manifests without this flag, or with one that is not a boolean, are shown as not truncated.
  Json truncated = get(prov, "nodes_truncated");
  return Json{
      {"manifest_version", get(m, "manifest_version")},
      {"format", get(m, "format")},
      {"bytes", get(get(m, "artifact"), "bytes")},
      {"identity", get(m, "identity")},
      {"policy", Json{{"mode", get(policy, "mode")},
                      {"profile_id", get(policy, "profile_id")},
                      {"verdict", get(policy, "verdict")},
                      {"required", get(policy, "required")},
                      {"failed", get(policy, "failed")},
                      {"unknown", get(policy, "unknown")}}},
      {"checks", get(m, "checks")},
      {"carrier", get(obs, "carrier")},
      {"size_pt", get(obs, "size_pt")},
      {"px", get(obs, "px")},
      {"dpi", get(obs, "dpi")},
      {"fonts_used", fonts},
      {"backend", get(plan, "backend")},
      {"sources", reduced(get(prov, "sources"), {"origin", "kind", "bytes_sha256", "receipt_identity", "patch_hash"})},
      {"receipts", reduced(get(prov, "receipts"),
                           {"receipt_identity", "completeness", "runtime_rejected", "pid_check", "control_plane",
                            "python_source", "generation", "source_revision", "python_version",
                            "python_implementation", "platform", "machine", "packages", "cwd_origin", "observation",
                            "fidelity", "binding"})},
      {"nodes", reduced(get(prov, "nodes"), {"kind", "origin", "receipt_identity", "internal"})},
      {"nodes_truncated", truncated.is_boolean() ? truncated : Json(false)},
      {"reproducibility", reproducibility()},
      {"trace", trace.is_object() ? trace : Json(nullptr)}};
}

}  // namespace quorvel::inspector
