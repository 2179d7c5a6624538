// The entries of a TOML table in the order the file writes them: toml++
// keeps a table's keys sorted, while declaration order enters intents and
// their fingerprints. Included only by the sources that read TOML.
#pragma once

#include <toml++/toml.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvel::tomlorder {

// (key, value) by the key's source position.
std::vector<std::pair<std::string, const toml::node*>> in_file_order(const toml::table& t);

}  // namespace quorvel::tomlorder
