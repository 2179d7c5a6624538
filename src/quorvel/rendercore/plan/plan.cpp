/*
 * Turns a canvas, a list of JSON objects measured in millimetres from the page top, into a page of
 * drawing nodes in points with y pointing up. compile_plan checks the request and calls
 * compile_page, which drives one PageBuilder: texts may be laid out ahead on threads, then objects
 * are added in list order, then the page is validated and handed out. The field readers at the top
 * serve both the builder and check_object, so both refuse a bad field in the same words. Refusals
 * are thrown as PlanError; lesser troubles are collected as problems and the page is still made.
 */
#include "quorvel/rendercore/plan/plan.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "core/parallel.h"
#include "core/strutil.h"
#include "quorvel/rendercore/text/sourcefont.h"
#include "quorvel/rendercore/text/vertical.h"

namespace quorvel::rendercore::plan {

namespace ty = typography;
namespace sf = sourcefont;
using core::Json;

namespace {

// A missing id and one that is no string both give the empty text, which callers treat as no id.
std::string id_of(const Json& obj) {
  auto it = obj.find("id");
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Names the object in messages: its id, or its type when it has none.
std::string what_of(const Json& obj) {
  std::string id = id_of(obj);
  if (!id.empty()) return id;
  auto it = obj.find("type");
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string num_text(double v) {
  std::ostringstream s;
  // The stream's default format keeps six significant digits and drops trailing zeros, so 12.5
  // stays "12.5" in a message.
  s << v;
  return s.str();
}

bool truthy_key(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && core::truthy(*it);
}

std::string str_key(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The plan's refusal of one object: which of its fields, why (a reason of
// OBJECT_PROBLEMS) and the words.
[[noreturn]] void refuse(const Json& obj, const std::string& field, const char* reason, const std::string& words) {
  // The message starts with the object's name, while id, field and reason travel as parameters for
  // callers that do not read the words.
  throw PlanError("bad_object", what_of(obj) + ": " + words, Json{{"id", id_of(obj)}, {"field", field}, {"reason", reason}});
}

bool is_number(const Json& v) { return v.is_number() && !v.is_boolean(); }

// An optional number: absent, null or the empty text count as not given.
const Json* given_number(const Json& obj, const char* key, const char* reason, const std::string& words) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty())) return nullptr;
  if (!is_number(*it) || !std::isfinite(it->get<double>())) refuse(obj, key, reason, words);
  // Points into obj, so it holds only as long as obj is neither changed nor destroyed.
  return &*it;
}

// The object's box in points, y measured from the page top.
ir::Rect read_box(const Json& obj, bool allow_zero) {
  const char* keys[] = {"x_mm", "y_mm", "w_mm", "h_mm"};
  double v[4];
  for (int k = 0; k < 4; ++k) {
    auto it = obj.find(keys[k]);
    if (it == obj.end() || !is_number(*it)) refuse(obj, keys[k], "missing_box", "缺 x_mm/y_mm/w_mm/h_mm 或不是数");
    v[k] = it->get<double>();
    // Also in points: a value that overflows there cannot be drawn.
    if (!std::isfinite(v[k]) || !std::isfinite(ir::mm2pt(v[k])))
      refuse(obj, keys[k], "bad_box", "x_mm/y_mm/w_mm/h_mm 必须是有限数");
  }
  // Runs after all four values are read, because the message quotes both sizes. A negative size is
  // refused even where zero is allowed.
  for (int k = 2; k < 4; ++k)
    if (v[k] < 0 || (!allow_zero && v[k] == 0))
      refuse(obj, keys[k], "empty_box", "w_mm/h_mm 必须为正（" + num_text(v[2]) + " × " + num_text(v[3]) + "）");
  return {ir::mm2pt(v[0]), ir::mm2pt(v[1]), ir::mm2pt(v[2]), ir::mm2pt(v[3])};
}

// Rotation in degrees of a text or shape (any angle), modulo 360.
double free_rotation(const Json& obj) {
  const Json* v = given_number(obj, "rotation_deg", "bad_rotation", "rotation_deg 不是一个数");
  // fmod keeps the sign, so -450 gives -90, and 720 gives 0, which callers take as no rotation.
  return v ? std::fmod(v->get<double>(), 360.0) : 0;
}

// The object's kind; any other type cannot be drawn.
std::string object_type(const Json& obj) {
  // An object without a type reads as an empty type and is refused like an unknown one.
  std::string type = str_key(obj, "type");
  if (type != "panel" && type != "text" && type != "shape" && type != "arrow")
    refuse(obj, "type", "unknown_type", "未知对象类型 " + type + "（只能是 panel / text / shape / arrow）");
  return type;
}

// What a panel reads of its object besides its source.
struct PanelFields {
  // In points, with y still measured down from the page top; panel_node turns it over.
  ir::Rect box;
  std::string id;
  std::optional<ir::Rect> crop;
  double opacity = 1;
  // One of 0, 90, 180 and 270 once snap_rotation has been applied.
  double rotation = 0;
  bool flip_h = false, flip_v = false;
};

// Touches neither sources nor fonts, so check_object can run it on an object alone and call the
// result off.
PanelFields panel_fields(const Json& obj) {
  PanelFields f;
  f.box = read_box(obj, false);
  f.id = id_of(obj);
  if (f.id.empty()) refuse(obj, "id", "missing_id", "面板缺少 id（它显示的文件）");
  auto c = obj.find("crop");
  // A crop that is no object, such as null, means the whole picture; a crop object must give all
  // four numbers.
  if (c != obj.end() && c->is_object()) {
    auto get = [&](const char* k) {
      auto it = c->find(k);
      if (it == c->end() || !is_number(*it) || !std::isfinite(it->get<double>()))
        refuse(obj, "crop", "bad_crop", std::string("crop.") + k + " 不是一个数");
      return it->get<double>();
    };
    ir::Rect r{get("x"), get("y"), get("w"), get("h")};
    // The crop is a part of the picture: fractions of it, inside it.
    const double top = 1.000000001;
    // The small allowance above 1 lets through sums that miss it by rounding: x 0.25 with w 0.75
    // passes, while x 0.5 with w 0.6 reaches 1.1 and is refused.
    if (!(r.w > 0) || !(r.h > 0) || r.x < 0 || r.y < 0 || r.x + r.w > top || r.y + r.h > top)
      refuse(obj, "crop", "bad_crop", "crop 必须落在图里（0 到 1 之间）且宽高为正");
    f.crop = r;
  }
  auto o = obj.find("opacity");
  // Lenient, unlike crop and rotation: 1.7 is taken as 1, -0.2 as 0, and a value that is no number
  // leaves the panel opaque.
  if (o != obj.end() && is_number(*o)) f.opacity = std::clamp(o->get<double>(), 0.0, 1.0);
  // Panels use the key "rotation" and whole quarter turns (100 becomes 90); texts and shapes use
  // "rotation_deg" and keep any angle.
  if (const Json* r = given_number(obj, "rotation", "bad_rotation", "rotation 不是一个数"))
    f.rotation = snap_rotation(r->get<double>());
  f.flip_h = truthy_key(obj, "flip_h");
  f.flip_v = truthy_key(obj, "flip_v");
  return f;
}

// A number the layout reads when it is one (anything else takes the
// default), or nothing.
std::optional<double> number_if_any(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !is_number(*it)) return std::nullopt;
  // May be infinite or not a number, so callers write their range tests to fail on such values.
  return it->get<double>();
}

// What a text's size must be when it gives one as a number: positive.
void text_fields(const Json& obj) {
  // An absent size, or one given as something other than a number, passes here and is left to the
  // layout.
  if (auto size = number_if_any(obj, "size_pt"); size && !(*size > 0 && std::isfinite(*size)))
    refuse(obj, "size_pt", "bad_size", "size_pt 必须是正数");
}

// What a shape or an arrow must have: an arrow is drawn between its two
// ends; a shape's fill opacity given as a number lies between 0 and 1.
void shape_fields(const Json& obj, const std::string& type) {
  // Requires just that both ends are objects; their coordinates are not looked at here.
  if (type == "arrow")
    for (const char* end : {"start", "end"})
      if (obj.find(end) == obj.end() || !obj[end].is_object())
        refuse(obj, end, "missing_end", std::string("箭头缺少 ") + end);
  // The fill opacity counts only together with a fill: a shape with fill_opacity 2 and no fill
  // passes.
  if (type != "shape" || str_key(obj, "fill").empty()) return;
  if (auto a = number_if_any(obj, "fill_opacity"); a && !(*a >= 0 && *a <= 1))
    refuse(obj, "fill_opacity", "bad_opacity", "fill_opacity 必须在 0 到 1 之间");
}

// Turns a formula's outline, given in units of the font size around its own origin, into page
// segments. With origin (100, 700) and size 10, the segment "M" 0.5 0.2 becomes a move to (105,
// 702).
std::vector<ir::Segment> formula_segments(const Json& result, double ox, double oy, double size) {
  std::vector<ir::Segment> out;
  auto it = result.find("segments");
  if (it == result.end() || !it->is_array()) return out;
  for (const auto& seg : *it) {
    // A segment without a leading operator name is skipped and the rest of the outline is kept.
    if (!seg.is_array() || seg.empty() || !seg[0].is_string()) continue;
    ir::Segment s;
    s.op = seg[0].get<std::string>();
    // Takes coordinates in pairs from index 1; a single number left at the end is ignored.
    for (size_t k = 1; k + 1 < seg.size(); k += 2) {
      s.args.push_back(ox + seg[k].get<double>() * size);
      s.args.push_back(oy + seg[k + 1].get<double>() * size);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Collects one page. lay_out_ahead may run first, add_object follows for the objects in their
// order, and finish comes last and once, since it moves the collected parts out. Everything that
// changes resources_ or out_ belongs on the calling thread.
class PageBuilder {
 public:
  PageBuilder(double width_mm, double height_mm, const CompileServices& services)
      : services_(services), width_(ir::mm2pt(width_mm)), height_(ir::mm2pt(height_mm)) {}

  void add_object(const Json& obj) {
    if (!obj.is_object())
      throw PlanError("bad_object", "画布对象必须是映射", Json{{"id", ""}, {"field", ""}, {"reason", "not_an_object"}});
    // Comes before the type and field checks, so a hidden object is noted by id and dropped even
    // if it could not be drawn.
    if (truthy_key(obj, "hidden")) {
      out_.dropped_hidden.push_back(id_of(obj));
      return;
    }
    std::string type = object_type(obj);
    if (type == "panel") {
      children_.push_back(panel_node(obj));
    } else if (type == "text") {
      // A text with nothing to draw yields no node, though its fonts and problems have been taken
      // up by then.
      if (auto node = text_node(obj)) children_.push_back(std::move(*node));
    } else {
      children_.push_back(shape_node(obj, type));
    }
  }

  // Lays out and builds the page's text objects ahead, on a few threads,
  // when there are many and the face provider allows it; text_node then
  // takes each result in page order, a failure included, so the page, its
  // fonts, its problems and the first error are those of building them one
  // by one. Objects that name a font of their own are left to text_node
  // (their faces are admitted, refused and noted as problems in page order).
  void lay_out_ahead(const Json& objects) {
    // Without these conditions the function does nothing and text_node builds the texts itself,
    // with the same result.
    if (!objects.is_array() || !services_.faces || !services_.faces->thread_safe()) return;
    std::vector<const Json*> texts;
    for (const auto& obj : objects) {
      // These either get dropped, fail or take another path in add_object, so a result stored for
      // them would not be used.
      if (!obj.is_object() || truthy_key(obj, "hidden") || str_key(obj, "type") != "text") continue;
      auto sfv = obj.find("source_font");
      if (sfv != obj.end() && !sfv->is_null()) continue;
      texts.push_back(&obj);
    }
    if (texts.size() < LAY_OUT_AHEAD_MIN) return;
    // Sized before the threads start: a worker writes its own slot only, so no lock is needed and
    // nothing is reallocated under it.
    std::vector<LaidOut> done(texts.size());
    // hardware_concurrency may answer 0 when it does not know, which the outer max raises to 1;
    // with 16 cores the limit of 8 applies.
    const size_t threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    core::parallel_for(texts.size(), threads, [&](size_t i) {
      try {
        const ir::Rect box = read_box(*texts[i], false);  // its errors come first, as in text_node
        text_fields(*texts[i]);
        // Without a source font, resolve_faces makes no chooser and notes no problem, so this call
        // leaves out_ and resources_ untouched.
        done[i].built = build_text(*texts[i], box, lay_out(*texts[i]));
      } catch (...) {
        // Kept for the object's turn: thrown here, a late text could win over an earlier object's
        // error.
        done[i].error = std::current_exception();
      }
    });
    // Keyed by the element's address, so the array must stay unchanged until add_object has seen
    // these same elements.
    for (size_t i = 0; i < texts.size(); ++i) ahead_.emplace(texts[i], std::move(done[i]));
  }

  CompiledPage finish(std::optional<ir::RGB> background) {
    out_.page.width_pt = width_;
    out_.page.height_pt = height_;
    out_.page.children = std::move(children_);
    out_.page.resources = std::move(resources_);
    out_.page.background = background;
    // Runs on the whole page, after the resources are in place, so that nodes and the resources
    // they name can be checked together.
    ir::validate(out_.page);
    return std::move(out_);
  }

 private:
  // ------------------------------------------------------------- panels

  ir::Node panel_node(const Json& obj) {
    // The fields are judged before the source is resolved, so a bad field is reported ahead of a
    // missing file.
    const PanelFields f = panel_fields(obj);
    const ir::Rect& box = f.box;
    const std::string& id = f.id;
    if (!services_.sources) throw PlanError("source", id + ": 没有面板来源", Json{{"id", id}, {"source_code", "source_missing"}});
    sources::FrozenSource frozen;
    try {
      frozen = services_.sources->resolve(obj);
    } catch (const sources::SourceError& e) {
      Json params = {{"id", id}, {"source_code", e.code()}};
      if (e.params().is_object())
        for (auto& [k, v] : e.params().items()) params[k] = v;
      throw PlanError("source", e.what(), params);
    }
    auto svg = frozen.svg_representation();
    std::string key = file_key(frozen);
    // Panels with the same file key share one resource and one entry in out_.sources, which
    // therefore lists files in the order of first use.
    if (!resources_.find(key)) {
      ir::FileResource res;
      res.source_id = frozen.artifact.source_id;
      res.kind = frozen.artifact.kind;
      res.sha256 = frozen.artifact.bytes_sha256;
      res.origin = frozen.artifact.origin;
      res.semantic_identity = frozen.artifact.semantic_identity();
      if (svg) res.svg_sha256 = svg->artifact.bytes_sha256;
      resources_.set(key, res);
      out_.sources.push_back({key, frozen});
    }
    // Turns the box over: on a page 800 high, a box 100 from the top and 50 high has its lower
    // edge at 800 - 100 - 50 = 650.
    ir::Rect rect{box.x, height_ - box.y - box.h, box.w, box.h};
    // A PDF stays a page to import, its first one; any other kind is placed as an image with the
    // same rectangle, crop, turn and flips.
    if (frozen.artifact.kind == "pdf") {
      ir::ImportedPage page;
      page.resource = key;
      page.rect = rect;
      page.opacity = f.opacity;
      page.crop = f.crop;
      page.rotate_cw_deg = f.rotation;
      page.flip_h = f.flip_h;
      page.flip_v = f.flip_v;
      page.object_id = id;
      page.page_index = 0;
      return page;
    }
    ir::Image image;
    image.resource = key;
    image.rect = rect;
    image.opacity = f.opacity;
    image.crop = f.crop;
    image.rotate_cw_deg = f.rotation;
    image.flip_h = f.flip_h;
    image.flip_v = f.flip_v;
    image.object_id = id;
    return image;
  }

  // ------------------------------------------------------------- shapes

  ir::Node shape_node(const Json& obj, const std::string& type) {
    // Zero sizes are allowed, as a level arrow has no height and an upright one no width.
    ir::Rect box = read_box(obj, true);
    shape_fields(obj, type);
    const double deg = free_rotation(obj);
    const ShapeGeometry& geom = type == "arrow" ? services_.arrow_paths : services_.shape_paths;
    // A logic_error and not a PlanError: the caller left out a service, and no change to the
    // object would help.
    if (!geom) throw std::logic_error("no canvas shape geometry was given to the plan");
    ir::Group g;
    g.object_id = id_of(obj);
    for (auto& p : geom(obj, box.w, box.h)) g.children.push_back(std::move(p));
    // The geometry is drawn from the box's top left with y down. On a page 800 high with the box
    // at (50, 100), the point (10, 20) lands at (60, 680).
    g.transform = ir::Matrix{1, 0, 0, -1, box.x, height_ - box.y};
    // Composed after the flip, so the centre of rotation is given in page coordinates. The sign is
    // reversed because y now points up.
    if (deg != 0)
      g.transform = ir::compose(g.transform, ir::rotate_about(-deg, box.x + box.w / 2, height_ - (box.y + box.h / 2)));
    return g;
  }

  // --------------------------------------------------------------- text

  void problem(const std::string& object_id, const std::string& reason, const std::string& family) {
    // Noted beside the page and not thrown: the text is still set. The text shown is "family
    // (reason)", or the reason alone when no family is known.
    Json p = {{"code", "source_font_unavailable"},
              {"object_id", object_id},
              {"chars", Json::array({family.empty() ? reason : family + " (" + reason + ")"})},
              {"reason", reason},
              {"font", family}};
    out_.problems.push_back(p);
  }

  // A chooser of the user's face for one reference, remembering per object
  // which identities were admitted or refused.
  struct Tried {
    // Keyed by the reference's identity, so a face asked for again in another style is not fetched
    // again.
    std::map<std::pair<std::string, int64_t>, ty::FacePtr> admitted;
    // Remembers failures too, so one unavailable face is reported once per object however often it
    // is asked for.
    std::set<std::pair<std::string, int64_t>> refused;
  };

  ty::UserFaceChooser chooser(const sf::FaceRef& named, bool named_bold, bool named_italic,
                              std::shared_ptr<Tried> tried, const std::string& object_id, const std::string& family) {
    ty::FaceProvider* provider = services_.faces;
    // Captures this for problem(), so the chooser must not outlive the builder; tried is shared
    // with the object's other chooser.
    return [this, named, named_bold, named_italic, tried, object_id, family, provider](bool bold,
                                                                                     bool italic) -> ty::FacePtr {
      struct Cand {
        sf::FaceRef ref;
        bool bold, italic;
      };
      // The named face is a candidate whatever its style, and being first it wins ties in the
      // stable sort below.
      std::vector<Cand> cands = {{sf::FaceRef{named.family, named.sha256, named.face, std::nullopt}, named_bold,
                                  named_italic}};
      // Siblings bolder or more slanted than asked are left out: a missing style can be
      // synthesized below, but one already drawn into the face cannot be taken away.
      if (named.siblings)
        for (const auto& s : *named.siblings)
          if ((!s.bold || bold) && (!s.italic || italic))
            cands.push_back({sf::FaceRef{named.family, s.sha256, s.face, std::nullopt}, s.bold, s.italic});
      // Weight counts before slant, and a match sorts first. With bold italic asked and a regular,
      // a bold and an italic face at hand, the order is bold, italic, regular, so the bold one is
      // tried first and slanted.
      std::stable_sort(cands.begin(), cands.end(), [&](const Cand& a, const Cand& b) {
        return std::make_pair(a.bold != bold, a.italic != italic) < std::make_pair(b.bold != bold, b.italic != italic);
      });
      for (const auto& c : cands) {
        auto id = c.ref.identity();
        ty::FacePtr face;
        auto hit = tried->admitted.find(id);
        if (hit != tried->admitted.end()) {
          face = hit->second;
        } else {
          if (tried->refused.count(id)) continue;
          try {
            face = provider->user_face(c.ref);
          } catch (const sf::UserFontUnavailable& e) {
            tried->refused.insert(id);
            // The failure is recorded and the next candidate tried, so one broken file does not
            // cost the text its other faces.
            problem(object_id, e.reason(), family);
            continue;
          }
          tried->admitted[id] = face;
        }
        // Adds just what was asked and the face lacks; a bold face used for plain text gets no
        // treatment.
        return ty::synthesized(face, bold && !c.bold, italic && !c.italic);
      }
      // Reached when every candidate was refused; the null says that no user face is available.
      return nullptr;
    };
  }

  // Gathers the faces for one text. It can add to out_.problems when the object names a source
  // font, so such an object must be handled on the calling thread and in page order.
  ty::FaceSet resolve_faces(const Json& obj) {
    std::string id = id_of(obj);
    if (!services_.faces) throw PlanError("fonts", id + ": 没有字体提供者", Json{{"id", id}, {"font_code", ""}});
    std::string family = ty::latin_family_value(obj.contains("font_family") ? obj["font_family"] : Json());
    bool bold = truthy_key(obj, "bold"), italic = truthy_key(obj, "italic");
    ty::UserFaceChooser user_face, user_cjk;
    auto sfv = obj.find("source_font");
    if (sfv != obj.end() && !sfv->is_null()) {
      auto [font, reason] = sf::parse_source_font(*sfv);
      // An unreadable source font is a problem, not an error: the choosers stay empty and
      // faces_for goes on without them.
      if (!font) {
        problem(id, reason.value_or("invalid"), "");
      } else {
        auto tried = std::make_shared<Tried>();
        user_face = chooser(font->primary, font->bold, font->italic, tried, id, font->family());
        // The CJK face is declared neither bold nor italic, so a style the text asks for comes
        // from a sibling or is synthesized.
        if (font->cjk) user_cjk = chooser(*font->cjk, false, false, tried, id, font->family());
      }
    }
    try {
      return ty::faces_for(*services_.faces, family, bold, italic, user_face, user_cjk);
    } catch (const PlanError&) {
      throw;
    } catch (const quorvel::Error& e) {
      throw PlanError("fonts", id + ": " + e.what(), Json{{"id", id}, {"font_code", e.code()}});
    } catch (const std::exception& e) {
      throw PlanError("fonts", id + ": " + e.what(), Json{{"id", id}, {"font_code", ""}});
    }
  }

  // What a text object adds to the page besides its node: the fonts in the
  // order it first uses them and its problems.
  struct BuiltText {
    // Empty when there is nothing to draw; the fonts and problems below still count then.
    std::optional<ir::Node> node;
    std::vector<std::pair<std::string, ir::FontResource>> fonts;
    std::vector<Json> problems;
  };

  // Writes the font into the text's own list and not into resources_, because it may run on a
  // worker thread.
  static std::string font_key(BuiltText& built, const ty::FacePtr& face) {
    const ir::FontResource& res = face->resource();
    std::string key = "font:" + res.face_id;
    // A linear search over the few fonts of one text keeps them in order of first use, which
    // commit passes on to the page.
    if (std::none_of(built.fonts.begin(), built.fonts.end(), [&](const auto& f) { return f.first == key; }))
      built.fonts.emplace_back(key, res);
    return key;
  }

  static ir::GlyphRun run_of(BuiltText& built, const ty::ShapedPiece& piece) {
    ir::GlyphRun run;
    run.font = font_key(built, piece.face);
    run.size = piece.size;
    run.glyphs = piece.glyphs;
    run.rise = piece.rise;
    run.actual_text = piece.actual_text();
    run.invisible = piece.invisible;
    run.synth_bold = piece.face->synth_bold();
    run.synth_italic = piece.face->synth_italic();
    return run;
  }

  // Any writing mode other than the vertical one, a missing one included, is set horizontally.
  std::optional<ty::TextBlock> lay_out(const Json& obj) {
    ty::FaceSet faces = resolve_faces(obj);
    bool vertical = str_key(obj, "writing_mode") == ty::WRITING_VERTICAL;
    return vertical ? vertical::layout_text(obj, faces, services_.math) : ty::layout_text(obj, faces, services_.math);
  }

  // A text object's node: laid out and built ahead when it was, the fonts
  // and problems it adds taken up here, in page order.
  std::optional<ir::Node> text_node(const Json& obj) {
    auto laid = ahead_.find(&obj);
    if (laid == ahead_.end()) {
      // The same order as in lay_out_ahead: box, size, then fonts. Changing one side alone would
      // make the first error depend on how many texts the page has.
      const ir::Rect box = read_box(obj, false);
      text_fields(obj);
      return commit(build_text(obj, box, lay_out(obj)));
    }
    // Moved out before the entry is erased, since the iterator dies with it; a stored failure is
    // thrown only now, at the object's place in the page.
    LaidOut taken = std::move(laid->second);
    ahead_.erase(laid);
    if (taken.error) std::rethrow_exception(taken.error);
    return commit(std::move(taken.built));
  }

  std::optional<ir::Node> commit(BuiltText built) {
    // The first text to use a face registers it, and later ones with the same key leave it as it
    // is.
    for (auto& [key, res] : built.fonts)
      if (!resources_.find(key)) resources_.set(key, std::move(res));
    for (auto& p : built.problems) out_.problems.push_back(std::move(p));
    return std::move(built.node);
  }

  // Reads only the object, the block and the services: it may run on any
  // thread.
  BuiltText build_text(const Json& obj, const ir::Rect& box, std::optional<ty::TextBlock> block) {
    BuiltText built;
    std::string id = id_of(obj);
    // The layout gave nothing, so not even the background or border is drawn.
    if (!block) return built;
    const double H = height_;
    ir::Group group;
    group.object_id = id;
    std::string bg = str_key(obj, "bg"), border = str_key(obj, "border_color");
    if (!bg.empty() || !border.empty()) {
      ir::Path deco;
      deco.object_id = id;
      // The lower edge in page coordinates; the rectangle is traced upwards from it.
      double y = H - box.y - box.h;
      deco.segments = {{"M", {box.x, y}},
                       {"L", {box.x + box.w, y}},
                       {"L", {box.x + box.w, y + box.h}},
                       {"L", {box.x, y + box.h}},
                       {"Z", {}}};
      if (!bg.empty()) deco.fill = ir::Paint{ir::hex2rgb(bg), 1.0};
      if (!border.empty()) {
        double w = DEFAULT_BORDER_PT;
        auto b = obj.find("border_pt");
        // Zero, like a value that is no number, takes the default width; a tiny or negative width
        // is raised to the minimum further down.
        if (b != obj.end() && b->is_number() && b->get<double>() != 0) w = b->get<double>();
        ir::Stroke s;
        s.paint = ir::Paint{ir::hex2rgb(border), 1.0};
        s.width = std::max(w, MIN_BORDER_PT);
        deco.stroke = s;
      }
      // Added first, so that the text is drawn over it.
      group.children.push_back(deco);
    }
    ir::Paint paint{ir::hex2rgb(block->color), 1.0};
    double size = block->size;
    // Start and end points, gathered while the text is placed and drawn after it, so they lie on
    // top.
    std::vector<std::pair<std::pair<double, double>, std::pair<double, double>>> underlines;
    auto formula_path = [&](const Json& result, double ox, double oy) -> std::optional<ir::Path> {
      auto segs = formula_segments(result, ox, oy, size);
      // An outline without usable segments gives no path, so no empty path enters the page.
      if (segs.empty()) return std::nullopt;
      ir::Path p;
      p.segments = std::move(segs);
      p.fill = paint;
      p.object_id = id;
      return p;
    };
    for (const auto& col : block->columns) {
      for (const auto& item : col.items) {
        // Measured down from the page top; it becomes a page coordinate through H - pen.
        double pen = col.top + item.pos;
        if (item.kind == "upright") {
          // Font units to points: at size 12 and 1000 units per em a unit is 0.012, so an offset
          // of 500 moves the glyph by 6.
          double k = item.size / double(item.face->resource().units_per_em);
          std::string key = font_key(built, item.face);
          for (const auto& g : item.glyphs) {
            // One text per glyph, because upright glyphs advance downwards and a run would carry
            // them to the right. The shaper's offsets are already in the position, hence the zeros
            // in the glyph.
            ir::ShapedText t;
            t.x = col.cx + double(g.x_offset) * k;
            t.y = H - pen + double(g.y_offset) * k;
            ir::GlyphRun run;
            run.font = key;
            run.size = item.size;
            run.glyphs = {ir::Glyph{g.gid, g.text, item.face->advance(uint32_t(g.gid)), 0, 0}};
            run.synth_bold = item.face->synth_bold();
            run.synth_italic = item.face->synth_italic();
            t.runs.push_back(std::move(run));
            t.paint = paint;
            t.object_id = id;
            group.children.push_back(std::move(t));
            // The advance counts downwards here: 1000 units at size 12 move the pen 12 points down
            // the column.
            pen += double(g.y_advance) * k;
          }
          continue;
        }
        double ox = col.side_x, oy = H - pen;
        ir::Group turned;
        turned.object_id = id;
        // The content is placed as ordinary horizontal text at (ox, oy) and turned a quarter
        // clockwise about that same point, so it reads down the column.
        turned.transform = ir::rotate_about(-90, ox, oy);
        if (item.kind == "side" && item.piece) {
          ir::ShapedText t;
          t.x = ox;
          t.y = oy;
          t.runs.push_back(run_of(built, *item.piece));
          t.paint = paint;
          t.object_id = id;
          turned.children.push_back(std::move(t));
        } else if (item.kind == "math" && item.math) {
          if (auto p = formula_path(*item.math->result, ox, oy)) turned.children.push_back(std::move(*p));
          if (item.piece) {
            ir::ShapedText t;
            t.x = ox;
            t.y = oy;
            ir::GlyphRun run;
            run.font = font_key(built, item.piece->face);
            run.size = item.piece->size;
            run.glyphs = item.piece->glyphs;
            run.actual_text = item.piece->actual_text();
            // The formula is seen through its outlines; this run only carries its text, so it is
            // hidden whatever the piece itself says.
            run.invisible = true;
            t.runs.push_back(std::move(run));
            t.paint = paint;
            t.object_id = id;
            turned.children.push_back(std::move(t));
          }
        }
        // A formula with neither outlines nor text leaves the group empty, and it is dropped.
        if (!turned.children.empty()) group.children.push_back(std::move(turned));
      }
      if (block->underline && !col.items.empty()) {
        // In a column the underline is an upright line to the left of the side text, 1.1 points
        // away at size 10, over the column's length.
        double x = col.side_x - 0.11 * size;
        underlines.push_back({{x, H - col.top}, {x, H - (col.top + col.length)}});
      }
    }
    for (const auto& line : block->lines) {
      std::optional<ir::ShapedText> current;
      double end = 0;
      for (size_t k = 0; k < line.pieces.size(); ++k) {
        const ty::ShapedPiece& piece = line.pieces[k];
        // A piece without a recorded position follows directly on the one before it.
        double start = k < line.piece_x.size() ? line.piece_x[k] : end;
        // Touching pieces join one text and a gap starts another: after a piece from 100 to 120,
        // the next at 120 joins and one at 125 does not. The tolerance absorbs rounding in the
        // summed widths.
        if (!current || std::fabs(start - end) > 1e-6) {
          if (current) group.children.push_back(std::move(*current));
          current = ir::ShapedText{};
          current->x = start;
          current->y = H - line.baseline;
          current->paint = paint;
          current->object_id = id;
        }
        current->runs.push_back(run_of(built, piece));
        end = start + piece.width();
      }
      if (current) group.children.push_back(std::move(*current));
      for (const auto& m : line.math)
        if (auto p = formula_path(*m.result, m.x, H - line.baseline)) group.children.push_back(std::move(*p));
      if (block->underline) {
        // Below the baseline, since the sum is measured downwards: with H 800, baseline 100 and
        // size 10 the line lies at 698.9.
        double uy = H - (line.baseline + 0.11 * size);
        underlines.push_back({{line.x, uy}, {line.x + line.width, uy}});
      }
    }
    for (const auto& [a, b] : underlines) {
      ir::Path p;
      p.segments = {{"M", {a.first, a.second}}, {"L", {b.first, b.second}}};
      ir::Stroke s;
      s.paint = paint;
      // Grows with the text but stays visible: 0.6 points at size 10, while size 4 would give 0.24
      // and gets 0.3.
      s.width = std::max(0.06 * size, 0.3);
      s.cap = "butt";
      p.stroke = s;
      p.object_id = id;
      group.children.push_back(std::move(p));
    }
    // The problems are recorded before the return for an empty group, so a text that draws nothing
    // still tells why.
    if (!block->missing.empty())
      built.problems.push_back(Json{{"code", "glyph_missing"}, {"object_id", id}, {"chars", block->missing}});
    if (!block->cjk_chars.empty())
      built.problems.push_back(Json{{"code", "cjk_face"}, {"object_id", id}, {"chars", block->cjk_chars}});
    for (const auto& [source, reason] : block->math_failures)
      built.problems.push_back(Json{{"code", "math_unrenderable"},
                                   {"object_id", id},
                                   {"chars", Json::array({"$" + source + "$"})},
                                   {"why", reason}});
    if (group.children.empty()) return built;
    double deg = free_rotation(obj);
    // Turns background, text and underlines together about the box's centre; the children already
    // are in page coordinates.
    if (deg != 0) group.transform = ir::rotate_about(-deg, box.x + box.w / 2, H - (box.y + box.h / 2));
    built.node = std::move(group);
    return built;
  }

  struct LaidOut {
    BuiltText built;
    // When set, built holds nothing of use and text_node throws this instead.
    std::exception_ptr error;
  };
  // With 31 eligible texts or fewer, all are built one by one.
  static constexpr size_t LAY_OUT_AHEAD_MIN = 32;

  // Held by reference, so the services must live as long as the builder.
  const CompileServices& services_;
  std::unordered_map<const Json*, LaidOut> ahead_;
  double width_, height_;
  std::vector<ir::Node> children_;
  ir::Resources resources_;
  CompiledPage out_;
};

}  // namespace

PlanError::PlanError(const std::string& code, const std::string& message, core::Json params)
    : quorvel::Error(code, message, 422, std::move(params)) {
  // A code missing from the list throws a logic_error out of the constructor, so a mistyped code
  // surfaces as a programming error and not as a refusal.
  if (std::find_if(PLAN_ERROR_CODES.begin(), PLAN_ERROR_CODES.end(), [&](const char* c) { return code == c; }) ==
      PLAN_ERROR_CODES.end())
    throw std::logic_error("unknown plan error code: " + code);
}

std::string file_key(const sources::FrozenSource& source) {
  std::string semantic = source.artifact.semantic_identity();
  // Without this the cut to 16 characters would keep the 7 of the prefix and just 9 of the digest.
  std::string digest = core::starts_with(semantic, "sha256:") ? semantic.substr(7) : semantic;
  // Both identities take part, so files with equal bytes but different semantic identities get
  // separate resources.
  return "file:" + source.artifact.bytes_sha256.substr(0, 16) + ":" + digest.substr(0, 16);
}

double snap_rotation(double degrees) {
  // Half rounds to even: 100 gives 90, 45 gives 0 and 135 gives 180.
  double q = std::nearbyint(degrees / 90.0) * 90.0;
  double r = std::fmod(q, 360.0);
  if (r < 0) r += 360.0;
  // Also turns a negative zero, which -30 rounds to, into a plain one.
  return r == 0 ? 0.0 : r;
}

// Judges an object by its fields alone, without sources, faces or geometry. The values read are
// thrown away; what counts is whether a reader refuses. A new field check belongs in the shared
// readers, so that the builder applies it too.
void check_object(const Json& obj) {
  if (!obj.is_object())
    throw PlanError("bad_object", "画布对象必须是映射", Json{{"id", ""}, {"field", ""}, {"reason", "not_an_object"}});
  if (truthy_key(obj, "hidden")) return;
  const std::string type = object_type(obj);
  if (type == "panel") {
    panel_fields(obj);
  } else if (type == "text") {
    read_box(obj, false);
    text_fields(obj);
    free_rotation(obj);
  } else {
    read_box(obj, true);
    shape_fields(obj, type);
    free_rotation(obj);
  }
}

CompiledPage compile_page(double width_mm, double height_mm, const Json& objects, const CompileServices& services,
                          std::optional<ir::RGB> background) {
  PageBuilder b(width_mm, height_mm, services);
  // Must come before the loop and get the same array, as the results are found again by element
  // address.
  b.lay_out_ahead(objects);
  // Anything but an array gives a page without objects.
  if (objects.is_array())
    for (const auto& obj : objects) b.add_object(obj);
  return b.finish(background);
}

std::string RenderPlan::plan_identity() const {
  // An absent or null reference, or an identity that is no string, gives the empty text.
  if (plan_ref.is_object() && plan_ref.contains("plan_identity") && plan_ref["plan_identity"].is_string())
    return plan_ref["plan_identity"].get<std::string>();
  return "";
}

RenderPlan compile_plan(const PlanRequest& req, const CompileServices& services) {
  // A canvas passed by reference wins over one held in the request; both are used in place and not
  // copied.
  const Json* given = req.canvas_ref ? req.canvas_ref : req.canvas ? &*req.canvas : nullptr;
  if (req.scope != "canvas" || !given || !given->is_object())
    throw PlanError("scope_not_compiled", "只有画布范围的导出由渲染计划编译", Json::object());
  const Json& canvas = *given;
  // Only the exact word "transparent" leaves the page without a background; any other value gives
  // white.
  std::optional<ir::RGB> background = req.background == "transparent" ? std::nullopt
                                                                       : std::optional<ir::RGB>(ir::RGB{1, 1, 1});
  auto num = [&](const char* key) {
    auto it = canvas.find(key);
    if (it == canvas.end() || !it->is_number())
      throw PlanError("bad_object", std::string("画布缺 ") + key + " 或不是数", Json{{"id", ""}});
    return it->get<double>();
  };
  // Static so that the reference below can bind to it, which spares a copy of the canvas's own
  // list.
  static const Json no_objects = Json::array();
  auto listed = canvas.find("objects");
  const Json& objects = listed != canvas.end() ? *listed : no_objects;
  CompiledPage page = compile_page(num("page_w_mm"), num("page_h_mm"), objects, services, background);
  RenderPlan plan;
  Json payloads = Json::array();
  for (const auto& [key, src] : page.sources) {
    payloads.push_back(src.artifact.to_payload());
    // An SVG form goes in directly after its source, so the payloads keep the page's order of
    // first use.
    if (auto svg = src.svg_representation()) payloads.push_back(svg->artifact.to_payload());
  }
  // Without a callback the reference stays null, and plan_identity answers with the empty text.
  plan.plan_ref = req.plan_ref ? req.plan_ref(payloads) : Json();
  // Reads page.page, so it must come before the move on the next line.
  for (const auto& f : req.formats) plan.unsupported.push_back({f, ir::unsupported_for(page.page, f)});
  plan.page = std::move(page.page);
  plan.formats = req.formats;
  plan.ppi = req.ppi;
  plan.background = req.background;
  plan.dropped_hidden = std::move(page.dropped_hidden);
  plan.problems = std::move(page.problems);
  plan.sources = std::move(page.sources);
  return plan;
}

}  // namespace quorvel::rendercore::plan
