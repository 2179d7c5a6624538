/*
 * Turns PNG, JPEG and TIFF bytes into compact 8-bit RGB or RGBA rows, reads image sizes from
 * headers, and scales pictures for previews. Decoding goes through run_decoder, which tells the
 * format from the leading bytes, checks it against the stated kind and hands over to libpng,
 * libjpeg or libtiff; each decoder fills a Decoded, which decode() wraps in a RasterBuffer. Pixel
 * limits are tested after the header is read and before pixel memory is allocated. Library errors
 * are collected as text and thrown as RasterDecodeError once the library's own objects can be
 * released. A separate marker scan reads JPEG sizes without libjpeg, and verified_jpeg backs it
 * with a full decode.
 */
#include "quorvel/rendercore/codecs/rasterio.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
// jpeglib.h needs FILE and size_t declared before it.
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/strutil.h"

namespace quorvel::rendercore::rasterio {

namespace fs = std::filesystem;

namespace {

// Largest single allocation libtiff may make for one strip or tile.
constexpr tmsize_t TIFF_MAX_SINGLE_ALLOC = 256 * 1024 * 1024;

enum class Format { none, png, jpeg, tiff };

Format sniff(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == PNG_SIGNATURE) return Format::png;
  if (b.size() >= 3 && uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0xD8 && uint8_t(b[2]) == 0xFF) return Format::jpeg;
  // The length is passed explicitly because these literals contain a zero byte, which would
  // otherwise end or shorten the string. Both byte orders are listed, first for classic TIFF and
  // then for BigTIFF.
  if (b.size() >= 4 && (b.substr(0, 4) == std::string_view("II*\0", 4) || b.substr(0, 4) == std::string_view("MM\0*", 4) ||
                        b.substr(0, 4) == std::string_view("II+\0", 4) || b.substr(0, 4) == std::string_view("MM\0+", 4)))
    return Format::tiff;
  return Format::none;
}

const char* format_name(Format f) {
  switch (f) {
    case Format::png: return "PNG";
    case Format::jpeg: return "JPEG";
    case Format::tiff: return "TIFF";
    default: return "未知格式";
  }
}

// The comparison is case-sensitive and expects the lower-case form that kind_of returns. An
// unlisted kind gives nullopt, which open_format takes as "no claim": any recognised format is
// then accepted.
std::optional<Format> claimed(const std::string& kind) {
  if (kind == "png") return Format::png;
  if (kind == "jpg" || kind == "jpeg") return Format::jpeg;
  if (kind == "tif" || kind == "tiff") return Format::tiff;
  return std::nullopt;
}

// Used while the header is being read; decode_failed serves the pixel stage. Both throw the same
// error code, so only the text tells the two stages apart.
[[noreturn]] void unreadable(const std::string& kind, const std::string& text) {
  throw RasterDecodeError("raster_unreadable", kind + ": " + text);
}
[[noreturn]] void decode_failed(const std::string& kind, const std::string& text) {
  throw RasterDecodeError("raster_unreadable", kind + ": 解码失败 " + text);
}

// Recognises the format and checks it against the kind.
Format open_format(std::string_view bytes, const std::string& kind) {
  Format f = sniff(bytes);
  if (f == Format::none) unreadable(kind, "cannot identify image file");
  auto want = claimed(kind);
  if (want && *want != f)
    throw RasterDecodeError("raster_kind_mismatch",
                            kind + ": 文件内容是 " + format_name(f) + " 格式，与资源类型 " + kind + " 不符");
  return f;
}

// The constant ceiling for every decoder, whatever the caller's budget. A picture of exactly
// DECODER_MAX_PIXELS passes, since only a larger product throws.
void check_guard(const std::string& kind, int64_t w, int64_t h) {
  if (w * h > DECODER_MAX_PIXELS)
    throw RasterDecodeError("raster_too_large", kind + ": image size (" + std::to_string(w * h) +
                                                    " pixels) exceeds the decoder limit of " +
                                                    std::to_string(DECODER_MAX_PIXELS) + " pixels");
}

// The caller's own limit, under the same error code as check_guard. Without a budget nothing is
// tested, and a product equal to the budget passes.
void check_budget(int64_t w, int64_t h, std::optional<int64_t> budget) {
  if (budget && w * h > *budget)
    throw RasterDecodeError("raster_too_large",
                            std::to_string(w) + "×" + std::to_string(h) + " > 像素预算 " + std::to_string(*budget));
}

// Density rule shared by every format: both values above 1; equal values
// give that value, different ones the larger.
std::optional<double> density_of(std::optional<std::pair<double, double>> d) {
  // The finite test is needed as well as the comparison, because infinity is above 1. A 1×1 pair
  // yields no density, while 72 and 96 yield 96.
  if (!d || !std::isfinite(d->first) || !std::isfinite(d->second) || !(d->first > 1.0) || !(d->second > 1.0))
    return std::nullopt;
  if (std::fabs(d->first - d->second) <= 0.000001) return d->first;
  return std::max(d->first, d->second);
}

// What a decoder found: header facts, and pixels when asked for.
struct Decoded {
  int width = 0, height = 0;
  bool alpha = false;
  std::optional<std::pair<double, double>> dpi;
  std::string pixels;  // RGB or RGBA rows, compact
  std::string colour;  // the decoder's colour model ("RGB", "L", "CMYK", ...)
};

// ---------------------------------------------------------------- PNG

struct PngIo {
  const uint8_t* data;
  size_t size;
  size_t pos;
  char message[256];
};

void png_read_cb(png_structp p, png_bytep out, size_t n) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(p));
  // png_error does not return: it ends in png_error_cb, which jumps back to png_run. The copy
  // below therefore runs only when all n bytes are there.
  if (io->size - io->pos < n) png_error(p, "image file is truncated");
  std::memcpy(out, io->data + io->pos, n);
  io->pos += n;
}

