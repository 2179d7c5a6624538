// The panels of the open project as the web interface sees them: the
// listing of every asset with its size, declared or assumed density, figure,
// baked baseline and readiness capability; and the checked SVG answer that
// the preview and file routes give for SVG assets.
#pragma once

#include "core/json.h"
#include "quorvel/project/open/context.h"

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorvel::http {

struct Response;

// Preview widths in pixels.
constexpr std::array<int, 5> RENDER_BUCKETS = {200, 400, 800, 1600, 3200};
// The smallest bucket at least `w` wide, or the widest.
int render_bucket(long long w);

// Write-back baselines of a project, as the listing reads them. The
// defaults read the project's store file in the data folder and ask figure
// capture whether a baseline is still burned into the current file.
struct BakedBaselines {
  // {stem: {versions: [{ts, patches, ...}]}}
  std::function<Json(const ProjectPtr&)> load;
  // Whether a baseline version is still burned into the file as it is now.
  std::function<bool(const Json& version, const std::filesystem::path& file)> matches_file;
};
// Installs the hooks; gives the ones they replace.
BakedBaselines set_baked_baselines(BakedBaselines hooks);
// baked_overrides/<project id>.json in the data folder.
std::filesystem::path baked_store_path(const std::string& project_id);
// The last version of a stem's baselines, or nothing.
std::optional<Json> baseline_version(const std::string& stem, const Json& baked);

// The listing of the current project as the JSON writer writes it:
// {figures_dir, panels, unsupported}. The entry of an asset whose facts
// did not change since the last listing is that listing's text again.
// Throws NoProjectError.
std::string panels_listing();

// The checked SVG answer for a resolved SVG file: its validated bytes with
// a sandboxing security policy, or 422 svg_asset_unsupported.
void svg_asset_response(const std::filesystem::path& file, Response& res);

}  // namespace quorvel::http
