// Opening figures through the bridge: a target path inside the roots
// (figures folder, script or output file) becomes a project, the figure is
// made sure of in its registry, a stem is chosen (never guessed among
// several), the run configuration chosen, the profile resolved, and a
// session reused or created and rendered once. Also the batch open of
// several stems, each a summary only.
#pragma once

#include "core/json.h"
#include "quorvel_mcp/sessions.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::mcp::openfig {

using core::Json;

inline const std::vector<std::string> OUTPUT_EXTENSIONS = {".pdf", ".png", ".svg", ".jpg",
                                                           ".jpeg", ".eps", ".tif", ".tiff"};

struct OpenArgs {
  Json stem = nullptr, profile_id = nullptr, journal = nullptr, journal_id = nullptr;
  bool include_png = false;
  Json workdir = nullptr, prepare_dependencies = nullptr, argv = nullptr, run_config = nullptr;
  Json adopt_environment = nullptr, expected_environment_generation = nullptr, prepare_impact_digest = nullptr;
};

Json open_figure(sessions::Ledger& ledger, const std::string& target, const OpenArgs& args);
Json open_figures(sessions::Ledger& ledger, const std::string& target, const Json& stems, bool discover,
                  const OpenArgs& args);
// The registered stems whose output is on disk, sorted; runs nothing.
std::vector<std::string> discover_stems(const std::string& project);

}  // namespace quorvel::mcp::openfig
