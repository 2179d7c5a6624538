/*
 * Runs the engine's assembly function on demand and remembers success per Bridge, which then
 * decides how much shutdown_all ends. The function sits in one process-wide slot behind a mutex,
 * so it has to be set before the first ensure_engine call.
 */
#include "quorvel_mcp/bridge.h"

#include "quorvel/base/capabilities.h"
#include "quorvel/maker/telemetry.h"
#include "quorvel_mcp/bridgeerrors.h"

#include <algorithm>
#include <mutex>

namespace quorvel::mcp::bridge {

namespace {

std::mutex assembly_mu;
std::function<void()>& assembly() {
  static std::function<void()> f;
  return f;
}

}  // namespace

void set_engine_assembly(std::function<void()> assemble) {
  std::lock_guard<std::mutex> g(assembly_mu);
  assembly() = std::move(assemble);
}

Bridge::Bridge(roots::RootAuthority& authority) : ledger_(authority) {}

void Bridge::ensure_engine() {
  if (engine_ready_) return;
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> g(assembly_mu);
    // Copied out so that the assembly runs without the mutex held and may itself call
    // set_engine_assembly without a deadlock.
    f = assembly();
  }
  if (!f) throw bridgeerrors::BridgeError("这个进程里没有装配引擎，图表工具用不了。");
  f();
  // Set only after f() returns, so an assembly that throws is tried again on the next call.
  engine_ready_ = true;
}

std::vector<std::string> Bridge::sessions() const {
  auto ids = ledger_.ids();
  std::sort(ids.begin(), ids.end());
  return ids;
}

void Bridge::note_tool_call(const Json& properties) {
  try {
    telemetry::capture("mcp_tool_call", properties);
  } catch (...) {
  }
}

void Bridge::flush_usage(double timeout_s) {
  try {
    telemetry::flush(timeout_s);
  } catch (...) {
  }
}

void Bridge::shutdown_all() {
  if (!engine_ready_) {
    ledger_.shutdown_all_sessions_only();
    return;
  }
  ledger_.shutdown_all();
}

Json engine_features() {
  return Json(capabilities::features());
}

}  // namespace quorvel::mcp::bridge
