// The TLS library's start-up, deferred from the loading of the program to
// its first use. The HTTP library starts the TLS library (its error texts
// and configuration) while the program is being loaded, before anything
// asked for TLS; most sessions of the engine never make an HTTPS request.
// deferredtls.cpp, linked into the engine's programs, takes that call and
// keeps its options; the first call after loading (the first TLS context
// made, or the HTTPS client's own start) starts the library with them.
#include <dlfcn.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>

namespace {

// False once the program's own initialisers run: the shared libraries'
// ones, which ran before, are the loading.
bool g_loading = true;
std::atomic<std::uint64_t> g_pending{0};

struct LoadingEnds {
  LoadingEnds() { g_loading = false; }
} g_loading_ends;

using InitSsl = int (*)(std::uint64_t, const OPENSSL_INIT_SETTINGS*);

InitSsl library_init() {
  static const InitSsl real = reinterpret_cast<InitSsl>(::dlsym(RTLD_NEXT, "OPENSSL_init_ssl"));
  return real;
}

}  // namespace

// Takes the place of the TLS library's own entry for the whole program.
extern "C" int OPENSSL_init_ssl(std::uint64_t opts, const OPENSSL_INIT_SETTINGS* settings) {
  if (g_loading && settings == nullptr) {
    g_pending |= opts;
    return 1;
  }
  const InitSsl real = library_init();
  if (!real) return 0;
  return real(opts | g_pending.exchange(0), settings);
}
