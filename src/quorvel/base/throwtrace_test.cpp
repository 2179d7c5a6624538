/*
 * Checks that a throw recorded on this thread can be read back as a stack of function names and
 * source lines. The noinline helpers throw from known places, and the tests search the text for
 * their names, through trace_of for std exceptions and through current for another type. Recording
 * lasts for the rest of the process, so the tests enable it themselves and rely on no order.
 */
#include "quorvel/base/throwtrace.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace quorvel::throwtrace {
namespace {

struct NotAStdException {
  int code;
};

__attribute__((noinline)) void throwtrace_inner_thrower(int depth) {
  if (depth > 0) throw std::runtime_error("from the inside");
  throw NotAStdException{depth};
}

__attribute__((noinline)) void throwtrace_outer_caller(int depth) {
  throwtrace_inner_thrower(depth);
  asm volatile("");  // keeps this frame (no tail call)
}

__attribute__((noinline)) int throwtrace_parses_a_bad_number() {
  int n = std::stoi("not a number");
  asm volatile("");
  return n;
}

size_t at(const std::string& text, const std::string& what) { return text.find(what); }

TEST(ThrowTrace, TheStackOfTheThrowPointOutermostFirst) {
  // Recording can't be switched off again, so the empty result is checked only if no earlier test
  // in this process enabled it.
  if (!enabled()) {
    try {
      throwtrace_outer_caller(1);
    } catch (const std::exception& e) {
      EXPECT_EQ(trace_of(e), "");  // nothing is recorded before it is enabled
    }
  }
  enable();
  try {
    throwtrace_outer_caller(1);
    FAIL();
  } catch (const std::exception& e) {
    // Throws and catches while handling it leave its stack alone.
    for (int i = 0; i < 5; ++i) {
      // The original throw and these five take six of the ring's eight slots, so its record
      // survives; an eighth throw here would overwrite it.
      try {
        throw std::logic_error("noise");
      } catch (const std::logic_error&) {
      }
    }
    const std::string trace = trace_of(e);
    ASSERT_EQ(trace.rfind("Traceback (most recent call last):\n", 0), 0u) << trace;
    const size_t outer = at(trace, "throwtrace_outer_caller"), inner = at(trace, "throwtrace_inner_thrower");
    ASSERT_NE(outer, std::string::npos) << trace;
    ASSERT_NE(inner, std::string::npos) << trace;
    EXPECT_LT(outer, inner) << trace;
    EXPECT_NE(at(trace, "throwtrace_test.cpp\", line "), std::string::npos) << trace;
    EXPECT_EQ(at(trace, "from the inside"), std::string::npos) << "a stack holds no values";
    EXPECT_EQ(at(trace, "__cxa_throw"), std::string::npos) << trace;
  }
}

TEST(ThrowTrace, ThrowsOfTheRuntimeAndOfOtherTypesAreFound) {
  enable();
  try {
    throwtrace_parses_a_bad_number();
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(at(trace_of(e), "throwtrace_parses_a_bad_number"), std::string::npos) << trace_of(e);
  }
  try {
    throwtrace_outer_caller(0);
    FAIL();
  } catch (...) {
    EXPECT_NE(at(current(), "throwtrace_inner_thrower"), std::string::npos) << current();
  }
}

// An exception thrown on another thread and rethrown here was never seen
// here: no stack rather than another exception's.
TEST(ThrowTrace, AnotherThreadsThrowIsNotClaimed) {
  enable();
  std::exception_ptr from_thread;
  std::thread([&] {
    try {
      throwtrace_outer_caller(1);
    } catch (...) {
      from_thread = std::current_exception();
    }
  }).join();
  try {
    // Leaves a record of the same type in this thread's ring, so the type alone would match.
    // from_thread keeps its exception alive, so the two objects have different addresses and
    // trace_of finds nothing.
    throw std::runtime_error("here");
  } catch (const std::exception&) {
  }
  try {
    std::rethrow_exception(from_thread);
  } catch (const std::exception& e) {
    EXPECT_EQ(trace_of(e), "");
  }
}

}  // namespace
}  // namespace quorvel::throwtrace
