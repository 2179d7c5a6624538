/*
 * Turns one page tree into a one-page PDF and reports facts about what was written. The work runs
 * in two passes over shared state in Impl. First emit walks the nodes, records operators in a
 * Recorder and notes the glyphs used from each font. Then build_font makes the font objects and
 * settles the character codes, after which serialise writes the recorded operators, text included,
 * and resources builds the matching dictionaries. Translucent groups become nested Recorders that
 * go through the same steps as form XObjects. Streams are compressed last, partly on other
 * threads, and the saved file is read back to be measured and hashed.
 */
#include "quorvel/rendercore/pdf/pdfwriter.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>
#include <variant>

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/strutil.h"
#include "core/threadcache.h"
#include "quorvel/rendercore/codecs/deflate.h"
#include "quorvel/rendercore/codecs/raster.h"
#include "quorvel/rendercore/codecs/rasterio.h"
#include "quorvel/rendercore/pdf/qpdffile.h"
#include "quorvel/rendercore/plan/placement.h"
#include "quorvel/rendercore/text/glyphplan.h"

namespace quorvel::rendercore::pdfwriter {

namespace fs = std::filesystem;
using core::Json;
using QOH = QPDFObjectHandle;

// The three arguments are also kept as structured fields beside the message. The object_id is
// empty when the refused operation belongs to the page itself, as with the page background.
UnsupportedCapability::UnsupportedCapability(const std::string& operation, const std::string& reason,
                                             const std::string& object_id)
    : WriterError("unsupported_capability", "PDF 写入器不支持 " + operation + "（" + reason + "）",
                  Json{{"operation", operation}, {"reason", reason}, {"object_id", object_id}}) {}

Json WriteFacts::to_json() const {
  return Json{{"page", Json::array({width, height})},
              {"fonts", fonts},
              {"text_objects", text_objects},
              {"paths", paths},
              {"groups", groups},
              {"transparency_groups", transparency_groups},
              {"actualtext_spans", actualtext_spans},
              {"notdef_codes", notdef_codes},
              {"imported_pages", imported_pages},
              {"images", images},
              {"sha256", sha256},
              {"bytes", bytes},
              {"versions", versions}};
}

// ------------------------------------------------------------------ numbers

namespace {

// Fixed notation, `decimals` places, correctly rounded, trailing zeros
// and point removed, "-0" as "0".
std::string fixed(double v, int decimals) {
  std::string s;
  core::append_fixed_trimmed(s, v, decimals);
  return s;
}

// A content-stream number appended to `out`.
void append_fmt(std::string& out, double v) {
  // PDF has no syntax for infinities or NaN, so such a value stops the write here instead of
  // producing a stream that readers cannot parse. With four places 12.50 comes out as "12.5" and
  // 0.00001 as "0".
  if (!std::isfinite(v)) throw std::logic_error("非有限数进了内容流: " + ir::repr(v));
  core::append_fixed_trimmed(out, v, 4);
}

}  // namespace

std::string fmt(double v) {
  std::string s;
  append_fmt(s, v);
  return s;
}

namespace {

// Numbers separated by single spaces, appended to `out`.
void append_numbers(std::string& out, std::initializer_list<double> values) {
  bool first = true;
  for (double v : values) {
    if (!first) out.push_back(' ');
    first = false;
    append_fmt(out, v);
  }
}

std::string fmt_rgb(const ir::RGB& c) {
  std::string s;
  append_numbers(s, {c.r, c.g, c.b});
  return s;
}
std::string fmt_matrix(const ir::Matrix& m) {
  std::string s;
  append_numbers(s, {m.a, m.b, m.c, m.d, m.e, m.f});
  return s;
}

// A real in a dictionary or array, at a fixed precision.
QOH real(double v, int decimals = 4) {
  // The same guard as for content streams, placed before the text is formed because newReal
  // receives a finished string.
  if (!std::isfinite(v)) throw std::logic_error("非有限数进了 PDF 对象: " + ir::repr(v));
  return QOH::newReal(fixed(v, decimals));
}

QOH real_array(std::initializer_list<double> values) {
  QOH a = QOH::newArray();
  for (double v : values) a.appendItem(real(v));
  return a;
}

std::string hex_upper(std::string_view bytes) {
  static const char* H = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(H[c >> 4]);
    out.push_back(H[c & 15]);
  }
  return out;
}

// Code points from U+10000 up become a surrogate pair. U+1F600 leaves 0xF600 after the
// subtraction; its upper ten bits give D83D and its lower ten DE00, so the bytes are D8 3D DE 00.
std::string utf16be(std::string_view utf8) {
  std::string out;
  for (char32_t cp : glyphplan::decode_utf8(utf8)) {
    auto unit = [&](uint32_t u) {
      out.push_back(static_cast<char>(u >> 8));
      out.push_back(static_cast<char>(u & 0xFF));
    };
    if (cp >= 0x10000) {
      uint32_t v = cp - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

// A code as at least four upper-case hexadecimal digits ("%04X").
void append_code_hex(std::string& out, uint32_t code) {
  static const char* H = "0123456789ABCDEF";
  char buf[8];
  // Digits are collected lowest first, padded with zeros to four, then copied out in reverse. The
  // do-while makes code 0 yield one digit, so it ends as "0000"; 0x2A becomes "002A". Eight
  // characters are enough for a 32-bit code.
  int n = 0;
  do {
    buf[n++] = H[code & 15];
    code >>= 4;
  } while (code);
  for (int i = n; i < 4; ++i) out += '0';
  while (n) out += buf[--n];
}

std::string code_hex(uint32_t code) {
  std::string s;
  append_code_hex(s, code);
  return s;
}

// PDF operators follow their operands, so the arguments go out before the letter. An op other than
// M, L or C is written as h, the close-path operator.
void append_segments(std::string& out, const std::vector<ir::Segment>& segs) {
  bool first = true;
  for (const auto& s : segs) {
    if (!first) out += ' ';
    first = false;
    for (double v : s.args) {
      append_fmt(out, v);
      out += ' ';
    }
    out += s.op == "M" ? 'm' : s.op == "L" ? 'l' : s.op == "C" ? 'c' : 'h';
  }
}

std::string segments_text(const std::vector<ir::Segment>& segs) {
  std::string out;
  append_segments(out, segs);
  return out;
}

// Alpha rounded to three decimals, as thousandths.
int milli(double alpha) { return static_cast<int>(std::lround(std::strtod(fixed(alpha, 3).c_str(), nullptr) * 1000)); }

Json rect_json(const ir::Rect& r) { return Json::array({r.x, r.y, r.w, r.h}); }
Json matrix_json(const ir::Matrix& m) { return Json::array({m.a, m.b, m.c, m.d, m.e, m.f}); }

// ---------------------------------------------------------------- recorder

struct FontUse;

// A glyph together with the glyphs after it that carry no text of their own; the text of the first
// one stands for all of them. When span is set, the cluster is wrapped in an ActualText span.
struct Cluster {
  size_t begin = 0, end = 0;  // glyph indices [begin, end)
  bool span = false;
  std::string text;
};

// Both pointers are borrowed: run points into the page, use into a FontUse owned by Impl::uses.
struct PendingRun {
  const ir::GlyphRun* run = nullptr;
  FontUse* use = nullptr;
  std::vector<Cluster> clusters;
};

// Text held back from serialising, because the codes of its glyphs are not known until build_font
// has seen every glyph the page uses.
struct PendingText {
  const ir::ShapedText* node = nullptr;
  std::vector<PendingRun> runs;
};

struct Recorder;

// An entry for a recorder's XObject resources. When group is set, object stays empty and bbox
// gives the form's /BBox; otherwise object is used as it is and bbox is not read.
struct XObject {
  std::string name;
  QOH object;                       // a finished XObject, or
  std::unique_ptr<Recorder> group;  // a nested recorder that becomes a transparency-group form
  std::array<double, 4> bbox{};
};

// One content stream in the making, with the resources its operators name. The page has one, and
// each translucent group has its own, because a form looks names up in its own /Resources.
struct Recorder {
  // Kept in drawing order. Strings are finished operators; PendingText is turned into operators by
  // serialise.
  std::vector<std::variant<std::string, PendingText>> ops;
  std::vector<XObject> xobjects;
  std::map<std::string, QOH> extgstates;
  std::set<std::string> fonts;  // IR font resource keys
};

// One font as used by this page. Emission fills text_of, whose keys also decide which glyphs go
// into the subset; build_font then fills code_of, program and type0.
struct FontUse {
  std::string key;       // IR resource key
  hbshaper::FacePtr face;
  std::string name;      // F1, F2, …
  std::map<uint32_t, std::string> text_of;  // face gid → recorded text (ToUnicode)
  std::map<uint32_t, uint32_t> code_of;     // face gid → code in the content stream
  QOH type0;
  // A CFF subset still being made: its codes (the CIDs) are known without
  // it, so it is finished while the content stream is written.
  std::future<hbshaper::SubsetResult> pending_subset;
  // Kept so that finish_fonts can put the bytes of a late subset into a stream the descriptor
  // already refers to.
  QOH program;
  // Position in facts.fonts, through which finish_fonts corrects the size and glyph count of a
  // late subset.
  size_t fact_index = 0;

  // Throws when the glyph was not recorded by note before build_font ran, so a glyph cannot be
  // drawn without being in the subset.
  uint32_t code(uint32_t gid) const { return code_of.at(gid); }
};

struct Opened {
  std::shared_ptr<QPDF> pdf;
};

}  // namespace

// ------------------------------------------------------------------- impl

struct PdfWriter::Impl {
  // Held by reference, as is the provider, so the caller keeps both alive for as long as the
  // writer exists. Recorded text also points into the page.
  const ir::Page& page;
  hbshaper::HbFaceProvider& provider;
  Files files;
  WriteOptions options;

  QPDF pdf;
  // Shared by the Fm, Im and Grp prefixes, so a number is used once across all of them, for
  // example Fm1, Im2, Grp3.
  int name_counter = 0;
  // Held through pointers, so that growing the vector leaves the FontUse addresses in use_by_key,
  // built and PendingRun valid.
  std::vector<std::unique_ptr<FontUse>> uses;  // in order of first use
  std::vector<FontUse*> built;                 // in the order their fonts are built
  std::map<std::string, FontUse*> use_by_key;
  // Keyed by fill and stroke alpha in thousandths.
  std::map<std::pair<int, int>, QOH> gstates;
  std::map<std::pair<std::string, int64_t>, std::pair<QOH, Json>> forms;  // (key, page) → form, facts
  // These stay open until the output is written, because objects copied from them may still draw
  // their stream data from the source document.
  std::map<std::string, std::shared_ptr<QPDF>> sources;  // opened foreign documents, by key
  std::map<std::string, std::pair<QOH, Json>> images;     // key → image XObject, facts
  // Pixels of the images embedded so far. An image placed several times counts once, since
  // image_object answers repeats from its cache.
  int64_t pixels_used = 0;
  int images_embedded = 0;
  WriteFacts facts;
  // The page's check when it runs beside the emission (page_checked).
  std::future<void> page_check;

  Impl(const ir::Page& p, hbshaper::HbFaceProvider& prov, Files f, WriteOptions o)
      : page(o.page_checked ? p : ir::validate(p)), provider(prov), files(std::move(f)), options(o) {
    // With page_checked set, validation still happens but runs beside the emission, and its
    // outcome is collected before saving. With one thread the task is deferred and runs when that
    // outcome is taken. The member options is already set when background() reads it, as members
    // are initialised before the body.
    if (o.page_checked) page_check = std::async(background(), [pg = &p] { ir::validate(*pg); });
    pdf.emptyPDF();
  }

  std::string next_name(const char* prefix) { return prefix + std::to_string(++name_counter); }

  // ------------------------------------------------------------- gstates

  std::string gstate(Recorder& rec, double fill_alpha, double stroke_alpha) {
    // Alphas are rounded to thousandths first, so values that would print alike share one object
    // and one name. A fill of 0.5 and a stroke of 1 give 500 and 1000, hence GS05001000.
    int f = milli(fill_alpha), s = milli(stroke_alpha);
    char name[32];
    std::snprintf(name, sizeof name, "GS%04d%04d", f, s);
    auto it = gstates.find({f, s});
    if (it == gstates.end()) {
      QOH d = QOH::newDictionary();
      d.replaceKey("/Type", QOH::newName("/ExtGState"));
      d.replaceKey("/ca", real(f / 1000.0, 3));
      d.replaceKey("/CA", real(s / 1000.0, 3));
      it = gstates.emplace(std::make_pair(f, s), pdf.makeIndirectObject(d)).first;
    }
    // Registered even when the object already existed: each recorder needs the name in its own
    // resources, while the dictionary itself is shared through one indirect object.
    rec.extgstates[name] = it->second;
    return name;
  }

  // ------------------------------------------------------------ emission

  void check_capabilities(const ir::Node& node) {
    // Called for each node before anything of it is recorded. The first unsupported operation ends
    // the write, reported with the object_id of the node.
    for (const auto& op : ir::operations_of(node)) {
      const auto& cap = ir::capability("pdf", op);
      if (cap.level == ir::CAP_UNSUPPORTED)
        throw UnsupportedCapability(op, cap.reason,
                                    std::visit([](const auto& n) { return n.object_id; }, node.value));
    }
  }

  // The ctm maps the coordinates around this node to the page. Only groups need it, to work out
  // how far the page reaches in their own space.
  void emit(Recorder& rec, const ir::Node& node, const ir::Matrix& ctm) {
    check_capabilities(node);
    if (const auto* p = node.as<ir::Path>()) emit_path(rec, *p);
    else if (const auto* t = node.as<ir::ShapedText>()) emit_text(rec, *t);
    else if (const auto* g = node.as<ir::Group>()) emit_group(rec, *g, ctm);
    else if (const auto* ip = node.as<ir::ImportedPage>()) emit_imported(rec, *ip);
    else if (const auto* im = node.as<ir::Image>()) emit_image(rec, *im);
  }

  void emit_path(Recorder& rec, const ir::Path& p) {
    std::string line = "q";
    // A missing fill or stroke counts as opaque, so a path without translucent paint needs no
    // graphics state.
    double fa = p.fill ? p.fill->alpha : 1.0, sa = p.stroke ? p.stroke->paint.alpha : 1.0;
    if (fa < 1 || sa < 1) line += " /" + gstate(rec, fa, sa) + " gs";
    if (p.fill) line += " " + fmt_rgb(p.fill->rgb) + " rg";
    if (p.stroke) {
      const ir::Stroke& s = *p.stroke;
      // The position in the list is written as the PDF number, so the lists must keep PDF's order:
      // 0 butt, 1 round, 2 square for caps and 0 miter, 1 round, 2 bevel for joins.
      auto pos = [](const auto& list, const std::string& v) {
        return std::find_if(list.begin(), list.end(), [&](const char* x) { return v == x; }) - list.begin();
      };
      line += " " + fmt_rgb(s.paint.rgb) + " RG " + fmt(s.width) + " w " + std::to_string(pos(ir::LINE_CAPS, s.cap)) +
              " J " + std::to_string(pos(ir::LINE_JOINS, s.join)) + " j " + fmt(s.miter_limit) + " M";
      if (!s.dash.empty()) {
        std::string d;
        for (double v : s.dash) d += (d.empty() ? "" : " ") + fmt(v);
        line += " [" + d + "] " + fmt(s.dash_phase) + " d";
      }
    }
    line += ' ';
    append_segments(line, p.segments);
    // The fill rule matters only when there is a fill; the starred operators are the even-odd
    // forms. The final Q undoes colour, width and dash, so nothing reaches the next object.
    bool even = p.fill_rule == "evenodd";
    if (p.fill && p.stroke) line += even ? " B*" : " B";
    else if (p.fill) line += even ? " f*" : " f";
    else line += " S";
    line += " Q";
    rec.ops.emplace_back(std::move(line));
    ++facts.paths;
  }

  std::vector<double> page_rect_in(const ir::Matrix& ctm) const {
    // Takes the page rectangle through the inverse of ctm into the space it maps from, then turns
    // origin and size into the two corners that /BBox expects. Used as a group's bounds, it covers
    // what can show on the page.
    ir::Matrix inv = ir::invert(ctm);
    auto b = placement::visible_box({0, 0, page.width_pt, page.height_pt}, inv);
    return {b.x, b.y, b.x + b.w, b.y + b.h};
  }

  void emit_group(Recorder& rec, const ir::Group& g, const ir::Matrix& ctm) {
    ++facts.groups;
    std::string open = "q";
    // The transform comes before the clip, so the clip path is read in the group's own
    // coordinates. W only marks the path as a clip; the n ends it without painting.
    if (!(g.transform == ir::IDENTITY)) open += "\n" + fmt_matrix(g.transform) + " cm";
    if (g.clip) open += "\n" + segments_text(g.clip->segments) + (g.clip->fill_rule == "evenodd" ? " W* n" : " W n");
    ir::Matrix inner = ir::compose(g.transform, ctm);
    // An opaque group needs no compositing of its own, so its children go straight into the
    // current recorder between q and Q.
    if (g.opacity >= 1) {
      rec.ops.emplace_back(open);
      for (const auto& c : g.children) emit(rec, c, inner);
      rec.ops.emplace_back(std::string("Q"));
      return;
    }
    // The children are recorded apart, so that the opacity applies once to the finished group.
    // Applied to each child instead, overlapping children would show through one another.
    auto nested = std::make_unique<Recorder>();
    nested->ops.emplace_back(open);
    for (const auto& c : g.children) emit(*nested, c, inner);
    nested->ops.emplace_back(std::string("Q"));
    // Measured with the outer ctm, not inner, because the group's transform is written inside the
    // form and the form's space is that of its surroundings.
    auto box = page_rect_in(ctm);
    std::string name = next_name("Grp");
    // Registered with the outer recorder, because the gs operator stands before Do there and not
    // inside the form.
    std::string gs = gstate(rec, g.opacity, g.opacity);
    rec.xobjects.push_back({name, QOH(), std::move(nested), {box[0], box[1], box[2], box[3]}});
    rec.ops.emplace_back("q /" + gs + " gs /" + name + " Do Q");
    ++facts.transparency_groups;
  }

  // ---------------------------------------------------------------- text

  FontUse& font_use(const std::string& key) {
    // Finds the font's record or makes it on first use. The face and its kind are checked before
    // the record is stored, so a refused font leaves no entry behind.
    auto it = use_by_key.find(key);
    if (it != use_by_key.end()) return *it->second;
    const auto& res = std::get<ir::FontResource>(*page.resources.find(key));
    hbshaper::FacePtr face;
    try {
      face = provider.face_by_resource(res);
    } catch (const quorvel::Error& e) {
      // Provider errors are rethrown as a WriterError that keeps their code and names the face, so
      // callers meet one error family.
      throw WriterError("font_identity", e.message(), Json{{"face_id", res.face_id}, {"code", e.code()}});
    }
    if (std::find(ir::FONT_KINDS.begin(), ir::FONT_KINDS.end(), face->kind()) == ir::FONT_KINDS.end())
      throw WriterError("font_format", res.face_id + ": " + face->kind(), Json{{"face_id", res.face_id}});
    auto use = std::make_unique<FontUse>();
    use->key = key;
    use->face = face;
    // Numbered by first use: the first font seen is F1. The order in which fonts are built later
    // does not affect these names.
    use->name = "F" + std::to_string(uses.size() + 1);
    FontUse* raw = use.get();
    uses.push_back(std::move(use));
    use_by_key[key] = raw;
    return *raw;
  }

  // Records the text of a glyph; true when it conflicts with a recorded one.
  static bool note(FontUse& use, uint32_t gid, const std::string& text) {
    // The first non-empty text wins. If glyph 7 is noted with "" and then "a", "a" is kept; a
    // later "b" leaves "a" in place and returns true. ToUnicode can hold one text per code, so the
    // caller has to cover the conflict with an ActualText span.
    auto it = use.text_of.find(gid);
    if (it == use.text_of.end()) {
      use.text_of.emplace(gid, text);
      return false;
    }
    if (text.empty() || text == it->second) return false;
    if (it->second.empty()) {
      it->second = text;
      return false;
    }
    return true;
  }

  void emit_text(Recorder& rec, const ir::ShapedText& t) {
    PendingText pending;
    pending.node = &t;
    for (const auto& run : t.runs) {
      FontUse& use = font_use(run.font);
      rec.fonts.insert(run.font);
      PendingRun pr;
      pr.run = &run;
      pr.use = &use;
      const auto& gl = run.glyphs;
      // Splits the run into clusters. Glyph texts "a", "x", "", "b" give [0,1), [1,3) and [3,4). A
      // run that starts with a textless glyph still gets a cluster there, with empty text, so no
      // glyph is passed over.
      for (size_t i = 0; i < gl.size();) {
        Cluster c;
        c.begin = i;
        size_t j = i + 1;
        while (j < gl.size() && gl[j].text.empty()) ++j;
        c.end = j;
        c.text = gl[i].text;
        // The call is needed for more than its result: it is also what puts the glyph into the
        // subset.
        bool conflict = note(use, static_cast<uint32_t>(gl[i].gid), gl[i].text);
        bool notdef = gl[i].gid == 0;
        for (size_t k = i + 1; k < j; ++k) {
          // Textless glyphs are noted too. Without this they would be absent from the subset and
          // have no code when the text is written.
          note(use, static_cast<uint32_t>(gl[k].gid), "");
          notdef = notdef || gl[k].gid == 0;
        }
        // A span is needed where ToUnicode alone cannot give the text back: several glyphs for one
        // text, or a glyph already tied to another text. A run with its own actual_text gets a
        // single span around it instead.
        c.span = !run.actual_text && !c.text.empty() && (j - i > 1 || conflict);
        // Counted once per cluster, however many of its glyphs have gid 0.
        if (notdef) ++facts.notdef_codes;
        pr.clusters.push_back(std::move(c));
        i = j;
      }
      pending.runs.push_back(std::move(pr));
    }
    rec.ops.emplace_back(std::move(pending));
    ++facts.text_objects;
  }

  // Appends the text object's lines (joined by newlines) to `out`.
  void serialise_text(Recorder& rec, const PendingText& pt, std::string& out) {
    // Needs build_font to have run for the fonts involved, since it asks for their codes. It may
    // add a graphics state to rec, so it has to come before resources(rec).
    const ir::ShapedText& t = *pt.node;
    out += 'q';
    auto line = [&]() -> std::string& {
      out += '\n';
      return out;
    };
    if (t.paint.alpha < 1) line() += "/" + gstate(rec, t.paint.alpha, t.paint.alpha) + " gs";
    line() += "BT";
    append_numbers(line(), {t.paint.rgb.r, t.paint.rgb.g, t.paint.rgb.b});
    out += " rg";
    // Distance covered so far along the line, carried across runs because each run sets its
    // position afresh.
    double pen = 0;
    for (const auto& pr : pt.runs) {
      const ir::GlyphRun& run = *pr.run;
      const hbshaper::HbFace& face = *pr.use->face;
      const double upem = face.upem();
      // Converts font units to the thousandths of the font size that TJ adjustments are given in.
      const double k = 1000.0 / upem;
      line() += '/';
      out += pr.use->name;
      out += ' ';
      append_fmt(out, run.size);
      out += " Tf";
      // Writes the text matrix 1 0 skew 1 x y. The third number slants a synthetic italic, and x
      // is absolute, so rounding in one run's adjustments does not shift the next run.
      line() += "1 0 ";
      append_numbers(out, {run.synth_italic ? ir::SYNTH_ITALIC_SKEW : 0.0});
      out += " 1 ";
      append_numbers(out, {t.x + pen, t.y});
      out += " Tm";
      // The rendering mode outlives a run inside the same text object, so a run that changes it
      // has to put it back to 0 at its end.
      bool reset = run.invisible || run.synth_bold;
      if (run.invisible) {
        // Mode 3 neither fills nor strokes, yet the text can still be selected and searched. It
        // takes precedence over synthetic bold.
        line() += "3 Tr";
      } else if (run.synth_bold) {
        // Synthetic bold is mode 2, fill then stroke. The stroke colour is set to the fill colour
        // so that the outline only thickens the glyph.
        append_numbers(line(), {t.paint.rgb.r, t.paint.rgb.g, t.paint.rgb.b});
        out += " RG ";
        append_fmt(out, ir::synth_bold_width(run.size));
        out += " w 1 j 2 Tr";
      }
      // Empty at the start of a run, so the first set_rise writes Ts even for 0 and clears what
      // the previous run left behind.
      std::optional<double> rise;
      std::string tj;  // the pending TJ array's items, space-separated
      auto item = [&]() -> std::string& {
        if (!tj.empty()) tj += ' ';
        return tj;
      };
      // Writes the collected items as one TJ. It has to run before an operator that must not
      // affect glyphs already collected, such as Ts, BDC or EMC.
      auto flush = [&] {
        if (tj.empty()) return;
        line() += '[';
        out += tj;
        out += "] TJ";
        tj.clear();
      };
      auto set_rise = [&](double r) {
        // Glyphs at the same height stay in one TJ array; only a real change of rise breaks it.
        if (!rise || std::fabs(*rise - r) > 1e-6) {
          flush();
          append_fmt(line(), r);
          out += " Ts";
          rise = r;
        }
      };
      // TJ numbers move the pen backwards. With 1000 units per em, x_offset 50, font advance 600
      // and x_advance 580, it writes -50 to shift right, then the glyph, then 70 to step back: 50
      // + 600 - 70 = 580.
      auto put = [&](const ir::Glyph& g) {
        uint32_t gid = static_cast<uint32_t>(g.gid);
        if (g.x_offset != 0) append_fmt(item(), -g.x_offset * k);
        item() += '<';
        append_code_hex(tj, pr.use->code(gid));
        tj += '>';
        double adj = (face.advance(gid) + g.x_offset - g.x_advance) * k;
        // A difference of up to a hundredth of a thousandth of the size is dropped, which keeps
        // well-fitting glyphs free of extra numbers.
        if (std::fabs(adj) > 0.01) append_fmt(item(), adj);
        // The advance wanted by the layout, not the font's own, in text space. An x_advance of 580
        // at size 12 and 1000 units per em adds 6.96.
        pen += g.x_advance * run.size / upem;
      };
      auto span_open = [&](const std::string& text) {
        // FEFF is the byte order mark that tells readers the string is UTF-16BE. Every opened span
        // must be closed by an EMC after a flush, or later text would count as part of it.
        line() += "/Span <</ActualText <FEFF" + hex_upper(utf16be(text)) + ">>> BDC";
        ++facts.actualtext_spans;
      };
      if (run.actual_text) {
        // Rise and pending glyphs are settled before the span opens, so that only this run's
        // glyphs fall inside it.
        set_rise(run.rise);
        flush();
        span_open(*run.actual_text);
        for (const auto& g : run.glyphs) put(g);
        flush();
        line() += "EMC";
        if (reset) line() += "0 Tr";
        continue;
      }
      for (const auto& c : pr.clusters) {
        if (c.span) {
          // The first glyph's vertical offset holds for the whole cluster, which keeps the
          // cluster's glyphs together in one TJ inside the span.
          set_rise(run.rise + run.glyphs[c.begin].y_offset * run.size / upem);
          flush();
          span_open(c.text);
          for (size_t i = c.begin; i < c.end; ++i) put(run.glyphs[i]);
          flush();
          line() += "EMC";
        } else {
          for (size_t i = c.begin; i < c.end; ++i) {
            // A y_offset of 100 with 1000 units per em at size 12 raises the glyph by 1.2 on top
            // of the run's own rise.
            set_rise(run.rise + run.glyphs[i].y_offset * run.size / upem);
            put(run.glyphs[i]);
          }
        }
      }
      flush();
      if (reset) line() += "0 Tr";
    }
    line() += "ET";
    line() += "Q";
  }

  // ------------------------------------------------------------- sources

  const std::string& source_bytes(const std::string& key, const ir::FileResource& fr, const std::string& object_id) {
    auto it = files.find(key);
    if (it == files.end() || !it->second)
      throw WriterError("source_bytes_missing", key + ": 没有交进来字节（files 里没有这个 key）",
                        Json{{"resource", key}, {"object_id", object_id}});
    // The bytes must hash to the digest in the page's resource, so a file that changed since the
    // page was made is refused rather than drawn. The returned reference points at data held
    // through files.
    std::string digest = core::sha256_hex(*it->second);
    if (digest != fr.sha256)
      throw WriterError("source_identity",
                        fr.source_id + ": 字节 sha256 " + digest.substr(0, 12) + " 与资源身份 " +
                            fr.sha256.substr(0, 12) + " 不符",
                        Json{{"resource", key}, {"object_id", object_id}, {"figure", fr.source_id}});
    return *it->second;
  }

  [[noreturn]] static void unreadable(const ir::FileResource& fr, const std::string& object_id, const std::string& why,
                                      const std::string& message, Json extra = Json::object()) {
    // An entry in extra replaces a standard one of the same name. The function always throws, so
    // callers need no return after it.
    Json params{{"figure", fr.source_id}, {"object_id", object_id}, {"why", why}};
    for (auto it = extra.begin(); it != extra.end(); ++it) params[it.key()] = it.value();
    throw WriterError("source_unreadable", message, params);
  }

  std::pair<QOH, Json>& foreign_form(const std::string& key, const ir::ImportedPage& ip) {
    // Two levels of reuse: the finished form is kept per resource and page, the opened document
    // per resource. Placing the same page again shares one form, and a second page of the same
    // file needs no second parse.
    auto fit = forms.find({key, ip.page_index});
    if (fit != forms.end()) return fit->second;
    const auto& fr = std::get<ir::FileResource>(*page.resources.find(key));
    const std::string& bytes = source_bytes(key, fr, ip.object_id);
    // This creates an empty entry that is filled only after the document has opened, so a failed
    // open is not taken for a usable document.
    auto& src = sources[key];
    if (!src) {
      auto doc = std::make_shared<QPDF>();
      doc->setSuppressWarnings(true);
      try {
        // The document reads from this memory without copying it, so the bytes have to stay in
        // place as long as the document is in use.
        doc->processMemoryFile(fr.source_id.c_str(), bytes.data(), bytes.size());
      } catch (const QPDFExc& e) {
        if (e.getErrorCode() == qpdf_e_password)
          unreadable(fr, ip.object_id, "encrypted", fr.source_id + ": 源 PDF 加密，本轮不打开加密文件");
        unreadable(fr, ip.object_id, "broken", fr.source_id + ": 源 PDF 打不开: " + e.what());
      } catch (const std::exception& e) {
        unreadable(fr, ip.object_id, "broken", fr.source_id + ": 源 PDF 打不开: " + e.what());
      }
      src = doc;
    }
    std::vector<QPDFPageObjectHelper> pages;
    try {
      pages = QPDFPageDocumentHelper(*src).getAllPages();
    } catch (const std::exception& e) {
      unreadable(fr, ip.object_id, "broken", fr.source_id + ": 源 PDF 打不开: " + e.what());
    }
    // The index counts from zero: a document of three pages has 0 to 2, and 3 is refused.
    if (ip.page_index >= static_cast<int64_t>(pages.size()))
      unreadable(fr, ip.object_id, "page_index",
                 fr.source_id + ": 只有 " + std::to_string(pages.size()) + " 页，没有第 " +
                     std::to_string(ip.page_index) + " 页");
    QOH copied;
    try {
      QPDFPageObjectHelper pg = pages[static_cast<size_t>(ip.page_index)];
      // The argument true makes qpdf express page rotation and user unit in the form's /Matrix,
      // which emit_imported then takes into account.
      QOH form = pg.getFormXObjectForPage(true);
      // Done before the copy, so that the copied form already carries the encoding it is to keep.
      keep_source_encoding(pg, form);
      copied = pdf.copyForeignObject(form);
    } catch (const WriterError&) {
      throw;
    } catch (const std::exception& e) {
      unreadable(fr, ip.object_id, "import", fr.source_id + ": 页面导入失败: " + e.what());
    }
    return forms.emplace(std::make_pair(key, ip.page_index), std::make_pair(copied, Json::object())).first->second;
  }

  // A single filtered content stream keeps its own encoded bytes instead of
  // the decoded copy the conversion made.
  static void keep_source_encoding(QPDFPageObjectHelper& pg, QOH& form) {
    try {
      QOH contents = pg.getObjectHandle().getKey("/Contents");
      // A one-element array is treated like a single stream. Several streams are joined by the
      // conversion, and no single encoded original could stand in for that.
      if (contents.isArray()) {
        if (contents.getArrayNItems() != 1) return;
        contents = contents.getArrayItem(0);
      }
      if (!contents.isStream()) return;
      QOH dict = contents.getDict();
      if (!dict.hasKey("/Filter")) return;
      auto decoded = contents.getStreamData(qpdf_dl_all);
      auto form_data = form.getStreamData(qpdf_dl_all);
      // The original bytes are put back only if they decode to exactly what the form holds;
      // otherwise the swap could change the drawing.
      if (decoded->getSize() != form_data->getSize() ||
          std::memcmp(decoded->getBuffer(), form_data->getBuffer(), decoded->getSize()) != 0)
        return;
      auto raw = contents.getRawStreamData();
      std::string raw_bytes(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
      QOH parms = dict.hasKey("/DecodeParms") ? dict.getKey("/DecodeParms") : QOH::newNull();
      // Filter and parameters go along with the raw bytes, since these can be decoded only with
      // them. Because the form then has a /Filter, compress_all leaves it alone.
      form.replaceStreamData(raw_bytes, dict.getKey("/Filter"), parms);
    } catch (const std::exception&) {
      // Anything unexpected leaves the form as the conversion made it.
    }
  }

  static std::array<double, 4> numbers4(QOH arr) {
    std::array<double, 4> out{};
    for (int i = 0; i < 4; ++i) out[i] = arr.getArrayItem(i).getNumericValue();
    return out;
  }

  void emit_imported(Recorder& rec, const ir::ImportedPage& ip) {
    const auto& fr = std::get<ir::FileResource>(*page.resources.find(ip.resource));
    QOH form = foreign_form(ip.resource, ip).first;
    QOH dict = form.getDict();
    std::array<double, 4> bbox{};
    std::optional<ir::Matrix> fm;
    try {
      bbox = numbers4(dict.getKey("/BBox"));
      if (dict.hasKey("/Matrix")) {
        QOH m = dict.getKey("/Matrix");
        fm = ir::Matrix{m.getArrayItem(0).getNumericValue(), m.getArrayItem(1).getNumericValue(),
                        m.getArrayItem(2).getNumericValue(), m.getArrayItem(3).getNumericValue(),
                        m.getArrayItem(4).getNumericValue(), m.getArrayItem(5).getNumericValue()};
      }
    } catch (const std::exception& e) {
      unreadable(fr, ip.object_id, "degenerate_box", fr.source_id + ": 源页可见框退化 ?（页盒零宽 / 零高）");
    }
    ir::Rect vis = placement::visible_box(bbox, fm);
    // The sizes are tested as "not greater than zero", which refuses negative sizes as well as
    // zero. A box without area could not be scaled to a target rectangle.
    if (!std::isfinite(vis.x) || !std::isfinite(vis.y) || !std::isfinite(vis.w) || !std::isfinite(vis.h) ||
        !(vis.w > 0) || !(vis.h > 0))
      unreadable(fr, ip.object_id, "degenerate_box",
                 fr.source_id + ": 源页可见框退化 " + ir::repr(std::vector<double>{vis.x, vis.y, vis.w, vis.h}) +
                     "（页盒零宽 / 零高）");
    auto pl = placement::place(vis, ip.rect, ip.crop, ip.rotate_cw_deg, ip.flip_h, ip.flip_v);
    std::string fm_name = next_name("Fm");
    // The placement matrix comes first, so the clip rectangle is given in the visible box's
    // coordinates rather than the page's.
    std::string line = "q " + fmt_matrix(pl.matrix) + " cm " + fmt(pl.clip.x) + " " + fmt(pl.clip.y) + " " +
                       fmt(pl.clip.w) + " " + fmt(pl.clip.h) + " re W n /" + fm_name + " Do Q";
    Json fact{{"object_id", ip.object_id},
              {"resource", ip.resource},
              {"page_index", ip.page_index},
              {"bbox", Json::array({bbox[0], bbox[1], bbox[2], bbox[3]})},
              {"form_matrix", fm ? matrix_json(*fm) : Json(nullptr)},
              {"visible", rect_json(vis)},
              {"clip", rect_json(pl.clip)},
              {"matrix", matrix_json(pl.matrix)},
              {"rect", rect_json(ip.rect)},
              {"crop", ip.crop ? rect_json(*ip.crop) : Json(nullptr)},
              {"rotate_cw_deg", ip.rotate_cw_deg},
              {"flip_h", ip.flip_h},
              {"flip_v", ip.flip_v},
              {"opacity", ip.opacity},
              {"transparency_group", ip.opacity < 1}};
    if (ip.opacity >= 1) {
      rec.xobjects.push_back({fm_name, form, nullptr, {}});
      rec.ops.emplace_back(std::move(line));
    } else {
      // For a translucent page the clip and the Do move into a wrapper group. The form is
      // registered with the wrapper, because its name is looked up there; the outer recorder knows
      // only the group, and pl.bbox bounds it.
      auto wrapper = std::make_unique<Recorder>();
      wrapper->xobjects.push_back({fm_name, form, nullptr, {}});
      wrapper->ops.emplace_back(std::move(line));
      std::string grp = next_name("Grp");
      std::string gs = gstate(rec, ip.opacity, ip.opacity);
      rec.xobjects.push_back({grp, QOH(), std::move(wrapper), pl.bbox});
      rec.ops.emplace_back("q /" + gs + " gs /" + grp + " Do Q");
      ++facts.transparency_groups;
      fact["group"] = grp;
    }
    facts.imported_pages.push_back(std::move(fact));
  }

  std::pair<QOH, Json>& image_object(const std::string& key, const ir::Image& im) {
    // One XObject per resource, however often it is placed, so repeats cost neither decoding nor
    // pixel budget.
    auto it = images.find(key);
    if (it != images.end()) return it->second;
    const auto& fr = std::get<ir::FileResource>(*page.resources.find(key));
    const std::string& bytes = source_bytes(key, fr, im.object_id);
    QOH stream;
    Json fact;
    try {
      // The size comes from the header, so both budgets are applied before any pixels are decoded.
      // The product is formed in 64 bits, as two large int sides could overflow.
      auto [w, h] = rasterio::header_size(bytes, fr.kind);
      int64_t px = int64_t(w) * int64_t(h);
      if (px > SOURCE_MAX_PIXELS)
        unreadable(fr, im.object_id, "raster_too_large",
                   fr.source_id + ": " + std::to_string(w) + "×" + std::to_string(h) + " > 像素预算 64000000");
      // The second limit covers the whole document. With the 64 and 160 million named in the
      // messages, three images of 60 million each pass the first test, but the third would bring
      // the sum to 180 million and is refused.
      if (pixels_used + px > DOCUMENT_MAX_PIXELS)
        unreadable(fr, im.object_id, "raster_budget_exceeded",
                   fr.source_id + ": 本文档位图像素累计 " + std::to_string(pixels_used + px) + " > 预算 160000000（已嵌 " +
                       std::to_string(images_embedded) + " 张）",
                   Json{{"pixels_used", pixels_used}, {"pixels_wanted", px}});
      pixels_used += px;
      ++images_embedded;
      QOH d = QOH::newDictionary();
      d.replaceKey("/Type", QOH::newName("/XObject"));
      d.replaceKey("/Subtype", QOH::newName("/Image"));
      auto jpeg = rasterio::jpeg_passthrough(bytes, fr.kind, SOURCE_MAX_PIXELS);
      if (jpeg) {
        // A JPEG that can be passed through goes in byte for byte, which avoids a second loss of
        // quality. Its /DCTDecode filter also keeps compress_all away from it.
        stream = QOH::newStream(&pdf, bytes);
        d.replaceKey("/Width", QOH::newInteger(jpeg->width));
        d.replaceKey("/Height", QOH::newInteger(jpeg->height));
        d.replaceKey("/ColorSpace", QOH::newName(jpeg->components == 3 ? "/DeviceRGB" : "/DeviceGray"));
        d.replaceKey("/BitsPerComponent", QOH::newInteger(8));
        d.replaceKey("/Filter", QOH::newName("/DCTDecode"));
        fact = Json{{"width", jpeg->width}, {"height", jpeg->height}, {"channels", jpeg->components},
                    {"encoding", "dct"}, {"smask", false}};
      } else {
        RasterBuffer buf = rasterio::decode(bytes, fr.kind, SOURCE_MAX_PIXELS);
        auto [rgb, alpha] = buf.split_alpha();
        // Raw samples without a filter; compress_all compresses them along with the other plain
        // streams.
        stream = QOH::newStream(&pdf, rgb);
        d.replaceKey("/Width", QOH::newInteger(buf.width()));
        d.replaceKey("/Height", QOH::newInteger(buf.height()));
        d.replaceKey("/ColorSpace", QOH::newName("/DeviceRGB"));
        d.replaceKey("/BitsPerComponent", QOH::newInteger(8));
        if (alpha) {
          // PDF keeps transparency apart from colour, so the alpha channel becomes a grey image of
          // the same size, attached as soft mask.
          QOH mask = QOH::newStream(&pdf, *alpha);
          QOH md = mask.getDict();
          md.replaceKey("/Type", QOH::newName("/XObject"));
          md.replaceKey("/Subtype", QOH::newName("/Image"));
          md.replaceKey("/Width", QOH::newInteger(buf.width()));
          md.replaceKey("/Height", QOH::newInteger(buf.height()));
          md.replaceKey("/ColorSpace", QOH::newName("/DeviceGray"));
          md.replaceKey("/BitsPerComponent", QOH::newInteger(8));
          d.replaceKey("/SMask", mask);
        }
        fact = Json{{"width", buf.width()},   {"height", buf.height()}, {"channels", buf.channels()},
                    {"encoding", "flate"},     {"smask", alpha.has_value()},
                    {"dpi", buf.dpi() ? Json(*buf.dpi()) : Json(nullptr)}};
      }
      QOH sd = stream.getDict();
      // The entries are added to the stream's own dictionary one at a time, as they were collected
      // in d before the stream existed.
      for (const auto& k : d.getKeys()) sd.replaceKey(k, d.getKey(k));
    } catch (const rasterio::RasterDecodeError& e) {
      // Decoder errors get the same shape as other source errors, with the decoder's code as the
      // reason.
      unreadable(fr, im.object_id, e.code(), fr.source_id + ": " + e.message());
    }
    return images.emplace(key, std::make_pair(stream, fact)).first->second;
  }

  void emit_image(Recorder& rec, const ir::Image& im) {
    auto& [obj, xfact] = image_object(im.resource, im);
    // PDF draws an image into the unit square, so that square is what gets placed, whatever the
    // pixel size.
    auto pl = placement::place({0, 0, 1, 1}, im.rect, im.crop, im.rotate_cw_deg, im.flip_h, im.flip_v);
    std::string name = next_name("Im");
    std::string line = "q";
    // An image is a single object, so its opacity can be set directly and no transparency group is
    // needed.
    if (im.opacity < 1) line += " /" + gstate(rec, im.opacity, im.opacity) + " gs";
    line += " " + fmt_matrix(pl.matrix) + " cm " + fmt(pl.clip.x) + " " + fmt(pl.clip.y) + " " + fmt(pl.clip.w) + " " +
            fmt(pl.clip.h) + " re W n /" + name + " Do Q";
    rec.xobjects.push_back({name, obj, nullptr, {}});
    rec.ops.emplace_back(std::move(line));
    // Copied, because the cached facts are shared by all placements of the image while the fields
    // added below belong to this one.
    Json fact = xfact;
    fact["object_id"] = im.object_id;
    fact["resource"] = im.resource;
    fact["matrix"] = matrix_json(pl.matrix);
    fact["clip"] = rect_json(pl.clip);
    fact["rect"] = rect_json(im.rect);
    fact["opacity"] = im.opacity;
    fact["rotate_cw_deg"] = im.rotate_cw_deg;
    fact["flip_h"] = im.flip_h;
    fact["flip_v"] = im.flip_v;
    facts.images.push_back(std::move(fact));
  }

  // --------------------------------------------------------------- fonts

  static std::string subset_tag(const std::set<uint32_t>& gids) {
    // The tag depends only on which glyphs are used. The set is sorted, so glyphs 0, 3 and 17
    // always hash as "0,3,17". Each of the first six digest bytes picks a letter: 27 % 26 is 1,
    // hence B. The unsigned cast keeps the remainder from being negative.
    std::string text;
    for (uint32_t g : gids) text += (text.empty() ? "" : ",") + std::to_string(g);
    std::string digest = core::sha256_raw(text);
    std::string tag;
    for (int i = 0; i < 6; ++i) tag.push_back(static_cast<char>('A' + static_cast<unsigned char>(digest[i]) % 26));
    return tag;
  }

  static std::string tounicode(const FontUse& use) {
    std::vector<std::pair<uint32_t, std::string>> entries;
    for (const auto& [gid, text] : use.text_of) entries.emplace_back(use.code(gid), text);
    // Sorted by code, because text_of is ordered by the face's glyph ids and the codes may run
    // differently.
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> lines{"/CIDInit /ProcSet findresource begin",
                                   "12 dict begin",
                                   "begincmap",
                                   "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def",
                                   "/CMapName /Adobe-Identity-UCS def",
                                   "/CMapType 2 def",
                                   "1 begincodespacerange",
                                   "<0000> <FFFF>",
                                   "endcodespacerange"};
    // A CMap allows at most 100 entries in one bfchar block, so 250 entries become blocks of 100,
    // 100 and 50.
    for (size_t i = 0; i < entries.size(); i += 100) {
      size_t n = std::min<size_t>(100, entries.size() - i);
      lines.push_back(std::to_string(n) + " beginbfchar");
      for (size_t j = i; j < i + n; ++j)
        lines.push_back("<" + code_hex(entries[j].first) + "> <" + hex_upper(utf16be(entries[j].second)) + ">");
      lines.push_back("endbfchar");
    }
    for (const char* l : {"endcmap", "CMapName currentdict /CMap defineresource pop", "end", "end"}) lines.push_back(l);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  void build_font(FontUse& use) {
    const hbshaper::HbFace& face = *use.face;
    std::set<uint32_t> gids;
    // Textless glyphs count as well: the keys of text_of are the complete set of glyphs drawn.
    for (const auto& [gid, text] : use.text_of) gids.insert(gid);
    bool cff = face.kind() == "cff-cid";
    hbshaper::SubsetResult sub;
    if (cff) {
      // The task gets its own copy of gids, since the local set is gone before it may finish. The
      // face is taken by reference and stays alive through use.face.
      use.pending_subset = std::async(background(), [&face, gids] { return face.subset(gids); });
      for (uint32_t g : gids) use.code_of[g] = face.cid_of(g);
    } else {
      // Here the codes are the glyph numbers inside the subset, so the subset has to be finished
      // before anything can be written with it.
      sub = face.subset(gids);
      for (uint32_t g : gids) use.code_of[g] = sub.remap.at(g);
    }
    const ir::FontResource& res = face.resource();
    std::string base = "/" + subset_tag(gids) + "+" + res.postscript_name;

    auto m = face.descriptor_metrics();
    QOH desc = QOH::newDictionary();
    desc.replaceKey("/Type", QOH::newName("/FontDescriptor"));
    desc.replaceKey("/FontName", QOH::newName(base));
    desc.replaceKey("/Flags", QOH::newInteger(m.flags));
    QOH bbox = QOH::newArray();
    for (auto v : m.bbox) bbox.appendItem(QOH::newInteger(v));
    desc.replaceKey("/FontBBox", bbox);
    desc.replaceKey("/ItalicAngle", real(m.italic_angle));
    desc.replaceKey("/Ascent", QOH::newInteger(m.ascent));
    desc.replaceKey("/Descent", QOH::newInteger(m.descent));
    desc.replaceKey("/CapHeight", QOH::newInteger(m.cap_height));
    desc.replaceKey("/StemV", QOH::newInteger(m.stem_v));
    QOH program = QOH::newStream(&pdf, sub.program);  // a pending CFF subset's bytes come later
    use.program = program;
    if (cff) {
      program.getDict().replaceKey("/Subtype", QOH::newName("/CIDFontType0C"));
      desc.replaceKey("/FontFile3", program);
    } else {
      // Length1 is the length of the TrueType program before compression, so it stays right when
      // compress_all replaces the stream's data.
      program.getDict().replaceKey("/Length1", QOH::newInteger(static_cast<long long>(sub.program.size())));
      desc.replaceKey("/FontFile2", program);
    }
    QOH widths = QOH::newArray();
    std::map<uint32_t, uint32_t> by_code;
    for (uint32_t g : gids) by_code[use.code(g)] = g;
    for (const auto& [code, gid] : by_code) {
      // Each code gets its own pair in /W, a start code and a one-element list, in ascending
      // order. An advance of 1229 with 2048 units per em is written as 600.098.
      widths.appendItem(QOH::newInteger(code));
      QOH w = QOH::newArray();
      w.appendItem(real(face.advance(gid) * 1000.0 / face.upem(), 3));
      widths.appendItem(w);
    }
    QOH info = QOH::newDictionary();
    info.replaceKey("/Registry", QOH::newString("Adobe"));
    info.replaceKey("/Ordering", QOH::newString("Identity"));
    info.replaceKey("/Supplement", QOH::newInteger(0));
    QOH cid = QOH::newDictionary();
    cid.replaceKey("/Type", QOH::newName("/Font"));
    cid.replaceKey("/Subtype", QOH::newName(cff ? "/CIDFontType0" : "/CIDFontType2"));
    // The code equals the glyph number in the subset, so no mapping table is needed.
    if (!cff) cid.replaceKey("/CIDToGIDMap", QOH::newName("/Identity"));
    cid.replaceKey("/BaseFont", QOH::newName(base));
    cid.replaceKey("/CIDSystemInfo", info);
    cid.replaceKey("/FontDescriptor", pdf.makeIndirectObject(desc));
    cid.replaceKey("/DW", QOH::newInteger(1000));
    cid.replaceKey("/W", widths);
    std::string cmap = tounicode(use);
    QOH tu = QOH::newStream(&pdf, cmap);
    QOH descendants = QOH::newArray();
    descendants.appendItem(pdf.makeIndirectObject(cid));
    QOH t0 = QOH::newDictionary();
    t0.replaceKey("/Type", QOH::newName("/Font"));
    t0.replaceKey("/Subtype", QOH::newName("/Type0"));
    t0.replaceKey("/BaseFont", QOH::newName(base));
    // Identity-H reads two bytes as the CID itself, which is why the text shows each code as at
    // least four hex digits.
    t0.replaceKey("/Encoding", QOH::newName("/Identity-H"));
    t0.replaceKey("/DescendantFonts", descendants);
    t0.replaceKey("/ToUnicode", tu);
    use.type0 = pdf.makeIndirectObject(t0);
    int entries = 0;
    for (const auto& [gid, text] : use.text_of) entries += text.empty() ? 0 : 1;
    use.fact_index = facts.fonts.size();
    // For a CFF font the subset's glyph count and program size are not known yet; finish_fonts
    // overwrites both.
    facts.fonts.push_back(Json{{"resource", use.name},
                               {"face_id", res.face_id},
                               {"sha256", res.sha256},
                               {"kind", face.kind()},
                               {"base_font", base.substr(1)},
                               {"glyphs_in_source", face.glyph_count()},
                               {"glyphs_in_subset", sub.glyph_count},
                               {"used_glyphs", static_cast<int64_t>(gids.size())},
                               {"font_program_bytes", static_cast<int64_t>(sub.program.size())},
                               {"tounicode_entries", entries}});
  }

  // Runs on a thread of its own when one can be started (and the writer
  // may use more than one), else when its result is taken.
  std::launch background() const {
    return options.threads == 1 ? std::launch::deferred : std::launch::async | std::launch::deferred;
  }

  // Takes up the CFF subsets made while the content stream was written,
  // in the order the fonts were built.
  void finish_fonts() {
    for (FontUse* u : built) {
      // Only CFF fonts have a pending subset. Taking its result waits for the task and rethrows
      // its error.
      if (!u->pending_subset.valid()) continue;
      hbshaper::SubsetResult sub = u->pending_subset.get();
      // Has to happen before compress_all reads the streams, or the font program would still be
      // empty. It is stored without a filter so that it is compressed there.
      u->program.replaceStreamData(sub.program, QOH::newNull(), QOH::newNull());
      Json& fact = facts.fonts[u->fact_index];
      fact["glyphs_in_subset"] = sub.glyph_count;
      fact["font_program_bytes"] = static_cast<int64_t>(sub.program.size());
    }
  }

  // -------------------------------------------------------- serialising

  // The stream's text; with `pieces`, each 64 KiB of it is handed over as
  // soon as it is written.
  std::string serialise(Recorder& rec, deflate::PieceCompressor* pieces = nullptr) {
    constexpr size_t PIECE = 65536;
    std::string out;
    size_t handed = 0;
    for (auto& op : rec.ops) {
      if (auto* s = std::get_if<std::string>(&op)) out += *s;
      else serialise_text(rec, std::get<PendingText>(op), out);
      out += "\n";
      // Checked after whole operations, so a piece can be longer than 64 KiB when one operation is
      // long. Once the compressor has given up, copying pieces for it would be wasted work.
      if (pieces && out.size() - handed >= PIECE && !pieces->gave_up()) {
        pieces->feed(out.substr(handed));
        handed = out.size();
      }
    }
    if (pieces && handed < out.size()) pieces->feed(out.substr(handed));
    return out;
  }

  QOH resources(Recorder& rec) {
    QOH res = QOH::newDictionary();
    if (!rec.xobjects.empty()) {
      QOH x = QOH::newDictionary();
      // Nested groups are turned into forms here, and group_form calls this method again for their
      // own resources, so any depth of nesting is handled. The fonts must have been built, as
      // type0 is read below.
      for (auto& xo : rec.xobjects) x.replaceKey("/" + xo.name, xo.group ? group_form(*xo.group, xo.bbox) : xo.object);
      res.replaceKey("/XObject", x);
    }
    if (!rec.extgstates.empty()) {
      QOH g = QOH::newDictionary();
      for (auto& [name, obj] : rec.extgstates) g.replaceKey("/" + name, obj);
      res.replaceKey("/ExtGState", g);
    }
    if (!rec.fonts.empty()) {
      QOH f = QOH::newDictionary();
      for (const auto& key : rec.fonts) {
        FontUse* use = use_by_key.at(key);
        f.replaceKey("/" + use->name, use->type0);
      }
      res.replaceKey("/Font", f);
    }
    return res;
  }

  QOH group_form(Recorder& rec, const std::array<double, 4>& bbox) {
    std::string content = serialise(rec);  // before the resources: text adds its gstates
    QOH form = QOH::newStream(&pdf, content);
    QOH d = form.getDict();
    d.replaceKey("/Type", QOH::newName("/XObject"));
    d.replaceKey("/Subtype", QOH::newName("/Form"));
    d.replaceKey("/BBox", real_array({bbox[0], bbox[1], bbox[2], bbox[3]}));
    d.replaceKey("/Resources", resources(rec));
    QOH g = QOH::newDictionary();
    g.replaceKey("/S", QOH::newName("/Transparency"));
    g.replaceKey("/CS", QOH::newName("/DeviceRGB"));
    // Isolated and not knockout: the children blend with one another on an empty backdrop, and the
    // result is then laid on the page as one image with the group's opacity.
    g.replaceKey("/I", QOH::newBool(true));
    g.replaceKey("/K", QOH::newBool(false));
    d.replaceKey("/Group", g);
    return form;
  }

  // Compresses every stream that is not yet filtered. `early` is the
  // compression of one of them (the page's content stream) already under
  // way: the same call, started before the fonts were finished.
  void compress_all(QPDFObjGen early_stream, std::future<std::string>* early) {
    // The data is an own copy behind a shared pointer, so worker threads read plain bytes and do
    // not touch the qpdf objects.
    struct Candidate {
      QOH stream;
      std::shared_ptr<const std::string> data;
    };
    std::vector<Candidate> todo;
    std::optional<size_t> early_at;
    for (QOH obj : pdf.getAllObjects()) {
      if (!obj.isStream()) continue;
      QOH d = obj.getDict();
      // Streams with a filter are already encoded, such as JPEG images and imported pages that
      // kept their source bytes.
      if (d.hasKey("/Filter")) continue;
      // Metadata stays uncompressed, so tools that scan for it as plain text can find it.
      if (d.hasKey("/Type") && d.getKey("/Type").isName() && d.getKey("/Type").getName() == "/Metadata") continue;
      auto raw = obj.getRawStreamData();
      if (raw->getSize() < COMPRESS_MIN_BYTES) continue;
      if (early && obj.getObjGen() == early_stream) early_at = todo.size();
      todo.push_back({obj, std::make_shared<const std::string>(reinterpret_cast<const char*>(raw->getBuffer()),
                                                               raw->getSize())});
    }
    int threads = options.threads > 0 ? options.threads : deflate::workers();
    size_t next = 0;
    deflate::OrderedMap results(
        [&]() -> std::optional<deflate::OrderedPool::Task> {
          // Leaves out the stream whose compression is already under way. When there is none,
          // early_at is empty and compares unequal to every index.
          if (next == early_at) ++next;
          if (next >= todo.size()) return std::nullopt;
          auto data = todo[next++].data;
          // Large streams are cut into blocks inside zlib_compress; those run
          // on the calling pool's thread one after the other.
          return [data, level = options.level] { return deflate::zlib_compress(*data, level, 1); };
        },
        0, threads);
    for (size_t i = 0; i < todo.size(); ++i) {
      // Relies on results arriving in the order the tasks were handed out. With four streams and
      // early_at 1, the tasks are 0, 2 and 3; index 1 takes the early result and the others take
      // the next one in turn.
      auto z = i == early_at ? std::optional<std::string>(early->get()) : results.next();
      if (!z) throw std::logic_error("compression ended early");
      // A result that is not smaller is dropped, and the stream stays as it was, without a filter.
      if (z->size() < todo[i].data->size())
        todo[i].stream.replaceStreamData(*z, QOH::newName("/FlateDecode"), QOH::newNull());
    }
  }

  WriteFacts write(const fs::path& out) {
    try {
      return write_checked(out);
    } catch (...) {
      // The page's own error comes first, as when it was checked before.
      if (page_check.valid()) page_check.get();
      // Reached when the check passed, was already collected or was never started; the original
      // error then goes on to the caller.
      throw;
    }
  }

  void page_checked() {
    // Waits for the check and rethrows its error. Taking the result makes the future invalid, so
    // it cannot be collected twice.
    if (page_check.valid()) page_check.get();
  }

  WriteFacts write_checked(const fs::path& out) {
    // Meant to run once per writer: the PDF, the list of built fonts and the facts all keep what a
    // run has added.
    Recorder root;
    if (page.background) {
      const auto& cap = ir::capability("pdf", "page_background");
      if (cap.level == ir::CAP_UNSUPPORTED) throw UnsupportedCapability("page_background", cap.reason, "");
      // Recorded first, so that everything else is painted over it.
      root.ops.emplace_back("q " + fmt_rgb(*page.background) + " rg 0 0 " + fmt(page.width_pt) + " " +
                            fmt(page.height_pt) + " re f Q");
    }
    for (const auto& n : page.children) emit(root, n, ir::IDENTITY);
    for (auto& u : uses) built.push_back(u.get());
    // Sorting by key makes the order of the font objects and of their facts independent of which
    // font the page happens to use first.
    std::sort(built.begin(), built.end(), [](FontUse* a, FontUse* b) { return a->key < b->key; });
    std::shared_ptr<const std::string> content;
    // The content stream is the largest: it is compressed (as every stream
    // is, the bytes depending only on the data) while it is written and
    // while the fonts are finished and the page is put together.
    deflate::PieceCompressor pieces(options.level, options.threads != 1);
    try {
      for (FontUse* u : built) build_font(*u);
      content = std::make_shared<const std::string>(serialise(root, &pieces));
    } catch (...) {
      // A subset that failed in the background is the first failure, as
      // when each font was finished before the next was begun.
      for (FontUse* u : built)
        if (u->pending_subset.valid()) u->pending_subset.get();
      throw;
    }
    // Past one block the streamer gives up and the content is compressed
    // on its own, as the other streams are.
    std::future<std::string> early;
    // The same threshold as in compress_all, so a content stream too small to be compressed there
    // is not compressed here either.
    if (content->size() >= COMPRESS_MIN_BYTES) {
      if (pieces.gave_up())
        early = std::async(background(),
                           [content, level = options.level] { return deflate::zlib_compress(*content, level, 1); });
      else
        early = std::async(std::launch::deferred, [&pieces] { return *pieces.finish(); });
    }
    // Comes after the early compression has been set up, so that waiting for the subsets can
    // overlap with it.
    finish_fonts();
    QOH pg = QOH::newDictionary();
    pg.replaceKey("/Type", QOH::newName("/Page"));
    QOH box = QOH::newArray();
    box.appendItem(QOH::newInteger(0));
    box.appendItem(QOH::newInteger(0));
    box.appendItem(real(page.width_pt));
    box.appendItem(real(page.height_pt));
    pg.replaceKey("/MediaBox", box);
    // Must follow the serialising of root, because translucent text registers its graphics states
    // only then.
    pg.replaceKey("/Resources", resources(root));
    QOH contents = QOH::newStream(&pdf, *content);
    pg.replaceKey("/Contents", contents);
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(pg)), false);
    compress_all(contents.getObjGen(), early.valid() ? &early : nullptr);
    page_checked();  // before anything is saved
    {
      // The writer is told to leave streams as compress_all made them, neither packing nor
      // decoding them again. The deterministic ID is derived from the content instead of the time,
      // so equal input does not differ there.
      QPDFWriter w(pdf);
      w.setObjectStreamMode(qpdf_o_disable);
      w.setCompressStreams(false);
      w.setDecodeLevel(qpdf_dl_none);
      w.setDeterministicID(true);
      w.setMinimumPDFVersion("1.5");
      w.setLinearization(false);
      qpdffile::write(w, out);
    }
    // Only now may the source documents go, as the writer may have read stream data from them
    // while saving.
    sources.clear();
    // Size and hash are taken from the file as stored, not from a copy in memory, so the facts
    // describe what a reader of the path will get.
    const std::string saved = atomicio::read_file(out);
    facts.width = page.width_pt;
    facts.height = page.height_pt;
    facts.sha256 = core::sha256_hex(saved);
    facts.bytes = static_cast<int64_t>(saved.size());
    facts.versions = hbshaper::versions();
    return facts;
  }
};

PdfWriter::PdfWriter(const ir::Page& page, hbshaper::HbFaceProvider& provider, Files files, WriteOptions options)
    : impl_(std::make_unique<Impl>(page, provider, std::move(files), options)) {}

// Defined here because destroying the unique_ptr needs the complete Impl type.
PdfWriter::~PdfWriter() = default;

WriteFacts PdfWriter::write(const fs::path& out) { return impl_->write(out); }

WriteFacts write_pdf(const ir::Page& page, const fs::path& out, hbshaper::HbFaceProvider& provider, Files files,
                     WriteOptions options) {
  // Held on the heap so that ownership can move to another thread afterwards. If writing throws,
  // the writer is destroyed here during unwinding instead.
  auto writer = std::make_unique<PdfWriter>(page, provider, std::move(files), options);
  WriteFacts facts = writer->write(out);
  // Its documents and recorded operations are let go off the caller's road.
  core::release_on_kept_thread(std::move(writer));
  return facts;
}

}  // namespace quorvel::rendercore::pdfwriter
