#include "quorvel/rendercore/pdfbackend.h"

#include <fstream>
#include <mutex>
#include <system_error>

#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/rendercore/codecs/rasterio.h"
#include "quorvel/rendercore/child/renderhost.h"
#include "quorvel/rendercore/text/fonts.h"

namespace quorvel::rendercore::pdfbackend {

namespace fs = std::filesystem;

namespace {

std::string allowed_list() {
  std::string out;
  for (const char* b : BACKENDS) out += (out.empty() ? "" : ", ") + std::string(b);
  return out;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path.string());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), path.string());
  return data;
}

std::mutex g_cache_mu;
std::shared_ptr<PreviewCache> g_cache;
fs::path g_cache_dir;
std::shared_ptr<RenderHost> g_cache_host;

}  // namespace

BackendSelectionError::BackendSelectionError(const std::string& code, const std::string& message,
                                             const std::string& value)
    : quorvel::Error(code, message, 500, core::Json{{"value", value}}), value_(value) {}

std::string selected() {
  std::string raw = core::env_get(ENV_VAR).value_or("");
  std::string name = core::to_lower_ascii(core::trim(raw));
  if (name.empty()) return BACKENDS[0];
  for (const char* b : BACKENDS)
    if (name == b) return name;
  for (const char* r : RETIRED)
    if (name == r)
      throw BackendSelectionError("backend_retired",
                                  std::string(ENV_VAR) + "=" + raw + "：这个渲染后端已退役，不再可用；可选值: " +
                                      allowed_list() + "；删掉这个变量即使用默认后端",
                                  raw);
  throw BackendSelectionError("backend_unknown",
                              std::string(ENV_VAR) + "=" + raw + "：不认识这个渲染后端；可选值: " + allowed_list(),
                              raw);
}

bool is_backend_unavailable(std::exception_ptr error) {
  try {
    selected();
  } catch (...) {
    return false;
  }
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CandidatePackagesMissing&) {
    return true;
  } catch (...) {
    return false;
  }
}

core::Json probe_asset(const fs::path& path, const std::string& kind) {
  if (kind == "pdf") {
    core::Json r = RenderHost::shared()->size(path.string());
    return core::Json{{"kind", "pdf"}, {"w_pt", r.at("width_pt")}, {"h_pt", r.at("height_pt")}};
  }
  if (kind == "raster") {
    std::string bytes = read_all(path);
    auto info = rasterio::header_info(bytes, rasterio::kind_of(path));
    return core::Json{{"kind", "raster"}, {"px_w", info.width}, {"px_h", info.height}, {"alpha", info.alpha}};
  }
  throw std::invalid_argument("unknown asset kind: " + kind);
}

fs::path fonts_allowlist_path() { return fonts::allowlist_path(); }

std::shared_ptr<PreviewCache> preview_cache(const fs::path& cache_dir, int64_t max_bytes) {
  auto host = RenderHost::shared();
  std::lock_guard<std::mutex> g(g_cache_mu);
  // A new folder, or a render host replaced after a shutdown, gives a new
  // cache; the files on disk stay valid for it.
  if (!g_cache || g_cache_dir != cache_dir || g_cache_host != host) {
    PreviewSettings s;
    s.cache_dir = cache_dir;
    s.host = host;
    s.max_bytes = max_bytes;
    s.allowlist = fonts_allowlist_path();
    g_cache = std::make_shared<PreviewCache>(std::move(s));
    g_cache_dir = cache_dir;
    g_cache_host = host;
  }
  return g_cache;
}

}  // namespace quorvel::rendercore::pdfbackend
