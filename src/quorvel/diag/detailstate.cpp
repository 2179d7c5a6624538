/*
 * Gathers two sorts of local evidence for a problem report: the files of the session state folder,
 * and crash reports left by the operating system. Each collector returns index.json first, then
 * the members its rows refer to by "file". Text goes through the scrubber, while binary dumps are
 * stored as bytes. A FileId is taken when a file is listed and handed to capped_read when it is
 * read. state_files feeds both state collectors; crash collection first finds candidates, then
 * reads them newest first until a count or byte limit is met.
 */
#include "quorvel/diag/detailstate.h"

#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/layout/layoutsession.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>

namespace quorvel::detailstate {

using core::Json;
using detailforms::FileId;

namespace {

// A file as found during listing. An empty id means it could not be registered; the collectors
// then report it as read_failed and must not dereference id.
struct Listed {
  std::string name;
  fs::path path;
  std::optional<FileId> id;
};

// The regular files of the state folder in name order, lock files left out.
std::vector<Listed> state_files() {
  std::vector<Listed> out;
  std::error_code ec;
  const std::string lock_name = layoutsession::lock_path().filename().string();
  // The error_code overloads keep a missing or unreadable folder from throwing: the loop ends and
  // whatever was listed so far is returned.
  for (fs::directory_iterator it(state_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code e2;
    if (it->is_directory(e2) || core::ends_with(name, ".lock") || name == lock_name) continue;
    out.push_back({name, it->path(), detailforms::register_file(it->path())});
  }
  // Directory iteration has no defined order, so sorting makes the index and the member names
  // repeatable.
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

bool is_corrupt(const std::string& name) { return core::starts_with(name, layoutsession::CORRUPT_PREFIX); }

// The corrupt prefix is tested first, so a corrupt copy whose name also ends in the backup suffix
// still counts as corrupt and its contents stay out of collect_state.
std::string kind_of(const std::string& name) {
  if (is_corrupt(name)) return "corrupt";
  if (name == layoutsession::FILENAME) return "primary";
  if (core::ends_with(name, layoutsession::BACKUP_SUFFIX)) return "backup";
  return "other";
}

// Builds a member that can be shortened later. An original of 0 means the file was taken whole,
// and original_bytes then stays unset.
Item head_item(const std::string& kind, const std::string& member, std::string data, size_t original) {
  Item item{kind, member, std::move(data), nullptr, std::nullopt, 0};
  // The closure holds its own copy of the full data, so each call cuts from the whole text and not
  // from an earlier, shorter result. It copies item.data because the parameter has already been
  // moved from.
  item.shrink = [data = item.data](size_t cap) -> std::optional<std::string> {
    return detailforms::head_cut(data, cap);
  };
  if (original > 0) item.original_bytes = original;
  return item;
}

// An index has no shrink function, since cutting it would leave invalid JSON. dropped is the
// number of bytes of files left out because of a limit.
Item index_item(const std::string& kind, const Json& index, size_t dropped = 0) {
  Item item{kind, "index.json", detailforms::json_form(index), nullptr, std::nullopt, dropped};
  return item;
}

// --------------------------------------------------------- crash reports

bool own_process(const std::string& name) {
  const std::string lower = core::to_lower_ascii(name);
  return core::starts_with(lower, "quorvel") || core::starts_with(lower, "zudiruz");
}

// Whether the file's first bytes name the product (UTF-8 or UTF-16LE).
bool mentions_product(const fs::path& path) {
  // Just the first DUMP_SCAN_BYTES are looked at, so a mention further in is not found. A shorter
  // file is handled by trimming the buffer to gcount, and one that cannot be opened counts as no
  // mention.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string head(DUMP_SCAN_BYTES, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  const std::string lower = core::to_lower_ascii(head);
  // Each letter is followed by a zero byte, as UTF-16LE stores ASCII: q 00 u 00 and so on.
  // Lowercasing leaves the zero bytes alone, so the same lowered buffer serves both searches.
  static const std::string wide = [] {
    std::string w;
    for (char c : std::string("quorvel")) {
      w += c;
      w += '\0';
    }
    return w;
  }();
  return lower.find("quorvel") != std::string::npos || lower.find(wide) != std::string::npos;
}

// An empty result has a meaning of its own: the location holds reports as plain files, and its
// subfolders are skipped. The labels must match those in crash_locations.
std::string location_tag(const std::string& label) {
  static const std::vector<std::pair<std::string, std::string>> tags = {
      {"windows_wer_user_archive", "user-archive"},
      {"windows_wer_user_queue", "user-queue"},
      {"windows_wer_machine_archive", "machine-archive"},
      {"windows_wer_machine_queue", "machine-queue"}};
  for (const auto& [l, t] : tags)
    if (l == label) return t;
  return "";
}

// The part after the last dot, without the dot; a name with no dot gives an empty string, which
// matches none of the accepted extensions.
std::string lower_ext(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : core::to_lower_ascii(name.substr(dot + 1));
}

// A crash file that passed the ownership test but has not been read. entry is the name for the
// archive, with location and report folder in front where there are any; binary decides whether
// the text rules are applied.
struct Candidate {
  std::string source, entry;
  fs::path path;
  std::optional<FileId> id;
  bool binary = false;
};

// Converts UTF-16 to UTF-8. The caller must have checked for a two-byte mark, since the first
// bytes are read without a length test; FF first means little-endian. The loop starts after the
// mark, and an odd byte at the end is ignored.
std::string utf16_text(std::string_view bytes) {
  const bool le = static_cast<unsigned char>(bytes[0]) == 0xFF;
  std::string out;
  auto unit = [&](size_t i) -> unsigned {
    const unsigned a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return le ? (a | (b << 8)) : ((a << 8) | b);
  };
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    unsigned u = unit(i);
    // A surrogate pair makes one character: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. A high surrogate without a low one becomes U+FFFD, and the unit after it is then
    // read on its own.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const unsigned lo = unit(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        core::append_utf8(out, static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
        i += 2;
        continue;
      }
    }
    core::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t(0xFFFD) : static_cast<char32_t>(u));
  }
  return out;
}

}  // namespace

