// How this engine was installed: its version and the install method
// ("source" for a checkout, "pipx", "pip"), which the update check and the
// usage events both report.
#pragma once

#include <optional>
#include <string>

namespace quorvel::installation {

std::string current_version();
std::string install_method();
// The install method of an engine executable at `exe`, with PIPX_HOME.
std::string install_method_at(const std::string& exe, const std::optional<std::string>& pipx_home);

// Tests only: another install method than this process's own.
void set_method_for_testing(const std::optional<std::string>& method);

}  // namespace quorvel::installation
