/*
 * Decides whether a worker's redraw of a chosen PNG or PDF may stand for that file, and under
 * which policy. artifact_source checks a request and ties it to the file's digest and size;
 * admit_artifact then builds the worker, compares its probe output with the source and, for the
 * script-backed policy, records the adoption on disk, where refuse_adopted_source looks it up. The
 * comparison steps and the project's callbacks are replaceable tables reached through checks() and
 * host(), and verdicts are kept per session in g_states until the session is gone.
 */
#include "quorvel/workers/render/sourceadmit.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/ownedtemp.h"
#include "core/patchcanon.h"
#include "core/strutil.h"
#include "quorvel/workers/session/worker_session.h"
#include "quorvel/workers/render/renderauth.h"
#include "quorvel/base/config.h"
#include "quorvel/capture/replaycompare.h"
#include "quorvel/rendercore/codecs/pixelmetrics.h"
#include "quorvel/rendercore/codecs/rasterio.h"
#include "quorvel/rendercore/pdfbackend.h"
#include "quorvel/base/logsafe.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>

namespace quorvel::sourceadmit {

const std::vector<std::string> POLICIES = {SELECTED_ARTIFACT_POLICY, SELECTED_FIGSIZE_POLICY, SCRIPT_BACKED_POLICY};
// The reasons thrown when edits come without a confirmation digest, or with one that does not
// match the redraw.
const std::vector<std::string> CONFIRMATION_REASONS = {"confirmation_required", "reconstruction_changed"};

namespace {

constexpr const char* LOGGER = "quorvel.sourceadmit";
// Limits width times height. The tests use a strict greater-than, so 4000 x 4000 is exactly at the
// limit and still accepted.
constexpr int64_t MAX_PIXELS = 16000000;
// A point is 1/72 inch, so a 612 x 792 pt page becomes 2550 x 3300 pixels, about 8.4 million and
// under MAX_PIXELS.
constexpr double PDF_DPI = 300;
// How far (in pixels at PDF_DPI) a redraw's marks may lie from the file's.
constexpr int REDRAW_WITHIN_PIXELS = 1;
// Reaching this count does not refuse at once: default_record_adoption first drops the entries
// whose file no longer has the recorded bytes.
constexpr size_t ADOPTION_MAX_ENTRIES = 4096;

const char* MSG_UNSUPPORTED_POLICY = "Unsupported source policy.";
const char* MSG_SAFE_DISK = "Selected artifacts require a safe disk source.";
const char* MSG_CHANGED = "The selected source changed; reopen it.";
const char* MSG_UNAVAILABLE = "The selected source is unavailable.";
const char* MSG_PROBE = "Source probe unavailable.";
const char* MSG_CONFIRM = "Edits on a source-backed figure need the confirmed reconstruction.";

// Upper-case digits are refused, so a digest has one accepted spelling and plain string comparison
// is enough elsewhere.
bool is_hex64(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A float is refused even when it is whole, so 12.0 is not a size; zero is refused too.
bool is_positive_int(const Json& v) {
  return (v.is_number_integer() || v.is_number_unsigned()) && v.get<long long>() > 0;
}

// JSON equality regardless of key order: a context that went through the
// supervisor may come back with its keys in another order.
bool same_json(const Json& a, const Json& b) {
  core::DumpOptions sorted{core::DumpOptions::Separators::Compact, -1, false, true};
  return core::dump_json(a, sorted) == core::dump_json(b, sorted);
}


std::string lower_ext(const fs::path& p) { return core::to_lower_ascii(p.extension().string()); }

// ------------------------------------------------------------ file reading

// At most MAX_BYTES + 1 bytes of a file; throws std::system_error.
std::string read_bounded(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  std::string out;
  std::vector<char> buf(1 << 16);
  // Reads whole 64 KiB chunks until the total passes MAX_BYTES. An oversized file therefore gives
  // a result longer than the limit by up to one chunk, and callers recognise it by comparing the
  // size with MAX_BYTES.
  while (f && out.size() <= static_cast<size_t>(MAX_BYTES)) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    out.append(buf.data(), static_cast<size_t>(f.gcount()));
  }
  // Reaching the end of the file sets the eof and fail bits but not bad, so a normal end does not
  // throw.
  if (f.bad()) throw std::system_error(EIO, std::generic_category(), "read " + path.string());
  return out;
}

// The set of fields is part of a source's identity: default_assert_current and admit_artifact
// compare whole objects, so adding a field or changing its type makes contexts created earlier
// unequal.
Json static_payload(const std::string& source_id, const std::string& kind, const std::string& sha, int64_t size) {
  return Json{{"source_id", source_id},   {"origin", "static"},      {"kind", kind},
              {"bytes_sha256", sha},      {"size_bytes", size},      {"receipt_id", nullptr},
              {"generation", nullptr},    {"patch_hash", nullptr},   {"receipt_identity", nullptr},
              {"source_artifact_version", 1}};
}

Json default_create_context(const fs::path& file, const std::string& source_id) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) throw ArtifactContextError("source_unreadable", "Source unavailable.");
  std::string kind = lower_ext(file);
  if (kind != ".png" && kind != ".pdf") throw ArtifactContextError("source_unreadable", "Unsupported format.");
  // Spares reading a file that is plainly too big. An error here is let pass because the read
  // below decides, and the size is tested again after it since the file can grow in between.
  auto size = fs::file_size(file, ec);
  if (!ec && size > static_cast<uintmax_t>(MAX_BYTES))
    throw ArtifactContextError("validation_budget_exceeded", "Source byte limit.");
  std::string bytes;
  try {
    bytes = read_bounded(file);
  } catch (const std::exception&) {
    throw ArtifactContextError("source_unreadable", "Cannot read source.");
  }
  if (bytes.size() > static_cast<size_t>(MAX_BYTES))
    throw ArtifactContextError("validation_budget_exceeded", "Source byte limit.");
  // An empty file could not pass later anyway: selected_artifact_context demands a positive size.
  if (bytes.empty()) throw ArtifactContextError("source_unreadable", "Cannot read source.");
  // substr(1) drops the dot, so ".png" becomes the kind "png".
  return static_payload(source_id, kind.substr(1), core::sha256_hex(bytes), static_cast<int64_t>(bytes.size()));
}

// The policy belongs to the request and is added after the context has been created, so a freshly
// made context lacks it and it has to come off before the two are compared.
Json without_policy(Json ctx) {
  if (ctx.is_object()) ctx.erase("render_policy");
  return ctx;
}

// Makes the context again from the file and compares all of it, so a changed digest, size or
// extension refuses. This reads and hashes the whole file on each call, and a replaced
// create_context governs this test as well.
void default_assert_current(const fs::path& file, const Json& context) {
  Json fresh = checks().create_context(file, core::json_str(context, "source_id"));
  if (!same_json(fresh, without_policy(context))) throw ArtifactContextError("source_changed", MSG_CHANGED);
}

// ------------------------------------------------------------ comparisons

