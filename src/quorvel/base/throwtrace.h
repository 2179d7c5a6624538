// Where an exception was thrown. Once `enable()` has run, every throw on
// every thread keeps the call stack of its throw point (frame addresses
// only, a few throws per thread); a handler of an unexpected failure asks
// for the stack of the exception it caught and prints it the way Python
// prints a traceback. Function names and source lines are looked up only
// then, from the program's own debug information. A stack holds code
// locations only, never a value of the program.
#pragma once

#include <exception>
#include <string>

namespace quorvel::throwtrace {

// Starts recording (for the rest of the process).
void enable();
bool enabled();

// Inside a catch block: the stack where `e` was thrown on this thread as
// "Traceback (most recent call last):" and one `  File "…", line N, in …`
// line per frame, outermost first; empty when none was recorded (not
// enabled, or thrown on another thread).
std::string trace_of(const std::exception& e);
// The same for the exception being handled in a `catch (...)` block: the
// newest recorded throw of its type.
std::string current();

}  // namespace quorvel::throwtrace
