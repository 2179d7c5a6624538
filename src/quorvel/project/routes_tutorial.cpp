// The tutorial routes (availability, opening, starting over) and the
// save-as route that makes a writable copy of the request's project.
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/project/open/projectcopy.h"
#include "quorvel/project/open/tutorial.h"
#include "quorvel/base/config.h"
#include "quorvel/http/app.h"
#include "quorvel/http/bodyfields.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/project/routes.h"

#include <chrono>
#include <thread>

namespace quorvel::http {

namespace fs = std::filesystem;
namespace tut = quorvel::tutorial;

namespace {

constexpr const char* TUTORIAL_LOGGER = "quorvel.tutorial";
// Three tries with a pause before the second and the third give at most 600 ms of sleeping, spent
// while the open or reset route holds tutorial_lock.
constexpr int TUTORIAL_CLEAR_ATTEMPTS = 3;
constexpr auto TUTORIAL_CLEAR_PAUSE = std::chrono::milliseconds(300);

// The answer of a tutorial error.
Error tutorial_error(const Error& e) {
  // Keeps code and message but sets the status anew: tutorial_locked and tutorial_layouts_changed
  // answer 409, other codes 500. So tutorial_locked gives 409 with a reason, and
  // tutorial_reset_incomplete gives 500 with null params.
  const std::string& code = e.code();
  const int status = (code == "tutorial_locked" || code == "tutorial_layouts_changed") ? 409 : 500;
  Json params = nullptr;
  if (code != "tutorial_reset_incomplete" && code != "tutorial_layouts_changed") params = Json{{"reason", e.message()}};
  return Error(code, e.message(), status, params);
}

Error open_failed(const std::exception& e) {
  return Error("open_project_failed", e.what(), 400, Json{{"reason", e.what()}});
}

using core::truthy;

// The autosave slot of a document id in the data folder's layouts.
fs::path autosave_slot(const std::string& document_id) {
  // Letters, digits, _ and - are kept, and each run of other bytes becomes a single _. A literal _
  // ends a run, so "fig 1/_x" gives "fig_1__x". No path separator survives, so the name stays one
  // path component. c is unsigned because isalnum must not be given a negative value.
  std::string name;
  bool run = false;
  for (unsigned char c : document_id) {
    if (std::isalnum(c) || c == '_' || c == '-') {
      name += static_cast<char>(c);
      run = false;
    } else if (!run) {
      name += '_';
      run = true;
    }
  }
  return config::data_path({"layouts", "_autosave", name + ".json"});
}

// The per-document lock of the tutorial canvas's slot.
std::mutex& document_lock() {
  static std::mutex m;
  return m;
}

// The first open project in the tutorial tree, or nothing.
ProjectPtr tutorial_ctx() {
  for (const auto& [id, ctx] : ProjectTable::instance().snapshot())
    if (tut::is_tutorial_path(ctx->path)) return ctx;
  return nullptr;
}

// Clears the tutorial canvas's autosave slot, the session's memory of the
// project and its write-back baseline; answers the cleared file names.
Json clear_tutorial_local_state(const std::string& project_id, const Json& meta,
                                const std::optional<fs::path>& project_path, bool strict) {
  std::vector<std::string> cleared;
  const std::string doc_id = meta.value("document_id", std::string());
  const fs::path slot = autosave_slot(doc_id);
  std::optional<std::string> failure;
  {
    std::lock_guard<std::mutex> doc(document_lock());
    auto port = tut::layout_session_port();
    // One try deletes the slot and then forgets the project; a failure in either step repeats the
    // try from the start. failure is reset on success, so after the loop it is set only if all the
    // tries failed.
    for (int attempt = 0; attempt < TUTORIAL_CLEAR_ATTEMPTS; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(TUTORIAL_CLEAR_PAUSE);
      try {
        if (!port.delete_slot(slot, cleared)) throw std::runtime_error("教程旧排版槽位未能删除");
        if (project_path) port.forget_project(project_id, doc_id);
        failure.reset();
        break;
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
  }
  if (failure) {
    log::warning(TUTORIAL_LOGGER, "重置教程：会话状态被占用，教程旧排版没清掉（%s）", *failure);
    // A strict caller stops here, before the baseline is touched; otherwise the failure is only
    // logged and the baseline is still removed.
    if (strict) throw Error("tutorial_reset_incomplete", "旧教程排版没清掉：本机会话状态被另一个进程占用", 500);
  }
  const fs::path baseline = config::data_path({"baked_overrides", project_id + ".json"});
  std::error_code ec;
  // remove answers false without an error when the file does not exist, so a missing baseline is
  // neither listed nor logged. A real failure is logged but does not fail the clearing.
  if (fs::remove(baseline, ec)) cleared.push_back(baseline.filename().string());
  else if (ec) log::warning(TUTORIAL_LOGGER, "重置教程：清不掉 %s（%s）", baseline.string(), ec.message());
  Json out = Json::array();
  for (const auto& c : cleared) out.push_back(c);
  return out;
}

// Clears the new copy's local state and then the cleanup marker.
Json clear_and_unmark(const tut::TutorialProject& copy) {
  try {
    Json cleared = clear_tutorial_local_state(project_id(fs::weakly_canonical(copy.path)), copy.metadata, copy.path, true);
    std::error_code ec;
    // The marker goes last, after the clearing has succeeded. If the clearing throws, the marker
    // stays on disk, and the next tutorial_open finds it and clears again. A marker that is
    // already gone sets no error.
    fs::remove(tut::cleanup_pending_path(), ec);
    if (ec) throw std::system_error(ec);
    return cleared;
  } catch (const Error&) {
    throw;
  } catch (const std::exception&) {
    throw Error("tutorial_reset_incomplete", "旧教程排版没清掉", 500);
  }
}

Json strings(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// Trouble with the resources is answered as available = false with a list of problems, not as an
// HTTP error, so an exception from the check joins the list.
void tutorial_info(Request&, Response& res) {
  Json out = Json::object();
  std::vector<std::string> problems;
  try {
    problems = tut::validate_tutorial_resources();
  } catch (const std::exception& e) {
    problems.push_back(e.what());
  }
  // The program's own folders are not shown: the resources are named by
  // their place in the package.
  const std::string root = tut::resource_root().string();
  // Replaces each occurrence of the root in a problem text. The empty-root test matters: find
  // matches an empty string at any position, so the loop would insert text without end.
  for (auto& p : problems)
    for (size_t at = p.find(root); !root.empty() && at != std::string::npos; at = p.find(root, at))
      p.replace(at, root.size(), "resources/tutorial_project");
  out["available"] = problems.empty();
  out["problems"] = strings(problems);
  if (problems.empty()) {
    try {
      Json meta = tut::tutorial_metadata();
      out["tutorial_version"] = meta["tutorial_version"];
      out["metadata"] = meta;
      out["copy"] = tut::copy_status(meta);
      auto ctx = tutorial_ctx();
      out["project"] = Json{{"open", ctx != nullptr}, {"id", ctx ? Json(ctx->id) : Json(nullptr)}};
    } catch (const std::exception& e) {
      out["available"] = false;
      out["problems"] = Json::array({e.what()});
    }
  }
  res.set_json(out);
  res.set_header("Cache-Control", "no-store");
}

void tutorial_open(Request& req, Response& res) {
  // Held through copying, clearing and opening, so that an open and a reset cannot interleave.
  std::lock_guard<std::recursive_mutex> scope(tut::tutorial_lock());
  const Json body = lenient_body(req);
  tut::TutorialProject copy;
  Json cleared = Json::array();
  try {
    copy = tut::ensure_tutorial_copy();
    std::error_code ec;
    // A copy that already existed is cleared only if the cleanup marker is still there, for
    // instance after a clearing that failed.
    if (copy.created || fs::exists(tut::cleanup_pending_path(), ec)) cleared = clear_and_unmark(copy);
  } catch (const tut::TutorialError& e) {
    throw tutorial_error(e);
  } catch (const Error& e) {
    if (e.code() == "tutorial_reset_incomplete") throw tutorial_error(e);
    throw;
  }
  const bool make_default = body.contains("default") ? truthy(body["default"]) : true;
  Json project;
  try {
    project = open_project(copy.path.string(), make_default);
  } catch (const tut::TutorialError& e) {
    throw tutorial_error(e);
  } catch (const std::exception& e) {
    throw open_failed(e);
  }
  Json out = Json::object();
  out["project"] = project;
  out["tutorial"] = copy.metadata;
  out["reset"] = false;
  out["created"] = copy.created;
  out["repaired"] = strings(copy.repaired);
  out["cleared"] = cleared;
  res.set_json(out);
}

// The order matters: the request and the resources are checked first, so a bad list or unreadable
// metadata is answered while the open project is still untouched. Only then is the project closed,
// its copy renewed, the local state cleared and the copy opened.
void tutorial_reset(Request& req, Response& res) {
  std::lock_guard<std::recursive_mutex> scope(tut::tutorial_lock());
  const Json body = lenient_body(req);
  // Absent or null leaves expected without a value, while [] gives a present but empty list, and
  // ensure_tutorial_copy receives that difference. A mixed list such as ["a", 1] is refused as a
  // whole.
  std::optional<std::vector<std::string>> expected;
  if (body.contains("expected_layouts") && !body["expected_layouts"].is_null()) {
    const Json& list = body["expected_layouts"];
    bool ok = list.is_array();
    if (ok)
      for (const auto& item : list) ok = ok && item.is_string();
    if (!ok) throw Error("bad_request", "expected_layouts 必须是字符串数组", 400, Json::object());
    expected.emplace();
    for (const auto& item : list) expected->push_back(item.get<std::string>());
  }
  try {
    tut::tutorial_metadata();
  } catch (const tut::TutorialError& e) {
    throw tutorial_error(e);
  }

  // old is still needed after close_project, when a failed copy makes the code reopen its path.
  // Whether it was the default has to be read before closing.
  ProjectPtr old = tutorial_ctx();
  const bool old_default = old && ProjectTable::instance().default_id() == old->id;
  if (old) close_project(old->id, true);
  // Used when the request has no "default" field: false only if a tutorial project was open
  // without being the default.
  const bool new_default_fallback = old_default || !old;

  tut::TutorialProject copy;
  try {
    copy = tut::ensure_tutorial_copy(true, expected);
  } catch (const tut::TutorialError& e) {
    std::error_code ec;
    // Puts the earlier project back if its folder still exists. A failure to reopen is swallowed
    // so that the client gets the copy error.
    if (old && fs::is_directory(old->path, ec)) {
      try {
        open_project(old->path.string(), old_default);
      } catch (const std::exception&) {
      }
    }
    throw tutorial_error(e);
  }

  Json cleared;
  try {
    cleared = clear_and_unmark(copy);
  } catch (const Error& e) {
    // The new copy already exists, so it is opened even though the clearing failed, and the
    // clearing error is still the answer.
    try {
      open_project(copy.path.string(), new_default_fallback);
    } catch (const std::exception&) {
    }
    throw tutorial_error(e);
  }

  const bool make_default = body.contains("default") ? truthy(body["default"]) : new_default_fallback;
  Json project;
  try {
    project = open_project(copy.path.string(), make_default);
  } catch (const tut::TutorialError& e) {
    throw tutorial_error(e);
  } catch (const std::exception& e) {
    throw open_failed(e);
  }
  Json out = Json::object();
  out["project"] = project;
  out["tutorial"] = copy.metadata;
  out["reset"] = true;
  out["cleared"] = cleared;
  res.set_json(out);
}

void project_save_as(Request& req, Response& res) {
  auto body = req.json();
  if (!body) throw HttpAbort{400};
  ProjectPtr ctx = current_ctx();
  // A body that is not an object, a missing parent, a parent that is not a string and a blank one
  // all end as missing_path.
  const Json raw = body->is_object() && body->contains("parent") ? (*body)["parent"] : Json();
  // A NUL would cut the folder's name short: refused before anything else.
  if (raw.is_string() && raw.get_ref<const std::string&>().find('\0') != std::string::npos)
    throw Error("project_copy_dest_invalid", "目标不是一个文件夹（路径里有 NUL 字符）", 400);
  const std::string parent = raw.is_string() ? core::trim(raw.get<std::string>()) : std::string();
  if (parent.empty()) throw Error("missing_path", "缺少目标文件夹", 400);
  projectcopy::CopyResult r;
  try {
    r = projectcopy::copy_project(ctx->path, parent);
  } catch (const projectcopy::CopyError& e) {
    // Only project_copy_too_large becomes 413; other copy errors are 400, with their code, message
    // and params passed on.
    throw Error(e.code(), e.message(), e.code() == "project_copy_too_large" ? 413 : 400, e.params());
  }
  Json out = Json::object();
  out["path"] = r.path.string();
  out["files"] = r.files;
  out["bytes"] = r.bytes;
  out["skipped"] = r.skipped;
  out["skipped_paths"] = strings(r.skipped_paths);
  res.set_json(out);
}

}  // namespace

void register_tutorial_routes(App& app) {
  app.get("/api/tutorial", tutorial_info);
  app.post("/api/tutorial/open", tutorial_open);
  app.post("/api/tutorial/reset", tutorial_reset);
}

void register_saveas_route(App& app) { app.post("/api/project/save-as", project_save_as); }

}  // namespace quorvel::http
