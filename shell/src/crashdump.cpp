/*
 * Leaves a small text file behind when the process dies of a fatal signal. install_crash_dumps
 * does the work that may allocate ahead of time: it prepares the folder, prunes old dumps, stores
 * the name prefix and registers on_fatal_signal. At crash time the handler fills a Record, and
 * write_dump composes name and body with Text in stack buffers and writes them with plain system
 * calls. The atomics g_prefix_set and g_crash tie the two halves together: the first says the
 * prefix is complete, the second lets one thread write.
 */
#include "crashdump.h"

#include "core/strutil.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace quorvel::shell::crashdump {

namespace {

bool all_digits(std::string_view s) {
  // Without this an empty run would pass, and with it names such as "Quorvel.exe..dmp".
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A text built in a fixed buffer; what does not fit is cut.
struct Text {
  char* data;
  size_t capacity;
  size_t size = 0;
  bool overflow = false;

  void put(const char* s) {
    for (; *s; ++s) put(*s);
  }
  void put(char c) {
    // One byte is kept back for the terminating zero, so a capacity of 4 holds three characters.
    // The text stays terminated after each character that fits.
    if (size + 1 >= capacity) {
      overflow = true;
      return;
    }
    data[size++] = c;
    data[size] = 0;
  }
  void decimal(uint64_t v) {
    // Digits come out lowest first and are put in reverse. The largest 64-bit value has 20 of
    // them, and the do loop makes zero print as "0".
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) put(digits[--n]);
  }
  void signed_decimal(long v) {
    if (v < 0) {
      put('-');
      // Negating the lowest long would overflow, so one is added before the negation and again
      // after it, unsigned: -6 gives 5, then 6.
      decimal(static_cast<uint64_t>(-(v + 1)) + 1);
    } else {
      decimal(static_cast<uint64_t>(v));
    }
  }
  void hex(uintptr_t v) {
    static const char* HEX = "0123456789abcdef";
    put("0x");
    char digits[2 * sizeof v];
    int n = 0;
    do {
      digits[n++] = HEX[v & 15];
      v >>= 4;
    } while (v);
    while (n) put(digits[--n]);
  }
};

bool write_all(int fd, const char* data, size_t size) {
  while (size) {
    ssize_t n = ::write(fd, data, size);
    // An interrupted write is tried again, and a short one goes on from where it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Process-wide state of the handler, all of it fixed in size.
char g_prefix[NAME_BUFFER];
std::atomic<bool> g_prefix_set{false};
// 0: no crash yet, 1: the first crashing thread writes, 2: it is done.
std::atomic<int> g_crash{0};
// Written only by the thread that moved g_crash from 0 to 1, so it needs no lock.
void* g_frames[MAX_FRAMES];
// A fault caused by an exhausted stack leaves no room on that stack for the handler. The name and
// body buffers of write_dump take about 6 KB of this.
alignas(16) char g_alt_stack[64 * 1024];
constexpr int SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

uint64_t ms_since_boot() {
  struct timespec ts {};
  // Without a clock the counter starts at 0, and the dump is still written.
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  int idle = 0;
  // Only one thread can make this exchange; a thread that crashes later finds 1 or 2 and goes to
  // the waiting branch.
  if (g_crash.compare_exchange_strong(idle, 1)) {
    if (g_prefix_set.load()) {
      Record r;
      r.signal = sig;
      r.code = info ? info->si_code : 0;
      // A signal sent by a process carries its sender, not an address.
      r.address = info && info->si_code > 0 ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
      r.thread = static_cast<long>(::syscall(SYS_gettid));
      r.frame_count = ::backtrace(g_frames, MAX_FRAMES);
      r.frames = g_frames;
      write_dump(g_prefix, static_cast<uint64_t>(::getpid()), ms_since_boot(), r);
    }
    g_crash.store(2);
  } else {
    // Another thread writes the dump: let it finish (for a few seconds at
    // most) before this one ends the process.
    struct timespec step {0, 10 * 1000 * 1000};
    // 500 steps of 10 ms make the limit about five seconds, so a writer that hangs cannot keep the
    // process alive.
    for (int i = 0; i < 500 && g_crash.load() != 2; ++i) ::nanosleep(&step, nullptr);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  errno = saved_errno;
  // Pending until the handler returns (the signal is blocked in it), then
  // delivered with its default action; a fault also recurs on its own.
  ::raise(sig);
}

}  // namespace

bool is_shell_dump_name(std::string_view name, std::string_view program) {
  if (!core::is_utf8(name)) return false;
  constexpr std::string_view EXT = ".dmp";
  // The length test comes first because the later offsets rely on it. For "Quorvel.exe" the least
  // is 11 + 1 + 4 = 16, so "Quorvel.exe.dmp" with 15 fails here.
  if (name.size() < program.size() + 1 + EXT.size() || name.substr(0, program.size()) != program ||
      name[program.size()] != '.' || name.substr(name.size() - EXT.size()) != EXT)
    return false;
  std::string_view middle = name.substr(program.size() + 1, name.size() - program.size() - 1 - EXT.size());
  size_t dot = middle.find('.');
  if (dot == std::string_view::npos) return all_digits(middle);
  // A third number is refused because the second part still holds a dot: "1.2.3" splits into "1"
  // and "2.3".
  return all_digits(middle.substr(0, dot)) && all_digits(middle.substr(dot + 1));
}

void prune_crash_dumps(const fs::path& folder, std::string_view program, size_t keep) {
  struct Dump {
    fs::path path;
    fs::file_time_type written;
  };
  std::vector<Dump> dumps;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (!is_shell_dump_name(it->path().filename().native(), program)) continue;
    std::error_code tec;
    auto written = fs::last_write_time(it->path(), tec);
    // A file whose time can't be read is neither counted nor removed.
    if (tec) continue;
    dumps.push_back({it->path(), written});
  }
  // Also keeps the unsigned subtraction below from wrapping. With seven dumps and five to keep,
  // indexes 0 and 1 are removed.
  if (dumps.size() <= keep) return;
  std::stable_sort(dumps.begin(), dumps.end(), [](const Dump& a, const Dump& b) { return a.written < b.written; });
  for (size_t i = 0; i < dumps.size() - keep; ++i) {
    std::error_code rec;
    fs::remove(dumps[i].path, rec);
  }
}

bool compose_dump_name(char* buffer, size_t capacity, const char* prefix, uint64_t pid, uint64_t n) {
  Text name{buffer, capacity};
  if (capacity) buffer[0] = 0;
  name.put(prefix);
  name.decimal(pid);
  name.put('.');
  name.decimal(n);
  name.put(".dmp");
  return !name.overflow;
}

bool write_dump(const char* prefix, uint64_t pid, uint64_t t, const Record& r) {
  char name[NAME_BUFFER];
  int fd = -1;
  for (uint64_t n = t; n <= t + 3; ++n) {
    // A longer counter would not fit either, so there is no point in trying the next one.
    if (!compose_dump_name(name, sizeof name, prefix, pid, n)) return false;
    fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) break;
  }
  if (fd < 0) return false;
  // A frame line takes at most 25 bytes ("frame ", "0x", 16 digits, newline), so 32 for each of
  // them leaves ample room for the header lines.
  char body[64 + MAX_FRAMES * 32];
  Text text{body, sizeof body};
  text.put("quorvel-crash-dump 1\nsignal ");
  text.signed_decimal(r.signal);
  text.put("\ncode ");
  text.signed_decimal(r.code);
  text.put("\naddress ");
  text.hex(r.address);
  text.put("\nthread ");
  text.signed_decimal(r.thread);
  text.put('\n');
  for (int i = 0; i < r.frame_count && r.frames; ++i) {
    text.put("frame ");
    text.hex(reinterpret_cast<uintptr_t>(r.frames[i]));
    text.put('\n');
  }
  // A body that was cut counts as a failure, so the file is removed rather than left incomplete.
  bool ok = !text.overflow && write_all(fd, body, text.size);
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(name);
  return ok;
}

void install_crash_dumps(const std::optional<fs::path>& folder, std::string_view program) {
  if (!folder || folder->empty()) return;
  std::error_code ec;
  // Only the ancestors are made here; the folder itself is left to mkdir so that it gets mode 0700
  // from the start. One that already exists keeps its mode.
  if (folder->has_parent_path()) fs::create_directories(folder->parent_path(), ec);
  if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) return;
  struct stat st {};
  // EEXIST also comes back for a plain file of that name, which is turned away here.
  if (::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  prune_crash_dumps(*folder, program, KEEP);

  std::string prefix = (*folder / program).string() + ".";
  // The 64 bytes held back cover the rest of the name: two numbers of up to 20 digits, a dot,
  // ".dmp" and the zero make 46.
  if (prefix.size() > MAX_PREFIX) return;
  // Installed once: a second call changes nothing.
  if (g_prefix_set.load()) return;
  std::memcpy(g_prefix, prefix.c_str(), prefix.size() + 1);
  // Set after the copy, so the handler can't take up a half-written prefix.
  g_prefix_set.store(true);

  // The first call of backtrace loads the unwinder and allocates: never at
  // crash time.
  void* warm[4];
  (void)::backtrace(warm, 4);
  stack_t alt {};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  ::sigaltstack(&alt, nullptr);
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : SIGNALS) ::sigaction(sig, &action, nullptr);
}

}  // namespace quorvel::shell::crashdump