// libpng requires an error handler that never returns. The text is copied into the fixed buffer
// before the jump, so png_decode can still read it after the libpng structures are gone.
void png_error_cb(png_structp p, png_const_charp msg) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(p));
  std::snprintf(io->message, sizeof io->message, "%s", msg);
  png_longjmp(p, 1);
}

void png_warning_cb(png_structp, png_const_charp) {}

// Stage reached when libpng failed: 0 header, 1 pixels.
struct PngRun {
  int stage = 0;
  bool failed = false;
  bool too_large = false;
};

// Runs libpng. Every object with a destructor lives in the caller, so the
// long jump of libpng's error path skips none.
void png_run(PngIo* io, Decoded* out, bool pixels, std::optional<int64_t> budget,
             PngRun* run) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, io, png_error_cb, png_warning_cb);
  if (!png) {
    run->failed = true;
    std::snprintf(io->message, sizeof io->message, "out of memory");
    return;
  }
  png_infop info = png_create_info_struct(png);
  // The jump target has to be set before the first libpng call that may report an error through
  // it. A failed info allocation shares the same cleanup, hence the null passed in its place. Both
  // png and info get their values before setjmp and are not reassigned until they are destroyed,
  // so they are still valid after a jump.
  if (!info || setjmp(png_jmpbuf(png))) {
    run->failed = true;
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return;
  }
  png_set_read_fn(png, io, png_read_cb);
  png_read_info(png, info);
  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  int colour = png_get_color_type(png, info), depth = png_get_bit_depth(png, info);
  bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  out->width = static_cast<int>(w);
  out->height = static_cast<int>(h);
  // A tRNS chunk counts as alpha even where the colour type has no alpha channel, because the
  // transforms below turn it into a fourth channel.
  out->alpha = (colour & PNG_COLOR_MASK_ALPHA) != 0 || trns;
  // The palette type also carries the colour bit, so it must be tested first or it would be
  // reported as RGB.
  out->colour = colour == PNG_COLOR_TYPE_PALETTE ? "P" : (colour & PNG_COLOR_MASK_COLOR) ? "RGB" : "L";
  png_uint_32 rx = 0, ry = 0;
  int unit = 0;
  // pHYs may also state a bare aspect ratio with no unit, which is no density. Pixels per metre
  // times 0.0254 gives pixels per inch: 11811 becomes 299.9994.
  if (png_get_pHYs(png, info, &rx, &ry, &unit) && unit == PNG_RESOLUTION_METER)
    out->dpi = std::make_pair(rx * 0.0254, ry * 0.0254);
  // Only a flag is set here, because throwing at this point would skip the release of the libpng
  // structures. png_decode repeats the comparison through check_guard and check_budget, which
  // throw with the right message.
  if (static_cast<int64_t>(w) * h > DECODER_MAX_PIXELS ||
      (budget && static_cast<int64_t>(w) * h > *budget)) {
    run->too_large = true;
    png_destroy_read_struct(&png, &info, nullptr);
    return;
  }
  if (!pixels) {
    png_destroy_read_struct(&png, &info, nullptr);
    return;
  }
  // From here on a failure is reported as a decoding failure and no longer as an unreadable
  // header.
  run->stage = 1;
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  // Palette images skip this and the grey-to-RGB step below, as their type has the colour bit set.
  // Together the transforms bring every PNG to 8-bit RGB or RGBA, whatever its stored depth.
  if (!(colour & PNG_COLOR_MASK_COLOR) && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (trns) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_strip_16(png);  // keeps the high byte, no rounding
  if (!(colour & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
  int passes = png_set_interlace_handling(png);
  // Must follow all the transform requests: it applies them to info, and only then does
  // png_get_rowbytes describe the converted row.
  png_read_update_info(png, info);
  size_t channels = out->alpha ? 4 : 3;
  size_t row = static_cast<size_t>(w) * channels;
  // The row pointers below are spaced by this computed size, so a longer libpng row would run into
  // the next one or past the buffer.
  if (png_get_rowbytes(png, info) != row) png_error(png, "unexpected row layout");
  out->pixels.assign(row * h, '\0');
  // An interlaced file takes several passes over the same rows, and each pass adds pixels to what
  // the earlier ones left there. The whole picture therefore has to stay in memory; a plain file
  // needs one pass.
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < h; ++y)
      png_read_row(png, reinterpret_cast<png_bytep>(out->pixels.data() + row * y), nullptr);
  // Reading stops after the last row, so chunks behind the pixel data are not looked at.
  png_destroy_read_struct(&png, &info, nullptr);
}

Decoded png_decode(std::string_view bytes, const std::string& kind, bool pixels, std::optional<int64_t> budget) {
  PngIo io{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0, {0}};
  Decoded out;
  PngRun run;
  png_run(&io, &out, pixels, budget, &run);
  if (run.failed) {
    out.pixels.clear();
    if (run.stage == 0) unreadable(kind, io.message);
    decode_failed(kind, io.message);
  }
  // The flag was set from the same products, so one of these two checks throws and the code does
  // not reach the return with an oversized picture.
  if (run.too_large) {
    check_guard(kind, out.width, out.height);
    check_budget(out.width, out.height, budget);
  }
  return out;
}

// ---------------------------------------------------------------- JPEG

struct JpegErr {
  // Has to stay the first member: libjpeg only knows a pointer to pub, and jpeg_error_cb casts
  // that pointer back to the whole JpegErr.
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg's error_exit must not return to its caller. The message is formatted before the jump
// because it is built from the state in c, which jpeg_run destroys on arrival.
void jpeg_error_cb(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings are ignored, except that the data ended early: the decoder would
// go on with made-up grey rows, which is not the file's picture.
void jpeg_message_cb(j_common_ptr c, int level) {
  // Level -1 marks a warning; trace messages have levels from 0 up. Treating the early end as an
  // error sends it down the same jump as a real failure.
  if (level == -1 && c->err->msg_code == JWRN_JPEG_EOF) jpeg_error_cb(c);
}

struct JpegRun {
  int stage = 0;
  bool failed = false;
  bool too_large = false;
};

void jpeg_run(std::string_view* bytes, JpegErr* err, Decoded* out, bool pixels, std::optional<int64_t> budget,
              JpegRun* run) {
  // A plain C structure without a destructor, so every way out of this function has to call
  // jpeg_destroy_decompress itself. The strings that grow here belong to the caller, as in
  // png_run.
  jpeg_decompress_struct ci;
  ci.err = jpeg_std_error(&err->pub);
  err->pub.error_exit = jpeg_error_cb;
  err->pub.emit_message = jpeg_message_cb;
  if (setjmp(err->jump)) {
    run->failed = true;
    jpeg_destroy_decompress(&ci);
    return;
  }
  jpeg_create_decompress(&ci);
  jpeg_mem_src(&ci, reinterpret_cast<const unsigned char*>(bytes->data()), static_cast<unsigned long>(bytes->size()));
  jpeg_read_header(&ci, TRUE);
  out->width = static_cast<int>(ci.image_width);
  out->height = static_cast<int>(ci.image_height);
  out->alpha = false;
  switch (ci.jpeg_color_space) {
    case JCS_GRAYSCALE: out->colour = "L"; break;
    case JCS_CMYK: case JCS_YCCK: out->colour = "CMYK"; break;
    default: out->colour = ci.num_components == 3 ? "RGB" : "?"; break;
  }
  // Density comes only from a JFIF marker with both values set. Unit 1 is per inch and unit 2 per
  // centimetre, so 118 per centimetre becomes 299.72; unit 0 is only an aspect ratio and leaves
  // dpi empty.
  if (ci.saw_JFIF_marker && ci.X_density > 0 && ci.Y_density > 0) {
    if (ci.density_unit == 1) out->dpi = std::make_pair(double(ci.X_density), double(ci.Y_density));
    if (ci.density_unit == 2) out->dpi = std::make_pair(ci.X_density * 2.54, ci.Y_density * 2.54);
  }
  int64_t w = ci.image_width, h = ci.image_height;
  if (w * h > DECODER_MAX_PIXELS || (budget && w * h > *budget)) {
    run->too_large = true;
    jpeg_destroy_decompress(&ci);
    return;
  }
  if (!pixels) {
    jpeg_destroy_decompress(&ci);
    return;
  }
  run->stage = 1;
  bool cmyk = out->colour == "CMYK";
  bool inverted = cmyk && ci.saw_Adobe_marker;  // Adobe writes CMYK inverted
  // libjpeg is asked for CMYK in the YCCK case too, which leaves a single conversion to RGB in the
  // loop below. Grey stays at one component and is spread over three bytes there.
  ci.out_color_space = out->colour == "L" ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&ci);
  int oc = ci.output_components;
  // The buffers below are sized from image_width and image_height and the loop knows only these
  // component counts. ERREXIT goes through jpeg_error_cb, so it leaves by the normal failure path.
  if ((oc != 1 && oc != 3 && oc != 4) || ci.output_width != ci.image_width || ci.output_height != ci.image_height)
    ERREXIT(&ci, JERR_CONVERSION_NOTIMPL);
  size_t row = static_cast<size_t>(w) * 3;
  out->pixels.assign(row * h, '\0');
  // Replaces the guess made from the header with what libjpeg really puts out; verified_jpeg
  // compares this value with the frame's component count.
  out->colour = oc == 1 ? "L" : oc == 4 ? "CMYK" : "RGB";
  // One scan line of the decoder's output, owned by libjpeg's image pool.
  JSAMPARRAY line = (*ci.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&ci), JPOOL_IMAGE,
                                            static_cast<JDIMENSION>(w * oc), 1);
  while (ci.output_scanline < ci.output_height) {
    JDIMENSION y = ci.output_scanline;
    jpeg_read_scanlines(&ci, line, 1);
    auto* dst = reinterpret_cast<uint8_t*>(out->pixels.data() + row * y);
    const uint8_t* src = line[0];
    for (int64_t x = 0; x < w; ++x) {
      if (oc == 1) {
        dst[x * 3] = dst[x * 3 + 1] = dst[x * 3 + 2] = src[x];
      } else if (oc == 3) {
        std::memcpy(dst + x * 3, src + x * 3, 3);
      } else {
        int c = src[x * 4], m = src[x * 4 + 1], ye = src[x * 4 + 2], k = src[x * 4 + 3];
        if (inverted) c = 255 - c, m = 255 - m, ye = 255 - ye, k = 255 - k;
        // Each channel is the light left after its ink and after black, rounded to nearest. With c
        // = 55 and k = 51, nk is 204 and red is (200 * 204 + 127) / 255 = 160.
        int nk = 255 - k;
        dst[x * 3] = static_cast<uint8_t>(((255 - c) * nk + 127) / 255);
        dst[x * 3 + 1] = static_cast<uint8_t>(((255 - m) * nk + 127) / 255);
        dst[x * 3 + 2] = static_cast<uint8_t>(((255 - ye) * nk + 127) / 255);
      }
    }
  }
  // Reads on to the end marker, so data that stops right after the last row still raises the
  // early-end warning and fails the file.
  jpeg_finish_decompress(&ci);
  jpeg_destroy_decompress(&ci);
}

Decoded jpeg_decode(std::string_view bytes, const std::string& kind, bool pixels, std::optional<int64_t> budget) {
  auto err = std::make_unique<JpegErr>();
  err->message[0] = 0;
  Decoded out;
  JpegRun run;
  jpeg_run(&bytes, err.get(), &out, pixels, budget, &run);
  if (run.failed) {
    out.pixels.clear();
    if (run.stage == 0) unreadable(kind, err->message);
    decode_failed(kind, err->message);
  }
  if (run.too_large) {
    check_guard(kind, out.width, out.height);
    check_budget(out.width, out.height, budget);
  }
  return out;
}

// ---------------------------------------------------------------- TIFF

struct TiffIo {
  std::string_view data;
  uint64_t pos = 0;
  std::string message;
};

tmsize_t tiff_read_cb(thandle_t h, void* buf, tmsize_t n) {
  auto* io = static_cast<TiffIo*>(h);
  // A seek may have put pos beyond the data, so this test precedes the subtraction below. Near the
  // end the read is cut short and the smaller count tells libtiff so.
  if (io->pos >= io->data.size() || n <= 0) return 0;
  size_t k = std::min<uint64_t>(static_cast<uint64_t>(n), io->data.size() - io->pos);
  std::memcpy(buf, io->data.data() + io->pos, k);
  io->pos += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t tiff_write_cb(thandle_t, void*, tmsize_t) { return -1; }
toff_t tiff_seek_cb(thandle_t h, toff_t off, int whence) {
  auto* io = static_cast<TiffIo*>(h);
  uint64_t base = whence == SEEK_CUR ? io->pos : whence == SEEK_END ? io->data.size() : 0;
  // The offset is unsigned; a negative one arrives wrapped around, and the addition wraps back to
  // the intended earlier position.
  io->pos = base + off;
  return io->pos;
}
int tiff_close_cb(thandle_t) { return 0; }
toff_t tiff_size_cb(thandle_t h) { return static_cast<TiffIo*>(h)->data.size(); }
// Zero means that no memory mapping is offered, so libtiff fetches everything through
// tiff_read_cb.
int tiff_map_cb(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap_cb(thandle_t, void*, toff_t) {}

int tiff_error_cb(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* io = static_cast<TiffIo*>(user);
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  // Only the first message is kept, since later ones are often just consequences of it.
  // tiff_decode also uses a non-empty message as its sign that something went wrong. Returning 1
  // stops libtiff from calling its global handler as well.
  if (io->message.empty()) io->message = buf;
  return 1;
}
int tiff_warning_cb(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Closes the file on every way out of tiff_decode, including the many that throw.
struct TiffHandle {
  TIFF* t = nullptr;
  ~TiffHandle() {
    if (t) TIFFClose(t);
  }
};

struct TiffLayout {
  uint16_t photometric = 0, samples = 1, bits = 1, planar = 1, format = 1, compression = 1;
  bool alpha = false, associated = false;
};

TiffLayout tiff_layout(TIFF* t) {
  TiffLayout l;
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l.bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &l.planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &l.format);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &l.compression);
  // A missing photometric tag gets a value that matches no case in tiff_supported, so the size can
  // still be reported but the pixels are refused.
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &l.photometric)) l.photometric = 0xffff;
  bool grey = l.photometric == PHOTOMETRIC_MINISWHITE || l.photometric == PHOTOMETRIC_MINISBLACK;
  // Alpha is only looked for where exactly one channel is left over after the colour: grey with
  // two samples or RGB with four.
  if ((grey && l.samples == 2) || (l.photometric == PHOTOMETRIC_RGB && l.samples == 4)) {
    uint16_t n = 0;
    uint16_t* kinds = nullptr;
    // Without ExtraSamples the extra channel is taken as straight alpha;
    // "unspecified" data is no alpha.
    if (!TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &n, &kinds) || n == 0) {
      l.alpha = true;
    } else {
      l.alpha = kinds[0] != EXTRASAMPLE_UNSPECIFIED;
      l.associated = kinds[0] == EXTRASAMPLE_ASSOCALPHA;
    }
  }
  return l;
}

