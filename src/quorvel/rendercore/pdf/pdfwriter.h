// The PDF writer: one validated render IR page becomes a one-page vector
// PDF with a searchable text layer (the canonical PDF of an export, from
// which the PNG and TIFF are rasterised). It writes its own content-stream
// operators; qpdf holds the object model, serialises the file, turns a
// foreign page into a form XObject and copies foreign objects; fonts are
// subset by the shaper's faces; streams are compressed by the parallel
// Deflate.
//
// The same page, faces and source bytes always give the same bytes: no
// dates, no producer, no random ids (the file id is computed from the
// content), deterministic names, subsets and compression whatever the
// number of threads.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "quorvel/rendercore/ir/ir.h"
#include "quorvel/rendercore/text/hbshaper.h"

namespace quorvel::rendercore::pdfwriter {

inline constexpr std::array<const char*, 6> WRITER_ERROR_CODES = {
    "unsupported_capability", "font_identity", "font_format", "source_bytes_missing", "source_identity",
    "source_unreadable"};
// Streams shorter than this stay unfiltered.
inline constexpr size_t COMPRESS_MIN_BYTES = 64;
inline constexpr int DEFLATE_LEVEL = 6;

// A writer failure: code from WRITER_ERROR_CODES, a message, params.
class WriterError : public quorvel::Error {
 public:
  WriterError(const std::string& code, const std::string& message, core::Json params = core::Json::object())
      : quorvel::Error(code, message, 422, std::move(params)) {}
};

// An operation the PDF column of the capability table does not honour.
class UnsupportedCapability : public WriterError {
 public:
  UnsupportedCapability(const std::string& operation, const std::string& reason, const std::string& object_id);
};

// What a write reports; to_json gives the fields in this order.
struct WriteFacts {
  double width = 0, height = 0;   // page, pt
  core::Json fonts = core::Json::array();  // per embedded font, in build order
  int text_objects = 0, paths = 0, groups = 0;
  int transparency_groups = 0;
  int actualtext_spans = 0;
  int notdef_codes = 0;
  core::Json imported_pages = core::Json::array();
  core::Json images = core::Json::array();
  std::string sha256;
  int64_t bytes = 0;
  core::Json versions = core::Json::object();

  core::Json to_json() const;
};

// Frozen source bytes by FileResource key (already checked by the caller;
// the writer checks them again against the resource's digest).
using Files = std::map<std::string, std::shared_ptr<const std::string>>;

struct WriteOptions {
  int threads = 0;  // Deflate threads; 0: deflate::workers()
  // The page has passed ir::validate already (the page compiler's page): the
  // writer's own check then runs beside the emission; its error still comes
  // first and before anything is saved.
  bool page_checked = false;
  // The Deflate level of every stream. A file that no one will see (a
  // canonical PDF that neither is delivered nor feeds a raster) is written
  // at the fastest one.
  int level = DEFLATE_LEVEL;
};

class PdfWriter {
 public:
  // Validates the page (an IRError propagates unchanged).
  PdfWriter(const ir::Page& page, hbshaper::HbFaceProvider& provider, Files files = {}, WriteOptions options = {});
  ~PdfWriter();
  PdfWriter(const PdfWriter&) = delete;
  PdfWriter& operator=(const PdfWriter&) = delete;

  // Emits, builds the fonts, compresses, saves to `out` and reads the file
  // back for its digest. A failure may leave a partial file.
  WriteFacts write(const std::filesystem::path& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

WriteFacts write_pdf(const ir::Page& page, const std::filesystem::path& out, hbshaper::HbFaceProvider& provider,
                     Files files = {}, WriteOptions options = {});

// A number as content streams write it: fixed notation, four decimals
// (correctly rounded), trailing zeros and point removed, "-0" as "0".
// A non-finite value is a programming error (std::logic_error).
std::string fmt(double value);

}  // namespace quorvel::rendercore::pdfwriter
