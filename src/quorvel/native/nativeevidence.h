// What ties a native execution to the export-grade figure snapshots: the
// execution receipt of a native session, read under its figure lock so
// that no figure request changes the live figures meanwhile, and the
// evidence update after each session event, which records a newly
// observed native execution in the project's execution ledger and
// publishes the snapshot-invalidation fact when it changed.
#pragma once

#include "core/json.h"
#include "quorvel/export/svgexecution.h"
#include "quorvel/native/nativesession.h"
#include "quorvel/workers/records/receipt.h"

#include <optional>

namespace quorvel::nativeevidence {

using core::Json;

// The receipt of a session's current live figures (its instance names the
// session and its snapshot epoch); nothing before a build. Read under the
// figure lock unless `frozen` is false: the evidence update runs on the
// session's reader thread, which must never wait for a figure request.
std::optional<receipt::ExecutionReceipt> receipt_of(nativesession::NativeSession& session, bool frozen = true);
// The execution owner of a session: the script of its observed execution
// with its run configuration; nothing without an observed execution and
// for a terminal-owned run with arguments.
std::optional<svgexecution::Owner> owner_of(const nativesession::NativeSession& session);
// The evidence update; never throws for a session without an execution.
void execution_update(const nativesession::SessionPtr& session);

}  // namespace quorvel::nativeevidence