fs::path state_dir() { return layoutsession::state_path().parent_path(); }

// Lists the state folder and takes the contents of files other than corrupt copies. Those get a
// row without "file"; the flag merely records in the index whether their contents are included
// elsewhere in the report.
std::vector<Item> collect_state(const Scrubber& scrub, bool corrupt_contents_included) {
  std::vector<Item> members;
  Json unreadable = Json::array(), rows = Json::array();
  std::set<std::string> taken = {"index.json"};
  for (const Listed& f : state_files()) {
    const std::string kind = kind_of(f.name);
    if (!f.id) {
      unreadable.push_back(Json{{"name", scrub.text(f.name)}, {"id", detailforms::name_id(f.name)}, {"kind", kind},
                                {"read_failed", true}});
      continue;
    }
    Json row{{"name", scrub.text(f.name)},
             {"id", detailforms::name_id(f.name)},
             {"kind", kind},
             {"bytes", f.id->size},
             {"mtime", diagdetail::local_iso(static_cast<double>(f.id->mtime_ns / 1000000000LL))}};
    if (kind != "corrupt") {
      auto read = detailforms::capped_read(f.path, *f.id, STATE_FILE_CAP);
      if (!read.data) {
        // The reason for the failure becomes the key of the row, so the file stays visible in the
        // index without a member.
        row[read.failure] = true;
      } else {
        const bool cut = f.id->size > STATE_FILE_CAP;
        // Cut before scrubbing, so the rules run on the part that is kept.
        const std::string head = cut ? detailforms::head_lines(*read.data, STATE_FILE_CAP) : *read.data;
        std::string data = scrub.json_or_text(detailforms::lossy_text(head));
        // Added after scrubbing, so the text rules cannot alter the marker. Its first figure
        // counts bytes as they were in the file, before redaction changed the length.
        if (cut) data += "\n" + diagdetail::truncation_marker("first", head.size(), f.id->size);
        const std::string member = detailforms::member_name(f.name, scrub, &taken);
        row["file"] = member;
        members.push_back(head_item("state", member, std::move(data), cut ? f.id->size : 0));
      }
    }
    rows.push_back(std::move(row));
  }
  // Unreadable files lead the list, and each of the two groups stays in name order.
  Json files = unreadable;
  for (auto& r : rows) files.push_back(std::move(r));
  Json index{{"schema", detailforms::DETAIL_SCHEMA},
             {"dir", scrub.text(state_dir().string())},
             {"files", std::move(files)},
             {"corrupt_contents_included", corrupt_contents_included}};
  std::vector<Item> out{index_item("state", index)};
  for (auto& m : members) out.push_back(std::move(m));
  return out;
}

