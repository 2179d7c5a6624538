// Test helpers of the coding-agent code: stand-in programs (small shell
// scripts that print what the real programs print and append their
// arguments to a log), gzip tar archives written by Python's tarfile (so the
// reader under test shares no code with the writer, and hostile members can
// be made), and locks of the managed installation for a test's own trees.
#pragma once

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/json.h"
#include "core/process.h"
#include "testpaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::ai_testing {

namespace fs = std::filesystem;
using core::Json;

// Writes an executable shell script.
inline void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// A stand-in of the Codex CLI: `--version` prints the version line,
// `login status` the given text with the given exit code; every call
// appends its arguments (one line) to `log`.
inline void write_codex(const fs::path& path, const fs::path& log, const std::string& version = "codex-cli 0.166.0",
                        const std::string& login_text = "Logged in using ChatGPT", int login_code = 0) {
  write_script(path, "printf '%s\\n' \"$*\" >> '" + log.string() +
                         "'\n"
                         "case \"$1 $2\" in\n"
                         "  '--version '*) echo '" + version + "' ;;\n"
                         "  'login status') echo '" + login_text + "'; exit " + std::to_string(login_code) + " ;;\n"
                         "  *) exit 3 ;;\n"
                         "esac\n");
}

// A stand-in of Claude Code: `auth status` prints `status_text`.
inline void write_claude(const fs::path& path, const fs::path& log, const std::string& status_text,
                         int status_code = 0) {
  write_script(path, "printf '%s\\n' \"$*\" >> '" + log.string() +
                         "'\n"
                         "case \"$1 $2\" in\n"
                         "  '--version '*) echo '2.1.4 (Claude Code)' ;;\n"
                         "  'auth status') cat <<'EOF'\n" + status_text + "\nEOF\n"
                         "    exit " + std::to_string(status_code) + " ;;\n"
                         "  *) exit 3 ;;\n"
                         "esac\n");
}

inline std::vector<std::string> log_lines(const fs::path& log) {
  std::vector<std::string> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One member of a test archive: type file, dir, symlink, hardlink, fifo or
// chr; `link` for the two link types; `size` repeats `data` up to that many
// bytes when set.
struct Member {
  Member(std::string name, std::string type = "file", std::string data = "", int mode = 0644, std::string link = "",
         long long size = -1)
      : name(std::move(name)), type(std::move(type)), data(std::move(data)), mode(mode), link(std::move(link)),
        size(size) {}
  std::string name;
  std::string type;
  std::string data;
  int mode;
  std::string link;
  long long size;
};

// Writes a gzip tar archive with Python's tarfile.
inline void write_tar_gz(const fs::path& out, const std::vector<Member>& members) {
  Json spec = Json::array();
  for (const auto& m : members)
    spec.push_back(Json{{"name", m.name}, {"type", m.type}, {"data", m.data}, {"mode", m.mode}, {"link", m.link},
                        {"size", m.size}});
  static const char* script = R"(import io, json, sys, tarfile
spec = json.load(sys.stdin)
types = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
         "hardlink": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE, "chr": tarfile.CHRTYPE}
with tarfile.open(sys.argv[1], "w:gz", format=tarfile.PAX_FORMAT) as t:
    for m in spec:
        info = tarfile.TarInfo(m["name"])
        info.type = types[m["type"]]
        info.mode = m["mode"]
        info.mtime = 1700000000
        data = m["data"].encode("utf-8")
        if m["size"] >= 0:
            data = (data or b"\0") * (m["size"] // max(len(data), 1) + 1)
            data = data[:m["size"]]
        if m["type"] in ("symlink", "hardlink"):
            info.linkname = m["link"]
        if m["type"] == "file":
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
        else:
            t.addfile(info)
)";
  core::SpawnOptions o;
  o.argv = {QUORVEL_TEST_PYTHON, "-c", script, out.string()};
  o.stdin_mode = core::Stdio::Pipe;
  auto r = core::run_process(o, std::chrono::seconds(120), core::dump_compact(spec));
  ASSERT_TRUE(r.started && r.status == 0) << r.err;
}

inline std::string file_sha256(const fs::path& p) { return core::sha256_hex(atomicio::read_file(p)); }

// The digest of a tree given as (path, content) rows: "path\tsize\tsha\n"
// of every file sorted by path, hashed.
inline std::string tree_sha256(std::vector<std::pair<std::string, std::string>> files) {
  std::sort(files.begin(), files.end());
  std::string rows;
  for (const auto& [p, c] : files) rows += p + "\t" + std::to_string(c.size()) + "\t" + core::sha256_hex(c) + "\n";
  return core::sha256_hex(rows);
}

inline const std::string& integrity() {
  static const std::string v = "sha512-" + std::string(86, 'A') + "==";
  return v;
}

// A lock of one program and platform. `sources` rows: key, url template,
// strip, only, raw, and the served file (size and digest taken from it).
struct LockSource {
  LockSource(std::string key, std::string url, std::string strip = "", std::string only = "", bool raw = false,
             fs::path file = {})
      : key(std::move(key)), url(std::move(url)), strip(std::move(strip)), only(std::move(only)), raw(raw),
        file(std::move(file)) {}
  std::string key;
  std::string url;
  std::string strip;
  std::string only;
  bool raw;
  fs::path file;
};
struct LockEntry {
  std::string name = "codex";
  std::string version = "1.2.3";
  std::string platform;
  std::string triple = "x86_64-unknown-linux-musl";
  std::string npm = "linux-x64";
  std::string entrypoint = "codex/codex";
  std::vector<std::pair<std::string, std::string>> tree;  // the files the tree must hold
  std::vector<LockSource> sources;
  long long unpacked_size = -1;  // default: the tree's bytes
  long long file_count = -1;     // default: the tree's files
};

inline Json make_lock(const std::vector<LockEntry>& entries) {
  Json clis = Json::object();
  for (const auto& e : entries) {
    long long bytes = 0;
    for (const auto& f : e.tree) bytes += static_cast<long long>(f.second.size());
    Json srcs = Json::array();
    Json plat = Json{{"triple", e.triple},
                     {"npm", e.npm},
                     {"entrypoint", e.entrypoint},
                     {"tree_sha256", tree_sha256(e.tree)},
                     {"unpacked_size", e.unpacked_size >= 0 ? e.unpacked_size : bytes},
                     {"file_count", e.file_count >= 0 ? e.file_count : static_cast<long long>(e.tree.size())}};
    for (const auto& s : e.sources) {
      Json src = Json{{"key", s.key}, {"url", s.url}};
      if (!s.strip.empty()) src["strip"] = s.strip;
      if (!s.only.empty()) src["only"] = s.only;
      if (s.raw) src["raw"] = true;
      srcs.push_back(src);
      std::error_code ec;
      const long long size = fs::exists(s.file, ec) ? static_cast<long long>(fs::file_size(s.file)) : 1;
      Json t = Json{{"sha256", fs::exists(s.file, ec) ? file_sha256(s.file) : std::string(64, '0')}, {"size", size}};
      if (s.key != "gcs") t["integrity"] = integrity();
      plat[s.key] = t;
    }
    clis[e.name] = Json{{"version", e.version}, {"sources", srcs}, {"platforms", Json{{e.platform, plat}}}};
  }
  return Json{{"schema", 1}, {"clis", clis}};
}

}  // namespace quorvel::ai_testing
