// Test helper: what a call raised as a run error.
#pragma once

#include "quorvel/native/runcodes.h"

#include <functional>
#include <string>

namespace quorvel::testing {

// "ok" when the call returns; else the run error's code, followed by a
// blank and its fields as compact JSON when `with_fields` and it has any.
inline std::string run_error_of(const std::function<void()>& f, bool with_fields = false) {
  try {
    f();
  } catch (const runcodes::RunError& e) {
    return e.code() + (with_fields && !e.fields().empty() ? " " + e.fields().dump() : "");
  }
  return "ok";
}

}  // namespace quorvel::testing