// Takes the contents of the newest corrupt copies, up to CORRUPT_FILES. Unreadable ones come first
// in the rows, then those over the limit, then those that were tried.
std::vector<Item> collect_corrupt_sessions(const Scrubber& scrub) {
  Json rows = Json::array();
  std::vector<Listed> copies;
  for (Listed& f : state_files()) {
    if (!is_corrupt(f.name)) continue;
    if (!f.id) rows.push_back(Json{{"name", scrub.text(f.name)}, {"id", detailforms::name_id(f.name)}, {"read_failed", true}});
    else copies.push_back(std::move(f));
  }
  // Newest first; copies with equal times keep the name order of state_files. The dereference of
  // id is valid because copies without one were turned into rows above.
  std::stable_sort(copies.begin(), copies.end(), [](const Listed& a, const Listed& b) { return a.id->mtime_ns > b.id->mtime_ns; });
  size_t dropped = 0;
  // Runs over the oldest copies: with two more than CORRUPT_FILES, the last two get a row and
  // their sizes are added to dropped.
  for (size_t i = CORRUPT_FILES; i < copies.size(); ++i) {
    rows.push_back(Json{{"name", scrub.text(copies[i].name)},
                        {"id", detailforms::name_id(copies[i].name)},
                        {"bytes", copies[i].id->size},
                        {"skipped_over_count_cap", true}});
    dropped += static_cast<size_t>(copies[i].id->size);
  }
  std::vector<Item> members;
  std::set<std::string> taken = {"index.json"};
  for (size_t i = 0; i < std::min(CORRUPT_FILES, copies.size()); ++i) {
    const Listed& f = copies[i];
    Json row{{"name", scrub.text(f.name)}, {"id", detailforms::name_id(f.name)}};
    auto read = detailforms::capped_read(f.path, *f.id, CORRUPT_FILE_CAP);
    // A failed read still uses one of the CORRUPT_FILES places; no older copy moves up to replace
    // it.
    if (!read.data) {
      row[read.failure] = true;
    } else {
      const std::string member = detailforms::member_name(f.name, scrub, &taken);
      row["file"] = member;
      row["bytes"] = f.id->size;
      members.push_back(head_item("corrupt_sessions", member, scrub.text(detailforms::lossy_text(*read.data)),
                                  f.id->size > CORRUPT_FILE_CAP ? f.id->size : 0));
    }
    rows.push_back(std::move(row));
  }
  std::vector<Item> out{index_item("corrupt_sessions", Json{{"schema", detailforms::DETAIL_SCHEMA}, {"files", rows}}, dropped)};
  for (auto& m : members) out.push_back(std::move(m));
  return out;
}

// The folders where the system leaves crash reports. The list is empty on other platforms or when
// the environment variable is unset, and the collector then returns just an index.
std::vector<CrashLocation> crash_locations() {
  std::vector<CrashLocation> out;
#if defined(__APPLE__)
  if (const char* home = std::getenv("HOME")) out.push_back({"macos_diagnostic_reports", fs::path(home) / "Library/Logs/DiagnosticReports"});
#elif defined(_WIN32)
  if (const char* local = std::getenv("LOCALAPPDATA")) {
    out.push_back({"windows_crashdumps", fs::path(local) / "CrashDumps"});
    out.push_back({"windows_wer_user_archive", fs::path(local) / "Microsoft/Windows/WER/ReportArchive"});
    out.push_back({"windows_wer_user_queue", fs::path(local) / "Microsoft/Windows/WER/ReportQueue"});
  }
  if (const char* machine = std::getenv("PROGRAMDATA")) {
    out.push_back({"windows_wer_machine_archive", fs::path(machine) / "Microsoft/Windows/WER/ReportArchive"});
    out.push_back({"windows_wer_machine_queue", fs::path(machine) / "Microsoft/Windows/WER/ReportQueue"});
  }
#endif
  return out;
}

