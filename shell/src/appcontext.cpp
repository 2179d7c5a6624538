/*
 * Gathers the header's constants, the updater settings and a drawn icon into a single
 * `AppContext`, which `app_context` hands out by reference. Page lookups bypass that object:
 * `page` scans the embedded table and decompresses afresh on each call, so the caller owns the
 * returned bytes.
 */
#include "appcontext.h"

#include "embedded_pages.h"

#include "core/testseams.h"

#include <brotli/decode.h>

namespace quorvel::shell::appcontext {

using core::Json;

std::string SemVer::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

namespace {

// The default window icon: a rounded dark tile with a light frame mark.
Icon make_icon() {
  Icon icon;
  icon.rgba.resize(16 * 16 * 4);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      // Row-major RGBA: pixel (15, 15) starts at (15 * 16 + 15) * 4 = 1020, the last four of the
      // 1024 bytes. The literal 16s must match `Icon`'s default width and height.
      unsigned char* px = reinterpret_cast<unsigned char*>(&icon.rgba[(y * 16 + x) * 4]);
      bool corner = (x == 0 || x == 15) && (y == 0 || y == 15);
      bool frame = (x >= 3 && x <= 12 && (y == 3 || y == 12)) || (y >= 3 && y <= 12 && (x == 3 || x == 12));
      bool panel = x >= 6 && x <= 9 && y >= 6 && y <= 9;
      unsigned char r = 0x2b, g = 0x4a, b = 0x6f;
      if (frame || panel) r = 0xf2, g = 0xf2, b = 0xef;
      px[0] = r;
      px[1] = g;
      px[2] = b;
      px[3] = corner ? 0 : 0xff;
    }
  }
  return icon;
}

AppContext build() {
  AppContext c;
  c.config.product_name = PRODUCT_NAME;
  c.config.main_binary_name = MAIN_BINARY_NAME;
  c.config.version = VERSION;
  c.config.identifier = IDENTIFIER;
  c.config.frontend_dist = FRONTEND_DIST;
  c.config.bundle_icons = {"icons/128x128.png", "icons/icon.png", "../assets/icon/icon.icns", "../assets/icon/icon.ico"};
  c.config.plugins = Json::object();
  c.config.plugins["updater"] = updater_settings();
  c.package.name = PRODUCT_NAME;
  // Kept by hand beside `VERSION`; `text()` must give the same string, here "0.21.1", so change
  // both together.
  c.package.version = SemVer{0, 21, 1, "", ""};
  c.package.description = DESCRIPTION;
  c.package.package_name = PACKAGE_NAME;
  c.default_icon = make_icon();
  return c;
}

}  // namespace

const AppContext& app_context() {
  // A function-local static: threads racing on the first call wait for one `build` to finish.
  static const AppContext context = build();
  return context;
}

Json updater_settings() {
  Json u = Json::object();
  u["endpoints"] = Json::array({testseams::value(UPDATER_ENDPOINT_SEAM, RELEASE_MANIFEST_URL)});
  u["pubkey"] = testseams::value(UPDATER_PUBKEY_SEAM, UPDATER_PUBKEY);
  u["windows"] = Json{{"installMode", "passive"}};
  return u;
}

std::vector<std::string> page_paths() {
  std::vector<std::string> out;
  for (size_t i = 0; i < embedded::PAGE_COUNT; ++i) out.emplace_back(embedded::PAGES[i].path);
  return out;
}

std::optional<std::string> page(std::string_view path) {
  for (size_t i = 0; i < embedded::PAGE_COUNT; ++i) {
    const auto& p = embedded::PAGES[i];
    if (path != p.path) continue;
    std::string out(p.size, '\0');
    // In: the room in `out`. Out: the bytes written. A short result counts as failure too, and the
    // caller sees the same `nullopt` as for an unknown path.
    size_t decoded = out.size();
    if (BrotliDecoderDecompress(p.compressed_size, p.compressed, &decoded, reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != p.size)
      return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace quorvel::shell::appcontext
