/*
 * Connects the remote window to an engine reached through a port on 127.0.0.1. open_connect_window
 * shows the form page; connect_remote then checks the address typed there, probes the engine's
 * version and passes on to open_remote_window, which sends the same window to the engine. The slot
 * in the application state ties these steps together: its generation rises when a window is about
 * to be created and when one is destroyed, so a connection begun for an earlier window is refused.
 * Failures travel as ConnectError and reach the page as short codes.
 */
#include "remote.h"

#include "acl.h"
#include "addresses.h"

#include "core/json.h"
#include "core/strutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quorvel::shell::remote {

using core::Json;
using menulocale::MenuLocale;

const char* code(ConnectError e) {
  switch (e) {
    case ConnectError::BadUrl: return "bad_url";
    case ConnectError::NotLoopback: return "not_loopback";
    case ConnectError::NoNonce: return "no_nonce";
    case ConnectError::IsLocalEngine: return "is_local_engine";
    case ConnectError::Unreachable: return "unreachable";
    case ConnectError::NotQuorvel: return "not_quorvel";
    case ConnectError::TooOld: return "too_old";
    case ConnectError::BadWindow: return "bad_window";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new enumerator lacks its case.
  return "bad_window";
}

namespace {

// A host as the URL standard reads an IPv4 address: one to four numbers,
// each decimal, octal (leading 0) or hexadecimal (0x), an empty last part
// dropped. Nothing when it is no address.
std::optional<uint32_t> ipv4_of(std::string_view host) {
  std::vector<std::string> parts = core::split(host, '.');
  // One trailing dot is allowed, so "127.0.0.1." still reads as four parts; a second one leaves an
  // empty part, which is refused below.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (const std::string& p : parts) {
    if (p.empty()) return std::nullopt;
    std::string_view digits = p;
    int base = 10;
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits.remove_prefix(2);
    } else if (digits.size() >= 2 && digits[0] == '0') {
      // A lone "0" is too short for this branch and stays decimal.
      base = 8;
      digits.remove_prefix(1);
    }
    uint64_t n = 0;
    for (char c : digits) {
      // Any other character becomes 99, which is above each base and so is refused by the next
      // line, as is an 8 in an octal part.
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
      if (d >= base) return std::nullopt;
      n = n * base + static_cast<uint64_t>(d);
      // Checked after each digit, so `n` stays far below the 64-bit limit however long the part
      // is.
      if (n > 0xffffffffull) return std::nullopt;
    }
    numbers.push_back(n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all the bytes that the earlier ones leave. For "127.1" that is three
  // bytes, so it must be below 2^24, and the sum is 127 << 24 plus 1, the same as 127.0.0.1. A
  // single number fills all four bytes and was already bounded in the loop.
  const size_t rest = 4 - (numbers.size() - 1);
  if (rest < 4 && numbers.back() >= (1ull << (8 * rest))) return std::nullopt;
  uint64_t value = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(value);
}

// These characters need no escaping in a URL, which lets remote_engine_url insert the nonce as it
// is.
bool nonce_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::variant<LoginAddress, ConnectError> parse_remote_url(std::string_view text) {
  const std::string trimmed = core::trim_unicode(text);
  auto url = addresses::parse_url(trimmed);
  if (!url || url->scheme != "http" || !url->host || url->host->empty()) return ConnectError::BadUrl;
  if ((*url->host)[0] == '[' || ipv4_of(*url->host) != 0x7f000001u) return ConnectError::NotLoopback;
  LoginAddress address;
  address.port = url->port ? static_cast<uint16_t>(*url->port) : 80;
  for (const std::string& part : core::split(url->fragment.value_or(""), '&')) {
    // The first "dnonce=" part decides; when it is empty or has a bad character, later parts are
    // not tried.
    if (part.rfind("dnonce=", 0) != 0) continue;
    address.nonce = part.substr(7);
    if (address.nonce.empty()) return ConnectError::NoNonce;
    for (char c : address.nonce)
      if (!nonce_char(c)) return ConnectError::NoNonce;
    return address;
  }
  return ConnectError::NoNonce;
}

// Judges the raw bytes of an HTTP answer and gives the engine's version when it is usable. An
// answer that lacks the expected shape is NotQuorvel; one with a version but without the required
// feature is TooOld.
std::variant<std::string, ConnectError> judge_version_answer(std::string_view raw) {
  const std::string text = core::decode_utf8_lossy(raw);
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return ConnectError::NotQuorvel;
  // With no header after the status line, the first newline lies just behind `end`, and the
  // smaller position keeps the blank line out of the status.
  std::string status = text.substr(0, std::min(end, text.find('\n')));
  if (!status.empty() && status.back() == '\r') status.pop_back();
  std::vector<std::string> words(1);
  for (char c : status) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // A new word starts only when the last one has content, so runs of blanks make no empty
      // words. A trailing blank leaves one, which is removed after the loop.
      if (!words.back().empty()) words.emplace_back();
    } else {
      words.back() += c;
    }
  }
  if (words.back().empty()) words.pop_back();
  if (words.size() < 2 || words[1] != "200") return ConnectError::NotQuorvel;
  auto body = core::try_parse_json(core::trim_unicode(std::string_view(text).substr(end + 4)));
  if (!body || !body->is_object()) return ConnectError::NotQuorvel;
  auto version = core::json_text(*body, "version");
  if (!version) return ConnectError::NotQuorvel;
  const Json* features = core::json_member(*body, "features");
  // A missing list is treated like a list without the feature, because the version field has
  // already identified the engine.
  if (!features || !features->is_array()) return ConnectError::TooOld;
  for (const Json& f : *features)
    if (f.is_string() && f.get<std::string>() == FEATURE) return *version;
  return ConnectError::TooOld;
}

