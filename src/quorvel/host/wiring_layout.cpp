// The layout documents' services: figure snapshot binding, package
// snapshots and the readable form of rich text.
#include "quorvel/host/wiring.h"

#include "quorvel/export/svgexecution.h"
#include "quorvel/layout/layouts.h"
#include "quorvel/rendercore/text/richtext.h"

#include <filesystem>
#include <mutex>

namespace quorvel::wiring {

namespace fs = std::filesystem;
using core::Json;

void install_snapshot_binding() {
  // Layout saves bind their panels to archived figure snapshots first.
  layouts::Services s = layouts::services();
  s.bind_figure_snapshots = [](Json& doc) {
    Json r = svgexecution::bind_document(doc);
    layouts::SnapshotBinding b;
    b.warnings = r["warnings"];
    b.references = r["references"];
    return b;
  };
  s.panel_members = svgexecution::bound_panel_members();
  // A project package holds the figure snapshots its layout is bound to.
  s.package_snapshots = [](const Json& doc, const fs::path& staging_store) {
    return svgexecution::package_snapshots(doc, staging_store);
  };
  // Version sketches show a rich text in its readable form.
  s.glance_text = [](const std::string& text, const std::string& format) {
    return rendercore::richtext::glance_text(text, format);
  };
  layouts::set_services(s);
}

}  // namespace quorvel::wiring