struct Rgba {
  int width = 0, height = 0;
  std::string pixels;  // 4 bytes a pixel, rows packed
  std::optional<double> dpi, dpi_y;
};

// Brings the channel layouts to four bytes a pixel, so that two images can be compared as plain
// strings. One channel is grey and two are grey with alpha; three get an alpha of 255. A grey
// pixel of 128 becomes 128, 128, 128, 255.
Rgba to_rgba(const rendercore::RasterBuffer& buf) {
  Rgba out{buf.width(), buf.height(), {}, buf.dpi(), buf.dpi_y()};
  out.pixels.reserve(static_cast<size_t>(buf.width()) * buf.height() * 4);
  int ch = buf.channels();
  for (int y = 0; y < buf.height(); ++y) {
    std::string_view row = buf.row(y);
    for (int x = 0; x < buf.width(); ++x) {
      const char* p = row.data() + static_cast<size_t>(x) * ch;
      if (ch >= 3) {
        out.pixels.append(p, 3);
      } else {
        out.pixels.append(3, p[0]);
      }
      out.pixels.push_back(ch == 4 ? p[3] : ch == 2 ? p[1] : static_cast<char>(0xff));
    }
  }
  return out;
}

Rgba decode_png(const std::string& bytes) {
  // The size declared in the header is tested before decoding, so a small file that declares a
  // huge image is refused without its pixels being allocated. The product is taken in 64 bits
  // because 100000 x 100000 does not fit an int.
  auto [w, h] = rendercore::rasterio::header_size(bytes, "png");
  if (static_cast<int64_t>(w) * h <= 0 || static_cast<int64_t>(w) * h > MAX_PIXELS)
    throw ArtifactContextError("validation_budget_exceeded", "Decoded pixel limit.");
  return to_rgba(rendercore::rasterio::decode(bytes, "png", MAX_PIXELS));
}

// Pixels per metre of a PNG's pHYs chunk (x, y).
using Ppm = std::optional<std::pair<uint32_t, uint32_t>>;

// The structure walk of a PNG snapshot, stricter than reading it for
// display: every chunk whole and with its CRC, no animation, no colour
// metadata, a bit depth of at most 8, and IEND as the last bytes. Gives the
// pHYs density when the file declares one in pixels per metre.
Ppm walk_png(std::string_view b) {
  auto refuse = [](const char* message) { return ArtifactContextError("source_unreadable", message); };
  auto be32 = [&](size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
  };
  static constexpr std::string_view SIGNATURE("\x89PNG\r\n\x1a\n", 8);
  if (b.size() < 8 || b.substr(0, 8) != SIGNATURE) throw refuse("Invalid PNG signature.");
  Ppm ppm;
  size_t at = 8;
  // The smallest chunk is 12 bytes: length, type and CRC of 4 bytes each, with no data. `at` never
  // passes the end, so the subtraction cannot wrap.
  while (b.size() - at >= 12) {
    const uint32_t length = be32(at);
    // Compares with what is left instead of adding to `at`, so a huge declared length cannot
    // overflow. With 20 bytes left a length of 8 fits exactly and 9 is refused.
    if (length > b.size() - at - 12) throw refuse("Truncated PNG chunk.");
    const std::string_view type = b.substr(at + 4, 4), data = b.substr(at + 8, length);
    // The CRC covers the type and the data but not the length field; the stored value follows
    // directly after the data.
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(type.data()), 4);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    if (static_cast<uint32_t>(crc) != be32(at + 8 + length)) throw refuse("Invalid PNG CRC.");
    if (type == "acTL") throw refuse("Animated PNG is unsupported.");
    if (type == "iCCP" || type == "sRGB" || type == "gAMA" || type == "cHRM")
      throw refuse("PNG color metadata is unsupported.");
    // data[8] is the bit depth. The length test stands first, so the byte is read only when the
    // chunk has its 13 bytes.
    if (type == "IHDR" && (length != 13 || static_cast<unsigned char>(data[8]) > 8))
      throw refuse("Unsupported PNG depth.");
    // Unit byte 1 means pixels per metre; with unit 0 the numbers give just an aspect ratio and
    // ppm stays empty. 300 dpi is stored as 11811.
    if (type == "pHYs" && length == 9 && data[8] == 1) {
      uint32_t x = be32(at + 8), y = be32(at + 12);
      if (x > 0 && y > 0) ppm = std::make_pair(x, y);
    }
    at += 12 + static_cast<size_t>(length);
    if (type == "IEND") {
      // Bytes after IEND refuse the file, since the snapshot must be exactly one complete image.
      if (length != 0 || at != b.size()) throw refuse("Incomplete PNG.");
      return ppm;
    }
  }
  // Reached when fewer than 12 bytes remain and no IEND was seen, as in a file cut off between two
  // chunks.
  throw refuse("Incomplete PNG.");
}

// Two pHYs densities describe the same frame: both absent, or each axis
// at most one pixel per metre apart.
bool same_ppm(const Ppm& a, const Ppm& b) {
  if (a.has_value() != b.has_value()) return false;
  // The values are unsigned, so the smaller is taken from the larger. 11811 and 11812 match; 11811
  // and 11813 do not.
  auto near = [](uint32_t p, uint32_t q) { return (p > q ? p - q : q - p) <= 1; };
  return !a || (near(a->first, b->first) && near(a->second, b->second));
}

// A PDF snapshot must end with %%EOF (trailing whitespace allowed).
void check_pdf_end(std::string_view b) {
  size_t end = b.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(b[end - 1]))) --end;
  // The length test comes first because end - 5 would wrap on a shorter input.
  if (end < 5 || b.substr(end - 5, 5) != "%%EOF") throw ArtifactContextError("source_unreadable", "Incomplete PDF.");
}

// dpi comes from the decoder and ppm from walk_png. Both are reported, but of the two only ppm
// takes part in deciding whether the frames match.
Json png_frame(const Rgba& img, const Ppm& ppm) {
  return Json{{"size_px", Json::array({img.width, img.height})},
              {"dpi", img.dpi ? Json(*img.dpi) : Json(nullptr)},
              {"ppm", ppm ? Json::array({ppm->first, ppm->second}) : Json(nullptr)}};
}

