// Launch hints of browser mode: whether a graphical browser can be opened,
// the SSH port-forward command, and the ready banner.
#pragma once

#include "core/process.h"

#include <optional>
#include <string>

namespace quorvel::launchhints {

bool over_ssh(const core::Environment& env);
bool can_open_browser(const core::Environment& env, const std::string& platform = "linux");
std::string ssh_forward_command(int port, const core::Environment& env, const std::optional<std::string>& user);
std::string ssh_host_hint(int port, const core::Environment& env, const std::optional<std::string>& user);
std::string ready_banner(const std::string& url, int port, bool opening, const core::Environment& env,
                         const std::string& platform, const std::optional<std::string>& user);
// The login name of this process, or nothing.
std::optional<std::string> login_name();

}  // namespace quorvel::launchhints
