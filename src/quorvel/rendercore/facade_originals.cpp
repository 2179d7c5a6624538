// The facade's conversions of one source file at its own size, and the
// joining of single-page PDFs.
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/makefolders.h"
#include "quorvel/rendercore/banded.h"
#include "quorvel/rendercore/codecs/raster.h"
#include "quorvel/rendercore/codecs/rasterio.h"
#include "quorvel/rendercore/facade.h"
#include "quorvel/rendercore/pdf/pdfwriter.h"
#include "quorvel/rendercore/pdf/qpdffile.h"
#include "quorvel/rendercore/plan/sources.h"

namespace quorvel::rendercore::facade {

namespace fs = std::filesystem;
using core::Json;

namespace {

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // errno may be zero after a failed open, and ENOENT then stands in so that the exception still
  // carries an error.
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path.string());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read that breaks off partway would otherwise look like a shorter file.
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), path.string());
  return data;
}

void write_bytes(const fs::path& path, std::string_view data) { atomicio::write_unsynced(path, data); }

void make_parent(const fs::path& out) {
  if (out.has_parent_path()) core::makefolders::make(out.parent_path());
}

// Compressed streams, no object streams, a document id from the content.
void save_deterministic(QPDF& q, const fs::path& out) {
  // The id is derived from the content rather than the time, so saving the same document again
  // does not change it.
  QPDFWriter w(q);
  w.setObjectStreamMode(qpdf_o_disable);
  w.setStreamDataMode(qpdf_s_compress);
  w.setDeterministicID(true);
  qpdffile::write(w, out);
}

// The page of a PDF rasterised at a ppi into PNG and/or TIFF, in bands.
Json raster_of_pdf(const fs::path& source, const std::optional<fs::path>& png, const std::optional<fs::path>& tiff,
                   double ppi, bool transparent) {
  // Takes the page size from the render host and lets write_rasters decide between a whole render
  // and bands. Either output may be empty; the callers here ask for one each.
  auto h = host();
  Json size = h->size(source.string());
  std::pair<double, double> pt{size.at("width_pt").get<double>(), size.at("height_pt").get<double>()};
  banded::BandedRequest r;
  r.pdf = source;
  r.dpi = ppi;
  r.size_px = renderchild::dpi_size(pt.first, pt.second, ppi);
  r.page_size_pt = pt;
  r.transparent = transparent;
  r.png = png;
  r.tiff = tiff;
  Json facts = banded::write_rasters(*h, r);
  return Json{{"px_w", r.size_px.first}, {"px_h", r.size_px.second}, {"resampled", false}, {"transcoded", true}};
}

// The descriptive entries of a document's information that a figure's
// writer sets (matplotlib's `metadata`), carried into a copy of its page.
constexpr const char* DESCRIPTIVE_INFO[] = {"/Title", "/Author", "/Subject", "/Keywords", "/Creator"};

// The string entries among them (their bytes as written) of a PDF's
// trailer /Info; none when it has no such dictionary.
std::map<std::string, std::string> descriptive_info(QPDF& q) {
  std::map<std::string, std::string> out;
  // A missing key reads as a null object, which fails isDictionary here and isString below, so
  // absent entries need no check of their own.
  QPDFObjectHandle info = q.getTrailer().getKey("/Info");
  if (!info.isDictionary()) return out;
  for (const char* key : DESCRIPTIVE_INFO) {
    QPDFObjectHandle v = info.getKey(key);
    if (v.isString()) out[key] = v.getStringValue();
  }
  return out;
}

std::map<std::string, std::string> descriptive_info_of(const fs::path& path) {
  // Whatever goes wrong with the fallback, including a missing file, must not fail the conversion
  // it only adds a title to.
  try {
    QPDF q;
    q.setSuppressWarnings(true);
    q.processFile(path.string().c_str());
    return descriptive_info(q);
  } catch (const std::exception&) {
    return {};  // a fallback that cannot be read gives nothing
  }
}

}  // namespace