namespace {

// A connected socket to 127.0.0.1:port within the time-out, or -1.
int connect_loopback(uint16_t port, std::chrono::milliseconds timeout) {
  // The socket starts non-blocking so that poll can bound the wait for the connection.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    int error = 0;
    socklen_t len = sizeof error;
    // A failed connection also makes the socket writable, so SO_ERROR has to be read to tell
    // success from refusal. A poll result of 0 is the time-out.
    if (r <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      ::close(fd);
      return -1;
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The socket is blocking again at this point, so that the caller's send and receive time-outs
  // take effect. The caller must close it.
  return fd;
}

}  // namespace

std::variant<std::string, ConnectError> probe_version(uint16_t port, const ProbeLimits& limits) {
  int fd = connect_loopback(port, limits.connect);
  if (fd < 0) return ConnectError::Unreachable;
  // Splits the milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. The limit
  // holds for each single send or receive, not for the whole exchange.
  timeval tv{static_cast<time_t>(limits.io.count() / 1000), static_cast<suseconds_t>((limits.io.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // HTTP/1.0 with "Connection: close" asks the server to mark the end of the body by closing,
  // which is what the receive loop waits for.
  const std::string request = "GET /api/version HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  for (size_t sent = 0; sent < request.size();) {
    // A send may take only part of the request, so the loop continues from `sent`. MSG_NOSIGNAL
    // turns a closed peer into an error return instead of a SIGPIPE that could end the program.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return ConnectError::Unreachable;
    }
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[8192];
  while (answer.size() < limits.max_bytes) {
    // The smaller size keeps the total within max_bytes; a longer answer is cut there and judged
    // as it stands.
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limits.max_bytes - answer.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    // The end, an error or the time-out: what arrived is the answer.
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return judge_version_answer(answer);
}

std::string remote_engine_url(uint16_t port, std::string_view nonce, const std::optional<std::string>& lang) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  if (lang) url += "?lang=" + *lang;
  return url + "#dnonce=" + std::string(nonce);
}

std::string connect_page_url(MenuLocale locale) {
  return "connect.html?lang=" + menulocale::tag(locale) + "&product=" + addresses::percent_encode("Quorvel") +
         "&dist=" + addresses::percent_encode("quorvel");
}

std::string connect_window_title(MenuLocale locale) {
  return locale == MenuLocale::EnUS ? "Quorvel — Connect to Remote Instance" : "Quorvel — 连接远程实例";
}

std::string remote_window_title(MenuLocale locale, uint16_t port) {
  const std::string p = std::to_string(port);
  return locale == MenuLocale::EnUS ? "Quorvel — Remote Instance (127.0.0.1:" + p + ")"
                                    : "Quorvel — 远程实例（127.0.0.1:" + p + "）";
}

void open_connect_window(Remote& remote) {
  // A successful raise ends the call before the generation changes, so a connection under way in
  // that window stays valid.
  if (remote.windows.raise()) return;
  // The generation rises before the window is created, so the new window carries a number that no
  // earlier connection attempt holds.
  const uint64_t generation = remote.app.remote_slot->with([](appstate::RemoteSlot& slot) {
    slot.generation += 1;
    slot.engine_port.reset();
    return slot.generation;
  });
  const MenuLocale locale = remote.app.menu_locale.get();
  remote.windows.create(connect_window_title(locale), connect_page_url(locale), generation);
}

std::optional<ConnectError> connect_remote(Remote& remote, const std::string& calling_window, std::string_view url) {
  if (calling_window != acl::REMOTE) return ConnectError::BadWindow;
  auto parsed = parse_remote_url(url);
  if (auto* error = std::get_if<ConnectError>(&parsed)) return *error;
  const LoginAddress address = std::get<LoginAddress>(parsed);
  // The check applies only while the shell's own engine has a known port.
  if (auto own = remote.app.engine_port->get(); own && *own == address.port) return ConnectError::IsLocalEngine;
  // Read before the probe, which may wait for its time-outs. If the window is closed meanwhile, a
  // generation read as 4 has become 5, and open_remote_window refuses the late result.
  const uint64_t generation = remote.app.remote_slot->get().generation;
  std::variant<std::string, ConnectError> version = ConnectError::Unreachable;
  try {
    version = remote.probe(address.port);
  } catch (const std::exception&) {
    // A probe that throws counts as an engine that cannot be reached.
    version = ConnectError::Unreachable;
  }
  if (auto* error = std::get_if<ConnectError>(&version)) return *error;
  std::optional<std::string> lang;
  auto config = remote.config_dir ? remote.config_dir() : std::nullopt;
  // Only a language the user chose explicitly is passed on; otherwise the URL has no lang
  // parameter. The window title uses the shell's current language in either case.
  if (auto stored = menulocale::read_menu_locale(menulocale::menu_locale_path(config)); stored && stored->explicit_choice)
    lang = menulocale::tag(stored->locale);
  const std::string title = remote_window_title(remote.app.menu_locale.get(), address.port);
  return open_remote_window(remote, generation, address.port, title,
                            remote_engine_url(address.port, address.nonce, lang));
}

std::optional<ConnectError> open_remote_window(Remote& remote, uint64_t generation, uint16_t port,
                                               const std::string& title, const std::string& address) {
  const bool current = remote.app.remote_slot->with([&](appstate::RemoteSlot& slot) {
    // The comparison and the write share one `with` call, and an outdated attempt leaves the slot
    // untouched.
    if (slot.generation != generation) return false;
    slot.engine_port = port;
    return true;
  });
  if (!current) return ConnectError::BadWindow;
  remote.windows.set_title(title);
  // The script replaces the window's current location, so the connect page gives way to the
  // engine's page in the same window.
  if (!remote.windows.eval(addresses::location_replace_script(address))) return ConnectError::BadWindow;
  return std::nullopt;
}

void on_remote_destroyed(appstate::AppState& app) {
  app.remote_slot->with([](appstate::RemoteSlot& slot) {
    // Raising the generation here makes a connect_remote still waiting on its probe end with
    // BadWindow.
    slot.generation += 1;
    slot.engine_port.reset();
  });
}

void register_commands(Remote& remote, commands::Registry& registry) {
  // The handler keeps this pointer, so `remote` must outlive the registry's use of the command.
  Remote* r = &remote;
  registry.add("connect_remote", {commands::Runs::Task,
                                  [r](const commands::Call& c) {
                                    // The calling window's label comes from the call itself, and
                                    // connect_remote refuses callers other than the remote window.
                                    auto error = connect_remote(*r, c.window, commands::text_arg(c, "url"));
                                    return error ? commands::Answer::error(code(*error)) : commands::Answer::of(nullptr);
                                  },
                                  {{"url", commands::ArgKind::Text}}});
}

}  // namespace quorvel::shell::remote
