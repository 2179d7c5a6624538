// Readers of the preview generations a worker publishes in its output
// folder: the ledger `.preview-ledger` points each stem at `.gen-<seq>/`
// holding `<stem>.svg` and `<stem>.json` (the figure manifest). Readers take
// no lock and never serve anything doubtful: a missing or unreadable ledger,
// an invalid marker or a poisoned folder reads as "no preview". The poison
// table lives in this process only.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::previews {

namespace fs = std::filesystem;

struct Generation {
  long long seq;
  fs::path svg;
  fs::path manifest;
};

std::optional<Generation> usable_preview_generation(const fs::path& out_dir, const std::string& stem);

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using OpenFile = std::unique_ptr<std::FILE, FileCloser>;

// Both files of one publish, opened for reading (binary). The open handles
// keep the generation's content readable however long the caller reads, even
// if a newer publish prunes the folder meanwhile.
struct OpenPair {
  long long seq;
  OpenFile svg;
  OpenFile manifest;
};

// Resolves and opens the stem's pair, resolving again (up to `attempts`
// times, at least once) when a file vanished between resolving and opening;
// nothing when there is no usable generation. Other open errors throw
// std::system_error.
std::optional<OpenPair> open_preview_pair(const fs::path& out_dir, const std::string& stem, int attempts = 3);
// The generation's file for `suffix` (".svg", ".json", other suffixes inside
// the generation folder), or `.<stem><suffix>.invalid-absent`, which never exists.
fs::path usable_preview_path(const fs::path& out_dir, const std::string& stem, const std::string& suffix);
// Stems whose SVG exists with the recorded size, in ledger order (not affected by the poison).
std::vector<std::string> published_preview_stems(const fs::path& out_dir);
// The sequence number of the ledger's latest publish (0 when the ledger is
// missing or unreadable: the next publish then starts again at 1).
long long ledger_seq(const fs::path& out_dir);
bool preview_invalid(const fs::path& out_dir, const std::string& stem);
// Removes the stem's invalid marker (a missing marker is fine); true when
// no marker is left.
bool clear_preview_invalid(const fs::path& out_dir, const std::string& stem);

void poison_preview_dir(const fs::path& out_dir);
// Lifts the poison when every stem still listed was published completely
// after it, removing stale records from the ledger; true when not poisoned now.
bool clear_preview_poison(const fs::path& out_dir);
bool preview_dir_poisoned(const fs::path& out_dir);

}  // namespace quorvel::previews
