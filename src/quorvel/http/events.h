// The events stream: one publisher for every subsystem (sse_publish) that
// puts each event into every open stream's bounded queue without waiting,
// and the GET /api/events route that frames them as server-sent events.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::http {

class App;

constexpr size_t EVENT_QUEUE_CAPACITY = 200;
constexpr int EVENT_PING_SECONDS = 15;

// Never blocks, never fails; a stream whose queue is full misses the event.
void sse_publish(const std::string& name, const core::Json& data);

// Registers GET /api/events.
void install_events(App& app);

// Ends every open stream (at shutdown).
void close_all_streams();

// Answerer table: streams opened with answers=1, by stream id.
bool has_answerer_for(const std::string& project_id);
// Sets the project a stream's window is looking at; false when the stream
// is gone.
bool set_answerer_project(const std::string& stream_id, const std::string& project_id);
size_t open_stream_count();

// The text of one frame.
std::string sse_frame(const std::string& name, const core::Json& data);

}  // namespace quorvel::http
