// Test helper: a log handler that appends every record to a list the test
// owns (under the test's mutex), for tests that read what was logged.
#pragma once

#include "core/log.h"

#include <mutex>
#include <vector>

namespace quorvel::testing {

class LogRecorder : public log::Handler {
 public:
  LogRecorder(std::vector<log::Record>* out, std::mutex* m) : out_(out), m_(m) {}
  void emit(const log::Record& r) override {
    std::lock_guard<std::mutex> g(*m_);
    out_->push_back(r);
  }

 private:
  std::vector<log::Record>* out_;
  std::mutex* m_;
};

}  // namespace quorvel::testing
