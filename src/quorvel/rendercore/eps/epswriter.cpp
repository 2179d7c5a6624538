#include "quorvel/rendercore/eps/epswriter.h"

#include <cmath>
#include <cstdio>
#include <map>

#include "quorvel/rendercore/text/fonts.h"

namespace quorvel::rendercore::epswriter {

using core::Json;

UnsupportedCapability::UnsupportedCapability(const std::string& operation, const std::string& reason,
                                             const std::string& object_id)
    : OverlayError("unsupported_capability", "EPS overlay cannot represent " + operation + ": " + reason,
                   Json{{"operation", operation}, {"reason", reason}, {"object_id", object_id}}),
      operation_(operation),
      object_id_(object_id) {}

Json OverlayFacts::to_json() const {
  return Json{{"paths", paths},   {"groups", groups}, {"text_objects", text_objects}, {"outlined_glyphs", outlined_glyphs},
              {"fonts", fonts}};
}

std::string fmt(double v) {
  if (!std::isfinite(v)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    throw OverlayError("non_finite", std::string("Non-finite PostScript number: ") + buf);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  std::string s = buf;
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s.empty() || s == "-0") return "0";
  return s;
}

namespace {

int index_of(const auto& table, const std::string& v) {
  for (size_t i = 0; i < table.size(); ++i)
    if (v == table[i]) return static_cast<int>(i);
  return 0;
}

std::string colour(const ir::RGB& c) { return fmt(c.r) + " " + fmt(c.g) + " " + fmt(c.b) + " setrgbcolor"; }

void path_lines(const std::vector<ir::Segment>& segs, std::vector<std::string>& out) {
  for (const auto& s : segs) {
    const auto& a = s.args;
    if (s.op == "M") out.push_back(fmt(a[0]) + " " + fmt(a[1]) + " moveto");
    else if (s.op == "L") out.push_back(fmt(a[0]) + " " + fmt(a[1]) + " lineto");
    else if (s.op == "C")
      out.push_back(fmt(a[0]) + " " + fmt(a[1]) + " " + fmt(a[2]) + " " + fmt(a[3]) + " " + fmt(a[4]) + " " +
                    fmt(a[5]) + " curveto");
    else if (s.op == "Z") out.push_back("closepath");
  }
}

std::string object_id_of(const ir::Node& node) {
  return std::visit([](const auto& n) { return n.object_id; }, node.value);
}

class Writer {
 public:
  Writer(const ir::Page& page, hbshaper::HbFaceProvider& provider, std::string prefix)
      : page_(page), provider_(provider), prefix_(std::move(prefix)) {}

  std::string run() {
    for (const auto& n : page_.children) emit(n);
    std::string out;
    for (const auto& l : defs_) out += l + "\n";
    for (const auto& l : body_) out += l + "\n";
    return out;
  }
  OverlayFacts facts;

 private:
  void emit(const ir::Node& node) {
    for (const auto& op : ir::operations_of(node))
      for (const auto& [name, reason] : UNSUPPORTED)
        if (op == name) throw UnsupportedCapability(op, reason, object_id_of(node));
    if (const auto* p = node.as<ir::Path>()) return path(*p);
    if (const auto* g = node.as<ir::Group>()) return group(*g);
    if (const auto* t = node.as<ir::ShapedText>()) return text(*t);
  }

  void path(const ir::Path& p) {
    ++facts.paths;
    body_.push_back("newpath");
    path_lines(p.segments, body_);
    const std::string fill_op = p.fill_rule == "evenodd" ? "eofill" : "fill";
    if (p.fill && p.stroke) body_.push_back("gsave " + colour(p.fill->rgb) + " " + fill_op + " grestore");
    else if (p.fill) body_.push_back(colour(p.fill->rgb) + " " + fill_op);
    if (p.stroke) {
      const auto& s = *p.stroke;
      std::string dash;
      for (size_t i = 0; i < s.dash.size(); ++i) dash += (i ? " " : "") + fmt(s.dash[i]);
      body_.push_back(fmt(s.width) + " setlinewidth " + std::to_string(index_of(ir::LINE_CAPS, s.cap)) +
                      " setlinecap " + std::to_string(index_of(ir::LINE_JOINS, s.join)) + " setlinejoin " +
                      fmt(s.miter_limit) + " setmiterlimit [" + dash + "] " + fmt(s.dash_phase) + " setdash " +
                      colour(s.paint.rgb) + " stroke");
    }
  }