struct Extent {
  // The box means something only when this is above zero; x1 and y1 lie one past the last
  // differing column and row.
  int64_t differing = 0;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Needs two images of the same size, which guarded_comparison has established. The box starts
// inverted, with x0 and y0 at the far edge, so the first difference sets all four sides: a single
// pixel at column 3, row 5 gives 3, 5, 4, 6.
Extent compare_extent(const Rgba& a, const Rgba& b) {
  Extent e;
  e.x0 = a.width;
  e.y0 = a.height;
  for (int y = 0; y < a.height; ++y) {
    size_t row = static_cast<size_t>(y) * a.width * 4;
    for (int x = 0; x < a.width; ++x) {
      size_t at = row + static_cast<size_t>(x) * 4;
      // All four bytes count, so a pixel that differs only in alpha is a difference.
      if (a.pixels.compare(at, 4, b.pixels, at, 4) != 0) {
        ++e.differing;
        e.x0 = std::min(e.x0, x);
        e.y0 = std::min(e.y0, y);
        e.x1 = std::max(e.x1, x + 1);
        e.y1 = std::max(e.y1, y + 1);
      }
    }
  }
  return e;
}

// The frame [w_pt, h_pt] of a single-page PDF, read by the PDF back end.
Json pdf_frame(const fs::path& pdf) {
  Json r = rendercore::pdfbackend::probe_asset(pdf, "pdf", true);
  // A missing page count reads as 0 and is refused like a document of several pages.
  if (r.value("pages", 0) != 1) throw ArtifactContextError("validation_budget_exceeded", "Single-page PDFs only.");
  Json w = r.value("w_pt", Json()), h = r.value("h_pt", Json());
  // NaN fails the greater-than test, while infinity passes it and is caught by isfinite.
  if (!w.is_number() || !h.is_number() || !(w.get<double>() > 0) || !(h.get<double>() > 0) ||
      !std::isfinite(w.get<double>()) || !std::isfinite(h.get<double>()))
    throw ArtifactContextError("source_unreadable", "Invalid PDF frame.");
  return Json::array({w, h});
}

// One shared slot for a test hook, which rasterise_pdf calls after the PNG is drawn and before it
// is decoded, while the file still exists.
std::function<void(const fs::path&)>& rasterised_hook() {
  static std::function<void(const fs::path&)> h;
  return h;
}

// The page of a PDF drawn by the PDF back end at PDF_DPI (a PNG in this
// process's private scratch folder, 0700 and swept after a kill, read back
// and removed; the drawing of the user's figure is never in the shared
// temporary folder). A page that would pass the
// decoded pixel limit is refused before it is drawn.
Rgba rasterise_pdf(const fs::path& pdf, const Json& frame) {
  // Works out the drawn size in advance: 612 pt gives 2550 pixels. The lower bound of 1 keeps a
  // tiny page from counting as zero pixels, and decode_png tests the size really drawn.
  auto px = [](double pt) { return std::max<int64_t>(1, static_cast<int64_t>(std::nearbyint(pt * PDF_DPI / 72.0))); };
  if (px(frame[0].get<double>()) * px(frame[1].get<double>()) > MAX_PIXELS)
    throw ArtifactContextError("validation_budget_exceeded", "Decoded pixel limit.");
  // Removes the PNG on every way out of the function, also when drawing or decoding throws. The
  // error_code form keeps the destructor itself from throwing, and the random name keeps parallel
  // admissions apart.
  struct Removed {
    fs::path p;
    ~Removed() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } png{core::private_temp_dir() / ("quorvel-admit-" + core::random_hex(8) + ".png")};
  rendercore::pdfbackend::original_png(pdf, png.p, PDF_DPI);
  if (rasterised_hook()) rasterised_hook()(png.p);
  return decode_png(atomicio::read_file(png.p));
}

struct Compared {
  // What a comparison callback receives: the frame and two decoded images of equal size. For a PNG
  // the candidate's pixels were decoded from candidate_bytes itself, so a digest of those bytes
  // names exactly what was compared.
  Json frame;
  Rgba source, candidate;
  std::string candidate_bytes;
};

// The shared first steps of both comparisons: currency, format, snapshots,
// frames. Failures that are not refusals become "Unable to validate".
template <typename Fn>
Json guarded_comparison(const fs::path& source, const fs::path& candidate, const Json& context, Fn&& then) {
  // The outcome is held back, not returned or thrown at once, because the source still has to be
  // checked a second time after the comparison.
  std::optional<Json> result;
  std::exception_ptr failure;
  try {
    checks().assert_current(source, context);
    std::string kind = core::json_str(context, "kind");
    // The kind has no dot, so "png" accepts a candidate named x.png or x.PNG.
    if (lower_ext(candidate) != "." + kind) throw ArtifactContextError("source_mismatch", "Format differs.");
    std::string src = read_bounded(source), cand = read_bounded(candidate);
    if (src.size() > static_cast<size_t>(MAX_BYTES) || cand.size() > static_cast<size_t>(MAX_BYTES))
      throw ArtifactContextError("validation_budget_exceeded", "Input byte limit.");
    // assert_current hashed a read of its own. This ties the bytes now in `src` to the context and
    // catches a change between the two reads.
    if (core::sha256_hex(src) != core::json_str(context, "bytes_sha256") ||
        static_cast<int64_t>(src.size()) != context.value("size_bytes", int64_t{0}))
      throw ArtifactContextError("source_changed", "Source changed during validation.");
    Compared c;
    c.candidate_bytes = cand;
    if (kind == "png") {
      // The structure is walked before anything is decoded, so a truncated or animated file is
      // refused with its own message.
      const Ppm sppm = walk_png(src), cppm = walk_png(cand);
      c.source = decode_png(src);
      c.candidate = decode_png(cand);
      if (c.source.width != c.candidate.width || c.source.height != c.candidate.height || !same_ppm(sppm, cppm))
        throw ArtifactContextError("source_mismatch", "Source frame differs.");
      c.frame = png_frame(c.source, sppm);
    } else {
      check_pdf_end(src);
      check_pdf_end(cand);
      // PDF frames must be equal exactly; the tolerance given to PNG densities does not apply
      // here.
      Json ssize = pdf_frame(source), csize = pdf_frame(candidate);
      if (ssize != csize) throw ArtifactContextError("source_mismatch", "Source frame differs.");
      c.frame = Json{{"size_pt", ssize}};
      c.source = rasterise_pdf(source, ssize);
      c.candidate = rasterise_pdf(candidate, csize);
      // Equal frames should draw to equal sizes, but the pixel loops index both images by the same
      // offsets, so it is tested again on the real images.
      if (c.source.width != c.candidate.width || c.source.height != c.candidate.height)
        throw ArtifactContextError("source_mismatch", "Source frame differs.");
      if (static_cast<int64_t>(c.source.width) * c.source.height > MAX_PIXELS)
        throw ArtifactContextError("validation_budget_exceeded", "Decoded pixel limit.");
    }
    result = then(c);
  } catch (const ArtifactContextError&) {
    failure = std::current_exception();
  } catch (const Error& e) {
    // Back-end errors about size or time keep their meaning as an exceeded budget; other ones
    // count as an unreadable source, so the callback's caller sees the reasons of
    // ArtifactContextError.
    static const std::vector<std::string> budget = {"pixel_budget_exceeded", "raster_too_large",
                                                    "render_child_timeout"};
    failure = std::make_exception_ptr(ArtifactContextError(
        core::contains(budget, e.code()) ? "validation_budget_exceeded" : "source_unreadable",
        "Unable to validate the selected source."));
  } catch (const std::bad_alloc&) {
    failure = std::make_exception_ptr(
        ArtifactContextError("validation_budget_exceeded", "Unable to validate the selected source."));
  } catch (const std::exception&) {
    failure = std::make_exception_ptr(
        ArtifactContextError("source_unreadable", "Unable to validate the selected source."));
  }
  // A source that changed meanwhile wins over any other outcome.
  checks().assert_current(source, context);
  // Past the second check the source is known to be unchanged, so the stored failure is the one to
  // report. Without a failure the callback has returned and the result is set.
  if (failure) std::rethrow_exception(failure);
  return *result;
}

// The strict comparison: one differing RGBA byte refuses. Decoded pixels are compared and not file
// bytes, so two PNGs that are merely compressed differently still pass.
Json default_validate_candidate(const fs::path& source, const fs::path& candidate, const Json& context) {
  return guarded_comparison(source, candidate, context, [&](const Compared& c) {
    if (c.source.pixels != c.candidate.pixels)
      throw ArtifactContextError("source_mismatch", "Zero-edit source pixels differ.");
    int64_t total = static_cast<int64_t>(c.source.width) * c.source.height;
    return Json{{"format", core::json_str(context, "kind")}, {"frame", c.frame}, {"pixels_equal", true},
                {"total_pixels", total}};
  });
}

}  // namespace

