// Project packages: build one into the export folder, open an uploaded one.
#include "quorvel/http/app.h"
#include "quorvel/layout/layouts.h"
#include "quorvel/layout/package.h"
#include "quorvel/layout/routes.h"

namespace quorvel::layout {

using core::Json;

void register_package_routes(http::App& app) {
  app.post("/api/package", [](http::Request& req, http::Response& res) {
    const auto ctx = http::current_ctx();
    Json body = layouts::json_body(req);
    // Whatever json_body yields, build_package receives an object: an array or a plain value is
    // replaced by {}.
    res.set_json(package::build_package(ctx, body.is_object() ? std::move(body) : Json::object()));
  });
  app.post("/api/package/open", [](http::Request& req, http::Response& res) {
    // The upload is found by its multipart field name, package. Its content is handed to
    // open_package straight from the request, so no path sent by the client is used here.
    auto it = req.files.find("package");
    if (it == req.files.end())
      throw Error("package_file_missing", "缺少上传文件（multipart 字段 package）", 400);
    res.set_json(package::open_package(it->second.content));
  });
}

}  // namespace quorvel::layout
