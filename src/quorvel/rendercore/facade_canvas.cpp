// The facade's Canvas (a page composed object by object, compiled by the
// canvas plan compiler, written by the PDF writer and rasterised from that
// one PDF) and the annotation of a single figure's files.
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/makefolders.h"
#include "core/scopedtree.h"
#include "quorvel/rendercore/banded.h"
#include "quorvel/rendercore/codecs/raster.h"
#include "quorvel/rendercore/codecs/rasterio.h"
#include "quorvel/rendercore/facade.h"
#include "quorvel/rendercore/ir/geometry.h"
#include "quorvel/rendercore/pdf/pdfwriter.h"
#include "quorvel/rendercore/pdf/qpdffile.h"
#include "quorvel/rendercore/plan/plan.h"
#include "quorvel/rendercore/plan/sources.h"
#include "quorvel/rendercore/text/typography.h"

namespace quorvel::rendercore::facade {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The comparison is exact, so a kind spelled in another case or missing from the list is refused
// by PathResolver.
bool placeable(const std::string& kind) {
  for (const char* k : sources::PLACEABLE_KINDS)
    if (kind == k) return true;
  return false;
}

// Panels answered from the files their callers placed.
class PathResolver : public sources::SourceResolver {
 public:
  // Keyed by the panel's id and filled by Canvas::place. Two panels that share an id share one
  // entry, so both resolve to the file placed last.
  std::map<std::string, fs::path> files;
  sources::FrozenSource resolve(const Json& panel) const override {
    std::string id = core::json_str(panel, "id");
    auto it = files.find(id);
    std::error_code ec;
    // The error_code overload returns false instead of throwing, so a deleted file, a folder and
    // an unreadable path all end in source_missing, as an id without an entry does.
    if (it == files.end() || !fs::is_regular_file(it->second, ec))
      throw sources::SourceError("source_missing", id + ": 没有放置的文件", Json{{"figure", id}});
    std::string kind = rasterio::kind_of(it->second);
    if (!placeable(kind))
      throw sources::SourceError("source_kind_unsupported", id + ": 不能放置 " + kind + " 文件", Json{{"figure", id}});
    sources::FrozenSource f;
    f.artifact = sources::static_artifact(it->second, id);
    f.path = it->second;
    return f;
  }
};

// Annotations are text, arrows and shapes only.
class NoPanels : public sources::SourceResolver {
 public:
  // Throwing here ends annotate_asset during compilation, before it has made a folder or touched
  // the figure.
  sources::FrozenSource resolve(const Json& panel) const override {
    std::string id = core::json_str(panel, "id");
    throw sources::SourceError("source_kind_unsupported", id + ": 标注里不能有面板", Json{{"figure", id}});
  }
};

// The services hold plain pointers, so the resolver, the layouts and the local faces must live
// until compile_page returns. The layouts may be null, which is what Canvas passes, and an empty
// background paints no ground.
plan::CompiledPage compile(double w_mm, double h_mm, const Json& objects, const sources::SourceResolver& resolver,
                           std::optional<ir::RGB> background, const FormulaLayouts* layouts) {
  typography::HbLayoutProvider faces(provider());
  plan::CompileServices services;
  services.sources = &resolver;
  services.faces = &faces;
  services.math = layouts;
  services.shape_paths = geometry::shape_paths;
  services.arrow_paths = geometry::arrow_paths;
  return plan::compile_page(w_mm, h_mm, objects, services, background);
}

// The files keep the keys of page.sources, which is how the writer matches bytes to the resources
// of the page. Each source is read whole into memory and shared by pointer.
pdfwriter::Files read_sources(const plan::CompiledPage& page) {
  pdfwriter::Files files;
  for (const auto& [key, src] : page.sources)
    files[key] = std::make_shared<const std::string>(sources::read_frozen(src));
  return files;
}

// A folder only this user may enter, in this process's private scratch
// folder (swept after a kill).
fs::path private_dir(const std::string& prefix) {
  try {
    // One trailing dash is dropped, so "quorvel-canvas-" asks for a folder named from
    // "quorvel-canvas". The check for an empty prefix comes before back(), which needs at least
    // one character.
    return core::new_temp_dir(prefix.substr(0, prefix.size() - (!prefix.empty() && prefix.back() == '-')));
  } catch (const std::system_error&) {
    throw std::runtime_error("cannot create a private folder for " + prefix);
  }
}

void write_file(const fs::path& path, std::string_view data) {
  // A bare file name such as "c.png" has an empty parent path, and there is no folder to make for
  // it.
  if (path.has_parent_path()) core::makefolders::make(path.parent_path());
  atomicio::write_unsynced(path, data);
}

}  // namespace

