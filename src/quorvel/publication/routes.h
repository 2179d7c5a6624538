// The route groups of publication rules: the profile store's routes and the
// journal catalogue's routes. None needs an open project.
#pragma once

namespace quorvel::http {
class App;
}

namespace quorvel::publication {

// Registers every route group below.
void register_publication_routes(http::App& app);

void register_profile_routes(http::App& app);
void register_journal_catalog_routes(http::App& app);

}  // namespace quorvel::publication