std::vector<Item> collect_crash_reports(const Scrubber& scrub) {
  return collect_crash_reports(scrub, crash_locations(),
                               std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Folders and current time come in as arguments, so the outcome depends on them and the disk
// alone. The overload above supplies the real ones.
std::vector<Item> collect_crash_reports(const Scrubber& scrub, const std::vector<CrashLocation>& locations, double now_s) {
  static const std::regex stamp("[-_][0-9]{4}-[0-9]{2}-[0-9]{2}[-_][0-9]{6}.*$");
  std::vector<Candidate> candidates;
  Json dirs = Json::array();
  for (const CrashLocation& loc : locations) {
    dirs.push_back(scrub.text(loc.dir.string()));
    std::error_code ec;
    if (!fs::is_directory(loc.dir, ec)) continue;
    const std::string tag = location_tag(loc.label);
    const std::string prefix = tag.empty() ? "" : tag + "-";
    for (fs::directory_iterator it(loc.dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      auto id = detailforms::register_file(it->path());
      // For a report folder it is the folder's own time that is tested; the files inside are not
      // tested again. A time in the future gives a negative age and passes.
      if (!id || now_s - static_cast<double>(id->mtime_ns) / 1e9 > CRASH_WINDOW_S) continue;
      std::error_code e2;
      if (it->is_directory(e2)) {
        if (tag.empty()) continue;
        const std::string lower = core::to_lower_ascii(name);
        // The program name follows the first underscore: AppCrash_quorvel.exe_1a2b is tested as
        // quorvel.exe_1a2b. A name without an underscore is tested whole.
        const size_t us = name.find('_');
        bool ours = own_process(us == std::string::npos ? name : name.substr(us + 1)) ||
                    lower.find("quorvel") != std::string::npos;
        // A folder named after Python could belong to any program, so it is kept only if the start
        // of its Report.wer mentions the product.
        if (!ours && lower.find("python") != std::string::npos && fs::is_regular_file(it->path() / "Report.wer", e2))
          ours = mentions_product(it->path() / "Report.wer");
        if (!ours) continue;
        std::vector<fs::path> files;
        for (fs::directory_iterator f(it->path(), e2), fe; !e2 && f != fe; f.increment(e2)) files.push_back(f->path());
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) {
          const std::string ext = lower_ext(f.filename().string());
          if (ext != "wer" && ext != "dmp" && ext != "mdmp" && ext != "hdmp" && ext != "txt") continue;
          // Many report folders hold a Report.wer, so the folder name goes into the entry, as in
          // user-queue-AppCrash_x-Report.wer. The location tag separates archive from queue.
          candidates.push_back({loc.label, prefix + name + "-" + f.filename().string(), f,
                                detailforms::register_file(f), ext == "dmp" || ext == "mdmp" || ext == "hdmp"});
        }
        continue;
      }
      const std::string ext = lower_ext(name);
      if (ext != "ips" && ext != "crash" && ext != "dmp" && ext != "mdmp") continue;
      // Text reports lose the extension and the time stamp: quorvel-YYYY-MM-DD-HHMMSS.ips gives
      // quorvel. Dumps are cut at the first dot: quorvel.exe.4242.dmp gives quorvel.
      std::string process;
      if (ext == "ips" || ext == "crash") process = std::regex_replace(name.substr(0, name.rfind('.')), stamp, "");
      else process = name.substr(0, name.find('.'));
      const std::string lp = core::to_lower_ascii(process);
      // The product's own prefixes suffice by name; python and sidecar are too general and need a
      // mention in the file's first bytes.
      const bool ours = own_process(process) ||
                        ((core::starts_with(lp, "python") || core::starts_with(lp, "sidecar")) && mentions_product(it->path()));
      if (!ours) continue;
      candidates.push_back({loc.label, prefix + name, it->path(), detailforms::register_file(it->path()),
                            ext == "dmp" || ext == "mdmp"});
    }
  }
  // Newest first, so the limits are spent on the latest crashes. Files without an id count as time
  // 0 and go last.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return (a.id ? a.id->mtime_ns : 0) > (b.id ? b.id->mtime_ns : 0);
  });
  Json reports = Json::array();
  std::vector<Item> members;
  std::set<std::string> taken = {"index.json"};
  size_t total = 0, omitted = 0, count = 0;
  for (const Candidate& c : candidates) {
    const std::string shown = scrub.text(c.path.filename().string());
    if (!c.id) {
      reports.push_back(Json{{"source", c.source}, {"name", shown}, {"content", "read_failed"}});
      continue;
    }
    Json row{{"source", c.source},
             {"name", shown},
             {"id", detailforms::name_id(c.entry)},
             {"bytes", c.id->size},
             {"mtime", diagdetail::local_iso(static_cast<double>(c.id->mtime_ns / 1000000000LL))}};
    const size_t size = static_cast<size_t>(c.id->size);
    // Skipping does not end the loop: with 10 bytes left, a 40-byte report is passed over and an
    // older one of 8 bytes can still fit. Passing this test also means total is at most
    // CRASH_BUDGET, so the subtraction in the read below cannot wrap.
    if (count >= CRASH_FILES || total + size > CRASH_BUDGET) {
      row["content"] = count >= CRASH_FILES ? "skipped_over_count_cap" : "skipped_over_budget";
      omitted += size;
      reports.push_back(std::move(row));
      continue;
    }
    auto read = detailforms::capped_read(c.path, *c.id, CRASH_BUDGET - total, true);
    // A failed read uses up neither the count nor the budget.
    if (!read.data) {
      row["content"] = read.failure;
      reports.push_back(std::move(row));
      continue;
    }
    std::string data;
    if (c.binary) {
      // Text rules would damage a dump, so its bytes go in unchanged and the row says raw_binary
      // to tell the reader that nothing was redacted.
      data = std::move(*read.data);
      row["content"] = "raw_binary";
    } else {
      const std::string& raw = *read.data;
      // The length test comes first, because utf16_text reads two bytes unconditionally.
      const bool bom16 = raw.size() >= 2 && ((static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE) ||
                                             (static_cast<unsigned char>(raw[0]) == 0xFE && static_cast<unsigned char>(raw[1]) == 0xFF));
      data = scrub.text(bom16 ? utf16_text(raw) : detailforms::lossy_text(raw));
      row["content"] = "redacted_text";
    }
    // Counts what is stored, not the size on disk: a UTF-16 report of 1000 ASCII characters takes
    // 2002 bytes in the file but about 1000 here.
    total += data.size();
    ++count;
    const std::string member = detailforms::member_name(c.entry, scrub, &taken);
    row["file"] = member;
    members.push_back(Item{"crash_reports", member, std::move(data), nullptr, std::nullopt, 0});
    reports.push_back(std::move(row));
  }
  // The rows get a further structural pass as a whole, on top of the scrubbing of each name. The
  // window is held in seconds, and 86400 of them make a day.
  Json index{{"schema", detailforms::DETAIL_SCHEMA},
             {"window_days", CRASH_WINDOW_S / 86400},
             {"note", CRASH_NOTE},
             {"dirs", std::move(dirs)},
             {"reports", scrub.structural(reports)}};
  // omitted covers files skipped for count or budget; those that failed to read are not in it.
  std::vector<Item> out{index_item("crash_reports", index, omitted)};
  for (auto& m : members) out.push_back(std::move(m));
  return out;
}

}  // namespace quorvel::detailstate