// The layouts this decoder converts: the support range of the TIFF probe.
bool tiff_supported(const TiffLayout& l) {
  if (l.format != SAMPLEFORMAT_UINT) return false;
  if (l.samples > 1 && l.planar != PLANARCONFIG_CONTIG) return false;
  switch (l.photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      return (l.samples == 1 && (l.bits == 1 || l.bits == 8 || l.bits == 16)) ||
             (l.samples == 2 && (l.bits == 8 || l.bits == 16));
    case PHOTOMETRIC_RGB: return (l.samples == 3 || l.samples == 4) && (l.bits == 8 || l.bits == 16);
    case PHOTOMETRIC_PALETTE: return l.samples == 1 && l.bits == 8;
    case PHOTOMETRIC_YCBCR: return l.samples == 3 && l.bits == 8 && l.compression == COMPRESSION_JPEG;
    default: return false;
  }
}

// Division is rounded to nearest: c = 64 with a = 128 gives (16320 + 64) / 128 = 128. A colour
// larger than its alpha would exceed 255 and is capped; zero alpha gives 0, which avoids dividing
// by zero.
uint8_t unpremultiply(int c, int a) { return a == 0 ? 0 : static_cast<uint8_t>(std::min(255, (c * 255 + a / 2) / a)); }

Decoded tiff_decode(std::string_view bytes, const std::string& kind, bool pixels, std::optional<int64_t> budget) {
  TiffIo io{bytes, 0, {}};
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_error_cb, &io);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_warning_cb, &io);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, TIFF_MAX_SINGLE_ALLOC);
  // Declared after io, so it is destroyed first and closing can still use the callbacks on io.
  TiffHandle h;
  h.t = TIFFClientOpenExt("asset", "rm", &io, tiff_read_cb, tiff_write_cb, tiff_seek_cb, tiff_close_cb, tiff_size_cb,
                          tiff_map_cb, tiff_unmap_cb, opts);
  TIFFOpenOptionsFree(opts);
  if (!h.t) unreadable(kind, io.message.empty() ? "cannot read TIFF header" : io.message);
  // Complaints that libtiff recovered from while reading the directory do
  // not spoil the pixels; from here on any error refuses the file.
  io.message.clear();
  TIFF* t = h.t;
  uint32_t w = 0, ht = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &ht);
  if (w == 0 || ht == 0) unreadable(kind, "TIFF image has no size");
  Decoded out;
  out.width = static_cast<int>(std::min<uint32_t>(w, INT32_MAX));
  out.height = static_cast<int>(std::min<uint32_t>(ht, INT32_MAX));
  TiffLayout l = tiff_layout(t);
  out.alpha = l.alpha;
  out.colour = l.photometric == PHOTOMETRIC_PALETTE ? "P" : l.photometric == PHOTOMETRIC_RGB ? "RGB" : "L";
  float xr = 0, yr = 0;
  uint16_t unit = RESUNIT_INCH;
  if (TIFFGetField(t, TIFFTAG_XRESOLUTION, &xr) && TIFFGetField(t, TIFFTAG_YRESOLUTION, &yr)) {
    TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (unit == RESUNIT_INCH) out.dpi = std::make_pair(double(xr), double(yr));
    if (unit == RESUNIT_CENTIMETER) out.dpi = std::make_pair(xr * 2.54, yr * 2.54);
  }
  check_guard(kind, w, ht);
  check_budget(w, ht, budget);
  // A header request ends before the layout check, so header_info can give the size of a TIFF that
  // decode() refuses.
  if (!pixels) return out;
  if (!tiff_supported(l)) decode_failed(kind, "TIFF layout outside the supported range");
  if (l.photometric == PHOTOMETRIC_YCBCR) {
    // Makes libtiff's JPEG codec deliver interleaved RGB. It has to be set before the scan line
    // size is asked for, since that size depends on it; photometric is then changed so that
    // convert takes the RGB branch.
    TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    l.photometric = PHOTOMETRIC_RGB;
  }
  uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (l.photometric == PHOTOMETRIC_PALETTE && !TIFFGetField(t, TIFFTAG_COLORMAP, &red, &green, &blue))
    decode_failed(kind, "palette TIFF without a colour map");

  size_t channels = l.alpha ? 4 : 3;
  size_t out_row = static_cast<size_t>(w) * channels;
  tmsize_t scan = TIFFScanlineSize(t);
  // Least number of bytes convert will read from a row, with bits rounded up to whole bytes: 10
  // one-bit pixels need 2. A smaller scan line would be read past its end.
  size_t want_scan = (static_cast<size_t>(w) * l.samples * l.bits + 7) / 8;
  if (scan <= 0 || static_cast<size_t>(scan) < want_scan) decode_failed(kind, io.message);
  out.pixels.assign(out_row * ht, '\0');

  // Writes one source row, laid out as a full scan line, into output row y. Tiled and stripped
  // files both end here, so the colour rules exist only once.
  auto convert = [&](const uint8_t* src, uint32_t y) {
    auto* dst = reinterpret_cast<uint8_t*>(out.pixels.data() + out_row * y);
    auto sample = [&](uint32_t i) -> int {
      if (l.bits == 16) {
        uint16_t v;
        // libtiff has already put 16-bit samples into the machine's byte order. memcpy avoids an
        // unaligned read, and keeping the high byte matches what the PNG path does.
        std::memcpy(&v, src + i * 2, 2);
        return v >> 8;
      }
      // The leftmost pixel sits in the highest bit: pixel 10 is in byte 1, shifted down by 5.
      if (l.bits == 1) return (src[i >> 3] >> (7 - (i & 7)) & 1) ? 255 : 0;
      return src[i];
    };
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* px = dst + x * channels;
      if (l.photometric == PHOTOMETRIC_PALETTE) {
        int i = src[x];
        // Colour map entries are 16 bits wide. An 8-bit palette has 256 of them, so each index
        // byte is in range.
        px[0] = static_cast<uint8_t>(red[i] >> 8);
        px[1] = static_cast<uint8_t>(green[i] >> 8);
        px[2] = static_cast<uint8_t>(blue[i] >> 8);
      } else if (l.photometric == PHOTOMETRIC_RGB) {
        int r = sample(x * l.samples), g = sample(x * l.samples + 1), b = sample(x * l.samples + 2);
        if (l.alpha) {
          int a = sample(x * l.samples + 3);
          if (l.associated) r = unpremultiply(r, a), g = unpremultiply(g, a), b = unpremultiply(b, a);
          px[3] = static_cast<uint8_t>(a);
        }
        px[0] = static_cast<uint8_t>(r), px[1] = static_cast<uint8_t>(g), px[2] = static_cast<uint8_t>(b);
      } else {
        int v = sample(x * l.samples);
        if (l.photometric == PHOTOMETRIC_MINISWHITE) v = 255 - v;
        if (l.alpha) {
          int a = sample(x * l.samples + 1);
          if (l.associated) v = unpremultiply(v, a);
          px[3] = static_cast<uint8_t>(a);
        }
        px[0] = px[1] = px[2] = static_cast<uint8_t>(v);
      }
    }
  };

  if (TIFFIsTiled(t)) {
    uint32_t tw = 0, th = 0;
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
    tmsize_t tile_size = TIFFTileSize(t), tile_row = TIFFTileRowSize(t);
    if (tw == 0 || th == 0 || tile_size <= 0 || tile_size > TIFF_MAX_SINGLE_ALLOC || tile_row <= 0)
      decode_failed(kind, io.message.empty() ? "bad tile layout" : io.message);
    // Tiles may be taller than the picture; the band needs only the rows that exist. It collects
    // one row of tiles as full scan lines, because convert works across the whole width.
    size_t band_rows = std::min<uint32_t>(th, ht);
    if (static_cast<uint64_t>(scan) * band_rows > static_cast<uint64_t>(TIFF_MAX_SINGLE_ALLOC))
      decode_failed(kind, "tile rows too large");
    std::vector<uint8_t> tile(static_cast<size_t>(tile_size)), band(static_cast<size_t>(scan) * band_rows);
    size_t bits_per_pixel = static_cast<size_t>(l.samples) * l.bits;
    for (uint32_t ty = 0; ty < ht; ty += th) {
      uint32_t rows = std::min(th, ht - ty);
      for (uint32_t tx = 0; tx < w; tx += tw) {
        if (TIFFReadTile(t, tile.data(), tx, ty, 0, 0) < 0)
          decode_failed(kind, io.message.empty() ? "cannot read tile" : io.message);
        size_t off = tx * bits_per_pixel / 8;
        // Tiles on the right edge are padded to full width, so only what still fits the scan line
        // is copied. With 8-bit RGB, 100 pixels wide and 64-pixel tiles, the second tile starts at
        // byte 192 and gives 108 of its 192 bytes.
        size_t n = std::min<size_t>(static_cast<size_t>(tile_row), static_cast<size_t>(scan) - off);
        for (uint32_t r = 0; r < rows; ++r)
          std::memcpy(band.data() + r * static_cast<size_t>(scan) + off, tile.data() + r * static_cast<size_t>(tile_row), n);
      }
      for (uint32_t r = 0; r < rows; ++r) convert(band.data() + r * static_cast<size_t>(scan), ty + r);
    }
  } else {
    std::vector<uint8_t> line(static_cast<size_t>(scan));
    for (uint32_t y = 0; y < ht; ++y) {
      if (TIFFReadScanline(t, line.data(), y, 0) < 0)
        decode_failed(kind, io.message.empty() ? "cannot read scan line" : io.message);
      convert(line.data(), y);
    }
  }
  // libtiff can report an error and still return success from a read, so the collected message is
  // tested once more before the pixels are accepted.
  if (!io.message.empty()) decode_failed(kind, io.message);
  return out;
}

