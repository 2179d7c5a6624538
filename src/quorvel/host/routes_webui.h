// The web user interface host: the page at "/", the hashed assets under
// "/assets/", and the version and experiments routes.
#pragma once

#include "core/json.h"

#include <filesystem>

namespace quorvel::http {

class App;

void register_webui_routes(App& app);
// GET /api/version and GET /api/experiments.
void register_version_routes(App& app);

// The folder of the web user interface's files.
std::filesystem::path web_dist();
// The version answer: {build, version, features}.
core::Json version_info();

}  // namespace quorvel::http