// The tolerant counterpart of default_validate_candidate. Only pixel_difference on the metrics
// decides, so an accepted result can carry pixels_equal as false.
Json validate_redraw(const fs::path& source, const fs::path& candidate, const Json& context) {
  return guarded_comparison(source, candidate, context, [&](const Compared& c) {
    const rendercore::pixelmetrics::Size size{c.source.width, c.source.height};
    // Within one pixel of the comparison's resolution: a layout that places
    // its text again on a redraw (a title over subplots) moves it by less.
    Json metrics = rendercore::pixelmetrics::rgba_metrics_within(c.source.pixels, c.candidate.pixels, size,
                                                                 {c.candidate.width, c.candidate.height},
                                                                 REDRAW_WITHIN_PIXELS);
    if (replaycompare::pixel_difference(metrics))
      throw ArtifactContextError("source_mismatch", "Zero-edit source pixels differ.");
    int64_t total = static_cast<int64_t>(c.source.width) * c.source.height;
    return Json{{"format", core::json_str(context, "kind")}, {"frame", c.frame},
                {"pixels_equal", c.source.pixels == c.candidate.pixels}, {"total_pixels", total},
                {"metrics", metrics}};
  });
}

namespace {

// Does not refuse because of differing pixels. It reports a status and the digest of the redraw,
// and leaves it to the confirmation in admit_artifact whether edits may build on it.
Json default_admit_reconstruction(const fs::path& source, const fs::path& candidate, const Json& context) {
  if (core::json_str(context, "kind") != "png")
    throw ArtifactContextError("unsupported_render_state", "PNG sources only.");
  return guarded_comparison(source, candidate, context, [&](const Compared& c) {
    Extent e = compare_extent(c.source, c.candidate);
    int64_t total = static_cast<int64_t>(c.source.width) * c.source.height;
    // Without a difference the box still has its inverted start values, so null is reported
    // instead.
    Json bbox = e.differing ? Json::array({e.x0, e.y0, e.x1, e.y1}) : Json(nullptr);
    // For a 100 x 50 image with 25 differing pixels the ratio is 25 / 5000 = 0.005.
    Json metrics = {{"differing_pixels", e.differing},
                    {"differing_ratio", total ? static_cast<double>(e.differing) / total : 0.0},
                    {"total_pixels", total},
                    {"bbox", bbox}};
    return Json{{"format", "png"},
                {"frame", c.frame},
                {"pixels_equal", e.differing == 0},
                {"total_pixels", total},
                {"status", e.differing == 0 ? STATUS_EXACT : STATUS_NEEDS_CONFIRMATION},
                {"reconstruction_sha256", core::sha256_hex(c.candidate_bytes)},
                {"metrics", metrics}};
  });
}

// ------------------------------------------------------------ adoption record

std::recursive_mutex& store_lock() {
  // Covers reading, changing and writing the record as one step within this process. Without it
  // two adoptions at once would each write a list that lacks the other's entry.
  static std::recursive_mutex m;
  return m;
}

// One file serves all projects; the entries tell them apart by project_key.
fs::path store_path() { return config::data_dir() / "source-backed" / "adoptions.json"; }

// Different spellings of a folder should give one key, so the path is made absolute, its links are
// resolved and it is normalised. When that fails the path is used as given.
std::string project_key(const fs::path& project) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::absolute(project), ec);
  return config::normalize_path_identity((ec ? project : real).string());
}

// The entries, or nothing when the store is in an unknown state (with why).
std::optional<Json> read_store(std::string& why) {
  fs::path p = store_path();
  std::error_code ec;
  // A missing file is an ordinary empty store. An error while looking for it is not taken as
  // missing but goes on to the read.
  if (!fs::exists(p, ec) && !ec) return Json::array();
  auto text = atomicio::try_read_file(p);
  if (!text) {
    why = "unreadable";
    return std::nullopt;
  }
  auto doc = core::try_parse_json(*text);
  // An unknown version counts as damage and not as an empty store, so recording an adoption cannot
  // overwrite a file that was not understood.
  if (!doc || !doc->is_object() || doc->value("version", Json()) != Json(1) || !(*doc)["entries"].is_array()) {
    why = "invalid";
    return std::nullopt;
  }
  // A malformed entry is skipped alone and the others stay. The next successful write leaves it
  // out of the file as well.
  Json kept = Json::array();
  for (const auto& e : (*doc)["entries"]) {
    if (!e.is_object()) continue;
    if (!e.value("project", Json()).is_string() || !e.value("source_id", Json()).is_string() ||
        !e.value("bytes_sha256", Json()).is_string())
      continue;
    // Rebuilt from the three known fields, so that an extra key does not break the equality with
    // entry_of.
    kept.push_back(Json{{"project", e["project"]}, {"source_id", e["source_id"]}, {"bytes_sha256", e["bytes_sha256"]}});
  }
  return kept;
}

// Logs and returns the error instead of throwing it, because default_is_adopted wants the log
// entry without the exception.
ArtifactContextError damaged_store(const std::string& why) {
  log::error(LOGGER,
             "来源驱动采用记录损坏或读不了（%s）：%s。写回类入口对 PNG 一律拒绝、新的采用被拒；确认没有人在用后删除该文件即可恢复（它只是个安全闸，删后已采用的原件需重新采用才会再受保护）。",
             store_path().string(), logsafe::known(why, {"unreadable", "invalid"}));
  return ArtifactContextError(
      "source_unreadable",
      "The source-backed adoption record in the Quorvel data folder is damaged; see the log.", false);
}

