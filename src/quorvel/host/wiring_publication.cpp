// The publication rules where exports use them: the profile store behind
// the strict inspection.
#include "quorvel/host/wiring.h"

#include "quorvel/export/artifactinspect.h"
#include "quorvel/publication/profilestore.h"

#include <filesystem>
#include <mutex>

namespace quorvel::wiring {

namespace fs = std::filesystem;
using core::Json;

void install_publication_services() {
  // Strict inspection of exports takes its thresholds from the profile
  // store; an unknown id is an error there, never the default.
  artifactinspect::services().resolve_spec = [](const std::optional<std::string>& id) {
    return profilestore::resolve_spec(id.value_or(""));
  };
}

}  // namespace quorvel::wiring
