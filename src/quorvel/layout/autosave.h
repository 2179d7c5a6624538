// Autosave slots: one file per document id in <data>/layouts/_autosave/,
// written again and again while the user edits. A slot is the last line of
// defence of the user's work: writes go through whenever they can, and
// pruning (64 slots or 64 MiB, never below 24) touches only owned slots
// that no session pointer protects, each under its own document lock.
#pragma once

#include "core/atomicio.h"
#include "core/json.h"
#include "core/threadcache.h"
#include "quorvel/layout/layouts.h"
#include "quorvel/layout/layoutsession.h"
#include "quorvel/project/open/tutorial.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::autosave {

namespace fs = std::filesystem;
using core::Json;

constexpr int AUTOSAVE_KEEP_SLOTS = 64;
constexpr long long AUTOSAVE_KEEP_BYTES = 67108864;
constexpr int AUTOSAVE_MIN_SLOTS = 24;

fs::path autosave_dir();
// The slot file of a document id; an id that sanitises to nothing is the
// plain 400 page.
fs::path autosave_path(const std::string& doc_id);

// A slot's body written into the slot's temporary file on a kept thread
// while the one-pass rewrite gives it out in pieces, its revision computed
// there, and the file synced there when let_go asks for it. Destroyed
// before finish() (the rewrite gave way or the body was refused) it has the
// temporary file removed.
class StreamedBody : public core::JsonSink {
 public:
  explicit StreamedBody(const fs::path& target);
  ~StreamedBody() override;
  StreamedBody(const StreamedBody&) = delete;
  StreamedBody& operator=(const StreamedBody&) = delete;
  void piece(std::string_view piece) override;
  // Every piece has come; the kernel is given its head start when asked.
  void finish(bool start_writeback);
  // The write passed its checks: the writer ends once the file is written,
  // or when `sync` syncs it first. Called before `job` is waited for.
  void let_go(bool sync);
  // Waits until every piece is hashed and `revision` set (left empty when
  // the file could not be made; `job` gives a write's error).
  void wait_written();
  // False when no thread could be had: nothing is written then.
  bool streaming() const { return job.valid(); }

  // Set by the writer: `revision` once wait_written() returns, `staged`
  // once `job` has ended.
  std::optional<atomicio::StagedWrite> staged;
  std::string revision;
  core::KeptJob<void> job;

 private:
  void write_pieces(const fs::path& target);
  std::mutex mu_;
  std::condition_variable ready_, written_cv_;
  std::deque<std::string> pieces_;
  bool finished_ = false, abandoned_ = false, writeback_ = false;
  bool written_ = false, let_go_ = false, sync_ = false, closing_ = false;
};

// Inputs of one slot write after the body was parsed and validated.
struct WriteRequest {
  std::string doc_id;
  Json doc;
  // Instead of `doc`: the body already in its stored form, checked in one
  // pass, with its panel entries when a project applies.
  std::optional<layouts::StoredDocument> stored;
  // With `stored`: its bytes, already written out while they were made.
  std::unique_ptr<StreamedBody> streamed;
  std::optional<std::string> base_revision;  // non-empty when given
  std::optional<std::string> base;           // the older `base` query text
  layoutsession::Key owner;
};
// Writes a slot (PUT /api/autosave/<doc_id>) and answers status and body:
// 200 {ok, figure_snapshots, saved_at, revision, metadata,
// svg_snapshot_warnings?}, or the 409 and 500 refusals; then prunes.
std::pair<int, Json> write_slot(WriteRequest request);

// DELETE: under the slot's document lock; SessionStateUnavailable when the
// locks cannot be had (the file untouched).
void delete_slot(const std::string& doc_id);

// Best-effort pruning; answers the removed file names. Never raises.
std::vector<std::string> prune_autosave_slots(const std::string& keep);

// What the tutorial reset calls to clear its fixed-id slot: the slot's
// document lock, then the session's delete_slot; forget_project drops a
// project's pointers and the ownership of the document.
tutorial::LayoutSessionPort tutorial_port();

}  // namespace quorvel::autosave
