// The session thread's loop: takes queued requests one at a time, starts
// and greets the worker whenever none runs, forwards work through the round
// trip, answers the open request, and carries out a posted close.
#pragma once

#include "session.h"

#include <memory>

namespace quorvel::zudiruz {

void session_loop(std::shared_ptr<SessionShared> shared, EventSender events_tx, EventReceiver events_rx);

}  // namespace quorvel::zudiruz