// Nothing means too large or unreadable, and the callers take it differently: pruning drops such
// an entry, while default_is_adopted goes on protecting the file.
std::optional<std::string> bounded_digest(const fs::path& file) {
  try {
    std::string bytes = read_bounded(file);
    if (bytes.size() > static_cast<size_t>(MAX_BYTES)) return std::nullopt;
    return core::sha256_hex(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The source id is relative to the project, so joining the two gives the path of the file again;
// pruning and default_is_adopted rely on that.
Json entry_of(const fs::path& project, const Json& context) {
  return Json{{"project", project_key(project)},
              {"source_id", core::json_str(context, "source_id")},
              {"bytes_sha256", core::json_str(context, "bytes_sha256")}};
}

void default_record_adoption(const fs::path& project, const Json& context) {
  std::lock_guard<std::recursive_mutex> g(store_lock());
  std::string why;
  auto entries = read_store(why);
  if (!entries) throw damaged_store(why);
  Json entry = entry_of(project, context);
  // An adoption that is already recorded needs no write, so recording it twice is harmless.
  for (const auto& e : *entries)
    if (e == entry) return;
  // Pruning hashes the recorded files of all projects and so waits until the store is full. An
  // entry survives only if its file still has the adopted bytes; if 4096 or more survive, the new
  // adoption is refused.
  if (entries->size() >= ADOPTION_MAX_ENTRIES) {
    Json live = Json::array();
    for (const auto& e : *entries) {
      auto d = bounded_digest(fs::path(e["project"].get<std::string>()) / e["source_id"].get<std::string>());
      if (d && *d == e["bytes_sha256"]) live.push_back(e);
    }
    *entries = live;
    if (entries->size() >= ADOPTION_MAX_ENTRIES)
      throw ArtifactContextError("adoption_store_full", "Too many source-backed adoptions are recorded.");
  }
  entries->push_back(entry);
  // A failure to write becomes a refusal, which makes admit_artifact throw instead of admitting a
  // source whose adoption was not kept.
  try {
    std::error_code ec;
    core::makefolders::make(store_path().parent_path(), ec);
    atomicio::write_json(store_path(), Json{{"version", 1}, {"entries", *entries}});
  } catch (const std::exception&) {
    throw ArtifactContextError("source_unreadable", "Cannot record the source-backed adoption.");
  }
}

bool default_is_recorded(const fs::path& project, const Json& context) {
  std::lock_guard<std::recursive_mutex> g(store_lock());
  std::string why;
  auto entries = read_store(why);
  // A damaged store reads as "not recorded". That sends admit_artifact on to record_adoption, and
  // there the damage is raised as an error.
  if (!entries) return false;
  Json entry = entry_of(project, context);
  return std::any_of(entries->begin(), entries->end(), [&](const Json& e) { return e == entry; });
}

bool default_is_adopted(const fs::path& project, const fs::path& file) {
  std::string why;
  std::optional<Json> entries;
  {
    // The lock covers just the read; hashing the file below works on a private copy and does not
    // hold up other users of the store.
    std::lock_guard<std::recursive_mutex> g(store_lock());
    entries = read_store(why);
  }
  if (!entries) {
    // Called for its log entry. With the record unknown a PNG is treated as adopted, while other
    // formats pass because the script-backed policy accepts PNG sources alone.
    damaged_store(why);
    return lower_ext(file) == ".png";
  }
  std::string key = project_key(project);
  // A file can have several digests, one for each content it was adopted with; matching any one of
  // them is enough.
  std::vector<std::string> digests;
  for (const auto& e : *entries) {
    if (e["project"] != key) continue;
    fs::path candidate = fs::path(key) / e["source_id"].get<std::string>();
    std::error_code ec;
    // The comparison of paths as text needs no file access. fs::equivalent then catches other
    // spellings, such as a link, and gives false when the files cannot be examined.
    bool same = candidate.lexically_normal() == file.lexically_normal() || fs::equivalent(candidate, file, ec);
    if (same) digests.push_back(e["bytes_sha256"].get<std::string>());
  }
  if (digests.empty()) return false;
  auto d = bounded_digest(file);
  // The path is known to be adopted but its content cannot be confirmed, so it stays protected.
  if (!d) return true;
  // A file whose bytes match no adopted digest has been replaced since, and the adoption no longer
  // applies to it.
  return std::find(digests.begin(), digests.end(), *d) != digests.end();
}

bool default_store_exists() {
  std::error_code ec;
  // An error while looking counts as existing, so that refuse_adopted_source goes on to the full
  // check instead of returning early.
  return fs::exists(store_path(), ec) || ec;
}

// Turned off only by an explicit boolean false. A missing section, a missing key or a value such
// as 0 or "no" leaves it on.
bool default_script_backed_enabled() {
  Json cfg = config::load();
  auto it = cfg.find("experiments");
  if (it == cfg.end() || !it->is_object()) return true;
  auto v = it->find("script_backed_figure");
  return !(v != it->end() && v->is_boolean() && !v->get<bool>());
}

// The two tables below start empty and are filled on first use, so they are to be read through
// checks() and host().
std::mutex g_checks_lock;
std::shared_ptr<const Checks> g_checks;
std::mutex g_host_lock;
std::shared_ptr<const Host> g_host;

// ------------------------------------------------------------ admission state

struct StateSlot {
  // Weak, so that remembering a state does not keep a session alive. It also tells a new session
  // from an old one that had the same address.
  std::weak_ptr<pool::WorkerSession> owner;
  AdmissionState state;
};
std::mutex g_state_lock;
std::map<const pool::WorkerSession*, StateSlot> g_states;

AdmissionState& state_of(const std::shared_ptr<pool::WorkerSession>& r) {
  // Called with g_state_lock held. A slot whose owner has gone (its address
  // reused by a new session) never carries over.
  for (auto it = g_states.begin(); it != g_states.end();)
    it = it->second.owner.expired() ? g_states.erase(it) : std::next(it);
  // A session seen for the first time gets a slot with an empty owner, which differs from `r` and
  // is therefore set up here. The returned reference holds only while the lock is held, since a
  // later call may erase the slot.
  auto& slot = g_states[r.get()];
  if (slot.owner.lock() != r) slot = StateSlot{r, {}};
  return slot.state;
}

// Other policies, and an absent one, pass: the script-backed policy is the one with a switch.
void check_policy_switch(const Json& policy) {
  if (policy.is_string() && policy == SCRIPT_BACKED_POLICY && !checks().script_backed_enabled())
    throw ArtifactContextError("policy_disabled", "Source-backed adoption is disabled.", false);
}

// The callback itself is tested first because a host may be installed with some functions unset;
// that and "no project" end in the same error.
fs::path project_or_throw() {
  auto root = host().project_root ? host().project_root() : std::nullopt;
  if (!root) throw ArtifactContextError("source_unreadable", MSG_UNAVAILABLE);
  return *root;
}

fs::path resolve_source(const std::string& id) {
  auto file = host().resolve ? host().resolve(id) : std::nullopt;
  if (!file) throw ArtifactContextError("source_unreadable", MSG_UNAVAILABLE);
  return *file;
}

std::string relative_posix(const fs::path& file, const fs::path& root) {
  std::error_code ec;
  fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) real_root = root;
  return file.lexically_relative(real_root).generic_string();
}

}  // namespace

// ------------------------------------------------------------------ public

ArtifactContextError::ArtifactContextError(const std::string& reason, const std::string& message,
                                           std::optional<bool> retryable, const Json& owner)
    : Error(ERROR_CODE, message, 409,
            [&] {
              // The details sent with the error: the reason, and those of the three listed fields
              // that the owner object has. When the caller gives no retryable value, the flag is
              // true just for "source_changed".
              Json p = {{"reason", reason}};
              if (owner.is_object())
                for (const char* k : {"file_id", "bytes_sha256", "size_bytes"})
                  if (owner.contains(k)) p[k] = owner[k];
              return p;
            }(),
            retryable.value_or(reason == "source_changed")),
      reason_(reason) {}

// These policies demand a PNG source without a saved edit baseline, and the figsize frame as soon
// as there are patches.
bool is_figsize_policy(const std::string& policy) {
  return policy == SELECTED_FIGSIZE_POLICY || policy == SCRIPT_BACKED_POLICY;
}

bool is_confirmation_reason(const std::string& reason) { return core::contains(CONFIRMATION_REASONS, reason); }

std::string SourceContext::policy() const { return core::json_str(payload, "render_policy"); }
std::string SourceContext::source_id() const { return core::json_str(payload, "source_id"); }

// Keeps this payload and ignores the other's, so both must describe the same source. The
// confirmations add up and admit_artifact requires every one to match; request_facts stays true
// only if both sides have it.
SourceContext SourceContext::merged_with(const SourceContext& other) const {
  SourceContext out = *this;
  out.edit_confirmations.insert(out.edit_confirmations.end(), other.edit_confirmations.begin(),
                                other.edit_confirmations.end());
  out.request_facts = request_facts && other.request_facts;
  return out;
}

// The figure's frame patch picks the frame and is no edit. That patch alone gives false; together
// with a colour change on another gid it gives true.
bool has_real_edits(const Json& patches) {
  for (const auto& e : patchspec::canonicalize(patches))
    if (!(e.value("gid", Json()) == "figure" && e.value("prop", Json()) == "frame")) return true;
  return false;
}

// Has three results: nothing when neither policy nor source is given, JSON null for a policy
// without a byte identity, and the identity object once its shape is valid. artifact_source
// compares the file with the identity only in the last case.
std::optional<Json> artifact_request(const Json& policy, const Json& expected_source, const Json& patches) {
  if (policy.is_null() && expected_source.is_null()) return std::nullopt;
  if (!policy.is_string() || !core::contains(POLICIES, policy.get<std::string>()))
    throw ArtifactContextError("unsupported_render_state", MSG_UNSUPPORTED_POLICY);
  bool has_patches = patches.is_array() && !patches.empty();
  if (is_figsize_policy(policy.get<std::string>()) && has_patches) {
    // The last frame patch on the figure decides. Patches without such a patch, or with a frame
    // other than "figsize", are refused.
    bool figsize = false;
    for (const auto& e : patchspec::canonicalize(patches))
      if (e.value("gid", Json()) == "figure" && e.value("prop", Json()) == "frame")
        figsize = e.value("value", Json()) == "figsize";
    if (!figsize)
      throw ArtifactContextError("unsupported_render_state", "Selected figsize edits require the figsize frame.");
  }
  if (expected_source.is_null()) {
    // Without patches there is nothing that could land on the wrong content, so the identity may
    // be left out and the file is taken as it is.
    if (has_patches)
      throw ArtifactContextError("source_changed", "Edited sources require their saved byte identity.", false);
    return Json(nullptr);
  }
  // Exactly two keys are accepted, so an object with an extra field is refused instead of being
  // partly used.
  bool shape = expected_source.is_object() && expected_source.size() == 2 &&
               is_hex64(expected_source.value("bytes_sha256", Json())) &&
               is_positive_int(expected_source.value("size_bytes", Json()));
  if (!shape) throw ArtifactContextError("source_changed", "Invalid source basis.", false);
  return expected_source;
}

// Checks the fields of a context and builds a new one from them, so unknown keys and altered
// origin or receipt fields do not survive. Null gives nothing. A bad shape throws
// std::invalid_argument, but a figsize policy on a PDF throws ArtifactContextError.
std::optional<Json> selected_artifact_context(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) throw std::invalid_argument("unsupported artifact render policy");
  Json policy = value.value("render_policy", Json());
  if (!policy.is_string() || !core::contains(POLICIES, policy.get<std::string>()))
    throw std::invalid_argument("unsupported artifact render policy");
  Json sid = value.value("source_id", Json());
  bool inside = sid.is_string() && !sid.get<std::string>().empty();
  if (inside) {
    std::string s = sid.get<std::string>();
    fs::path p(s);
    // The id must already be in normal form: "a//b.png" and "a/./b.png" both normalise to
    // "a/b.png" and are refused, which leaves one id per path.
    inside = !p.is_absolute() && s.find('\\') == std::string::npos && p.lexically_normal().generic_string() == s;
    // Normalising keeps a leading "..", so "../x.png" would pass the test above; the parts are
    // therefore looked at one by one.
    for (const auto& part : p) inside = inside && part != ".." && part != ".";
  }
  if (!inside) throw std::invalid_argument("artifact source must remain inside its project");
  Json kind = value.value("kind", Json());
  if (kind != "pdf" && kind != "png") throw std::invalid_argument("selected artifact rendering supports PDF and PNG");
  if (is_figsize_policy(policy.get<std::string>()) && kind != "png")
    throw ArtifactContextError("unsupported_render_state", "Selected figsize requires a PNG source.");
  if (!is_hex64(value.value("bytes_sha256", Json())) || !is_positive_int(value.value("size_bytes", Json())))
    throw std::invalid_argument("invalid artifact digest or size");
  Json out = static_payload(sid, kind, value["bytes_sha256"], value["size_bytes"].get<int64_t>());
  out["render_policy"] = policy;
  return out;
}

