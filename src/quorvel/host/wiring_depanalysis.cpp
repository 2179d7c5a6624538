// What the static dependency analysis tells the rest of the engine: the
// worker pool's failure conversion, the raster-output hints, and the
// dropping of facts a worker showed to be stale.
#include "quorvel/host/wiring.h"

#include "quorvel/depanalysis/depplan.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/depanalysis/importscan.h"
#include "quorvel/depanalysis/stdlibnames.h"
#include "quorvel/envs/factrecord.h"
#include "quorvel/project/scan/rasterhint.h"
#include "quorvel/workers/pool/pool.h"

#include <filesystem>
#include <mutex>

namespace quorvel::wiring {

namespace fs = std::filesystem;
using core::Json;

void install_dependency_facts() {
  pool::Services s = pool::services();
  // A missing module is worth an install offer only when a trusted source
  // names its distribution and pip can provide it.
  s.mappable_to_distribution = [](const std::string& module) {
    return !depresolve::not_pip_installable(module) && depresolve::curated_distribution(module).has_value();
  };
  s.host_stdlib = []() -> const std::set<std::string>& { return stdlibnames::host_stdlib(); };
  pool::set_services(s);
  // Facts taken from a record that a worker showed to lead elsewhere are
  // measured again.
  factrecord::on_dropped([](const std::string& python) { depplan::reset_cache(python); });
  // The raster-output hints see the local files a script reaches through
  // the import scan.
  rasterhint::set_import_scan([](const fs::path& root, const std::string& script) {
    const importscan::ScanResult r = importscan::scan(root, script);
    rasterhint::ImportScanFacts f;
    f.files = r.files;
    f.truncated = r.truncated;
    f.problems = !r.problems.empty();
    f.dynamic = !r.dynamic.empty();
    return f;
  });
}

}  // namespace quorvel::wiring
