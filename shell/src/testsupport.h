// Helpers of the shell's tests: a variable set for a scope, one private
// runtime folder for the whole test program, whole files read and
// written, and a minisign key of the test that signs files with Debian's
// minisign.
#pragma once

#include "core/hashing.h"
#include "core/process.h"
#include "core/testtemp.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::shell::testsupport {

// Sets a variable for its lifetime and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Variables set one after another, restored in the reverse order.
class EnvStack {
 public:
  ~EnvStack() { clear(); }
  void set(const char* name, std::optional<std::string> value) {
    stack_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }
  void clear() {
    while (!stack_.empty()) stack_.pop_back();
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> stack_;
};

// XDG_RUNTIME_DIR for every launch of the test program, a 0700 folder
// removed when the program ends, so the launches' private folder is known.
inline const std::filesystem::path& runtime_dir() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path d = core::test_temp_dir("shell-run");
    std::filesystem::permissions(d, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", d.c_str(), 1);
    return d;
  }();
  return dir;
}

// The whole file; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates or truncates the file with the text.
inline void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A minisign key pair made by the minisign program in a folder of the test.
class MinisignKey {
 public:
  explicit MinisignKey(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    run({"minisign", "-G", "-W", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()});
  }
  // The updater's form of the public key: Base64 of the key file.
  std::string pubkey() const { return core::base64_encode(slurp(dir_ / "key.pub")); }
  // The manifest's form of a signature of `data`: Base64 of the signature
  // file; `legacy` signs the data itself (form "Ed") instead of its digest.
  // The trusted comment names the release, as a release's signature does.
  std::string sign(const std::string& data, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:1700000000\tfile:quorvel_9.9.9_x64.tar.gz") const {
    const std::filesystem::path file = dir_ / ("data-" + std::to_string(++count_));
    write(file, data);
    std::vector<std::string> argv = {"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(),
                                     "-x", file.string() + ".minisig", "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    run(argv);
    return core::base64_encode(slurp(file.string() + ".minisig"));
  }
  // A signature of `data` stored as the file `name`, with minisign's own
  // trusted comment (the timestamp and the file's name).
  std::string sign_as_file(const std::string& data, const std::string& name) const {
    const std::filesystem::path folder = dir_ / ("file-" + std::to_string(++count_));
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / name;
    write(file, data);
    run({"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(), "-x", file.string() + ".minisig"});
    return core::base64_encode(slurp(file.string() + ".minisig"));
  }

 private:
  static void run(const std::vector<std::string>& argv) {
    core::SpawnOptions o;
    o.argv = argv;
    o.stdin_mode = core::Stdio::Null;
    auto r = core::run_process(o, std::chrono::seconds(120));
    if (!r.started || r.status != 0) throw std::runtime_error("minisign failed: " + r.start_error + r.err);
  }
  std::filesystem::path dir_;
  mutable int count_ = 0;
};

}  // namespace quorvel::shell::testsupport
