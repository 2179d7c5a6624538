#include "quorvel/rendercore/eps/epsoverlay.h"

#include <cmath>
#include <cstdio>
#include <regex>

namespace quorvel::rendercore::epsoverlay {

namespace {

constexpr size_t HEAD = 8192;

std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s.empty() ? "0" : s;
}

std::string six(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// The first line of the text that the predicate accepts, searched in the
// first 8 KiB and, when none is there, in the whole file.
template <class F>
bool search(std::string_view bytes, F&& accept) {
  auto scan = [&](std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find_first_of("\r\n", pos);
      if (end == std::string_view::npos) end = text.size();
      if (accept(std::string(text.substr(pos, end - pos)))) return true;
      pos = end + 1;
    }
    return false;
  };
  if (scan(bytes.substr(0, HEAD))) return true;
  return bytes.size() > HEAD && scan(bytes);
}

}  // namespace

std::optional<std::array<int64_t, 4>> embedded_bbox(std::string_view bytes) {
  static const std::regex re(R"(^%%BoundingBox:[ \t]*(-?\d+)[ \t]+(-?\d+)[ \t]+(-?\d+)[ \t]+(-?\d+))");
  std::optional<std::array<int64_t, 4>> out;
  search(bytes, [&](const std::string& line) {
    std::smatch m;
    if (!std::regex_search(line, m, re)) return false;
    try {
      out = std::array<int64_t, 4>{std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3]), std::stoll(m[4])};
    } catch (const std::exception&) {
      return false;
    }
    return true;
  });
  return out;
}

std::optional<std::array<double, 4>> embedded_hires_bbox(std::string_view bytes) {
  static const std::regex re(
      R"(^%%HiResBoundingBox:[ \t]*(-?[\d.]+)[ \t]+(-?[\d.]+)[ \t]+(-?[\d.]+)[ \t]+(-?[\d.]+))");
  std::optional<std::array<double, 4>> hires;
  search(bytes, [&](const std::string& line) {
    std::smatch m;
    if (!std::regex_search(line, m, re)) return false;
    try {
      std::array<double, 4> b{std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4])};
      if (b[2] > b[0] && b[3] > b[1]) hires = b;
    } catch (const std::exception&) {
    }
    return true;
  });
  if (hires) return hires;
  auto ib = embedded_bbox(bytes);
  if (!ib) return std::nullopt;
  return std::array<double, 4>{double((*ib)[0]), double((*ib)[1]), double((*ib)[2]), double((*ib)[3])};
}

std::string compose(std::string_view inner, const std::string& overlay, double width_pt, double height_pt,
                    const ComposeOptions& o) {
  if (inner.substr(0, 10) != "%!PS-Adobe") throw EpsOverlayError("embedded file is not a DSC EPS");
  auto ib = embedded_bbox(inner);
  if (!ib) throw EpsOverlayError("embedded EPS has no %%BoundingBox");
  if ((*ib)[2] <= (*ib)[0] || (*ib)[3] <= (*ib)[1]) throw EpsOverlayError("embedded EPS has a degenerate %%BoundingBox");
  auto box = *embedded_hires_bbox(inner);
  const double x0 = box[0], y0 = box[1], x1 = box[2], y1 = box[3];
  const int64_t W = static_cast<int64_t>(std::ceil(width_pt - 0.000001));
  const int64_t H = static_cast<int64_t>(std::ceil(height_pt - 0.000001));
  const double dx = o.offset_pt ? o.offset_pt->first : 0.0, dy = o.offset_pt ? o.offset_pt->second : 0.0;
  std::string out;
  out += "%!PS-Adobe-3.0 EPSF-3.0\n";
  out += "%%BoundingBox: 0 0 " + std::to_string(W) + " " + std::to_string(H) + "\n";
  out += "%%HiResBoundingBox: 0 0 " + six(width_pt) + " " + six(height_pt) + "\n";
  out += "%%Creator: Quorvel\n%%Pages: 1\n%%LanguageLevel: 2\n%%EndComments\n%%BeginProlog\n%%EndProlog\n%%Page: 1 1\n";
  if (o.clip_page) out += "gsave newpath 0 0 " + num(width_pt) + " " + num(height_pt) + " rectclip\n";
  out += o.underlay;
  out += "gsave " + num(dx - x0) + " " + num(dy - y0) + " translate newpath " + num(x0) + " " + num(y0) + " " +
         num(x1 - x0) + " " + num(y1 - y0) + " rectclip\n";
  out += "/pmk_state save def\n/pmk_dicts countdictstack def\n/pmk_ops count 1 sub def\nuserdict begin\n"
         "/showpage {} def\n"
         "0 setgray 0 setlinecap 1 setlinewidth 0 setlinejoin 10 setmiterlimit [] 0 setdash newpath\n"
         "/languagelevel where {pop languagelevel 1 ne {false setstrokeadjust false setoverprint} if} if\n";
  out += "%%BeginDocument: " + o.name + "\n";
  out.append(inner.data(), inner.size());
  if (inner.empty() || inner.back() != '\n') out += "\n";
  out += "%%EndDocument\n";
  out += "count pmk_ops sub {pop} repeat\ncountdictstack pmk_dicts sub {end} repeat\npmk_state restore\n";
  out += "grestore\n";
  out += overlay;
  if (o.clip_page) out += "grestore\n";
  out += "showpage\n%%EOF\n";
  return out;
}

}  // namespace quorvel::rendercore::epsoverlay