// State behind a Canvas: the placed objects, and three results derived from them in a chain,
// compiled page, then PDF, then rasters. Each result is made on first use, and all three are
// dropped together when an object is added, so a save cannot mix an old page with new objects.
struct Canvas::Impl {
  double width_mm = 0, height_mm = 0;
  bool transparent = false;
  bool closed = false;
  Json objects = Json::array();
  PathResolver resolver;
  std::optional<plan::CompiledPage> compiled;
  // Empty until the first PDF is written. It outlives drop(), so a later PDF goes to the same
  // path, and close() removes it.
  fs::path dir;
  std::optional<fs::path> pdf;
  // Whole-page pixels by dpi and transparency, shared by save_png and save_tiff. Pages that need
  // bands are not kept here.
  std::map<std::pair<double, bool>, RasterBuffer> rasters;

  void drop() {
    compiled.reset();
    pdf.reset();
    rasters.clear();
  }
  // The problems are assigned only when a compilation runs. A cached page leaves the caller's list
  // alone, and that list still describes the same page.
  const plan::CompiledPage& page(Json& problems) {
    if (!compiled) {
      // An opaque canvas gets a white ground in the PDF itself; a transparent one gets none.
      std::optional<ir::RGB> bg = transparent ? std::nullopt : std::optional<ir::RGB>(ir::RGB{1, 1, 1});
      compiled = compile(width_mm, height_mm, objects, resolver, bg, nullptr);
      problems = compiled->problems;
    }
    return *compiled;
  }
  // The returned reference points into the optional and is valid until drop(). Whenever pdf is
  // set, compiled is set too, because both are filled here and reset together; the raster saves
  // rely on that.
  const fs::path& canonical(Json& problems) {
    if (!pdf) {
      const auto& p = page(problems);
      if (dir.empty()) dir = private_dir("quorvel-canvas-");
      fs::path out = dir / "canonical.pdf";
      pdfwriter::write_pdf(p.page, out, provider(), read_sources(p));
      // Set after the write has returned, so a write that throws leaves pdf empty and the next
      // save tries again.
      pdf = out;
    }
    return *pdf;
  }
};

Canvas::Canvas(double width_mm, double height_mm, bool transparent) : impl_(std::make_unique<Impl>()) {
  impl_->width_mm = width_mm;
  impl_->height_mm = height_mm;
  impl_->transparent = transparent;
}
// close() does nothing the second time, so an explicit close followed by destruction is fine.
Canvas::~Canvas() { close(); }

// A closed canvas throws before the object is looked at. Values that are not objects, hidden
// objects and unknown types are skipped silently, and they leave the cached page in place.
void Canvas::place(const Json& object, double dpi, const PanelResolver& resolve_panel) {
  if (impl_->closed) throw std::runtime_error("Canvas 已关闭");
  if (!object.is_object()) return;
  // Only a boolean true hides an object; a string "true" or the number 1 does not.
  if (object.contains("hidden") && object["hidden"].is_boolean() && object["hidden"].get<bool>()) return;
  const std::string type = core::json_str(object, "type");
  if (type != "panel" && type != "text" && type != "arrow" && type != "shape") return;
  // The callback runs now, not at save time, and receives the dpi. If it throws, neither the file
  // entry nor the object is added. A panel without a callback gets no file here.
  if (type == "panel" && resolve_panel) impl_->resolver.files[core::json_str(object, "id")] = resolve_panel(object, dpi);
  impl_->objects.push_back(object);
  impl_->drop();
}

