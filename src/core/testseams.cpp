/*
 * Answers a named setting with either the caller's fixed text or the environment's, the kind of
 * build being a parameter so that one binary can run both branches.
 */
#include "core/testseams.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#ifndef QUORVEL_TEST_SEAMS
#error "testseams.cpp is compiled with QUORVEL_TEST_SEAMS=0 or 1 (src/core/CMakeLists.txt)"
#endif

namespace quorvel::testseams {

Build build() { return QUORVEL_TEST_SEAMS ? Build::Seams : Build::Release; }

std::string value(std::string_view name, std::string_view fixed) { return value_in(build(), name, fixed); }

std::string value_in(Build build, std::string_view name, std::string_view fixed) {
  if (build != Build::Seams) return std::string(fixed);
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string key(name);
  const char* set = std::getenv(key.c_str());
  if (!set || !*set) return std::string(fixed);
  // Never destroyed: a thread still running while the process exits may ask.
  static auto* mu = new std::mutex;
  static auto* announced = new std::set<std::string>;
  {
    std::lock_guard<std::mutex> g(*mu);
    // The insert reports true only for a name new to the set, so a second call with the same name
    // prints nothing.
    if (announced->insert(key).second) {
      std::fprintf(stderr, "[test-seam] %s\n", key.c_str());
      std::fflush(stderr);
    }
  }
  return set;
}

}  // namespace quorvel::testseams
