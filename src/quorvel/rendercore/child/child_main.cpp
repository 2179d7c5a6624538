// The render child: every PDF rasterising call of the engine runs here, on
// this process's main thread, one request at a time. MuPDF draws the pages
// and counts their objects; qpdf reads /UserUnit.
#include "quorvel/rendercore/child/child_main.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <system_error>
#include <optional>
#include <set>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/mappedfile.h"
#include "core/process.h"
#include "quorvel/rendercore/child/cffcid.h"
#include "quorvel/rendercore/child/renderchild.h"

namespace quorvel::rendercore {

namespace {

using core::Json;
using renderchild::RenderChildError;

// A failure reported by MuPDF, carried out of its setjmp frame.
struct MuPdfError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs f under MuPDF's error frame. f must not own C++ objects with
// destructors: a MuPDF error unwinds its frame by longjmp.
template <class F>
void mu(fz_context* ctx, F&& f) {
  bool failed = false;
  std::string msg;
  fz_try(ctx) { f(); }
  fz_catch(ctx) {
    failed = true;
    msg = fz_caught_message(ctx);
  }
  if (failed) throw MuPdfError(msg);
}

fz_context* g_ctx = nullptr;
int64_t g_default_max_pixels = renderchild::DEFAULT_MAX_PIXELS;

// MuPDF's locks, so that the strips of one render draw on several threads
// (each with a clone of the context) from one display list.
std::mutex g_fz_locks[FZ_LOCK_MAX];
void fz_lock_cb(void*, int lock) { g_fz_locks[lock].lock(); }
void fz_unlock_cb(void*, int lock) { g_fz_locks[lock].unlock(); }

using renderchild::STRIP_ROWS;
std::string g_memory_limit;

// ---------------------------------------------------------------- documents

// One open document and (optionally) one page; closed in the order page,
// document on every path.
struct Doc {
  pdf_document* doc = nullptr;
  fz_page* page = nullptr;
  int pages = 0;
  ~Doc() {
    if (page) fz_drop_page(g_ctx, page);
    if (doc) pdf_drop_document(g_ctx, doc);
  }
};

// Files up to these sizes are read whole before MuPDF parses them: it then
// takes each object from memory instead of seeking and reading the file for
// it. A page to be drawn may hold many small form objects (a few hundred
// thousand system calls otherwise); for page sizes the xref and page tree
// of a figure cost a few dozen small reads and seeks each, half of
// measuring a folder of figures. Larger files are read where MuPDF seeks.
constexpr int64_t DRAW_IN_MEMORY_MAX_BYTES = 64LL << 20;
constexpr int64_t SIZE_IN_MEMORY_MAX_BYTES = 4LL << 20;
int64_t g_size_in_memory_max = SIZE_IN_MEMORY_MAX_BYTES;

pdf_document* open_in_memory(const char* p) {
  pdf_document* doc = nullptr;
  fz_buffer* buf = nullptr;
  fz_stream* stm = nullptr;
  bool failed = false;
  std::string msg;
  fz_var(buf);
  fz_var(stm);
  fz_try(g_ctx) {
    buf = fz_read_file(g_ctx, p);
    stm = fz_open_buffer(g_ctx, buf);
    doc = pdf_open_document_with_stream(g_ctx, stm);
  }
  fz_always(g_ctx) {
    // The document keeps its own references to the stream and its buffer.
    fz_drop_stream(g_ctx, stm);
    fz_drop_buffer(g_ctx, buf);
  }
  fz_catch(g_ctx) {
    failed = true;
    msg = fz_caught_message(g_ctx);
  }
  if (failed) throw MuPdfError(msg);
  return doc;
}

// Opens a document, from memory when it is a regular file of at most
// `in_memory_max` bytes (never when negative). A file that fails to open
// from memory is opened again from the file, so that every failure answers
// with the very words it always did.
void open_doc(Doc& d, const std::string& path, int64_t in_memory_max = -1) {
  pdf_document* doc = nullptr;
  int n = 0;
  const char* p = path.c_str();
  struct stat st {};
  if (in_memory_max >= 0 && ::stat(p, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= in_memory_max) {
    try {
      doc = open_in_memory(p);
      mu(g_ctx, [&] { n = pdf_count_pages(g_ctx, doc); });
      d.doc = doc;
      d.pages = n;
      return;
    } catch (const MuPdfError&) {
      if (doc) pdf_drop_document(g_ctx, doc);
      doc = nullptr;
    }
  }
  mu(g_ctx, [&] { doc = pdf_open_document(g_ctx, p); });
  d.doc = doc;
  mu(g_ctx, [&] { n = pdf_count_pages(g_ctx, doc); });
  d.pages = n;
}

int check_page(const Doc& d, const Json& req) {
  int64_t page = 0;
  if (req.contains("page") && !req["page"].is_null()) {
    if (!req["page"].is_number_integer()) throw RenderChildError("render_failed", "page 必须是整数");
    page = req["page"].get<int64_t>();
  }
  if (page < 0 || page >= d.pages)
    throw RenderChildError("render_failed",
                           "只有 " + std::to_string(d.pages) + " 页，没有第 " + std::to_string(page) + " 页");
  return static_cast<int>(page);
}

struct Boxes {
  fz_rect media, crop;
  bool has_crop = false;
  int rotation = 0;  // 0, 90, 180, 270
  double w = 0, h = 0;  // visible size
};

// The page boxes and rotation from the page dictionary (inherited values
// included), without parsing the content stream.
Boxes page_boxes(pdf_document* doc, int index) {
  Boxes b{};
  pdf_obj* pageobj = nullptr;
  mu(g_ctx, [&] {
    pageobj = pdf_lookup_page_obj(g_ctx, doc, index);
    pdf_obj* m = pdf_dict_get_inheritable(g_ctx, pageobj, PDF_NAME(MediaBox));
    b.media = pdf_to_rect(g_ctx, m);
    pdf_obj* c = pdf_dict_get_inheritable(g_ctx, pageobj, PDF_NAME(CropBox));
    b.has_crop = pdf_is_array(g_ctx, c);
    b.crop = b.has_crop ? pdf_to_rect(g_ctx, c) : b.media;
    b.rotation = pdf_to_int(g_ctx, pdf_dict_get_inheritable(g_ctx, pageobj, PDF_NAME(Rotate)));
  });
  if (fz_is_empty_rect(b.media)) b.media = fz_make_rect(0, 0, 612, 792);
  if (!b.has_crop) b.crop = b.media;
  fz_rect vis = b.has_crop ? fz_intersect_rect(b.crop, b.media) : b.media;
  if (fz_is_empty_rect(vis)) vis = b.media;
  int quarter = ((b.rotation / 90) % 4 + 4) % 4;
  b.rotation = quarter * 90;
  double w = vis.x1 - vis.x0, h = vis.y1 - vis.y0;
  if (quarter % 2) std::swap(w, h);
  b.w = w;
  b.h = h;
  return b;
}

// /UserUnit of a page through qpdf; 1.0 when absent.
double user_unit(const std::string& path, int index) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processFile(path.c_str());
  auto pages = QPDFPageDocumentHelper(q).getAllPages();
  if (index < 0 || static_cast<size_t>(index) >= pages.size()) return 1.0;
  auto uu = pages[index].getObjectHandle().getKey("/UserUnit");
  if (uu.isNumber()) {
    double v = uu.getNumericValue();
    if (v > 0 && std::isfinite(v)) return v;
  }
  return 1.0;
}

// /UserUnit of a page: 1.0 when the page dictionary has none (read from
// the document already open), else the value as qpdf reads it, so that a
// fraction keeps its double precision.
double page_user_unit(pdf_document* doc, int index, const std::string& path) {
  bool present = false;
  mu(g_ctx, [&] {
    pdf_obj* pageobj = pdf_lookup_page_obj(g_ctx, doc, index);
    present = pdf_dict_get(g_ctx, pageobj, PDF_NAME(UserUnit)) != nullptr;
  });
  return present ? user_unit(path, index) : 1.0;
}

// ---------------------------------------------------------- font programs
//
// matplotlib embeds a CFF font that comes inside an OpenType file (Noto Sans
// CJK, Noto Serif CJK and the like) as a TrueType CID font: /CIDFontType2
// with the OpenType file as /FontFile2. MuPDF asks FreeType for its glyphs
// by glyph index, which FreeType reads as CIDs in a CID-keyed CFF, so the
// glyphs are lost. Before a page is drawn, each such descendant font is
// handed over as what it is: a /CIDFontType0 whose /FontFile3 has /Subtype
// /OpenType; for a CID-keyed CFF its /CIDToGIDMap then maps each character
// of the text to the font's own CID of that glyph. The change is made on the
// document as this child holds it in memory and is never written anywhere.

constexpr int MAX_RESOURCE_DEPTH = 32;

// The decoded bytes of a stream.
std::string stream_bytes(pdf_obj* stream) {
  fz_buffer* buf = nullptr;
  mu(g_ctx, [&] { buf = pdf_load_stream(g_ctx, stream); });
  unsigned char* data = nullptr;
  size_t n = fz_buffer_storage(g_ctx, buf, &data);
  std::string out(reinterpret_cast<const char*>(data), n);
  fz_drop_buffer(g_ctx, buf);
  return out;
}

// Every font dictionary reachable from a resource dictionary: its own fonts
// and those of its forms, patterns and Type 3 fonts, each once. Runs inside
// MuPDF's error frame.
void collect_fonts(pdf_obj* res, int depth, std::vector<pdf_obj*>& fonts, std::set<int>& seen) {
  if (!pdf_is_dict(g_ctx, res) || depth > MAX_RESOURCE_DEPTH) return;
  auto first_visit = [&](pdf_obj* o) {
    int num = pdf_to_num(g_ctx, o);
    return num <= 0 || seen.insert(num).second;
  };
  pdf_obj* dict = pdf_dict_get(g_ctx, res, PDF_NAME(Font));
  for (int i = 0, n = pdf_dict_len(g_ctx, dict); i < n; ++i) {
    pdf_obj* font = pdf_dict_get_val(g_ctx, dict, i);
    if (!pdf_is_dict(g_ctx, font) || !first_visit(font)) continue;
    fonts.push_back(font);
    if (pdf_name_eq(g_ctx, pdf_dict_get(g_ctx, font, PDF_NAME(Subtype)), PDF_NAME(Type3)))
      collect_fonts(pdf_dict_get(g_ctx, font, PDF_NAME(Resources)), depth + 1, fonts, seen);
  }
  for (pdf_obj* kind : {PDF_NAME(XObject), PDF_NAME(Pattern)}) {
    pdf_obj* list = pdf_dict_get(g_ctx, res, kind);
    for (int i = 0, n = pdf_dict_len(g_ctx, list); i < n; ++i) {
      pdf_obj* x = pdf_dict_get_val(g_ctx, list, i);
      if (!pdf_is_dict(g_ctx, x) || !first_visit(x)) continue;
      collect_fonts(pdf_dict_get(g_ctx, x, PDF_NAME(Resources)), depth + 1, fonts, seen);
    }
  }
}

// The CIDToGIDMap of a CID-keyed CFF: each glyph index of the old map (or
// of the identity map) replaced by that glyph's CID.
std::string cid_map(const std::optional<std::string>& old, const std::vector<uint16_t>& cids) {
  auto cid_of = [&](size_t gid) -> uint16_t { return gid < cids.size() ? cids[gid] : 0; };
  std::string out;
  if (!old) {
    out.resize(cids.size() * 2);
    for (size_t c = 0; c < cids.size(); ++c) {
      out[2 * c] = static_cast<char>(cids[c] >> 8);
      out[2 * c + 1] = static_cast<char>(cids[c] & 0xff);
    }
    return out;
  }
  out = *old;
  for (size_t i = 0; i + 1 < out.size(); i += 2) {
    size_t gid = (static_cast<unsigned char>(out[i]) << 8) | static_cast<unsigned char>(out[i + 1]);
    uint16_t cid = cid_of(gid);
    out[i] = static_cast<char>(cid >> 8);
    out[i + 1] = static_cast<char>(cid & 0xff);
  }
  return out;
}

void mend_font(pdf_document* doc, pdf_obj* font) {
  pdf_obj *desc = nullptr, *fd = nullptr, *program = nullptr, *map = nullptr;
  mu(g_ctx, [&] {
    if (!pdf_name_eq(g_ctx, pdf_dict_get(g_ctx, font, PDF_NAME(Subtype)), PDF_NAME(Type0))) return;
    pdf_obj* d = pdf_array_get(g_ctx, pdf_dict_get(g_ctx, font, PDF_NAME(DescendantFonts)), 0);
    if (!pdf_name_eq(g_ctx, pdf_dict_get(g_ctx, d, PDF_NAME(Subtype)), PDF_NAME(CIDFontType2))) return;
    pdf_obj* f = pdf_dict_get(g_ctx, d, PDF_NAME(FontDescriptor));
    pdf_obj* p = pdf_dict_get(g_ctx, f, PDF_NAME(FontFile2));
    if (!pdf_is_stream(g_ctx, p) || pdf_dict_get(g_ctx, f, PDF_NAME(FontFile3))) return;
    desc = d;
    fd = f;
    program = p;
    map = pdf_dict_get(g_ctx, d, PDF_NAME(CIDToGIDMap));
  });
  if (!program) return;
  const std::string bytes = stream_bytes(program);
  if (!cffcid::is_opentype_cff(bytes)) return;
  std::optional<std::string> new_map;
  if (auto cids = cffcid::glyph_cids(bytes)) {
    bool is_stream = false;
    mu(g_ctx, [&] { is_stream = pdf_is_stream(g_ctx, map); });
    new_map = cid_map(is_stream ? std::optional<std::string>(stream_bytes(map)) : std::nullopt, *cids);
  }
  mu(g_ctx, [&] {
    if (new_map) {
      fz_buffer* buf = fz_new_buffer_from_copied_data(g_ctx, reinterpret_cast<const unsigned char*>(new_map->data()),
                                                      new_map->size());
      pdf_obj* ref = nullptr;
      fz_var(ref);
      fz_try(g_ctx) {
        ref = pdf_add_stream(g_ctx, doc, buf, nullptr, 0);
        pdf_dict_put(g_ctx, desc, PDF_NAME(CIDToGIDMap), ref);
      }
      fz_always(g_ctx) {
        pdf_drop_obj(g_ctx, ref);
        fz_drop_buffer(g_ctx, buf);
      }
      fz_catch(g_ctx) { fz_rethrow(g_ctx); }
    }
    pdf_dict_put(g_ctx, desc, PDF_NAME(Subtype), PDF_NAME(CIDFontType0));
    pdf_dict_put(g_ctx, program, PDF_NAME(Subtype), PDF_NAME(OpenType));
    pdf_dict_put(g_ctx, fd, PDF_NAME(FontFile3), program);
    pdf_dict_del(g_ctx, fd, PDF_NAME(FontFile2));
  });
}

// Hands every OpenType CFF font that a page uses to the rasteriser as what
// it is. Best effort: a font that cannot be mended is drawn as before.
void mend_opentype_cff_fonts(pdf_document* doc, int page) {
  std::vector<pdf_obj*> fonts;
  std::set<int> seen;
  try {
    mu(g_ctx, [&] {
      pdf_obj* pageobj = pdf_lookup_page_obj(g_ctx, doc, page);
      collect_fonts(pdf_dict_get_inheritable(g_ctx, pageobj, PDF_NAME(Resources)), 0, fonts, seen);
    });
  } catch (const MuPdfError&) {
    return;
  }
  for (pdf_obj* font : fonts) {
    try {
      mend_font(doc, font);
    } catch (const MuPdfError&) {
    }
  }
}

Json rect_json(fz_rect r) { return Json::array({r.x0, r.y0, r.x1, r.y1}); }

std::string req_path(const Json& req, const char* key) {
  if (!req.contains(key) || !req[key].is_string())
    throw RenderChildError("render_failed", std::string("KeyError: 缺少请求字段 ") + key);
  return req[key].get<std::string>();
}

// ---------------------------------------------------------------- ops

Json op_ping() {
  Json r = Json::object();
  r["pid"] = static_cast<int64_t>(::getpid());
  r["memory_limit"] = g_memory_limit;
  // The version text names the rasteriser and this child's own handling of
  // documents before drawing (OpenType CFF fonts handed over as CFF), so
  // that previews drawn before that handling changed are not reused.
  r["pdfium"] = std::string("mupdf ") + FZ_VERSION + " otf-cff/1";
  r["python"] = std::string("C++ ") + __VERSION__ + ", qpdf " + QPDF::QPDFVersion();
  r["frozen"] = true;
  return r;
}

Json op_size(const Json& req, bool load) {
  std::string path = req_path(req, "pdf");
  Boxes b;
  int page, pages;
  double uu = 1.0;
  {
    Doc d;
    open_doc(d, path, g_size_in_memory_max);
    page = check_page(d, req);
    pages = d.pages;
    b = page_boxes(d.doc, page);
    uu = page_user_unit(d.doc, page, path);
    if (load) {
      fz_page* pg = nullptr;
      pdf_document* doc = d.doc;
      mu(g_ctx, [&] { pg = fz_load_page(g_ctx, &doc->super, page); });
      d.page = pg;
    }
  }
  Json r = Json::object();
  r["pages"] = pages;
  r["page"] = page;
  r["width_pt"] = b.w * uu;
  r["height_pt"] = b.h * uu;
  if (load) {
    r["raw_width_pt"] = b.w;
    r["raw_height_pt"] = b.h;
    r["user_unit"] = uu;
    r["rotation"] = b.rotation;
    r["media_box"] = rect_json(b.media);
    r["crop_box"] = rect_json(b.crop);
  }
  return r;
}

int64_t int_field(const Json& req, const char* key, int64_t fallback) {
  if (!req.contains(key) || req[key].is_null()) return fallback;
  if (req[key].is_number_integer()) return req[key].get<int64_t>();
  if (req[key].is_number_float()) {
    double v = req[key].get<double>();
    if (std::isfinite(v) && v == std::floor(v)) return static_cast<int64_t>(v);
  }
  throw RenderChildError("render_failed", std::string("TypeError: ") + key + " 必须是整数");
}

// Straight alpha from MuPDF's premultiplied pixels.
void unpremultiply(unsigned char* s, int w, int h, size_t stride) {
  for (int y = 0; y < h; ++y) {
    unsigned char* p = s + y * stride;
    for (int x = 0; x < w; ++x, p += 4) {
      unsigned a = p[3];
      if (a == 0 || a == 255) continue;
      for (int c = 0; c < 3; ++c) {
        unsigned v = (p[c] * 255u + a / 2) / a;
        p[c] = static_cast<unsigned char>(v > 255 ? 255 : v);
      }
    }
  }
}

// The page last rendered, kept as a display list so that the bands of one
// page interpret its content stream once. It is keyed by the file's identity
// (device, inode, size, change and modification times) and page, so a file
// rewritten in between is read again.
struct PageCache {
  std::string key;
  Doc doc;
  fz_display_list* list = nullptr;
  fz_rect bounds{};
  Boxes boxes{};
  double user_unit = 1.0;
  void drop() {
    if (list) fz_drop_display_list(g_ctx, list);
    list = nullptr;
    if (doc.page) fz_drop_page(g_ctx, doc.page);
    doc.page = nullptr;
    if (doc.doc) pdf_drop_document(g_ctx, doc.doc);
    doc.doc = nullptr;
    key.clear();
  }
};
PageCache g_page;

std::string file_key(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return path + "|" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
         ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// The display list of a page, from the cache or freshly built.
PageCache& page_for(const std::string& path, const Json& req) {
  std::string fk = file_key(path);
  if (!fk.empty() && g_page.list) {
    int64_t page = 0;
    if (req.contains("page") && req["page"].is_number_integer()) page = req["page"].get<int64_t>();
    if (g_page.key == fk + "#" + std::to_string(page)) return g_page;
  }
  g_page.drop();
  open_doc(g_page.doc, path, DRAW_IN_MEMORY_MAX_BYTES);
  int page = check_page(g_page.doc, req);
  mend_opentype_cff_fonts(g_page.doc.doc, page);
  g_page.boxes = page_boxes(g_page.doc.doc, page);
  pdf_document* doc = g_page.doc.doc;
  fz_page* pg = nullptr;
  mu(g_ctx, [&] { pg = fz_load_page(g_ctx, &doc->super, page); });
  g_page.doc.page = pg;
  mu(g_ctx, [&] { g_page.bounds = fz_bound_page(g_ctx, pg); });
  fz_display_list* list = nullptr;
  mu(g_ctx, [&] { list = fz_new_display_list_from_page_contents(g_ctx, pg); });
  g_page.list = list;
  g_page.user_unit = page_user_unit(g_page.doc.doc, page, path);
  // A file whose identity cannot be read is never reused.
  g_page.key = fk.empty() ? "" : fk + "#" + std::to_string(page);
  if (fk.empty()) g_page.key = "\x01uncached";
  return g_page;
}

// Draws rows [y0, y0 + rows) of the page (in page pixel rows) into `dst`
// (stride bytes a row): the strip is drawn with up to BAND_OVERLAP rows above
// and below it, which are then cut away, so its pixels are exactly the rows
// of a whole-page render.
// The drawing buffer of one thread, kept from strip to strip: it is cleared
// by MuPDF before each strip, so it is never zeroed on allocation.
struct StripBuffer {
  std::unique_ptr<unsigned char[]> bytes;
  size_t size = 0;
  unsigned char* data(size_t n) {
    if (n > size) {
      bytes.reset();
      bytes.reset(new unsigned char[n]);
      size = n;
    }
    return bytes.get();
  }
};

void draw_strip(fz_context* ctx, fz_display_list* list, const fz_matrix& ctm, int64_t width, int64_t full_height,
                int64_t y0, int64_t rows, bool transparent, unsigned char* dst, size_t stride, StripBuffer& scratch) {
  const int64_t o = renderchild::BAND_OVERLAP;
  const int64_t top = std::min(o, y0), bottom = std::min(o, full_height - y0 - rows);
  const int64_t h = rows + top + bottom;
  const int n = transparent ? 4 : 3;
  const size_t sstride = (static_cast<size_t>(width) * n + 3) & ~static_cast<size_t>(3);
  unsigned char* buf = scratch.data(sstride * static_cast<size_t>(h));
  fz_pixmap* pix = nullptr;
  fz_device* dev = nullptr;
  bool failed = false;
  std::string msg;
  fz_var(pix);
  fz_var(dev);
  fz_try(ctx) {
    pix = fz_new_pixmap_with_data(ctx, fz_device_rgb(ctx), static_cast<int>(width), static_cast<int>(h), nullptr,
                                  transparent ? 1 : 0, static_cast<int>(sstride), buf);
    pix->x = 0;
    pix->y = static_cast<int>(y0 - top);
    if (transparent)
      fz_clear_pixmap(ctx, pix);
    else
      fz_clear_pixmap_with_value(ctx, pix, 255);
    dev = fz_new_draw_device(ctx, fz_identity, pix);
    fz_rect area = fz_make_rect(0, static_cast<float>(y0 - top), static_cast<float>(width),
                                static_cast<float>(y0 + rows + bottom));
    fz_run_display_list(ctx, list, dev, ctm, area, nullptr);
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, dev);
    fz_drop_pixmap(ctx, pix);
  }
  fz_catch(ctx) {
    failed = true;
    msg = fz_caught_message(ctx);
  }
  if (failed) throw MuPdfError(msg);
  const size_t row_bytes = static_cast<size_t>(width) * n;
  for (int64_t r = 0; r < rows; ++r)
    std::memcpy(dst + static_cast<size_t>(r) * stride, buf + static_cast<size_t>(r + top) * sstride, row_bytes);
}

// A failed step on the pixel file: a full disk answers with its own code
// and the system's text, anything else as the render's failure.
RenderChildError os_error(const std::string& path, int e) {
  if (diskfull::is_disk_full(e)) return RenderChildError(diskfull::CODE, std::strerror(e));
  return RenderChildError("render_failed", "OSError: " + path + ": " + std::strerror(e));
}

Json op_render(const Json& req) {
  std::string path = req_path(req, "pdf");
  std::string out = req_path(req, "out");
  bool transparent = req.contains("transparent") && req["transparent"].is_boolean() && req["transparent"].get<bool>();
  int64_t max_pixels = int_field(req, "max_pixels", g_default_max_pixels);
  bool width_mode = req.contains("width_px") && !req["width_px"].is_null();
  bool band = req.contains("band_rows") && !req["band_rows"].is_null();

  PageCache& pc = page_for(path, req);
  const Boxes& b = pc.boxes;
  const fz_rect bounds = pc.bounds;

  int64_t width, height;
  if (width_mode) {
    width = int_field(req, "width_px", 0);
    double scale = static_cast<double>(width) / b.w;
    height = std::max<int64_t>(1, static_cast<int64_t>(std::nearbyint(b.h * scale)));
  } else {
    if (!req.contains("dpi") || !req["dpi"].is_number())
      throw RenderChildError("render_failed", "KeyError: 缺少请求字段 dpi");
    double dpi = req["dpi"].get<double>();
    double uu = pc.user_unit;
    auto [w, h] = renderchild::dpi_size(b.w * uu, b.h * uu, dpi);
    width = w;
    height = h;
  }
  if (width <= 0 || height <= 0) throw RenderChildError("bad_request", "尺寸必须为正");

  int64_t band_y0 = 0, rows = height, top = 0, bottom = 0;
  if (!band) {
    if (width * height > max_pixels)
      throw RenderChildError("pixel_budget_exceeded", std::to_string(width) + "×" + std::to_string(height) + " > " +
                                                          std::to_string(max_pixels));
  } else {
    band_y0 = int_field(req, "band_y0", 0);
    rows = int_field(req, "band_rows", 0);
    int64_t max_total = int_field(req, "max_total_pixels", renderchild::DEFAULT_MAX_TOTAL_PIXELS);
    if (band_y0 < 0 || rows <= 0 || band_y0 + rows > height)
      throw RenderChildError("bad_request", "行带 [" + std::to_string(band_y0) + ", " + std::to_string(band_y0 + rows) +
                                                ") 不在 0.." + std::to_string(height) + " 内");
    if (width * height > max_total)
      throw RenderChildError("pixel_budget_exceeded", "整页 " + std::to_string(width) + "×" + std::to_string(height) +
                                                          " > " + std::to_string(max_total));
    int64_t o = std::max<int64_t>(0, int_field(req, "band_overlap", renderchild::BAND_OVERLAP));
    top = std::min(o, band_y0);
    bottom = std::min(o, height - band_y0 - rows);
    if (width * (rows + top + bottom) > max_pixels)
      throw RenderChildError("pixel_budget_exceeded", "行带 " + std::to_string(width) + "×" +
                                                          std::to_string(rows + top + bottom) + "（含上下重叠）> " +
                                                          std::to_string(max_pixels));
  }
  const int n = transparent ? 4 : 3;
  const size_t stride = (static_cast<size_t>(width) * n + 3) & ~static_cast<size_t>(3);

  auto t0 = std::chrono::steady_clock::now();
  // Only the band's own rows are kept; the strips bring their overlaps. The
  // strips are drawn straight into the pixel file, through a shared mapping
  // that the host reads without copying.
  const size_t nbytes = static_cast<size_t>(rows) * stride;
  const std::string part = out + ".part";
  std::optional<core::MappedOutput> pixels;
  try {
    pixels.emplace(part, nbytes);
  } catch (const std::system_error& e) {
    throw os_error(part, e.code().value());
  }
  unsigned char* samples = pixels->data();

  const fz_matrix ctm = fz_concat(fz_translate(-bounds.x0, -bounds.y0),
                                  fz_scale(static_cast<float>(width) / (bounds.x1 - bounds.x0),
                                           static_cast<float>(height) / (bounds.y1 - bounds.y0)));
  // The bitmap is drawn in strips of STRIP_ROWS rows (each with its own
  // overlap rows), spread over a few threads. The cut depends only on the
  // requested rows, never on the number of threads, so the same request
  // always gives the same pixels.
  const int64_t nstrips = (rows + STRIP_ROWS - 1) / STRIP_ROWS;
  const int threads = static_cast<int>(std::min<int64_t>(nstrips, renderchild::draw_threads()));
  std::vector<std::string> errors(nstrips);
  std::atomic<int64_t> next{0};
  auto work = [&](fz_context* ctx) {
    StripBuffer scratch;
    for (int64_t k; (k = next.fetch_add(1)) < nstrips;) {
      int64_t s0 = k * STRIP_ROWS, s1 = std::min(rows, s0 + STRIP_ROWS);
      try {
        draw_strip(ctx, pc.list, ctm, width, height, band_y0 + s0, s1 - s0, transparent,
                   samples + static_cast<size_t>(s0) * stride, stride, scratch);
      } catch (const std::exception& e) {
        errors[k] = e.what();
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) {
    fz_context* clone = fz_clone_context(g_ctx);
    if (!clone) break;
    pool.emplace_back([work, clone] {
      work(clone);
      fz_drop_context(clone);
    });
  }
  work(g_ctx);
  for (auto& th : pool) th.join();
  for (const auto& e : errors)
    if (!e.empty()) throw MuPdfError(e);
  if (transparent) unpremultiply(samples, static_cast<int>(width), static_cast<int>(rows), stride);

  try {
    pixels->close();
  } catch (const std::system_error& e) {
    throw os_error(part, e.code().value());
  }
  if (std::rename(part.c_str(), out.c_str()) != 0) throw os_error(out, errno);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

  Json r = Json::object();
  r["width"] = width;
  r["height"] = rows;
  r["full_height"] = height;
  r["band_y0"] = band_y0;
  r["stride"] = stride;
  r["channels"] = n;
  r["bytes"] = nbytes;
  r["ms"] = std::nearbyint(ms * 10.0) / 10.0;
  return r;
}

// Page-object census by the object types of the page model: text, path,
// image, shading, form (and other, which this model never yields).
struct Census {
  pdf_processor super;
  int64_t text, path, image, shading, form;
};
void c_text(fz_context*, pdf_processor* p, char*, size_t) { reinterpret_cast<Census*>(p)->text++; }
void c_TJ(fz_context*, pdf_processor* p, pdf_obj*) { reinterpret_cast<Census*>(p)->text++; }
void c_dquote(fz_context*, pdf_processor* p, float, float, char*, size_t) { reinterpret_cast<Census*>(p)->text++; }
void c_path(fz_context*, pdf_processor* p) { reinterpret_cast<Census*>(p)->path++; }
void c_BI(fz_context*, pdf_processor* p, fz_image*, const char*) { reinterpret_cast<Census*>(p)->image++; }
void c_Do_image(fz_context*, pdf_processor* p, const char*, fz_image*) { reinterpret_cast<Census*>(p)->image++; }
void c_sh(fz_context*, pdf_processor* p, const char*, fz_shade*) { reinterpret_cast<Census*>(p)->shading++; }
void c_Do_form(fz_context*, pdf_processor* p, const char*, pdf_obj*, pdf_obj*) {
  reinterpret_cast<Census*>(p)->form++;
}

Json op_inspect(const Json& req) {
  std::string path = req_path(req, "pdf");
  Doc d;
  open_doc(d, path);
  int page = check_page(d, req);
  mend_opentype_cff_fonts(d.doc, page);
  pdf_document* doc = d.doc;
  fz_page* pg = nullptr;
  mu(g_ctx, [&] { pg = fz_load_page(g_ctx, &doc->super, page); });
  d.page = pg;

  Census counts{};
  bool failed = false;
  std::string msg;
  Census* proc = nullptr;
  fz_var(proc);
  fz_try(g_ctx) {
    proc = static_cast<Census*>(pdf_new_processor(g_ctx, sizeof(Census)));
    proc->super.op_Tj = c_text;
    proc->super.op_squote = c_text;
    proc->super.op_TJ = c_TJ;
    proc->super.op_dquote = c_dquote;
    proc->super.op_S = c_path;
    proc->super.op_s = c_path;
    proc->super.op_F = c_path;
    proc->super.op_f = c_path;
    proc->super.op_fstar = c_path;
    proc->super.op_B = c_path;
    proc->super.op_Bstar = c_path;
    proc->super.op_b = c_path;
    proc->super.op_bstar = c_path;
    proc->super.op_BI = c_BI;
    proc->super.op_Do_image = c_Do_image;
    proc->super.op_sh = c_sh;
    proc->super.op_Do_form = c_Do_form;
    pdf_page* ppage = reinterpret_cast<pdf_page*>(pg);
    pdf_process_contents(g_ctx, &proc->super, doc, pdf_page_resources(g_ctx, ppage),
                         pdf_page_contents(g_ctx, ppage), nullptr);
    pdf_close_processor(g_ctx, &proc->super);
    counts.text = proc->text;
    counts.path = proc->path;
    counts.image = proc->image;
    counts.shading = proc->shading;
    counts.form = proc->form;
  }
  fz_always(g_ctx) { pdf_drop_processor(g_ctx, reinterpret_cast<pdf_processor*>(proc)); }
  fz_catch(g_ctx) {
    failed = true;
    msg = fz_caught_message(g_ctx);
  }
  if (failed) throw MuPdfError(msg);

  fz_stext_page* st = nullptr;
  fz_device* dev = nullptr;
  fz_buffer* buf = nullptr;
  const char* text = nullptr;
  std::string page_text;
  fz_var(st);
  fz_var(dev);
  fz_var(buf);
  fz_try(g_ctx) {
    st = fz_new_stext_page(g_ctx, fz_bound_page(g_ctx, pg));
    dev = fz_new_stext_device(g_ctx, st, nullptr);
    fz_run_page_contents(g_ctx, pg, dev, fz_identity, nullptr);
    fz_close_device(g_ctx, dev);
    buf = fz_new_buffer_from_stext_page(g_ctx, st);
    text = fz_string_from_buffer(g_ctx, buf);
  }
  fz_always(g_ctx) {
    fz_drop_device(g_ctx, dev);
    fz_drop_stext_page(g_ctx, st);
  }
  fz_catch(g_ctx) {
    failed = true;
    msg = fz_caught_message(g_ctx);
  }
  if (!failed && text) page_text = text;
  fz_drop_buffer(g_ctx, buf);
  if (failed) throw MuPdfError(msg);

  Json objects = Json::object();
  objects["text"] = counts.text;
  objects["path"] = counts.path;
  objects["image"] = counts.image;
  objects["shading"] = counts.shading;
  objects["form"] = counts.form;
  objects["other"] = 0;
  Json r = Json::object();
  r["pages"] = d.pages;
  r["page"] = page;
  r["objects"] = objects;
  r["text"] = page_text;
  return r;
}

// ---------------------------------------------------------------- loop

void write_line(const Json& obj) {
  std::string line = core::dump_json(obj);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Json failure(const Json& id, int64_t seq, const std::string& code, const std::string& message) {
  Json r = Json::object();
  r["id"] = id;
  r["ok"] = false;
  r["seq"] = seq;
  Json e = Json::object();
  e["code"] = code;
  e["message"] = message;
  r["error"] = e;
  return r;
}

// Strips a leading "Kind: " that the failure text already carries.
std::string kind_text(const char* kind, const std::string& what) {
  if (what.rfind("OSError: ", 0) == 0 || what.rfind("MemoryError: ", 0) == 0 || what.rfind("KeyError: ", 0) == 0 ||
      what.rfind("TypeError: ", 0) == 0)
    return what;
  return std::string(kind) + ": " + what;
}

// The code and message a failed operation answers with.
std::pair<std::string, std::string> failure_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const RenderChildError& e) {
    return {e.code(), e.message()};
  } catch (const MuPdfError& e) {
    return {"render_failed", kind_text("MuPDFError", e.what())};
  } catch (const QPDFExc& e) {
    return {"render_failed", kind_text("QPDFExc", e.what())};
  } catch (const std::bad_alloc&) {
    return {"render_failed", "MemoryError: out of memory"};
  } catch (const std::exception& e) {
    if (auto full = diskfull::of(e)) return {diskfull::CODE, full->message()};
    return {"render_failed", kind_text("RuntimeError", e.what())};
  }
}

// The sizes of many PDFs in one request: {"items": [{"pdf", "page"}, ...]}
// answers {"results": [...]}, one per item in order: the fields of the
// `size` reply with ok true, or ok false with the error `size` would have
// answered. One file that fails never fails the others.
Json op_sizes(const Json& req) {
  if (!req.contains("items") || !req["items"].is_array())
    throw RenderChildError("bad_request", "sizes 需要 items 数组");
  Json results = Json::array();
  for (const auto& item : req["items"]) {
    Json r = Json::object();
    try {
      if (!item.is_object()) throw RenderChildError("bad_request", "items 的每一项必须是对象");
      Json fields = op_size(item, false);
      r["ok"] = true;
      for (auto& [k, v] : fields.items()) r[k] = v;
    } catch (...) {
      auto [code, message] = failure_of(std::current_exception());
      r = Json::object();
      r["ok"] = false;
      Json e = Json::object();
      e["code"] = code;
      e["message"] = message;
      r["error"] = e;
    }
    results.push_back(std::move(r));
  }
  Json out = Json::object();
  out["results"] = std::move(results);
  return out;
}

std::optional<int64_t> parse_int_option(const std::string& v) {
  if (v.empty()) return std::nullopt;
  size_t i = (v[0] == '-' || v[0] == '+') ? 1 : 0;
  if (i >= v.size()) return std::nullopt;
  for (size_t k = i; k < v.size(); ++k)
    if (v[k] < '0' || v[k] > '9') return std::nullopt;
  try {
    return std::stoll(v);
  } catch (...) {
    return std::nullopt;
  }
}

std::string apply_memory_limit(int64_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer maps terabytes of shadow memory up front: under
  // an address-space limit its next mapping would fail.
  (void)bytes;
  return "skipped: address sanitizer";
#endif
  struct rlimit rl;
  rl.rlim_cur = static_cast<rlim_t>(bytes);
  rl.rlim_max = static_cast<rlim_t>(bytes);
  if (::setrlimit(RLIMIT_AS, &rl) == 0) return "set";
  return std::string("failed: ") + std::strerror(errno);
}

void startup_error(const std::string& text) {
  Json r = Json::object();
  r["id"] = nullptr;
  std::string t = text;
  if (t.size() > 500) {
    t.resize(500);
    while (!t.empty() && !core::is_valid_utf8(t)) t.pop_back();
  }
  r["startup_error"] = t;
  write_line(r);
}

}  // namespace

int render_child_main(const std::vector<std::string>& args) {
  int64_t max_pixels = renderchild::DEFAULT_MAX_PIXELS;
  int64_t memory_limit = renderchild::DEFAULT_MEMORY_LIMIT_BYTES;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i], value;
    bool has_value = false;
    auto eq = a.find('=');
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      has_value = true;
    }
    if (a != "--max-pixels" && a != "--memory-limit") {
      std::fprintf(stderr, "usage: --render-child [--max-pixels N] [--memory-limit BYTES]\nunknown option: %s\n",
                   args[i].c_str());
      return 2;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "usage: --render-child [--max-pixels N] [--memory-limit BYTES]\n%s needs a value\n",
                     a.c_str());
        return 2;
      }
      value = args[++i];
    }
    auto n = parse_int_option(value);
    if (!n) {
      std::fprintf(stderr, "usage: --render-child [--max-pixels N] [--memory-limit BYTES]\n%s: not an integer: %s\n",
                   a.c_str(), value.c_str());
      return 2;
    }
    (a == "--max-pixels" ? max_pixels : memory_limit) = *n;
  }
  g_default_max_pixels = max_pixels;
  g_memory_limit = apply_memory_limit(memory_limit);

  // Load the libraries. QUORVEL_RENDER_CHILD_FAIL_LOAD lets tests play a
  // back end that cannot be loaded (the libraries are linked statically).
  auto fail = core::env_nonempty("QUORVEL_RENDER_CHILD_FAIL_LOAD");
  // QUORVEL_RENDER_CHILD_SIZE_IN_MEMORY_MAX lets tests compare the page
  // sizes read from memory with those read from the file (0: never from
  // memory).
  if (auto v = core::env_nonempty("QUORVEL_RENDER_CHILD_SIZE_IN_MEMORY_MAX"))
    if (auto n = parse_int_option(*v)) g_size_in_memory_max = *n;
  if (fail) {
    startup_error("ImportError: " + *fail + " cannot be loaded");
    return 3;
  }
  static fz_locks_context locks{nullptr, fz_lock_cb, fz_unlock_cb};
  g_ctx = fz_new_context(nullptr, &locks, FZ_STORE_DEFAULT);
  if (!g_ctx) {
    startup_error("RuntimeError: cannot create the MuPDF context");
    return 3;
  }
  // MuPDF's warnings and errors go nowhere: standard error carries nothing
  // of the protocol and the host discards it anyway.
  fz_set_warning_callback(g_ctx, [](void*, const char*) {}, nullptr);
  fz_set_error_callback(g_ctx, [](void*, const char*) {}, nullptr);
  try {
    (void)QPDF::QPDFVersion();
  } catch (const std::exception& e) {
    startup_error(std::string("ImportError: ") + e.what());
    return 3;
  }

  int64_t seq = 0;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  int rc = 0;
  while ((len = ::getline(&line, &cap, stdin)) >= 0) {
    std::string_view text(line, static_cast<size_t>(len));
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::optional<Json> req;
    if (core::is_valid_utf8(text)) req = core::try_parse_json(text);
    if (!req || !req->is_object()) {
      Json r = Json::object();
      r["id"] = nullptr;
      r["ok"] = false;
      Json e = Json::object();
      e["code"] = "bad_request";
      e["message"] = "not JSON";
      r["error"] = e;
      write_line(r);
      continue;
    }
    ++seq;
    Json id = req->contains("id") ? (*req)["id"] : Json(nullptr);
    std::string op = req->contains("op") && (*req)["op"].is_string() ? (*req)["op"].get<std::string>() : "";
    try {
      Json fields;
      bool close = false;
      if (op == "ping")
        fields = op_ping();
      else if (op == "probe")
        fields = op_size(*req, true);
      else if (op == "size")
        fields = op_size(*req, false);
      else if (op == "sizes")
        fields = op_sizes(*req);
      else if (op == "render")
        fields = op_render(*req);
      else if (op == "inspect")
        fields = op_inspect(*req);
      else if (op == "close") {
        fields = Json::object();
        close = true;
      } else {
        std::string shown = req->contains("op") ? core::dump_json((*req)["op"]) : "None";
        throw RenderChildError("bad_request", "unknown op " + shown);
      }
      Json r = Json::object();
      r["id"] = id;
      r["ok"] = true;
      r["seq"] = seq;
      for (auto& [k, v] : fields.items()) r[k] = v;
      write_line(r);
      if (close) break;
    } catch (...) {
      auto [code, message] = failure_of(std::current_exception());
      write_line(failure(id, seq, code, message));
    }
  }
  std::free(line);
  g_page.drop();
  fz_drop_context(g_ctx);
  g_ctx = nullptr;
  return rc;
}

}  // namespace quorvel::rendercore