Decoded run_decoder(std::string_view bytes, const std::string& kind, bool pixels, std::optional<int64_t> budget) {
  Format f = open_format(bytes, kind);
  try {
    switch (f) {
      case Format::png: return png_decode(bytes, kind, pixels, budget);
      case Format::jpeg: return jpeg_decode(bytes, kind, pixels, budget);
      // Only TIFF is left here, since open_format has already thrown for Format::none.
      default: return tiff_decode(bytes, kind, pixels, budget);
    }
  } catch (const std::bad_alloc&) {
    decode_failed(kind, "out of memory");
  }
}

// The frame header scan of a JPEG, without any decoder.
std::optional<JpegFrame> scan_frame(std::string_view b) {
  auto u8 = [&](size_t i) { return static_cast<unsigned>(static_cast<uint8_t>(b[i])); };
  if (b.size() < 2 || u8(0) != 0xFF || u8(1) != 0xD8) return std::nullopt;
  size_t i = 2, n = b.size();
  // i never exceeds n, which keeps this unsigned subtraction from wrapping; the test after each
  // skipped segment maintains that. Four bytes cover a marker and its length field.
  while (n - i >= 4) {
    if (u8(i) != 0xFF) return std::nullopt;
    unsigned m = u8(i + 1);
    // These markers stand alone without a length field, so only their two bytes are skipped.
    if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || m == 0x01) {
      i += 2;
      continue;
    }
    // The end marker or the start of scan data before any frame header means there is no size to
    // find.
    if (m == 0xD9 || m == 0xDA) return std::nullopt;
    size_t len = u8(i + 2) << 8 | u8(i + 3);
    if (m >= 0xC0 && m <= 0xC2) {
      // Ten bytes reach from the marker to the component count: marker 2, length 2, depth 1,
      // height 2, width 2, components 1.
      if (n - i < 10) return std::nullopt;
      JpegFrame f;
      f.bit_depth = static_cast<int>(u8(i + 4));
      f.height = static_cast<int>(u8(i + 5) << 8 | u8(i + 6));
      f.width = static_cast<int>(u8(i + 7) << 8 | u8(i + 8));
      f.components = static_cast<int>(u8(i + 9));
      // Anything but 8-bit grey or three-component pictures is left to the caller's other route. A
      // height of zero is also turned down, as JPEG allows the real one to follow after the scan
      // data.
      if (f.bit_depth != 8 || (f.components != 1 && f.components != 3) || f.width == 0 || f.height == 0)
        return std::nullopt;
      return f;
    }
    // The remaining frame types are given up on. C4, C8 and CC lie in the same range but are not
    // frame headers, so they are skipped like other segments.
    if (m >= 0xC3 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) return std::nullopt;
    // The stored length counts its own two bytes but not the marker, hence the extra 2.
    i += 2 + len;
    if (i > n) return std::nullopt;
  }
  return std::nullopt;
}