// Equal contexts give the same key whatever the order of their fields. The policy is part of the
// hashed text, so one file under two policies has two keys; a null value gives the empty string.
std::string selected_artifact_key(const Json& value) {
  auto ctx = selected_artifact_context(value);
  if (!ctx) return "";
  return core::sha256_hex(core::dump_json(*ctx, {core::DumpOptions::Separators::Compact, -1, false, true}));
}

// The reference stays usable after the lock is released, because set_checks retires an old table
// instead of freeing it.
const Checks& checks() {
  std::lock_guard<std::mutex> g(g_checks_lock);
  if (!g_checks) g_checks = std::make_shared<Checks>(default_checks());
  return *g_checks;
}

// Entries left empty are filled with the defaults, so a caller may replace a single step and users
// of checks() can call any of them without testing it first.
void set_checks(const Checks& c) {
  Checks full = c;
  Checks d = default_checks();
  if (!full.script_backed_enabled) full.script_backed_enabled = d.script_backed_enabled;
  if (!full.create_context) full.create_context = d.create_context;
  if (!full.assert_current) full.assert_current = d.assert_current;
  if (!full.validate_candidate) full.validate_candidate = d.validate_candidate;
  if (!full.admit_reconstruction) full.admit_reconstruction = d.admit_reconstruction;
  if (!full.record_adoption) full.record_adoption = d.record_adoption;
  if (!full.is_recorded) full.is_recorded = d.is_recorded;
  if (!full.is_adopted) full.is_adopted = d.is_adopted;
  if (!full.adoption_store_exists) full.adoption_store_exists = d.adoption_store_exists;
  std::lock_guard<std::mutex> g(g_checks_lock);
  // The previous table stays alive: callers may still hold a reference.
  static std::vector<std::shared_ptr<const Checks>> retired;
  if (g_checks) retired.push_back(g_checks);
  g_checks = std::make_shared<Checks>(full);
}

