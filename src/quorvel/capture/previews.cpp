#include "quorvel/capture/previews.h"

#include <errno.h>
#include <unistd.h>

#include "core/atomicio.h"
#include "core/filelock.h"
#include "core/json.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>

namespace quorvel::previews {

namespace {

using core::Json;

constexpr const char* LEDGER = ".preview-ledger";
constexpr const char* LEDGER_PART = ".preview-ledger.part";
constexpr const char* LEDGER_LOCK = ".preview-ledger.lock";

struct Ledger {
  long long seq = 0;
  Json stems = Json::object();
};

bool exact_int(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// Nothing when missing; `unreadable` set when present but unusable.
std::optional<Ledger> load(const fs::path& dir, bool& unreadable) {
  unreadable = false;
  std::error_code ec;
  if (!fs::exists(dir / LEDGER, ec)) return std::nullopt;
  auto text = atomicio::try_read_file(dir / LEDGER);
  if (!text) {
    unreadable = true;
    return std::nullopt;
  }
  auto data = core::try_parse_json(*text);
  if (!data || !data->is_object() || !data->contains("stems") || !(*data)["stems"].is_object() ||
      !data->contains("seq") || !exact_int((*data)["seq"])) {
    unreadable = true;
    return std::nullopt;
  }
  return Ledger{(*data)["seq"].get<long long>(), (*data)["stems"]};
}

Ledger lenient(const fs::path& dir) {
  bool unreadable = false;
  auto l = load(dir, unreadable);
  return l ? *l : Ledger{};
}

fs::path gen_dir(const fs::path& dir, long long seq) { return dir / (".gen-" + std::to_string(seq)); }

std::optional<long long> record_seq(const Json& record) {
  if (!record.is_object() || !record.contains("seq") || !exact_int(record["seq"])) return std::nullopt;
  return record["seq"].get<long long>();
}

std::string poison_key(const fs::path& dir) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(dir, ec);
  return (ec ? fs::absolute(dir) : real).string();
}

struct Poison {
  std::optional<long long> floor;
  unsigned long generation;
  double at;
};

std::mutex g_poison_lock;
std::map<std::string, Poison> g_poison;
unsigned long g_poison_generation = 0;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Compare-and-delete of a stem's record under the writers' lock.
bool drop_stem(const fs::path& dir, const std::string& stem, std::optional<long long> expected) {
  try {
    auto lock = core::FileLock::acquire(dir / LEDGER_LOCK, std::chrono::milliseconds(5000));
    bool unreadable = false;
    auto ledger = load(dir, unreadable);
    if (unreadable) return false;
    if (!ledger || !ledger->stems.contains(stem)) return true;
    if (record_seq(ledger->stems[stem]) != expected) return true;  // published anew meanwhile
    ledger->stems.erase(stem);
    Json doc = Json::object();
    doc["seq"] = ledger->seq;
    doc["stems"] = ledger->stems;
    std::string text = core::dump_json(doc, {core::DumpOptions::Separators::Python, -1, true, false});
    atomicio::write_bytes(dir / LEDGER_PART, text);
    fs::rename(dir / LEDGER_PART, dir / LEDGER);
    return true;
  } catch (const std::exception&) {
    std::error_code ec;
    fs::remove(dir / LEDGER_PART, ec);
    return false;
  }
}

}  // namespace

bool preview_invalid(const fs::path& out_dir, const std::string& stem) {
  std::error_code ec;
  return fs::exists(out_dir / ("." + stem + ".preview-invalid"), ec);
}

bool clear_preview_invalid(const fs::path& out_dir, const std::string& stem) {
  const fs::path marker = out_dir / ("." + stem + ".preview-invalid");
  if (::unlink(marker.c_str()) == 0 || errno == ENOENT) return true;
  return !preview_invalid(out_dir, stem);
}

std::optional<Generation> usable_preview_generation(const fs::path& out_dir, const std::string& stem) {
  if (preview_invalid(out_dir, stem) || preview_dir_poisoned(out_dir)) return std::nullopt;
  Ledger l = lenient(out_dir);
  if (!l.stems.contains(stem)) return std::nullopt;
  auto seq = record_seq(l.stems[stem]);
  if (!seq) return std::nullopt;
  fs::path gen = gen_dir(out_dir, *seq);
  return Generation{*seq, gen / (stem + ".svg"), gen / (stem + ".json")};
}

namespace {

// The open file, or nothing when it does not exist; other errors throw.
OpenFile open_existing(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f) return OpenFile(f);
  if (errno == ENOENT || errno == ENOTDIR) return nullptr;
  throw std::system_error(errno, std::generic_category(), "cannot open preview file " + path.string());
}

}  // namespace