bool is_jpeg_kind(const std::string& kind) { return kind == "jpg" || kind == "jpeg"; }

// Lanczos kernel with a = 3.
double lanczos(double x) {
  // The formula below would be 0 / 0 here; 1 is its limit.
  if (x == 0) return 1.0;
  if (x <= -3.0 || x >= 3.0) return 0.0;
  double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// For output position o, the weights start at o * span and apply to count[o] source positions
// beginning at first[o].
struct Taps {
  std::vector<int> first, count;
  std::vector<double> weights;  // `span` per output position
  int span = 0;
};

Taps taps_for(int in, int out) {
  double scale = static_cast<double>(in) / out;
  // When shrinking, the kernel is widened so that every source pixel contributes; when enlarging
  // it keeps its own width. From 100 to 50 the scale is 2, support 6 and span 13.
  double fscale = std::max(scale, 1.0);
  double support = 3.0 * fscale;
  Taps t;
  t.span = static_cast<int>(std::ceil(support)) * 2 + 1;
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(static_cast<size_t>(out) * t.span, 0.0);
  for (int o = 0; o < out; ++o) {
    double centre = (o + 0.5) * scale;
    // The window is cut at the picture's edges. With 100 to 50 and o = 0, centre is 1.0, lo is
    // clamped from -4 to 0 and hi is 7, which leaves 7 weights.
    int lo = std::max(static_cast<int>(centre - support + 0.5), 0);
    int hi = std::min(static_cast<int>(centre + support + 0.5), in);
    int n = std::min(hi - lo, t.span);
    double sum = 0;
    double* w = &t.weights[static_cast<size_t>(o) * t.span];
    for (int k = 0; k < n; ++k) sum += w[k] = lanczos((lo + k - centre + 0.5) / fscale);
    // Scales the weights to a sum of 1, so that an even area keeps its value, also at the edges
    // where part of the kernel is cut off.
    if (sum != 0)
      for (int k = 0; k < n; ++k) w[k] /= sum;
    t.first[o] = lo;
    t.count[o] = n;
  }
  return t;
}

// Lanczos has negative lobes, so sums can fall below 0 or rise above 255 near sharp edges. Without
// the clamp the cast would wrap them around.
uint8_t clip8(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

// Returns the extension in lower case without its dot, so "Photo.JPEG" gives "jpg" and a name
// without extension gives an empty string. "tiff" is not shortened, which is why claimed() knows
// both spellings.
std::string kind_of(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext = ext.substr(1);
  ext = core::to_lower_ascii(ext);
  return ext == "jpeg" ? "jpg" : ext;
}

std::pair<int, int> header_size(std::string_view bytes, const std::string& kind) {
  auto i = header_info(bytes, kind);
  return {i.width, i.height};
}

HeaderInfo header_info(std::string_view bytes, const std::string& kind) {
  // A frame found by the scan answers without starting libjpeg. If the scan finds none, the
  // decoder route below takes over and also reports a file whose content does not match its kind.
  if (is_jpeg_kind(kind))
    if (auto f = scan_frame(bytes)) return {f->width, f->height, false};
  Decoded d = run_decoder(bytes, kind, false, std::nullopt);
  return {d.width, d.height, d.alpha};
}

RasterBuffer decode(std::string_view bytes, const std::string& kind, std::optional<int64_t> budget) {
  Decoded d = run_decoder(bytes, kind, true, budget);
  int channels = d.alpha ? 4 : 3;
  return RasterBuffer::from_bytes(d.width, d.height, channels, std::move(d.pixels), std::nullopt, density_of(d.dpi));
}

RasterBuffer resize_lanczos(const RasterBuffer& buf, int width, int height) {
  if (width < 1 || height < 1) throw RasterError("resize to an empty size");
  const int c = buf.channels();
  const bool alpha = c == 4;
  int w = buf.width(), h = buf.height();
  // Rows as premultiplied samples for RGBA, plain otherwise.
  std::string cur = buf.packed();
  // Colours are weighted by alpha before filtering, otherwise the hidden colours of transparent
  // pixels would bleed into visible neighbours.
  if (alpha)
    for (size_t i = 0; i < cur.size(); i += 4) {
      int a = static_cast<uint8_t>(cur[i + 3]);
      for (int k = 0; k < 3; ++k) cur[i + k] = static_cast<char>((static_cast<uint8_t>(cur[i + k]) * a + 127) / 255);
    }
  if (width != w) {
    Taps t = taps_for(w, width);
    std::string next(static_cast<size_t>(width) * h * c, '\0');
    for (int y = 0; y < h; ++y) {
      const auto* src = reinterpret_cast<const uint8_t*>(cur.data()) + static_cast<size_t>(y) * w * c;
      auto* dst = reinterpret_cast<uint8_t*>(next.data()) + static_cast<size_t>(y) * width * c;
      for (int o = 0; o < width; ++o) {
        const double* wt = &t.weights[static_cast<size_t>(o) * t.span];
        for (int k = 0; k < c; ++k) {
          double acc = 0;
          for (int j = 0; j < t.count[o]; ++j) acc += wt[j] * src[(t.first[o] + j) * c + k];
          dst[o * c + k] = clip8(acc);
        }
      }
    }
    cur.swap(next);
    // The vertical pass and the final buffer both work with the new width, so this has to change
    // together with cur.
    w = width;
  }
  if (height != h) {
    Taps t = taps_for(h, height);
    std::string next(static_cast<size_t>(w) * height * c, '\0');
    const auto* src = reinterpret_cast<const uint8_t*>(cur.data());
    size_t row = static_cast<size_t>(w) * c;
    std::vector<double> acc(row);
    for (int o = 0; o < height; ++o) {
      std::fill(acc.begin(), acc.end(), 0.0);
      const double* wt = &t.weights[static_cast<size_t>(o) * t.span];
      // Adds whole source rows into acc instead of walking down each column, so memory is read in
      // order.
      for (int j = 0; j < t.count[o]; ++j) {
        const uint8_t* s = src + static_cast<size_t>(t.first[o] + j) * row;
        for (size_t i = 0; i < row; ++i) acc[i] += wt[j] * s[i];
      }
      auto* dst = reinterpret_cast<uint8_t*>(next.data()) + static_cast<size_t>(o) * row;
      for (size_t i = 0; i < row; ++i) dst[i] = clip8(acc[i]);
    }
    cur.swap(next);
    h = height;
  }
  if (alpha)
    for (size_t i = 0; i < cur.size(); i += 4) {
      // The channels are filtered and rounded separately, so a colour can end up above its alpha;
      // the cap in unpremultiply absorbs that.
      int a = static_cast<uint8_t>(cur[i + 3]);
      for (int k = 0; k < 3; ++k) cur[i + k] = static_cast<char>(unpremultiply(static_cast<uint8_t>(cur[i + k]), a));
    }
  return RasterBuffer::from_bytes(w, h, c, std::move(cur));
}

RasterBuffer preview(std::string_view bytes, const std::string& kind, int width, bool transparent,
                     std::optional<int64_t> budget) {
  RasterBuffer src = decode(bytes, kind, budget);
  int64_t w = std::max(1, width);
  // Keeps the proportions, but a very wide picture still gets one row. For 300×200 and width 150
  // this gives 100.
  int64_t h = std::max<int64_t>(1, round_half_even(static_cast<double>(src.height()) * w / src.width()));
  // A very tall, thin image scaled to a wide preview must not turn into an
  // allocation far beyond what decoding it was allowed.
  check_budget(w, h, budget.value_or(DECODER_MAX_PIXELS));
  // At equal size no filtering takes place and only the density is dropped.
  RasterBuffer scaled = (w == src.width() && h == src.height())
                            ? src.with_dpi(std::nullopt)
                            : resize_lanczos(src, static_cast<int>(w), static_cast<int>(h));
  if (!scaled.has_alpha() || transparent) return scaled;
  std::string rgb(static_cast<size_t>(w) * h * 3, '\0');
  const std::string_view s = scaled.samples();
  for (size_t i = 0, j = 0; i < s.size(); i += 4, j += 3) {
    int a = static_cast<uint8_t>(s[i + 3]);
    // Lays the colour over white, rounded to nearest: black at alpha 128 becomes (0 + 32385 + 127)
    // / 255 = 127, and alpha 0 gives pure white.
    for (int k = 0; k < 3; ++k)
      rgb[j + k] = static_cast<char>((static_cast<uint8_t>(s[i + k]) * a + 255 * (255 - a) + 127) / 255);
  }
  return RasterBuffer::from_bytes(static_cast<int>(w), static_cast<int>(h), 3, std::move(rgb));
}

std::optional<JpegFrame> jpeg_passthrough(std::string_view bytes, const std::string& kind,
                                          std::optional<int64_t> budget) {
  if (!is_jpeg_kind(kind)) return std::nullopt;
  auto f = scan_frame(bytes);
  if (!f) return std::nullopt;
  // An over-budget frame throws, unlike the other refusals here, which return nullopt. It comes
  // before verified_jpeg so that no full decode is spent on it.
  check_budget(f->width, f->height, budget);
  if (!verified_jpeg(bytes, *f)) return std::nullopt;
  return f;
}

// Decodes the whole picture and throws the pixels away, because a readable frame header says
// nothing about the data behind it. Decoding failures, running out of memory and exceeding the
// decoder limit all become false.
bool verified_jpeg(std::string_view bytes, const JpegFrame& frame) {
  // jpeg_decode is called directly and bypasses open_format, so the format has to be tested here.
  if (sniff(bytes) != Format::jpeg) return false;
  try {
    Decoded d = jpeg_decode(bytes, "jpg", true, std::nullopt);
    if (d.width != frame.width || d.height != frame.height) return false;
    // Checks libjpeg's output colour against the scanned component count, so the two readings of
    // the file must agree on colour as well as size.
    return (frame.components == 3 && d.colour == "RGB") || (frame.components == 1 && d.colour == "L");
  } catch (const RasterDecodeError&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace quorvel::rendercore::rasterio
