// The bridge between the MCP figure tools and the engine's modules in this
// process: it owns the session ledger over the connection's root
// authority, makes sure the engine is assembled before the first figure
// operation, records the usage events of tool calls, and ends every
// session and worker when the server stops.
#pragma once

#include "core/json.h"
#include "quorvel_mcp/roots.h"
#include "quorvel_mcp/sessions.h"

#include <functional>
#include <string>

namespace quorvel::mcp::bridge {

using core::Json;

// The engine's assembly in this process (the host fills it). Unset, every
// figure operation fails with bridge_error.
void set_engine_assembly(std::function<void()> assemble);

class Bridge {
 public:
  explicit Bridge(roots::RootAuthority& authority);
  // Assembles the engine once; throws BridgeError when it cannot.
  void ensure_engine();
  sessions::Ledger& ledger() { return ledger_; }
  roots::RootAuthority& authority() { return ledger_.authority(); }
  // The sorted ids of the open sessions.
  std::vector<std::string> sessions() const;
  // Records the anonymous usage event; never raises.
  void note_tool_call(const Json& properties);
  // Waits up to the time-out for queued usage events; never raises.
  void flush_usage(double timeout_s);
  // Ends the sessions (journal records kept) and every worker, waiting for them.
  void shutdown_all();

 private:
  sessions::Ledger ledger_;
  bool engine_ready_ = false;
};

// The capability list of the engine in this build.
Json engine_features();

}  // namespace quorvel::mcp::bridge