  void group(const ir::Group& g) {
    ++facts.groups;
    const auto& m = g.transform;
    body_.push_back("gsave [" + fmt(m.a) + " " + fmt(m.b) + " " + fmt(m.c) + " " + fmt(m.d) + " " + fmt(m.e) + " " +
                    fmt(m.f) + "] concat");
    if (g.clip) {
      path_lines(g.clip->segments, body_);
      body_.push_back(g.clip->fill_rule == "evenodd" ? "eoclip" : "clip");
      body_.push_back("newpath");
    }
    for (const auto& c : g.children) emit(c);
    body_.push_back("grestore");
  }

  hbshaper::FacePtr face_of(const std::string& key) {
    auto it = faces_.find(key);
    if (it != faces_.end()) return it->second;
    const ir::Resource* r = page_.resources.find(key);
    const auto* fr = r ? std::get_if<ir::FontResource>(r) : nullptr;
    if (!fr) throw OverlayError("font_identity", "Font resource identity does not match", Json{{"font", key}});
    hbshaper::FacePtr face;
    try {
      face = provider_.face_by_resource(*fr);
    } catch (const std::exception& e) {
      throw OverlayError("font_identity", e.what(), Json{{"font", key}});
    }
    bool kind_ok = false;
    for (const char* k : ir::FONT_KINDS) kind_ok = kind_ok || face->kind() == k;
    if (!(face->resource() == *fr) || !kind_ok)
      throw OverlayError("font_identity", "Font resource identity does not match", Json{{"font", key}});
    faces_[key] = face;
    facts.fonts.push_back(fr->face_id);
    return face;
  }

  std::string procedure(const std::string& key, const hbshaper::HbFace& face, int64_t gid) {
    auto k = std::make_pair(key, gid);
    auto it = procs_.find(k);
    if (it != procs_.end()) return it->second;
    auto outline = gid >= 0 ? face.outline(static_cast<uint32_t>(gid)) : std::nullopt;
    if (!outline)
      throw OverlayError("font_format", "Glyph outline is unavailable", Json{{"font", key}, {"gid", gid}});
    std::vector<std::string> ops;
    path_lines(*outline, ops);
    std::string name = prefix_ + std::to_string(procs_.size());
    std::string line = "/" + name + " { newpath";
    for (const auto& o : ops) line += " " + o;
    line += " } bind def";
    defs_.push_back(line);
    procs_[k] = name;
    return name;
  }

  void text(const ir::ShapedText& t) {
    ++facts.text_objects;
    double pen = t.x;
    for (const auto& run : t.runs) {
      auto face = face_of(run.font);
      const double s = run.size / face->upem();
      for (const auto& g : run.glyphs) {
        if (!run.invisible) {
          std::string proc = procedure(run.font, *face, g.gid);
          double tx = pen + g.x_offset * s, ty = t.y + run.rise + g.y_offset * s;
          double k = run.synth_italic ? s * ir::SYNTH_ITALIC_SKEW : 0.0;
          std::string paint = "fill";
          if (run.synth_bold)
            paint = "gsave fill grestore " + fmt(ir::synth_bold_width(run.size) / s) + " setlinewidth 1 setlinejoin stroke";
          body_.push_back("gsave [" + fmt(s) + " 0 " + fmt(k) + " " + fmt(s) + " " + fmt(tx) + " " + fmt(ty) +
                          "] concat " + proc + " " + colour(t.paint.rgb) + " " + paint + " grestore");
          ++facts.outlined_glyphs;
        }
        pen += g.x_advance * s;
      }
    }
  }

  const ir::Page& page_;
  hbshaper::HbFaceProvider& provider_;
  std::string prefix_;
  std::vector<std::string> defs_, body_;
  std::map<std::string, hbshaper::FacePtr> faces_;
  std::map<std::pair<std::string, int64_t>, std::string> procs_;
};

}  // namespace

std::pair<std::string, OverlayFacts> overlay_ps(const ir::Page& page, hbshaper::HbFaceProvider& provider,
                                                const std::string& prefix) {
  ir::validate(page);
  Writer w(page, provider, prefix);
  std::string text = w.run();
  return {text, w.facts};
}

}  // namespace quorvel::rendercore::epswriter
