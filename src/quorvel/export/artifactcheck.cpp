/*
 * Reads exported figure files back and compares what they really contain with what was asked for:
 * physical size, pixel count, resolution and fonts. `check_file` picks the checker by format,
 * turns an exception into an `error` entry and then derives `failed`, `unverified` and `ok` from
 * the keys the checker returned. Each single verdict has three states, where null means there was
 * nothing to compare, and that state must not be merged with false. The checkers can also be
 * called directly, but then exceptions reach the caller and the three summary keys are absent.
 */
#include "quorvel/export/artifactcheck.h"

#include <cmath>
#include <fstream>
#include <system_error>

#include "core/strutil.h"
#include "quorvel/export/observation.h"
#include "quorvel/export/svgmeasure.h"
#include "quorvel/rendercore/codecs/originalfacts.h"
#include "quorvel/rendercore/pdfbackend.h"

namespace quorvel::artifactcheck {

namespace fs = std::filesystem;
using core::Json;
namespace svg = rendercore::svgasset;

namespace {

// Keeps "unknown" as null; `check_file` counts false as a failure and null as unverified at most.
Json opt(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }

// A negative `decimals` keeps full precision. Rounding touches only the reported numbers, since
// `size_ok` works on the unrounded size.
Json size_json(const SizeMM& s, int decimals = -1) {
  if (!s) return nullptr;
  if (decimals < 0) return Json::array({(*s)[0], (*s)[1]});
  return Json::array({core::round_places((*s)[0], decimals), core::round_places((*s)[1], decimals)});
}

// Width and height must both lie within the tolerance, bounds included, and are not
// interchangeable: 80 x 60 against 60 x 80 is a mismatch.
std::optional<bool> size_ok(const SizeMM& seen, const SizeMM& want, double tol) {
  if (!seen || !want) return std::nullopt;
  return std::fabs((*seen)[0] - (*want)[0]) <= tol && std::fabs((*seen)[1] - (*want)[1]) <= tol;
}

// Makes spellings of one font comparable: "Times New Roman" and "TimesNewRoman" both become
// "timesnewroman". Bytes from 0x80 up are kept, so names in other scripts do not shrink to
// nothing.
std::string normalise_name(const std::string& s) {
  std::string out;
  for (char c : core::to_lower_unicode(s)) {
    auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || u >= 0x80) out.push_back(c);
  }
  return out;
}

Json names_json(const std::vector<std::string>& v) { return Json(v); }

std::string read_prefix(const fs::path& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  // ENOENT stands in when the stream leaves errno at zero, so the exception never carries a
  // "success" code.
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot open file");
  std::string data(n, '\0');
  in.read(data.data(), static_cast<std::streamsize>(n));
  // A file shorter than `n` is normal here; the buffer is cut to the bytes that arrived.
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

// Nearest whole number, halves to even.
long long round_even(double v) { return static_cast<long long>(std::nearbyint(v)); }

}  // namespace

// True only if every name contains the requested family. "Arial" accepts "ABCDEF+Arial-Bold" and
// "ArialMT", but one additional "DejaVuSans" makes it false. No request, no names, or a request
// without letters or digits such as "--" gives no verdict.
std::optional<bool> font_names_match(const std::optional<std::string>& requested, const std::vector<std::string>& names) {
  if (!requested || names.empty()) return std::nullopt;
  std::string want = normalise_name(*requested);
  if (want.empty()) return std::nullopt;
  for (const auto& n : names)
    if (normalise_name(n).find(want) == std::string::npos) return false;
  return true;
}

Json check_pdf(const fs::path& path, const SizeMM& expect_mm, const std::optional<std::string>& font_family) {
  // The page box and the fonts the first page really selects, read through
  // qpdf (a reader that shares nothing with the PDF writer).
  Json obs = observation::observe_pdf(path);
  // Figures from a file that did not verify must not be judged, so the first recorded problem is
  // thrown and `check_file` reports it as the error.
  if (obs.value("integrity", "") != "verified") {
    std::string why = obs["problems"].empty() ? "unreadable" : obs["problems"][0].get<std::string>();
    throw std::runtime_error(why);
  }
  // 72 points are 25.4 mm, so a width of 612 pt gives 215.9 mm.
  SizeMM mm = std::array<double, 2>{obs["size_pt"][0].get<double>() / 72.0 * 25.4,
                                    obs["size_pt"][1].get<double>() / 72.0 * 25.4};
  std::vector<std::string> fonts;
  for (const auto& f : obs["fonts_used"]) {
    std::string n = f.value("name", "");
    if (!n.empty() && !core::contains(fonts, n)) fonts.push_back(n);
  }
  auto font_ok = font_names_match(font_family, fonts);
  return Json{{"format", "pdf"},
              {"size_mm", size_json(mm, 3)},
              {"size_ok", opt(size_ok(mm, expect_mm, SIZE_TOL_MM))},
              {"fonts", names_json(fonts)},
              {"font_ok", opt(font_ok)},
              {"font_note", fonts.empty() ? Json("PDF 里没有文字对象（或全部转成了路径）") : Json(nullptr)}};
}

Json check_svg(const fs::path& path, const SizeMM& expect_mm, const std::optional<std::string>& font_family,
               const svg::Document* root) {
  // Keeps a document parsed here alive until the return, because `root` is only a plain pointer to
  // it. A document passed in stays the caller's and the file is not read again.
  std::shared_ptr<const svg::Document> owned;
  if (!root) {
    std::string data = svg::read_bounded(path, svg::SVGBudget{}.max_bytes);
    try {
      owned = svg::parse_svg(data);
    } catch (const svg::SVGError& e) {
      // Carries `size_ok` false as well as the error, so an unparseable file also shows up in
      // `failed`. Errors from reading the file are outside this try and go up to the caller.
      return Json{{"format", "svg"}, {"size_mm", nullptr}, {"size_ok", false}, {"error", std::string("svg_unparseable: ") + e.what()}};
    }
    root = owned.get();
  }
  auto m = svgmeasure::measure(*root);
  SizeMM mm;
  if (m.size_mm) mm = *m.size_mm;
  // Without text there is no font to judge, so the verdict stays null and `font_note` gives the
  // reason.
  auto font_ok = m.has_text ? font_names_match(font_family, m.fonts) : std::nullopt;
  return Json{{"format", "svg"},
              {"size_mm", size_json(mm)},
              {"size_ok", opt(size_ok(mm, expect_mm, SIZE_TOL_MM))},
              {"viewbox_ok", opt(m.viewbox_ok)},
              {"fonts", names_json(m.fonts)},
              {"has_text", m.has_text},
              {"text_outlined", m.text_outlined},
              {"font_ok", opt(font_ok)},
              {"font_note", m.has_text ? Json(nullptr)
                                       : Json("SVG 里文字已转成路径（轮廓 / svg.fonttype=path），字体无法从文件核验")}};
}

Json check_raster(const fs::path& path, const std::string& format, const SizeMM& expect_mm, std::optional<int> dpi,
                  const std::optional<std::string>& font_family) {
  Json probe = rendercore::pdfbackend::probe_asset(path, "raster");
  int64_t pw = probe.at("px_w").get<int64_t>(), ph = probe.at("px_h").get<int64_t>();
  Json expected = nullptr;
  Json ok = nullptr;
  // The expected pixels need both a size and a non-zero resolution; otherwise `expected_px` and
  // `size_ok` stay null.
  if (expect_mm && dpi && *dpi != 0) {
    // 80 mm at 300 dpi is 944.88, so 945 pixels are expected. The comparison then allows `PX_TOL`
    // on each side.
    long long ew = round_even((*expect_mm)[0] / 25.4 * *dpi), eh = round_even((*expect_mm)[1] / 25.4 * *dpi);
    expected = Json::array({ew, eh});
    ok = std::llabs(pw - ew) <= PX_TOL && std::llabs(ph - eh) <= PX_TOL;
  }
  std::string fmt = core::to_lower_ascii(format);
  bool tiff = fmt == "tif" || fmt == "tiff";
  Json dpi_meta = nullptr, dpi_ok = nullptr, dpi_note = nullptr;
  // The note explains why `dpi_ok` is null for TIFF. `check_file` does not list a null `dpi_ok` as
  // unverified, so this note is where it shows.
  if (tiff) {
    dpi_note = "TIFF 的分辨率标签不解析（未核验）";
  } else if (auto d = originalfacts::raster_dpi(path)) {
    dpi_meta = Json::array({core::round_places(d->first, 2), core::round_places(d->second, 2)});
    // Uses the unrounded values and needs both axes to fit. A file without resolution data leaves
    // `dpi_meta` and `dpi_ok` null.
    if (dpi) dpi_ok = std::fabs(d->first - *dpi) <= DPI_TOL && std::fabs(d->second - *dpi) <= DPI_TOL;
  }
  return Json{{"format", format},
              {"px", Json::array({pw, ph})},
              {"expected_px", expected},
              {"size_ok", ok},
              {"dpi_meta", dpi_meta},
              {"dpi_ok", dpi_ok},
              {"dpi_note", dpi_note},
              {"fonts", Json::array()},
              {"font_ok", nullptr},
              {"font_note", font_family ? Json("位图里没有字体对象，字体无法从文件核验") : Json(nullptr)}};
}

Json check_eps(const fs::path& path, const SizeMM& expect_mm, const std::optional<std::string>& font_family) {
  // Only the first 256 KiB are examined, so a box or font declared later is not seen.
  std::string head = read_prefix(path, 262144);
  SizeMM mm;
  std::vector<std::string> fonts;
  auto add_font = [&](const std::string& n) {
    if (!n.empty() && !core::contains(fonts, n)) fonts.push_back(n);
  };
  // Set only by a well-formed box, and the first such box wins. "%%BoundingBox: (atend)" fails the
  // number test, which leaves the way open for the real values further down.
  bool box_seen = false;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find_first_of("\r\n", pos);
    // Ends the last line at the end of the data. A CR LF pair just yields an empty line between
    // the two, which matches neither comment.
    if (end == std::string::npos) end = head.size();
    std::string_view line(head.data() + pos, end - pos);
    pos = end + 1;
    if (!box_seen && line.substr(0, 14) == "%%BoundingBox:") {
      std::vector<long long> v;
      bool good = true;
      for (const auto& tok : core::split(core::trim(line.substr(14)), ' ')) {
        if (tok.empty()) continue;
        // Accepts an optional sign and then digits only, so a fraction such as "226.8" discards
        // the whole line.
        size_t i = tok[0] == '-' || tok[0] == '+' ? 1 : 0;
        if (i == tok.size() || tok.find_first_not_of("0123456789", i) != std::string::npos) good = false;
        else v.push_back(std::stoll(tok));
      }
      if (good && v.size() == 4) {
        box_seen = true;
        // Subtracting the lower-left corner makes the origin irrelevant: "10 10 237 180" gives 227
        // x 170 pt, about 80.08 x 59.97 mm. Whole points are coarse, one being about 0.35 mm, and
        // EPS is compared with its own tolerance.
        mm = std::array<double, 2>{(v[2] - v[0]) / 72.0 * 25.4, (v[3] - v[1]) / 72.0 * 25.4};
      }
    } else if (line.substr(0, 12) == "%%BeginFont:") {
      std::string rest = core::trim(line.substr(12));
      add_font(rest.substr(0, rest.find_first_of(" \t")));
    }
  }
  // /FontName /Name anywhere in the examined bytes.
  for (size_t at = head.find("/FontName"); at != std::string::npos; at = head.find("/FontName", at + 9)) {
    // 9 is the length of "/FontName". The value must be a literal name, so uses such as "/FontName
    // get" or a string in parentheses are passed over.
    size_t i = at + 9;
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) ++i;
    if (i >= head.size() || head[i] != '/') continue;
    size_t j = ++i;
    // A PostScript name ends at white space or at a delimiter, so "/Arial/Encoding" yields just
    // "Arial".
    while (j < head.size() && !std::isspace(static_cast<unsigned char>(head[j])) && head[j] != '/' && head[j] != '(' &&
           head[j] != '[' && head[j] != '<' && head[j] != '{')
      ++j;
    std::string name;
    // Each byte is taken as one character, so 0xE9 becomes two UTF-8 bytes and the name is valid
    // text for the JSON result.
    for (char c : head.substr(i, j - i)) core::append_utf8(name, static_cast<unsigned char>(c));  // Latin-1
    add_font(name);
  }
  auto font_ok = fonts.empty() ? std::nullopt : font_names_match(font_family, fonts);
  return Json{{"format", "eps"},
              {"size_mm", size_json(mm, 3)},
              {"size_ok", opt(size_ok(mm, expect_mm, EPS_TOL_MM))},
              {"fonts", names_json(fonts)},
              {"font_ok", opt(font_ok)},
              {"font_note", fonts.empty() ? Json("EPS 里没扫到字体资源声明，字体无法从文件核验") : Json(nullptr)}};
}

