// The PDF back-end boundary as the HTTP layer sees it: which back end the
// environment selects (refusing unknown and retired names, never falling
// back), whether an error is a declared unavailability of a loaded back
// end, the native size of an asset file, and the one process-wide preview
// cache.
#pragma once

#include <array>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "quorvel/rendercore/preview.h"

namespace quorvel::rendercore::pdfbackend {

constexpr std::array<const char*, 1> BACKENDS = {"rendercore"};
// Names of back ends that earlier versions used and that no longer exist.
constexpr std::array<const char*, 1> RETIRED = {"pdfium"};
constexpr std::array<const char*, 3> ERROR_CODES = {"backend_retired", "backend_unknown", "backend_unavailable"};
constexpr const char* ENV_VAR = "QUORVEL_RENDER_BACKEND";

// A bad QUORVEL_RENDER_BACKEND: code backend_unknown or backend_retired,
// params {value: the variable's raw value}. Answered 500.
class BackendSelectionError : public quorvel::Error {
 public:
  BackendSelectionError(const std::string& code, const std::string& message, const std::string& value);
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

// The selected back end's name, evaluated afresh; throws BackendSelectionError.
std::string selected();
// Whether the error is a declared unavailability of the selected back end
// (its native libraries or its approved fonts are missing); never throws.
bool is_backend_unavailable(std::exception_ptr error);

// The native size of an asset: for kind "pdf" {kind, w_pt, h_pt} of its
// first page (through the render child), for "raster" {kind, px_w, px_h,
// alpha} from the file's header. Throws when the file cannot be read as
// that kind.
core::Json probe_asset(const std::filesystem::path& path, const std::string& kind);

// The process-wide preview cache for a folder and byte budget, rebuilt when
// the folder changes; previews render through the shared render host.
std::shared_ptr<PreviewCache> preview_cache(const std::filesystem::path& cache_dir, int64_t max_bytes);
// fonts_allowlist.json among the engine's resources.
std::filesystem::path fonts_allowlist_path();

}  // namespace quorvel::rendercore::pdfbackend
