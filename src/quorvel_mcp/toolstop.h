// What a running tool call is doing that the host's cancellation can end.
//
// A tool call runs on the server's one dispatch thread, and a worker's
// build or render may hold it for as long as the script takes. The call
// notes here how to end what it waits for (the worker it uses); the reader
// thread, on reading the host's cancellation of that call, ends it, so the
// call fails at once, goes unanswered as cancelled, and the requests behind
// it are served.
#pragma once

#include <functional>

namespace quorvel::mcp::toolstop {

// From now until `clear`, a stop of the running call runs `stop` (called
// on the dispatch thread; a later `set` replaces an earlier one).
void set(std::function<void()> stop);
// At the end of every request: nothing is left to stop.
void clear();
// Runs the noted stop, once, on the calling thread; whether there was one.
// Never throws.
bool stop();

}  // namespace quorvel::mcp::toolstop
