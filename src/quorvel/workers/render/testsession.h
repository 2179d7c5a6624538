// Test helpers: sessions without a process. StubSession answers the whole
// worker surface with empty results, so a test overrides only what it
// observes; FakeNative is a native session as the render authority sees it,
// counting how often it was closed.
#pragma once

#include "quorvel/workers/session/worker_session.h"
#include "quorvel/workers/render/renderauth.h"

#include <atomic>

namespace quorvel::testing {

class StubSession : public pool::WorkerSession {
 public:
  explicit StubSession(const pool::WorkerOptions& o) : pool::WorkerSession(o) {}
  const char* control_plane() const override { return "python"; }
  bool alive() override { return true; }
  std::optional<long long> child_pid() const override { return std::nullopt; }
  core::Json ensure_built() override { return core::Json::object(); }
  core::Json override(const std::string&, const core::Json&, std::optional<int>, bool) override {
    return core::Json::object();
  }
  core::Json export_(const std::string&, const core::Json&, const std::string&, const std::string&, int,
                     const pool::ExportOptions&) override {
    return core::Json::object();
  }
  std::filesystem::path render_png(const std::string&, int) override { return {}; }
  std::filesystem::path preview_png(const std::string&, const core::Json&, int, const std::string&) override {
    return {};
  }
  core::Json preview_png_snapshot(const std::string&, const core::Json&, int) override { return core::Json::object(); }
  bool shutdown() override { return true; }
  bool force_kill() override { return true; }
  std::string log_tail(int) const override { return ""; }
};

class FakeNative : public StubSession, public renderauth::NativeSessionMark {
 public:
  explicit FakeNative(const pool::WorkerOptions& o) : StubSession(o) {}
  const char* control_plane() const override { return "native"; }
  bool shutdown() override {
    ++closes;
    return true;
  }
  bool force_kill() override {
    ++closes;
    return true;
  }
  std::atomic<int> closes{0};
};

}  // namespace quorvel::testing