// A PDF source gives its first page as a vector copy and ignores page_pt. A raster source becomes
// one image on a page of page_pt, which is then required.
Json original_pdf(const fs::path& source, const fs::path& out, const std::optional<std::pair<double, double>>& page_pt,
                  const std::optional<fs::path>& info_fallback) {
  const std::string kind = rasterio::kind_of(source);
  if (kind == "pdf") {
    Json size = host()->size(source.string());
    QPDF src;
    src.setSuppressWarnings(true);
    src.processFile(source.string().c_str());
    auto pages = QPDFPageDocumentHelper(src).getAllPages();
    QPDF dst;
    dst.emptyPDF();
    // The page still belongs to src, so src has to outlive the save of dst below.
    QPDFPageDocumentHelper(dst).addPage(pages.at(0), false);
    std::map<std::string, std::string> info = descriptive_info(src);
    // emplace does not replace a key that is present, so the source's own entries win and the
    // fallback fills the gaps. Naming the source as its own fallback is skipped, as it would add
    // nothing.
    if (info_fallback && *info_fallback != source)
      for (auto& [key, value] : descriptive_info_of(*info_fallback)) info.emplace(key, value);
    // The new document starts without this dictionary, so only the descriptive entries reach the
    // copy; dates and the producer of the source are not carried over.
    if (!info.empty()) {
      QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
      for (const auto& [key, value] : info) dict.replaceKey(key, QPDFObjectHandle::newString(value));
      dst.getTrailer().replaceKey("/Info", dst.makeIndirectObject(dict));
    }
    make_parent(out);
    save_deterministic(dst, out);
    // The page count is that of the source: a three-page file reports 3 although the copy holds
    // one page. The pixel sizes are null because the result is vector.
    return Json{{"w_pt", size.at("width_pt")}, {"h_pt", size.at("height_pt")}, {"px_w", nullptr}, {"px_h", nullptr},
                {"vector", true}, {"pages", static_cast<int64_t>(pages.size())}};
  }
  // Written as !(x > 0) so that NaN is refused along with zero and negative sizes. It runs before
  // the parent folder is made, so a refusal leaves nothing behind.
  if (!page_pt || !(page_pt->first > 0) || !(page_pt->second > 0))
    throw std::invalid_argument("original_pdf of a raster source needs a positive page size in pt");
  auto bytes = std::make_shared<const std::string>(read_bytes(source));
  // The pixel size comes from the file header; no pixels are decoded here.
  auto [pw, ph] = rasterio::header_size(*bytes, kind);
  sources::SourceArtifact art = sources::static_artifact(source, source.filename().string());
  const std::string sha = core::sha256_hex(*bytes);
  std::string semantic = art.semantic_identity();
  // Drops the seven characters of "sha256:" when they are there, so that the key below takes its
  // sixteen characters from the digest and not from the prefix.
  std::string sem_hex = semantic.rfind("sha256:", 0) == 0 ? semantic.substr(7) : semantic;
  // This one key must name the resource, the image's reference to it and the entry in Files, or
  // the writer cannot connect the image to its bytes.
  const std::string key = "file:" + sha.substr(0, 16) + ":" + sem_hex.substr(0, 16);
  ir::Page page;
  page.width_pt = page_pt->first;
  page.height_pt = page_pt->second;
  page.background = std::nullopt;
  ir::FileResource res;
  res.source_id = art.source_id;
  res.kind = kind;
  res.sha256 = sha;
  res.origin = "static";
  res.semantic_identity = semantic;
  page.resources.set(key, res);
  ir::Image img;
  img.resource = key;
  // The image covers the whole page, so page_pt sets its printed size whatever its pixel count.
  img.rect = ir::Rect{0, 0, page.width_pt, page.height_pt};
  img.object_id = source.stem().string();
  page.children.push_back(img);
  make_parent(out);
  pdfwriter::write_pdf(page, out, provider(), pdfwriter::Files{{key, bytes}});
  return Json{{"w_pt", page.width_pt}, {"h_pt", page.height_pt}, {"px_w", pw}, {"px_h", ph},
              {"vector", false}, {"pages", 1}};
}