std::optional<OpenPair> open_preview_pair(const fs::path& out_dir, const std::string& stem, int attempts) {
  for (int i = 0; i < std::max(1, attempts); ++i) {
    auto g = usable_preview_generation(out_dir, stem);
    if (!g) return std::nullopt;
    OpenFile svg = open_existing(g->svg);
    if (!svg) continue;
    OpenFile manifest = open_existing(g->manifest);
    if (!manifest) continue;  // svg closes here; a newer pointer names a generation that exists
    return OpenPair{g->seq, std::move(svg), std::move(manifest)};
  }
  return std::nullopt;
}

fs::path usable_preview_path(const fs::path& out_dir, const std::string& stem, const std::string& suffix) {
  auto g = usable_preview_generation(out_dir, stem);
  if (!g) return out_dir / ("." + stem + suffix + ".invalid-absent");
  if (suffix == ".svg") return g->svg;
  if (suffix == ".json") return g->manifest;
  return gen_dir(out_dir, g->seq) / (stem + suffix);
}

long long ledger_seq(const fs::path& out_dir) { return lenient(out_dir).seq; }

std::vector<std::string> published_preview_stems(const fs::path& out_dir) {
  std::vector<std::string> out;
  Ledger l = lenient(out_dir);
  for (const auto& item : l.stems.items()) {
    if (preview_invalid(out_dir, item.key())) continue;
    auto seq = record_seq(item.value());
    if (!seq || !item.value().contains("svg_bytes") || !exact_int(item.value()["svg_bytes"])) continue;
    std::error_code ec;
    auto size = fs::file_size(gen_dir(out_dir, *seq) / (item.key() + ".svg"), ec);
    if (!ec && static_cast<long long>(size) == item.value()["svg_bytes"].get<long long>()) out.push_back(item.key());
  }
  return out;
}

void poison_preview_dir(const fs::path& out_dir) {
  bool unreadable = false;
  auto l = load(out_dir, unreadable);
  std::optional<long long> floor = unreadable ? std::nullopt : std::optional<long long>(l ? l->seq : 0);
  std::lock_guard<std::mutex> guard(g_poison_lock);
  std::string key = poison_key(out_dir);
  auto it = g_poison.find(key);
  double now = now_seconds();
  if (it == g_poison.end()) {
    g_poison[key] = Poison{floor, ++g_poison_generation, now};
  } else {
    Poison& p = it->second;
    p.floor = (p.floor && floor) ? std::optional<long long>(std::max(*p.floor, *floor)) : std::nullopt;
    p.at = std::max(p.at, now);
    p.generation = ++g_poison_generation;
  }
}

bool clear_preview_poison(const fs::path& out_dir) {
  std::string key = poison_key(out_dir);
  Poison p;
  {
    std::lock_guard<std::mutex> guard(g_poison_lock);
    auto it = g_poison.find(key);
    if (it == g_poison.end()) return true;
    p = it->second;
  }
  bool unreadable = false;
  auto l = load(out_dir, unreadable);
  if (unreadable) return false;
  Ledger ledger = l ? *l : Ledger{};
  auto published = published_preview_stems(out_dir);
  bool failed = false;
  for (const auto& item : ledger.stems.items()) {
    auto seq = record_seq(item.value());
    bool complete = std::find(published.begin(), published.end(), item.key()) != published.end();
    bool newer = false;
    if (seq && p.floor) newer = *seq > *p.floor;
    if (!p.floor && item.value().is_object() && item.value().contains("at") && item.value()["at"].is_number())
      newer = item.value()["at"].get<double>() > p.at;
    if (complete && newer) continue;
    if (!drop_stem(out_dir, item.key(), seq)) failed = true;
  }
  if (failed) return false;
  std::lock_guard<std::mutex> guard(g_poison_lock);
  auto it = g_poison.find(key);
  if (it == g_poison.end()) return true;
  if (it->second.generation != p.generation) return false;  // poisoned again meanwhile
  g_poison.erase(it);
  return true;
}

bool preview_dir_poisoned(const fs::path& out_dir) {
  {
    std::lock_guard<std::mutex> guard(g_poison_lock);
    if (g_poison.find(poison_key(out_dir)) == g_poison.end()) return false;
  }
  return !clear_preview_poison(out_dir);
}

}  // namespace quorvel::previews
