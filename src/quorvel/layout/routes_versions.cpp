// The version routes (filled by the version timeline).
#include "quorvel/http/app.h"
#include "quorvel/layout/routes.h"

namespace quorvel::layout {

void register_version_routes(http::App&) {}

}  // namespace quorvel::layout