// Checks every input before writing, so a bad one leaves the output alone. A path given more than
// once is opened once and still counts as a page each time.
int concat_pdf(const std::vector<fs::path>& inputs, const fs::path& out) {
  if (inputs.empty()) throw PdfConcatError("no pages to merge");
  // The page helpers refer to these documents, so the map has to last until the save. It is
  // declared before dst and is therefore destroyed after it.
  std::map<std::string, std::unique_ptr<QPDF>> opened;
  std::vector<QPDFPageObjectHelper> pages;
  for (const auto& in : inputs) {
    // A reference into a std::map stays valid as entries are added. The slot is filled only after
    // the file has opened and been found to hold one page.
    auto& slot = opened[in.string()];
    if (!slot) {
      auto q = std::make_unique<QPDF>();
      q->setSuppressWarnings(true);
      try {
        q->processFile(in.string().c_str());
      } catch (const std::exception&) {
        throw PdfConcatError("unreadable single-page PDF: " + in.filename().string());
      }
      size_t n = QPDFPageDocumentHelper(*q).getAllPages().size();
      if (n != 1)
        throw PdfConcatError(in.filename().string() + ": " + std::to_string(n) + " pages, expected 1");
      slot = std::move(q);
    }
    pages.push_back(QPDFPageDocumentHelper(*slot).getAllPages().at(0));
  }
  QPDF dst;
  dst.emptyPDF();
  QPDFPageDocumentHelper helper(dst);
  // A page named twice is added as a shallow copy by qpdf, so it appears
  // twice.
  for (auto& p : pages) helper.addPage(p, false);
  make_parent(out);
  save_deterministic(dst, out);
  return static_cast<int>(pages.size());
}

// A PDF is rasterised at ppi, a PNG is copied byte for byte, and other kinds are decoded and
// encoded again on the same pixel grid. The ppi and transparency matter for a PDF source only.
Json original_png(const fs::path& source, const fs::path& out, std::optional<double> ppi, bool transparent) {
  const std::string kind = rasterio::kind_of(source);
  make_parent(out);
  if (kind == "pdf") {
    if (!ppi || !(*ppi > 0)) throw std::invalid_argument("original_png of a PDF needs a ppi");
    return raster_of_pdf(source, out, std::nullopt, *ppi, transparent);
  }
  std::string bytes = read_bytes(source);
  if (kind == "png") {
    auto [w, h] = rasterio::header_size(bytes, kind);
    // The header has been read by now, so bytes whose size cannot be read stop before the output
    // is written.
    write_bytes(out, bytes);
    return Json{{"px_w", w}, {"px_h", h}, {"resampled", false}, {"transcoded", false}};
  }
  // SOURCE_PIXEL_LIMIT is handed to the decoder to bound how large an image it accepts.
  RasterBuffer buf = rasterio::decode(bytes, kind, SOURCE_PIXEL_LIMIT);
  write_bytes(out, encode_png(buf));
  return Json{{"px_w", buf.width()}, {"px_h", buf.height()}, {"resampled", false}, {"transcoded", true}};
}

// Unlike original_png there is no copying branch: even a TIFF source is decoded and encoded again,
// so transcoded is true throughout.
Json original_tiff(const fs::path& source, const fs::path& out, std::optional<double> ppi, bool transparent,
                   std::optional<double> declared_density) {
  const std::string kind = rasterio::kind_of(source);
  make_parent(out);
  if (kind == "pdf") {
    if (!ppi || !(*ppi > 0)) throw std::invalid_argument("original_tiff of a PDF needs a ppi");
    return raster_of_pdf(source, std::nullopt, out, *ppi, transparent);
  }
  std::string bytes = read_bytes(source);
  // The declared density is applied to the decoded buffer before encoding and leaves the pixels'
  // count alone. For a PDF source it is ignored, and ppi decides.
  RasterBuffer buf = rasterio::decode(bytes, kind, SOURCE_PIXEL_LIMIT).with_dpi(declared_density);
  write_tiff(buf, out.string());
  return Json{{"px_w", buf.width()}, {"px_h", buf.height()}, {"resampled", false}, {"transcoded", true}};
}

}  // namespace quorvel::rendercore::facade