void Canvas::save_pdf(const fs::path& out) {
  if (impl_->closed) throw std::runtime_error("Canvas 已关闭");
  // The saved PDF is a copy of the canonical one, the same file that the PNG and TIFF are rendered
  // from.
  const fs::path& pdf = impl_->canonical(problems_);
  if (out.has_parent_path()) core::makefolders::make(out.parent_path());
  fs::copy_file(pdf, out, fs::copy_options::overwrite_existing);
}

namespace {

// Leaves png and tiff unset for the caller to choose. The pixel size follows from the page size in
// points: 288 × 216 pt at 200 dpi gives 800 × 600.
banded::BandedRequest raster_request(const fs::path& pdf, const ir::Page& page, double dpi, bool transparent) {
  banded::BandedRequest r;
  r.pdf = pdf;
  r.dpi = dpi;
  r.size_px = renderchild::dpi_size(page.width_pt, page.height_pt, dpi);
  r.page_size_pt = {page.width_pt, page.height_pt};
  r.transparent = transparent;
  return r;
}

}  // namespace

void Canvas::save_png(const fs::path& out, double dpi) {
  if (impl_->closed) throw std::runtime_error("Canvas 已关闭");
  // This must come before compiled is read on the next line, since it is the call that fills it.
  const fs::path& pdf = impl_->canonical(problems_);
  auto req = raster_request(pdf, impl_->compiled->page, dpi, impl_->transparent);
  auto h = host();
  // A page too large for one render goes straight to the output in bands, with no whole buffer in
  // memory and nothing cached.
  if (banded::needs_bands(*h, req.size_px)) {
    req.png = out;
    banded::write_banded(*h, req);
    return;
  }
  auto key = std::make_pair(dpi, impl_->transparent);
  auto it = impl_->rasters.find(key);
  if (it == impl_->rasters.end()) {
    RenderOptions o;
    o.dpi = dpi;
    o.transparent = impl_->transparent;
    o.page_size_pt = req.page_size_pt;
    it = impl_->rasters.emplace(key, h->render(pdf.string(), o)).first;
  }
  write_file(out, encode_png(it->second));
}

Json Canvas::save_tiff(const fs::path& out, double dpi) {
  if (impl_->closed) throw std::runtime_error("Canvas 已关闭");
  const fs::path& pdf = impl_->canonical(problems_);
  auto req = raster_request(pdf, impl_->compiled->page, dpi, impl_->transparent);
  auto h = host();
  if (banded::needs_bands(*h, req.size_px)) {
    req.tiff = out;
    return banded::write_banded(*h, req)["tiff"];
  }
  // The key is built as in save_png, so a TIFF saved after a PNG of the same dpi reuses its pixels
  // without a second render.
  auto key = std::make_pair(dpi, impl_->transparent);
  auto it = impl_->rasters.find(key);
  if (it == impl_->rasters.end()) {
    RenderOptions o;
    o.dpi = dpi;
    o.transparent = impl_->transparent;
    o.page_size_pt = req.page_size_pt;
    it = impl_->rasters.emplace(key, h->render(pdf.string(), o)).first;
  }
  if (out.has_parent_path()) core::makefolders::make(out.parent_path());
  return write_tiff(it->second, out.string());
}

std::pair<double, double> Canvas::size_pt() const { return {ir::mm2pt(impl_->width_mm), ir::mm2pt(impl_->height_mm)}; }

void Canvas::close() {
  if (impl_->closed) return;
  // Set first, so that a later call returns at once even if the clean-up below is cut short.
  impl_->closed = true;
  impl_->drop();
  if (!impl_->dir.empty()) {
    std::error_code ec;
    // With the error_code a folder that cannot be removed is ignored rather than thrown, which
    // matters because the destructor comes through here.
    fs::remove_all(impl_->dir, ec);
  }
}

