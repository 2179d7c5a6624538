#include "quorvel/base/throwtrace.h"

#include <boost/stacktrace.hpp>
#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <memory>
#include <new>
#include <typeinfo>

namespace quorvel::throwtrace {

namespace {

constexpr size_t MAX_FRAMES = 96;
constexpr size_t KEPT_THROWS = 8;  // a handler may throw and catch a few of its own first

struct Throw {
  const void* object = nullptr;
  const std::type_info* type = nullptr;
  size_t frames = 0;
  std::array<void*, MAX_FRAMES> at{};
};

// The newest throws of one thread, in a ring.
struct Ring {
  std::array<Throw, KEPT_THROWS> throws;
  size_t next = 0;
};

std::atomic<bool> g_enabled{false};
thread_local std::unique_ptr<Ring> t_ring;

// Inlined into the interposer, so that its frame is the one to skip.
__attribute__((always_inline)) inline void record(void* object, void* type) noexcept {
  if (!t_ring) {
    t_ring.reset(new (std::nothrow) Ring);
    if (!t_ring) return;
  }
  Throw& t = t_ring->throws[t_ring->next];
  t_ring->next = (t_ring->next + 1) % KEPT_THROWS;
  t.object = object;
  t.type = static_cast<const std::type_info*>(type);
  // Skips the interposer's frame (the dump leaves out its own).
  t.frames = boost::stacktrace::safe_dump_to(1, t.at.data(), sizeof(void*) * t.at.size());
}

const Throw* find(const void* object, const std::type_info& type) {
  if (!t_ring) return nullptr;
  for (size_t i = 1; i <= KEPT_THROWS; ++i) {
    const Throw& t = t_ring->throws[(t_ring->next + KEPT_THROWS - i) % KEPT_THROWS];
    if (!t.frames || !t.type || *t.type != type) continue;
    if (object && t.object != object) continue;
    return &t;
  }
  return nullptr;
}

std::string format(const Throw& t) {
  std::string out = "Traceback (most recent call last):\n";
  for (size_t i = std::min(t.frames, t.at.size()); i-- > 0;) {
    if (!t.at[i]) continue;
    // A kept address is where its call returns to; the call itself lies a
    // byte before (after a call that never returns, the return address is
    // already the next function's).
    const boost::stacktrace::frame f(
        reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(reinterpret_cast<uintptr_t>(t.at[i]) - 1));
    const std::string file = f.source_file();
    std::string name = f.name();
    if (name.empty()) {
      char addr[32];
      std::snprintf(addr, sizeof addr, "%p", f.address());
      name = addr;
    }
    if (file.empty()) out += "  File \"<unknown>\", in " + name + "\n";
    else out += "  File \"" + file + "\", line " + std::to_string(f.source_line()) + ", in " + name + "\n";
  }
  return out;
}

}  // namespace

void enable() { g_enabled.store(true, std::memory_order_relaxed); }
bool enabled() { return g_enabled.load(std::memory_order_relaxed); }

std::string trace_of(const std::exception& e) {
  const Throw* t = find(dynamic_cast<const void*>(&e), typeid(e));
  return t ? format(*t) : std::string();
}

std::string current() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return std::string();
  const Throw* t = find(nullptr, *type);
  return t ? format(*t) : std::string();
}

}  // namespace quorvel::throwtrace

// Every throw passes here first: the program exports this definition, so
// throws inside the C++ runtime's own library come here too. Recording is
// one relaxed load when it is off.
extern "C" __attribute__((visibility("default"), noreturn)) void __cxa_throw(void* object, void* type,
                                                                             void (*destroy)(void*)) {
  if (quorvel::throwtrace::enabled()) quorvel::throwtrace::record(object, type);
  using Real = void (*)(void*, void*, void (*)(void*));
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!real) std::abort();
  real(object, type, destroy);
  __builtin_unreachable();
}