// The functions are assigned by position, so their order has to follow the members of Checks. Some
// share a signature, such as validating a candidate and admitting a reconstruction, and swapping
// those two would still compile.
Checks default_checks() {
  return Checks{default_script_backed_enabled,  default_create_context,  default_assert_current,
                default_validate_candidate,     default_admit_reconstruction, default_record_adoption,
                default_is_recorded,            default_is_adopted,      default_store_exists};
}

// admit_artifact holds this from its last look at the source until the adoption is recorded. Code
// that rewrites originals under the same gate cannot come between the two.
std::recursive_mutex& adoption_gate() {
  static std::recursive_mutex gate;
  return gate;
}

// Unlike set_checks this fills nothing in: unset callbacks stay empty, so each use in this module
// tests the callback before calling it.
void set_host(const Host& h) {
  std::lock_guard<std::mutex> g(g_host_lock);
  static std::vector<std::shared_ptr<const Host>> retired;
  if (g_host) retired.push_back(g_host);
  g_host = std::make_shared<Host>(h);
}

const Host& host() {
  std::lock_guard<std::mutex> g(g_host_lock);
  // Before a host is installed the table is empty, and a lookup of the project or of a source ends
  // in a refusal.
  if (!g_host) g_host = std::make_shared<Host>();
  return *g_host;
}

bool is_runtime_id(const std::string& id) { return core::starts_with(id, "runtime:"); }

std::optional<SourceContext> artifact_source(const std::string& id, const Json& policy, const Json& expected_source,
                                             const Json& patches, const Json& confirmation) {
  // The request's own shape and policy are checked before the project is consulted, and the file
  // is hashed last, so a bad request is refused cheaply.
  check_policy_switch(policy);
  auto basis = artifact_request(policy, expected_source, patches);
  if (!basis) return std::nullopt;
  const std::string pol = policy.get<std::string>();
  if (is_runtime_id(id)) throw ArtifactContextError("unsupported_render_state", MSG_SAFE_DISK);
  fs::path root = project_or_throw();
  fs::path file = resolve_source(id);
  if (is_figsize_policy(pol) && host().has_edit_baseline && host().has_edit_baseline(file))
    throw ArtifactContextError("not_untouched", "This source has a saved edit baseline.");
  bool edits = false;
  if (pol == SCRIPT_BACKED_POLICY) {
    edits = has_real_edits(patches);
    // Only the form of the digest can be tested here, as no redraw exists yet; admit_artifact
    // compares its value after the build.
    if (edits && !is_hex64(confirmation)) throw ArtifactContextError("confirmation_required", MSG_CONFIRM, false);
  }
  Json ctx = checks().create_context(file, relative_posix(file, root));
  // A null basis accepts the file as it is now. Retryable is set to false against the usual value
  // for this reason, because the same request would carry the same outdated identity again.
  if (!basis->is_null() && ((*basis)["bytes_sha256"] != ctx["bytes_sha256"] ||
                            (*basis)["size_bytes"].get<int64_t>() != ctx["size_bytes"].get<int64_t>()))
    throw ArtifactContextError("source_changed", MSG_CHANGED, false);
  ctx["render_policy"] = pol;
  SourceContext out;
  // The module's own context goes through the validator too, and this is where a PDF under a
  // figsize policy is refused.
  out.payload = *selected_artifact_context(ctx);
  if (pol == SCRIPT_BACKED_POLICY && edits) out.edit_confirmations = {confirmation.get<std::string>()};
  return out;
}

void refuse_artifact_policy(const Json& policy, const Json& expected_source, const std::string& reason) {
  check_policy_switch(policy);
  // Run for its exceptions: a malformed policy, or a source without a policy, reports its own
  // reason before the general refusal below.
  artifact_request(policy, expected_source, Json::array());
  if (!policy.is_null())
    throw ArtifactContextError(reason, "This operation does not support the selected source policy; no edit was applied.",
                               false);
}

// Meant to run before an operation changes files: the first adopted id throws. Where no store
// exists it ends after one look at the disk, and without a project it has nothing to check.
void refuse_adopted_source(const std::vector<Json>& ids, const std::string& reason) {
  if (!checks().adoption_store_exists()) return;
  auto root = host().project_root ? host().project_root() : std::nullopt;
  if (!root) return;
  for (const auto& id : ids) {
    if (!id.is_string() || is_runtime_id(id.get<std::string>())) continue;
    std::optional<fs::path> file;
    try {
      file = host().resolve ? host().resolve(id.get<std::string>()) : std::nullopt;
    } catch (...) {
      // An id that cannot be resolved names no file to protect here, so it is skipped and the rest
      // are still checked.
      continue;
    }
    if (file && checks().is_adopted(*root, *file))
      throw ArtifactContextError(reason, "This source is adopted from its script; the original file is never rewritten.",
                                 false);
  }
}

void assert_artifact_current(const std::optional<SourceContext>& context) {
  if (!context) return;
  // The id is resolved anew on each call, so a source that has gone since the request is noticed
  // as well as one that has changed.
  fs::path file = resolve_source(context->source_id());
  checks().assert_current(file, context->payload);
}

