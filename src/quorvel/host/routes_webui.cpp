/*
 * Serves the built web interface from disk and answers two small JSON queries about the engine.
 * The page, its assets and the build name are all looked up from web_dist(), so they describe the
 * same folder. The page must be revalidated on each use while the assets may be kept for a year,
 * which holds together because a changed asset gets a new hashed name.
 */
#include "quorvel/host/routes_webui.h"

#include "core/atomicio.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/brand.h"
#include "quorvel/http/app.h"
#include "quorvel/base/capabilities.h"
#include "quorvel/base/config.h"

#include <regex>

namespace quorvel::http {

namespace {

std::string content_type_of(const std::filesystem::path& p) {
  // The extension keeps its dot and is lower-cased first, so "LOGO.PNG" gives ".png" and then
  // image/png.
  std::string ext = core::to_lower_ascii(p.extension().string());
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".json" || ext == ".map") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  if (ext == ".ico") return "image/vnd.microsoft.icon";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

void register_webui_routes(App& app) {
  app.get("/", [](Request&, Response& res) {
    auto html = atomicio::try_read_file(web_dist() / "index.html");
    if (!html) {
      res.status = 503;
      res.content_type = "text/html; charset=utf-8";
      res.body = std::string("<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>") + brand::PRODUCT_NAME +
                 "</title></head>\n<body><h1>" + brand::PRODUCT_NAME +
                 ": 前端尚未构建</h1>\n<p>The web interface is missing from this installation. In a development "
                 "tree run <code>make build</code>, which puts it beside the engine; otherwise install a "
                 "release.</p></body></html>\n";
      return;
    }
    res.status = 200;
    res.content_type = "text/html; charset=utf-8";
    res.body = std::move(*html);
    // no-cache still lets the browser store the page but makes it ask again before use, so a page
    // from before an upgrade does not go on naming old assets.
    res.set_header("Cache-Control", "no-cache");
    // The header's syntax wants the inner double quotes as part of the value.
    res.set_header("Clear-Site-Data", "\"cache\"");
  });
  app.get("/assets/<path:name>", [](Request& req, Response& res) {
    namespace fs = std::filesystem;
    fs::path root = web_dist() / "assets";
    std::error_code ec;
    fs::path base = fs::weakly_canonical(root, ec);
    // Both paths are resolved through links and dot segments before they are compared. The name
    // "../index.html" becomes web/index.html, which seen from web/assets is "../index.html"; its
    // first component is "..", so the answer is 404.
    fs::path file = fs::weakly_canonical(root / req.args["name"], ec);
    auto rel = file.lexically_relative(base);
    if (ec || rel.empty() || *rel.begin() == ".." || !fs::is_regular_file(file)) throw HttpAbort{404};
    auto data = atomicio::try_read_file(file);
    if (!data) throw HttpAbort{404};
    res.status = 200;
    res.content_type = content_type_of(file);
    res.body = std::move(*data);
    res.set_header("Cache-Control", "public, max-age=31536000, immutable");
  });
}

void register_version_routes(App& a) {
  a.get("/api/version", [](Request&, Response& res) {
    res.set_json(version_info());
    res.set_header("Cache-Control", "no-store");
  });
  a.get("/api/experiments", [](Request&, Response& res) {
    // On unless the configuration switches it off with the boolean false.
    core::Json cfg = config::load();
    bool on = true;
    if (cfg.contains("experiments") && cfg["experiments"].is_object()) {
      // Any other type leaves the experiment on, such as the string "false" or the number 0.
      auto it = cfg["experiments"].find("script_backed_figure");
      if (it != cfg["experiments"].end() && it->is_boolean() && !it->get<bool>()) on = false;
    }
    res.set_json(core::Json{{"script_backed_figure", on}});
    res.set_header("Cache-Control", "no-store");
  });
}


std::filesystem::path web_dist() {
  std::filesystem::path exe_dir = std::filesystem::path(core::self_executable()).parent_path();
  std::error_code ec;
  // A build keeps the built interface beside the engine; an installation
  // keeps it in web/dist two levels above the program's folder.
  if (std::filesystem::is_directory(exe_dir / "web", ec)) return exe_dir / "web";
  // For an engine in /opt/q/lib/bin this gives /opt/q/web/dist.
  return exe_dir.parent_path().parent_path() / "web" / "dist";
}


core::Json version_info() {
  // "dev" stays when there is no readable page, and "unknown" means a page without the expected
  // script. A page that loads assets/index-Ab3_x.js gives "index-Ab3_x".
  std::string build = "dev";
  if (auto html = atomicio::try_read_file(web_dist() / "index.html")) {
    static const std::regex re(R"(assets/(index-[A-Za-z0-9_-]+)\.js)");
    std::smatch m;
    build = std::regex_search(*html, m, re) ? m[1].str() : "unknown";
  }
  core::Json features = core::Json::array({"desktop-remote-window"});
  for (const auto& f : capabilities::features()) features.push_back(f);
  // Start-up recognises a running engine by the "build" key of this answer, so the key has to
  // stay.
  return core::Json{{"build", build}, {"version", brand::VERSION}, {"features", features}};
}

}  // namespace quorvel::http