Json check_file(const fs::path& path, const std::string& format, const SizeMM& expect_mm, std::optional<int> dpi,
                const std::optional<std::string>& font_family) {
  std::string fmt = core::to_lower_ascii(format);
  Json r;
  try {
    if (fmt == "pdf") r = check_pdf(path, expect_mm, font_family);
    else if (fmt == "svg") r = check_svg(path, expect_mm, font_family);
    else if (fmt == "png" || fmt == "tif" || fmt == "tiff") r = check_raster(path, fmt, expect_mm, dpi, font_family);
    else if (fmt == "eps") r = check_eps(path, expect_mm, font_family);
    else r = Json{{"format", fmt}, {"error", "unknown_format"}};
  } catch (const std::exception& e) {
    // Replaces whatever the checker had gathered. With no verdict keys left, both lists below stay
    // empty and `ok` is false through `error` alone.
    r = Json{{"format", fmt}, {"error", observation::error_type(e) + ": " + e.what()}};
  }
  Json failed = Json::array(), unverified = Json::array();
  // The formats return different keys, for example `viewbox_ok` only for SVG, so a missing key is
  // skipped and not counted as a failure.
  for (const char* k : {"size_ok", "viewbox_ok", "dpi_ok", "font_ok"})
    if (r.contains(k) && r[k] == Json(false)) failed.push_back(k);
  // A null size is listed even if the caller expected none, while a null font verdict matters only
  // when a family was requested.
  if (r.contains("size_ok") && r["size_ok"].is_null()) unverified.push_back("size_ok");
  if (font_family && r.contains("font_ok") && r["font_ok"].is_null()) unverified.push_back("font_ok");
  // Unverified entries do not clear `ok`: a PNG with a requested family can pass and still list
  // `font_ok` there. Callers that need full proof must read both.
  bool ok = failed.empty() && !r.contains("error");
  r["failed"] = failed;
  r["unverified"] = unverified;
  r["ok"] = ok;
  return r;
}

}  // namespace quorvel::artifactcheck