std::unique_ptr<Canvas> compose(double width_mm, double height_mm, bool transparent) {
  return std::make_unique<Canvas>(width_mm, height_mm, transparent);
}

// Compiles the objects as an overlay of the figure's size, stamps it on the first page as a form,
// replaces the file, and then redraws the PNG if one is given.
void annotate_asset(const fs::path& pdf, const std::optional<fs::path>& png, const Json& objects, double dpi,
                    const FormulaLayouts* layouts) {
  Json size = host()->size(pdf.string());
  const double w_pt = size.at("width_pt").get<double>(), h_pt = size.at("height_pt").get<double>();
  NoPanels none;
  // Points become millimetres, the unit of the compiler: 288 pt × 25.4 / 72 = 101.6 mm. There is
  // no background, so the figure shows through the overlay.
  plan::CompiledPage page = compile(w_pt * 25.4 / 72, h_pt * 25.4 / 72, objects, none, std::nullopt, layouts);
  fs::path dir = private_dir("quorvel-annotate-");
  core::ScopedTree cleanup{dir};
  pdfwriter::write_pdf(page.page, dir / "overlay.pdf", provider(), read_sources(page));

  // Both documents must stay alive until the writer has finished, because the copied form can
  // still read its stream data from the overlay.
  QPDF original, overlay;
  original.setSuppressWarnings(true);
  overlay.setSuppressWarnings(true);
  original.processFile(pdf.string().c_str());
  overlay.processFile((dir / "overlay.pdf").string().c_str());
  auto target = QPDFPageDocumentHelper(original).getAllPages().at(0);
  auto source = QPDFPageDocumentHelper(overlay).getAllPages().at(0);
  QPDFObjectHandle form = original.copyForeignObject(source.getFormXObjectForPage());
  // The true argument gives this page its own copy of inherited or shared resources, so adding a
  // name does not alter the dictionary of other pages.
  QPDFObjectHandle resources = target.getAttribute("/Resources", true);
  if (!resources.isDictionary()) {
    resources = QPDFObjectHandle::newDictionary();
    target.getObjectHandle().replaceKey("/Resources", resources);
  }
  if (!resources.getKey("/XObject").isDictionary()) resources.replaceKey("/XObject", QPDFObjectHandle::newDictionary());
  int suffix = 0;
  // Takes the first free name from /Fx0 upwards, so if the figure already uses /Fx0 the overlay
  // becomes /Fx1.
  std::string name = resources.getUniqueResourceName("/Fx", suffix);
  resources.getKey("/XObject").replaceKey(name, form);
  std::string place = target.placeFormXObject(form, name, target.getTrimBox().getArrayAsRectangle());
  // The original content runs untouched inside its own q/Q.
  target.addPageContents(QPDFObjectHandle::newStream(&original, "q\n"), true);
  // The Q closes the q put in front of the figure's content. Without it a scale, clip or colour
  // left set by the figure would also apply to the annotations.
  target.addPageContents(QPDFObjectHandle::newStream(&original, "\nQ\nq\n" + place + "\nQ\n"), false);
  fs::path annotated = dir / "annotated.pdf";
  {
    QPDFWriter w(original);
    w.setObjectStreamMode(qpdf_o_disable);
    w.setStreamDataMode(qpdf_s_compress);
    w.setDeterministicID(true);
    qpdffile::write(w, annotated);
  }
  // The result is written to the private folder first because qpdf reads the original's streams
  // from its file while writing; writing straight over that file would destroy its own input.
  fs::copy_file(annotated, pdf, fs::copy_options::overwrite_existing);
  if (png) {
    RenderOptions o;
    o.dpi = dpi;
    // Rendered from the file just replaced, so the PNG shows the annotations too.
    write_file(*png, encode_png(host()->render(pdf.string(), o)));
  }
}

}  // namespace quorvel::rendercore::facade
