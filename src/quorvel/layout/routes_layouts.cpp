// Named layouts (list, read, save with the revision check) and autosave
// slots (read, write, summary, delete).
#include "core/atomicio.h"
#include "quorvel/base/layoutdoc.h"
#include "quorvel/http/app.h"
#include "quorvel/layout/autosave.h"
#include "quorvel/layout/doclock.h"
#include "quorvel/layout/layouts.h"
#include "quorvel/layout/routes.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

namespace quorvel::layout {

namespace fs = std::filesystem;
using core::Json;
using http::Request;
using http::Response;

namespace {

// The body as JSON whatever its content type, validated as a document.
Json document_body(const Request& req) {
  // Validation runs before the document is handed back, so save_layout and the fallback in
  // put_autosave work only on a body that passed it.
  Json body = layouts::json_body(req);
  layoutdoc::validate_document(body);
  return body;
}

// Works on the path text alone, without touching the disk or resolving links:
// <root>/quorvelfile/My_Fig.json against <root> gives "quorvelfile/My_Fig.json".
std::string rel_posix(const fs::path& path, const fs::path& root) { return path.lexically_relative(root).generic_string(); }

// Percent-encodes a URL path (UTF-8, "/" kept).
std::string quote_path(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would be outside what isalnum accepts and would
  // give a bad index into hex. Byte 0xE5 becomes "%E5", from hex[14] and hex[5].
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
    else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

void list_layouts(Request&, Response& res) {
  const auto ctx = http::request_ctx();
  std::vector<std::pair<std::string, double>> found;
  std::map<std::string, double> seen;
  // Directory order decides which copy wins: a stem found in an earlier directory hides the same
  // stem in later ones. A directory that cannot be opened is skipped.
  for (const auto& dir : layouts::layout_read_dirs(ctx)) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (struct dirent* ent = ::readdir(d)) {
      const std::string name = ent->d_name;
      // The size test drops a file named just ".json", whose stem would be empty; "a.json" has six
      // characters and gives the stem "a".
      if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
      const std::string stem = name.substr(0, name.size() - 5);
      if (!layoutdoc::is_user_document_stem(stem) || seen.count(stem)) continue;
      struct stat st;
      // stat follows symbolic links, so a link to a regular file is listed. An entry that fails
      // here is not yet in seen, so a later directory can still supply that name.
      if (::stat((dir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
      seen[stem] = mtime;
      found.emplace_back(stem, mtime);
    }
    ::closedir(d);
  }
  // Newest first; layouts with equal times keep the order in which they were found.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Json names = Json::array(), modified = Json::object();
  for (const auto& [stem, mtime] : found) {
    names.push_back(stem);
    modified[stem] = mtime;
  }
  res.set_json(Json{{"layouts", names}, {"modified", modified}});
}

void read_layout(Request& req, Response& res) {
  const auto ctx = http::request_ctx();
  const std::string& name = req.args["name"];
  // The check uses the stem that layout_path makes from the name, not the raw argument, so a name
  // that turns into a reserved stem is refused as well.
  layoutdoc::require_user_document_stem(layouts::layout_path(name).stem().string());
  for (const auto& dir : layouts::layout_read_dirs(ctx)) {
    const fs::path path = layouts::layout_path(name, dir);
    struct stat st;
    // Anything but a regular file falls through to the next directory; the 404 comes only after
    // the last one.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    layouts::serve_document(path, res);
    if (ctx)
      res.set_header("X-Quorvel-Layout-File",
                     quote_path("quorvelfile/" + layouts::layout_path(name).filename().string()));
    return;
  }
  throw http::HttpAbort{404};
}

void save_layout(Request& req, Response& res) {
  Json doc = document_body(req);
  // A null ctx from request_ctx means no project: the layout then goes to the path layout_path
  // gives, and the answer has no "file" member.
  http::ProjectPtr ctx = req.param("target") == "project" ? http::current_ctx() : http::request_ctx();
  const std::string& name = req.args["name"];
  const fs::path path = ctx ? layouts::project_layout_target(name, ctx) : layouts::layout_path(name);
  layoutdoc::require_user_document_stem(path.stem().string());
  layouts::require_fitting_stem(path.stem().string());
  const std::string base = req.param("base_revision");
  Json answer;
  {
    // The lock spans the revision check, the write and the reading of the new revision. Released
    // earlier, it would let another holder of this document's lock write in between, and the check
    // or the returned revision could belong to other content.
    doclock::DocumentLock lock(path);
    if (!base.empty()) {
      std::optional<std::string> current;
      try {
        current = atomicio::existing_revision(path);
      } catch (const std::system_error&) {
        // When the current revision cannot be read, the base cannot be compared, so the save stops
        // with 409 before anything is written.
        return res.set_json(layouts::revision_unreadable(), 409);
      }
      // A base of "absent" conflicts with an existing file, while a revision whose file has since
      // been deleted does not conflict and the file is written again.
      if (layouts::revision_conflict(base, current)) return res.set_json(layouts::external_change(current, path), 409);
    }
    const auto svc = layouts::services();
    // Binding edits doc in place, so it has to come before write_json for the file to hold the
    // bound references.
    layouts::SnapshotBinding binding = svc.bind_figure_snapshots(doc);
    try {
      svc.write_json(path, doc, 1);
    } catch (const std::exception& e) {
      // Only a save into a project turns a read-only failure into 403; every other exception goes
      // on unchanged.
      if (ctx && layouts::is_read_only_failure(e))
        return res.set_json(Json{{"error", "项目文件夹是只读的，排版没有写进去"}, {"code", "layout_read_only"}}, 403);
      throw;
    }
    const auto revision = atomicio::content_revision(path);
    answer = Json{{"ok", true},
                  {"revision", revision ? Json(*revision) : Json(nullptr)},
                  {"name", path.stem().string()},
                  {"figure_snapshots", binding.references}};
    if (!binding.warnings.empty()) answer["svg_snapshot_warnings"] = binding.warnings;
    if (ctx) answer["file"] = rel_posix(path, ctx->path);
  }
  res.set_json(answer);
}

// The owner of an autosave write: unknown when the request names a project
// that is not open (the body is the user's work and is written anyway).
layoutsession::Key autosave_owner() {
  try {
    const auto ctx = http::request_ctx();
    // An open project gives its own key and a null context gives the "none" key, which is distinct
    // from the unknown owner below.
    return ctx ? layoutsession::Key::of(layoutsession::project_key(ctx->path)) : layoutsession::Key::none();
  } catch (const http::NoProjectError&) {
    return layoutsession::Key::unknown_owner();
  }
}

void put_autosave(Request& req, Response& res) {
  autosave::WriteRequest w;
  w.doc_id = req.args["doc_id"];
  // An id that sanitises to nothing, or to a name no file can have, is
  // refused first.
  const fs::path slot = autosave::autosave_path(w.doc_id);
  layouts::require_fitting_stem(slot.stem().string());
  // A body that one pass can check and put in its stored form is never
  // built as a document: with a project open only its panel entries are
  // parsed, for binding. Its bytes go into the slot's temporary file while
  // they are made.
  const bool panels = http::ctx_or_none() != nullptr;
  auto streamed = std::make_unique<autosave::StreamedBody>(slot);
  w.stored = layouts::stored_document(req, panels, streamed.get());
  if (!w.stored) {
    // Dropping the streamed body also sends the code below down the document path: streamed is
    // then null, so finish is skipped and write_slot gets w.doc instead.
    streamed.reset();
    w.doc = document_body(req);
  }
  // An empty base_revision counts as not given, whereas an empty "base" is still passed on.
  if (const std::string b = req.param("base_revision"); !b.empty()) w.base_revision = b;
  if (req.has_param("base")) w.base = req.param("base");
  w.owner = autosave_owner();
  if (streamed) {
    // The owner has to be settled before this call, because finish is told whether it is known.
    streamed->finish(!w.owner.unknown);
    w.streamed = std::move(streamed);
  }
  auto [status, body] = autosave::write_slot(std::move(w));
  res.set_json(body, status);
}

void get_autosave(Request& req, Response& res) {
  const fs::path path = autosave::autosave_path(req.args["doc_id"]);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw http::HttpAbort{404};
  layouts::serve_document(path, res);
}

void autosave_summary(Request& req, Response& res) {
  const fs::path path = autosave::autosave_path(req.args["doc_id"]);
  Json summary = layouts::document_summary(path);
  // A null summary is how document_summary reports that there is nothing to summarise, and it
  // becomes a 404.
  if (summary.is_null()) throw http::HttpAbort{404};
  res.set_json(summary);
}

void delete_autosave(Request& req, Response& res) {
  try {
    autosave::delete_slot(req.args["doc_id"]);
  } catch (const layoutsession::SessionStateUnavailable&) {
    throw;
  } catch (const std::system_error& e) {
    throw layoutsession::SessionStateUnavailable(e.what());
  }
  res.set_json(Json{{"ok", true}});
}

}  // namespace

void register_named_layout_routes(http::App& app) {
  app.get("/api/layouts", list_layouts);
  app.get("/api/layouts/<name>", read_layout);
  app.post("/api/layouts/<name>", save_layout);
}

void register_autosave_routes(http::App& app) {
  app.get("/api/autosave/<doc_id>/summary", autosave_summary);
  app.get("/api/autosave/<doc_id>", get_autosave);
  app.route("PUT", "/api/autosave/<doc_id>", put_autosave);
  app.route("DELETE", "/api/autosave/<doc_id>", delete_autosave);
}

void register_layout_routes(http::App& app) {
  register_named_layout_routes(app);
  register_autosave_routes(app);
  register_layout_session_routes(app);
  register_package_routes(app);
  register_version_routes(app);
}

}  // namespace quorvel::layout
