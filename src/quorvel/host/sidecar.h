// Desktop sidecar mode: the engine as the controlled back end of the
// desktop shell. Launch credentials from the first line of standard input,
// readiness and failure through the handshake file, the preferred port,
// start-up phase markers, and following the parent (end of standard input,
// parent death).
#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::sidecar {

constexpr const char* PREFERRED_PORT_FIELD = "preferred_port";
constexpr int PREFERRED_PORT_MIN = 1024;
constexpr int PREFERRED_PORT_MAX = 65535;
constexpr double PREFERRED_PORT_RETRY_SECONDS = 2.5;
constexpr double PREFERRED_PORT_RETRY_INTERVAL = 0.1;
constexpr const char* SAFE_START_FIELD = "safe_start";
extern const std::vector<std::string> PHASES;

// Writes "\nQUORVEL_STARTUP_PHASE=<phase>\n" straight to descriptor 2, for a
// phase of the closed set.
void mark(const std::string& phase);
bool enabled(const std::vector<std::string>& args);

// The hello line: nothing when the debug nonce variable is set or standard
// input is missing or a terminal; an empty object for an unusable line.
std::optional<core::Json> read_hello();
std::optional<int> parse_preferred_port(const core::Json& hello);
bool parse_safe_start(const core::Json& hello);

// Writes the handshake file atomically; nothing without a path; errors are
// logged and swallowed.
void write_handshake(const std::string& path, bool ready, std::optional<int> port = std::nullopt,
                     const std::string& error = "");

// The body of sidecar mode; gives the exit code (0 stopped, 1 bind failed,
// 2 no launch nonce).
int run(const std::optional<core::Json>& hello);

}  // namespace quorvel::sidecar