// Runs in fixed order: check the source, build if needed, check the probe, compare pixels, record
// the adoption, compare confirmations. Returning normally means the render is admitted or that no
// context was given.
void admit_artifact(const std::shared_ptr<pool::WorkerSession>& renderer, const std::string& stem,
                    const std::optional<SourceContext>& context) {
  if (!context) return;
  if (!renderer || renderauth::is_native(*renderer) || std::string(renderer->control_plane()) == "native")
    throw ArtifactContextError("unsupported_render_state", MSG_SAFE_DISK);
  const bool backed = context->policy() == SCRIPT_BACKED_POLICY;
  Json verdict;
  {
    // One admission at a time for a session, held through the build and the comparison.
    // g_state_lock is shared by all sessions and is therefore taken only for short moments inside.
    std::lock_guard<std::mutex> admission(renderer->artifact_admission_lock);
    assert_artifact_current(context);
    if (!renderer->built) {
      {
        std::lock_guard<std::mutex> g(g_state_lock);
        // Cleared before the build, so that a probe or verdict of an earlier build cannot count
        // for this one, even if the build fails.
        state_of(renderer) = AdmissionState{};
      }
      renderer->ensure_built();
    }
    Json probe = renderer->last_build_artifact_probe;
    // The probe has to belong to this very request: the same source, bytes and policy, and the
    // same stem. A session built for another context fails here.
    bool ok = probe.is_object() && same_json(probe.value("context", Json()), context->payload) &&
              probe.value("stem", Json()) == stem;
    fs::path candidate;
    if (ok) {
      Json init = probe.value("initialized", Json());
      Json occ = probe.value("occurrence", Json());
      ok = init.is_string() && !init.get<std::string>().empty() &&
           (occ.is_number_integer() || occ.is_number_unsigned()) && occ.get<long long>() >= 1;
      if (ok) {
        fs::path p(init.get<std::string>());
        // A relative path in the probe is taken from the session's output folder and not from the
        // current directory.
        if (p.is_relative()) p = renderer->out_dir / p;
        std::error_code ec;
        fs::path real = fs::weakly_canonical(p, ec);
        fs::path out = fs::weakly_canonical(renderer->out_dir, ec);
        auto rel = real.lexically_relative(out);
        // The candidate must be a regular file below the output folder. Both paths are resolved
        // first, so a link that leads outside is noticed: under /out, /out/a/x.png gives "a/x.png"
        // and passes, while /tmp/x.png gives "../tmp/x.png" and fails.
        ok = !ec && !rel.empty() && *rel.begin() != ".." && rel != "." && fs::is_regular_file(real, ec);
        candidate = real;
      }
    }
    if (!ok) throw ArtifactContextError("capture_incomplete", MSG_PROBE);
    Json validated;
    {
      std::lock_guard<std::mutex> g(g_state_lock);
      validated = state_of(renderer).validated_probe;
    }
    // A probe that was compared before is not compared again, which keeps repeated calls on one
    // build cheap. The source itself was checked anew above.
    if (!same_json(probe, validated)) {
      fs::path source = resolve_source(context->source_id());
      Json fresh_verdict = nullptr;
      if (backed)
        fresh_verdict = checks().admit_reconstruction(source, candidate, context->payload);
      else
        checks().validate_candidate(source, candidate, context->payload);
      std::lock_guard<std::mutex> g(g_state_lock);
      // Stored only after the comparison has returned, so a refused probe is compared again next
      // time. The state is looked up afresh because the lock was released in between.
      auto& st = state_of(renderer);
      st.validated_probe = probe;
      if (backed) st.verdict = fresh_verdict;
    }
    // The other policies need an exact match, which the comparison has just settled; they have no
    // verdict and no adoption.
    if (!backed) return;
    std::lock_guard<std::mutex> g(g_state_lock);
    verdict = state_of(renderer).verdict;
  }
  // Adoption step of the source-backed policy.
  if (!verdict.is_object() || !verdict.value("reconstruction_sha256", Json()).is_string())
    throw ArtifactContextError("capture_incomplete", "Source admission unavailable.");
  fs::path root = project_or_throw();
  // The usual case of a recorded source skips the gate. Inside it the source is checked once more,
  // since it may have changed after the comparison, and two threads that both get here do no harm
  // because a duplicate is not written.
  if (!checks().is_recorded(root, context->payload)) {
    std::lock_guard<std::recursive_mutex> gate(adoption_gate());
    assert_artifact_current(context);
    checks().record_adoption(root, context->payload);
  }
  // The adoption is recorded before this test, so an edit refused for its confirmation still
  // leaves the source adopted.
  if (context->has_edits()) {
    if (context->edit_confirmations.empty())
      throw ArtifactContextError("confirmation_required", MSG_CONFIRM, false);
    // Merged requests bring several confirmations, and a single one that differs from the digest
    // of the present redraw refuses them all.
    for (const auto& c : context->edit_confirmations)
      if (c != verdict["reconstruction_sha256"])
        throw ArtifactContextError("reconstruction_changed",
                                   "The reconstruction differs from the one that was confirmed; review it again.",
                                   false);
  }
}

std::optional<Json> source_backed_result(const std::shared_ptr<pool::WorkerSession>& renderer,
                                         const std::optional<SourceContext>& context) {
  if (!context || !renderer || context->policy() != SCRIPT_BACKED_POLICY) return std::nullopt;
  Json verdict;
  {
    std::lock_guard<std::mutex> g(g_state_lock);
    // Reads what admit_artifact stored and compares nothing itself, so it has to be called
    // afterwards; before that there is no verdict and the result is nothing.
    verdict = state_of(renderer).verdict;
  }
  if (!verdict.is_object()) return std::nullopt;
  Json out = {{"status", verdict.value("status", Json())},
              {"reconstruction_sha256", verdict.value("reconstruction_sha256", Json())},
              {"metrics", verdict.value("metrics", Json())}};
  std::optional<Json> origin;
  // The origin is additional information: when its lookup throws, the verdict is still returned,
  // without an "origin" field.
  try {
    auto root = host().project_root ? host().project_root() : std::nullopt;
    if (root && host().origin_lookup)
      origin = host().origin_lookup(core::json_str(context->payload, "bytes_sha256"), *root);
  } catch (...) {
    origin.reset();
  }
  if (origin && origin->is_object()) {
    Json o = *origin;
    // Puts the versions of this build next to the recorded origin, so the two can be compared. A
    // missing or empty version is left out, and the object may stay empty.
    Json redraw = Json::object();
    if (renderer->last_build_runtime && renderer->last_build_runtime->is_object()) {
      const Json& rt = *renderer->last_build_runtime;
      Json py = rt.value("python_version", Json());
      if (py.is_string() && !py.get<std::string>().empty()) redraw["python_version"] = py;
      Json pk = rt.value("packages", Json());
      if (pk.is_object()) {
        Json mpl = pk.value("matplotlib", Json());
        if (mpl.is_string() && !mpl.get<std::string>().empty()) redraw["matplotlib_version"] = mpl;
      }
    }
    o["redraw"] = redraw;
    out["origin"] = o;
  }
  return out;
}

// Without a policy the render goes through none of the comparisons here. "a/Plot.PNG" with a null
// policy gives true; the same name after "runtime:" gives false.
bool is_unverified_png_render(const std::string& id, const Json& policy) {
  return policy.is_null() && !is_runtime_id(id) && core::ends_with(core::to_lower_ascii(id), ".png");
}

// Gives a copy made under the lock, so the probe and the verdict belong together. A session not
// seen before gets an empty state.
AdmissionState admission_state(const std::shared_ptr<pool::WorkerSession>& renderer) {
  std::lock_guard<std::mutex> g(g_state_lock);
  return state_of(renderer);
}

void set_rasterised_hook_for_tests(std::function<void(const fs::path& png)> hook) { rasterised_hook() = std::move(hook); }

}  // namespace quorvel::sourceadmit
