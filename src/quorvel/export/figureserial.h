// Figure serialisation through the worker: the export side of the door by
// which a script's figure is drawn now (overrides, runtime figure assets,
// EPS, SVG of a live figure). Which worker draws is always the render
// authority's choice (the panel door), so a figure is exported by whoever
// shows it. Intermediate files get unique names in the job's staging
// folder; SVG companions are accepted only as the worker acknowledged them
// and after the static SVG boundary; the execution receipt of the file is
// recorded with it, and an execution source with an SVG companion is kept
// as a figure snapshot.
//
// Snapshots are reached through `SnapshotHooks` (the snapshot binding
// installs them); without them no snapshot is ever found or stored.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "quorvel/rendercore/plan/sources.h"
#include "quorvel/workers/records/receipt.h"
#include "quorvel/workers/render/sourceadmit.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::pool {
class WorkerSession;
}

namespace quorvel::figureserial {

namespace fs = std::filesystem;
using core::Json;
using Renderer = std::shared_ptr<pool::WorkerSession>;
using SourceContext = sourceadmit::SourceContext;
using Warn = std::function<void(const std::string&)>;

// The live figure is no longer the one of the expected execution.
class FigureIdentityChanged : public Error {
 public:
  explicit FigureIdentityChanged(const std::string& figure)
      : Error("figure_identity_changed", "The figure was drawn again since it was bound.", 409,
              Json{{"figure", figure}}) {}
};

struct SerializeArgs {
  std::string figure_id;
  Json overrides = Json::array();
  std::string format = "pdf";
  int dpi = 600;
  Warn warn;
  std::optional<fs::path> private_dir;
  std::optional<SourceContext> context;
  bool include_svg = false;    // also write the SVG companion
  bool snapshot_only = false;  // only a built figure may be serialised
  bool existing_only = false;  // only the live figure: never a new worker
  bool text_svg = false;       // SVG text stays text
  // With include_svg: a figure that is not live is built for the export (a
  // worker may be started) instead of giving none.
  bool build_for_svg = false;
  // Images drawn at the resolution of the script's own save of the figure
  // (`dpi` only when it has none), as in the file the script writes.
  bool script_dpi = false;
  std::optional<std::string> expected_receipt_id;
};

// What a serialisation wrote: the file, the worker that wrote it and the
// script's project-relative path (empty when unknown); the accepted SVG
// companion and text variant.
struct Serialization {
  fs::path path;
  Renderer worker;
  std::string stem;
  std::string script;
  std::optional<fs::path> svg;
  std::optional<fs::path> svg_text;
};

// True for a runtime figure asset, and for a project file that the
// registry maps to a script.
bool has_runnable_script(const std::string& figure_id);
// Appends the fallback chain to the approved font families named in a
// matplotlib SVG whose text stays text; rewrites the file only when it
// changes.
void extend_text_svg_families(const fs::path& path);

// The project file of a figure, as the panel routes resolve it; a file
// that is gone throws ExportRequestError `source_missing` (param
// `figure`), the other refusals of the resolution pass unchanged.
fs::path figure_file(const std::string& figure_id);
// Refuses, before an export starts, figure files that lie outside the
// bound project (judged on their real paths): ExportRequestError
// `source_outside_root` (400, param `figure`), the code a canvas panel out
// of the project gets. Runtime figure assets, and every id when no project
// is bound, are left to the export itself.
void refuse_outside_project(const std::vector<std::string>& figure_ids);

// Serialises the figure; nothing when no worker may draw it (no live figure
// with existing-only, no script). Throws FigureIdentityChanged,
// pool::WorkerError, ArtifactContextError, RemapChanged, ExportRequestError.
std::optional<Serialization> serialize_figure_with_worker(const SerializeArgs& args);
std::optional<fs::path> serialize_figure(const SerializeArgs& args);

// `src-` + the stem with every run of characters other than letters,
// digits, `_` and `-` replaced by one `_` (`panel` when empty) + `-` + 8
// random hexadecimal digits + `.` + format.
std::string render_target_name(const std::string& stem, const std::string& format);

// The public facts of the worker's current execution receipt and its id;
// nothing when the worker has no complete build record.
struct ReceiptFacts {
  std::shared_ptr<const receipt::ExecutionReceipt> receipt;
  Json public_facts;
  std::string receipt_id;
};
std::optional<ReceiptFacts> execution_receipt(const Renderer& worker);
// Where the receipt of a native session comes from (the native sessions
// install it: it is read under the session's figure lock). Without it a
// native session has no receipt.
using NativeReceipt = std::function<std::optional<receipt::ExecutionReceipt>(const Renderer& session)>;
void set_native_receipt(NativeReceipt source);
NativeReceipt installed_native_receipt();

// The figure snapshot door: a stored pair for this figure and edit (by
// reference, or bound to a static PDF's bytes), copied into the staging
// folder as a frozen source with its SVG companion; and storing a pair.
struct SnapshotHooks {
  std::function<std::optional<rendercore::sources::FrozenSource>(
      const std::string& figure_id, const Json& overrides, const fs::path& staging,
      const std::optional<rendercore::sources::FrozenSource>& static_source, const Json& reference)>
      load;
  std::function<void(const rendercore::sources::FrozenSource& source, const Renderer& worker,
                     const std::string& script)>
      save;
};
void set_snapshot_hooks(SnapshotHooks hooks);
const SnapshotHooks& snapshot_hooks();
// The hooks' load, or nothing without hooks or on any failure.
std::optional<rendercore::sources::FrozenSource> load_snapshot(
    const std::string& figure_id, const Json& overrides, const fs::path& staging,
    const std::optional<rendercore::sources::FrozenSource>& static_source = std::nullopt,
    const Json& reference = nullptr);

struct ExecutionArgs {
  int dpi = 600;
  Warn warn;
  fs::path staging;
  std::optional<SourceContext> context;
  bool include_svg = false;
  bool snapshot_only = false;
  bool text_svg = false;
  bool existing_only = false;
  // With include_svg: a figure that is neither live nor stored as a
  // snapshot is drawn now, by a worker started for it, for both files.
  bool build_for_svg = false;
};
// The execution source of a panel {id, overrides, figure_snapshot?}: a
// referenced snapshot, the figure drawn now as PDF (with its SVG companion
// when asked), or a stored snapshot when SVG is wanted and no live figure
// exists (or, with build_for_svg, the figure built now). Throws
// ExportRequestError svg_snapshot_missing or export_render_failed,
// SourceError source_needs_execution.
rendercore::sources::FrozenSource execution_source(const Json& panel, const ExecutionArgs& args);

// The file an original export embeds: a runtime asset drawn as PDF by its
// worker, else the disk file, replaced by the worker's PDF when the figure
// has overrides or `redraw` is set and a script can draw it.
fs::path resolve_panel_source(const Json& panel, int dpi, const Warn& warn, const fs::path& staging, bool redraw,
                              const std::optional<SourceContext>& context);

}  // namespace quorvel::figureserial
