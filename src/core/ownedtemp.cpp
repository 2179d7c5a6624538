#include "core/ownedtemp.h"

#include "core/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

namespace quorvel::core {

namespace fs = std::filesystem;

namespace {

bool append_identity(const fs::path& dir, const ProcessIdentity& id) {
  const std::string line = std::to_string(id.pid) + " " + std::to_string(id.start_ticks) + " " + id.boot_id + "\n";
  const fs::path file = dir / OWNERS_FILE;
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok;
}

// A real folder of this user that no one else may enter.
bool private_folder(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::optional<fs::path> make_owned_dir(const fs::path& parent, const std::string& prefix) {
  // The maker is named in the folder's name, which mkdtemp claims in one
  // step: there is no moment at which the folder exists without its owner.
  auto me = process_identity(static_cast<long>(::getpid()));
  if (!me) return std::nullopt;
  std::string tmpl =
      (parent / (prefix + std::to_string(me->pid) + "-" + std::to_string(me->start_ticks) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return std::nullopt;
  return fs::path(tmpl);
}

bool add_owner(const fs::path& dir, long pid) {
  auto id = process_identity(pid);
  return id && append_identity(dir, *id);
}

bool owners_gone(const fs::path& dir, const std::string& prefix) {
  // The maker, from the name: <prefix><pid>-<start ticks>-<random>.
  const std::string name = dir.filename().string();
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  std::istringstream head(name.substr(prefix.size()));
  ProcessIdentity maker;
  char dash1 = 0, dash2 = 0;
  if (!(head >> maker.pid >> dash1 >> maker.start_ticks >> dash2) || dash1 != '-' || dash2 != '-') return false;
  if (auto now = process_identity(maker.pid); now && now->start_ticks == maker.start_ticks) return false;
  // The processes added since.
  std::ifstream in(dir / OWNERS_FILE);
  if (!in) {
    std::error_code ec;
    return !fs::exists(fs::symlink_status(dir / OWNERS_FILE, ec));  // none added, or unreadable
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    ProcessIdentity id;
    if (!(fields >> id.pid >> id.start_ticks >> id.boot_id)) return false;  // unreadable: unknown
    if (identity_alive(id)) return false;
  }
  return true;
}

size_t sweep_owned_dirs(const fs::path& parent, const std::string& prefix) {
  std::vector<fs::path> gone;
  if (DIR* d = ::opendir(parent.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
      const fs::path p = parent / name;
      if (private_folder(p) && owners_gone(p, prefix)) gone.push_back(p);
    }
    ::closedir(d);
  }
  size_t removed = 0;
  for (const auto& p : gone) {
    std::error_code ec;
    fs::remove_all(p, ec);  // does not follow links inside
    if (!ec) ++removed;
  }
  return removed;
}

fs::path system_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t && fs::path(t).is_absolute()) return t;
  return "/tmp";
}

size_t sweep_private_temp_dirs() { return sweep_owned_dirs(system_temp_dir(), PRIVATE_TEMP_PREFIX); }

namespace {
struct PrivateTemp {
  std::mutex mu;
  fs::path dir;
  pid_t owner = 0;
};
PrivateTemp& private_temp() {
  static PrivateTemp* p = new PrivateTemp();  // outlives every static destructor
  return *p;
}
void remove_private_temp() {
  PrivateTemp& p = private_temp();
  std::lock_guard<std::mutex> g(p.mu);
  // A forked child that exits through exit() removes nothing of its parent's.
  if (p.dir.empty() || p.owner != ::getpid()) return;
  std::error_code ec;
  fs::remove_all(p.dir, ec);
  p.dir.clear();
}
}  // namespace

fs::path private_temp_dir() {
  PrivateTemp& p = private_temp();
  std::lock_guard<std::mutex> g(p.mu);
  std::error_code ec;
  // Made again when something removed it meanwhile, or in a forked child.
  if (!p.dir.empty() && p.owner == ::getpid() && fs::is_directory(fs::symlink_status(p.dir, ec))) return p.dir;
  const bool first = p.owner == 0;
  const fs::path parent = system_temp_dir();
  if (first) sweep_owned_dirs(parent, PRIVATE_TEMP_PREFIX);
  auto made = make_owned_dir(parent, PRIVATE_TEMP_PREFIX);
  if (!made) throw std::system_error(errno ? errno : EIO, std::generic_category(), "private temporary folder");
  if (first) std::atexit(remove_private_temp);
  p.dir = *made;
  p.owner = ::getpid();
  return p.dir;
}

}  // namespace quorvel::core
