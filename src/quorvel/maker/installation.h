// How this engine was installed: its version, the install method
// ("source" for a checkout, "pipx", "pip") and the install kind ("desktop"
// for the packaged desktop build, else the method). Each fact has this one
// source: the update check, the usage events, the diagnostics report and
// the diagnostics upload all read it here, so they never disagree.
#pragma once

#include <optional>
#include <string>

namespace quorvel::installation {

std::string current_version();
std::string install_method();
// "desktop" when the engine runs as the packaged desktop build, else the
// install method.
std::string install_kind();
std::string install_kind_of(bool frozen, const std::string& method);
// The install method of an engine executable at `exe`, with PIPX_HOME.
std::string install_method_at(const std::string& exe, const std::optional<std::string>& pipx_home);

// Tests only: another install method than this process's own.
void set_method_for_testing(const std::optional<std::string>& method);

}  // namespace quorvel::installation
