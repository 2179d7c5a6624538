// Named layouts: where layout documents saved under a name live (the
// project's quorvelfile/, its older canvases/ folder read only, the data
// folder's layouts/), how a name becomes a file, serving a document file
// byte-exact with the revision of exactly those bytes, the revision check
// that refuses to overwrite a file changed behind the writer's back, the
// summary of a file on disk, and what layout writes ask of later
// subsystems (figure snapshot binding, package snapshots, rich-text
// glances) through Services.
#pragma once

#include "core/json.h"
#include "quorvel/project/open/context.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::http {
struct Request;
struct Response;
}

namespace quorvel::layouts {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* REVISION_ABSENT = "absent";

// What binding a document's panels to figure snapshots reports: the panel
// source ids that lost or could not get a binding, and panel object id to
// its figureSnapshot reference.
struct SnapshotBinding {
  Json warnings = Json::array();
  Json references = Json::object();
};

struct Services {
  // Binds the panels of a document about to be saved, in place; never
  // raises. Default: binds nothing.
  std::function<SnapshotBinding(Json& doc)> bind_figure_snapshots;
  // The members of a panel entry that bind_figure_snapshots reads or
  // writes, when it names them (it leaves every other member as it is and
  // where it is): the panel entries of a stored document are then bound
  // with only these members and "type" parsed. Default: none named, each
  // entry is parsed whole.
  std::vector<std::string> panel_members;
  // Copies the figure snapshots a package includes into a staging store
  // folder and answers how many it copied. Default: none.
  std::function<int(const Json& doc, const fs::path& staging_store)> package_snapshots;
  // The readable plain form of a canvas text in a text format ("latex").
  // Default: the text unchanged.
  std::function<std::string(const std::string& text, const std::string& format)> glance_text;
  // The atomic JSON writer of named layout files (tests inject failures).
  // Default: atomicio::write_json.
  std::function<std::string(const fs::path& path, const Json& value, int indent)> write_json;
};
void set_services(Services services);
// The services in force, each member filled (defaults for empty ones).
Services services();

// Every object of a layout: for schema 3 the objects of each canvas, else
// the document's `objects`; non-objects skipped.
std::vector<Json> doc_objects(const Json& doc);
// How many objects doc_objects gives, without copying them.
size_t doc_object_count(const Json& doc);

// <base>/<sanitised name>.json (base: the data folder's layouts/). A name
// that sanitises to nothing is the plain 400 page.
fs::path layout_path(const std::string& name, const std::optional<fs::path>& base = std::nullopt);
fs::path data_layouts_dir();

// The longest stem, in bytes, of a layout document's files: `<stem>.json`
// with the atomic writer's temporary name beside it (the version store's
// `<stem>.versions` and `<stem>.vx` are shorter).
size_t stem_max_bytes();
// Refuses, with 400 name_too_long and the limit in `max_bytes`, a stem
// whose files no file system could hold; a save never fails half-way for
// a name.
void require_fitting_stem(const std::string& stem);

// The body of a layout route as JSON whatever its content type: a body
// that is not JSON is the plain 400 page; one that is JSON but for NaN, an
// infinity or a number past a double answers 400 non_finite_number.
Json json_body(const http::Request& req);
// A document body in its stored form (atomicio::dumps_json of the parsed
// body), checked as validate_document checks it, in one pass without
// building the document; nothing when that pass gives way (the caller then
// parses, which answers the value or the error). Throws DocumentError for a
// document object that validate_document refuses. With `panels`, where the
// objects that binding reads lie is kept beside it, so that its panel
// entries alone can be parsed and bound later.
struct StoredDocument {
  std::string bytes;
  // Where each object of the document lies in `bytes` (only with `panels`).
  std::vector<core::JsonSpan> objects;
};
// `sink` receives the stored bytes in pieces while they are made.
std::optional<StoredDocument> stored_document(const http::Request& req, bool panels,
                                              core::JsonSink* sink = nullptr);
// Binds the panel entries of a stored document (bind_figure_snapshots of
// the services, which changes panel entries in place and nothing else):
// the objects of type "panel" are parsed from its bytes first, with only the
// members binding names when it names them. When binding changed an entry,
// `rebound` receives the bytes of the bound document; `doc.bytes` are only
// read (another thread may be writing them out meanwhile). No panel
// entries: nothing is called.
SnapshotBinding bind_stored_document(const StoredDocument& doc, std::optional<std::string>& rebound);
// Where a project's named layouts are written (the data folder's layouts/
// without a project).
fs::path project_layout_dir(const http::ProjectPtr& ctx);
// The read order: quorvelfile/, canvases/, the data folder's layouts/.
std::vector<fs::path> layout_read_dirs(const http::ProjectPtr& ctx);
// The save path of a name in the project; raises layout_outside_project
// (400) when quorvelfile/ leads out of the project or the file is a link.
fs::path project_layout_target(const std::string& name, const http::ProjectPtr& ctx);

// Answers one document file byte-exact with X-Quorvel-Revision of those
// bytes and Cache-Control no-store. A missing file is the plain 404 page;
// NaN or Infinity in it answers 400 non_finite_on_disk; other non-JSON
// 500 internal_error.
void serve_document(const fs::path& path, http::Response& res);

// Base `absent` against an existing file, or a revision against another
// revision, is a conflict; a revision against a missing file is not.
bool revision_conflict(const std::string& base, const std::optional<std::string>& current);
// The 409 external_change body with the revision and summary on disk.
Json external_change(const std::optional<std::string>& current, const fs::path& path);
// The 409 revision_unreadable body.
Json revision_unreadable();
// schema, canvases, objects, updatedAt, mtime, name, revision of the file;
// null when it is missing, unreadable, not a JSON object.
Json document_summary(const fs::path& path);

// Whether a write failed because its folder is read-only (EROFS, EACCES,
// EPERM under the atomic-write error).
bool is_read_only_failure(const std::exception& e);

}  // namespace quorvel::layouts
