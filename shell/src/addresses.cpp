/*
 * Builds the addresses the shell's windows load and decides what becomes of an address a page
 * wants to go to. classify_navigation rests on parse_url, which splits text into a lower-case
 * scheme and host, a numeric port, path, query and fragment. In the other direction, engine_url
 * and rescue_page pass free text through percent_encode, and the script builders quote a finished
 * address with js_string_literal. No function here keeps state, so they can be called in whatever
 * order.
 */
#include "addresses.h"

#include "core/json.h"
#include "core/strutil.h"

namespace quorvel::shell::addresses {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<Url> parse_url(std::string_view s) {
  Url u;
  size_t colon = s.find(':');
  // The tests run left to right, so s[0] is read after a colon has been found at index 1 or later,
  // which means the text is not empty.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(s[0])) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  u.scheme = core::to_lower_ascii(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  // The fragment is cut off before the query, because a '?' behind the '#' belongs to the
  // fragment: "a:b#c?d" has the fragment "c?d" and no query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // What stands before the last '@' is user information and is dropped, so that the verdict
    // compares the real host: "u@host:80" leaves "host:80".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority, port;
    // A bracketed IPv6 host has colons of its own, so the port is looked for behind the ']':
    // "[::1]:9" gives the host "[::1]", brackets kept, and port 9.
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        port = after.substr(1);
        if (port.empty()) port = {};
      }
    } else if (size_t pc = authority.rfind(':'); pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
    }
    if (!port.empty()) {
      uint32_t n = 0;
      for (char c : port) {
        if (!is_digit(c)) return std::nullopt;
        n = n * 10 + static_cast<uint32_t>(c - '0');
        // Tested after each digit, so n is at most 65535 before the next one is added and cannot
        // overflow 32 bits.
        if (n > 65535) return std::nullopt;
      }
      u.port = n;
    }
    u.host = core::to_lower_ascii(host);
  }
  u.path = std::string(rest);
  // classify_navigation compares the path with "/", so an engine address written without the slash
  // must get one here.
  if (u.path.empty() && u.host && (u.scheme == "http" || u.scheme == "https")) u.path = "/";
  return u;
}

std::string percent_encode(std::string_view text) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte above 127 gives a table index from 8 to 15 and not a negative one:
  // 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string local_page(std::string_view page_and_query) {
  return std::string(ASSET_SCHEME) + "://" + ASSET_HOST + "/" + std::string(page_and_query);
}

std::string engine_url(uint16_t port, const EngineQuery& q, std::string_view nonce) {
  std::vector<std::string> parts;
  if (q.open) parts.push_back("open=" + percent_encode(*q.open));
  else if (q.pick) parts.push_back("pick=" + percent_encode(*q.pick));
  if (q.native) parts.push_back("native=" + percent_encode(*q.native));
  if (q.lang) parts.push_back("lang=" + *q.lang);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  if (!parts.empty()) url += "?" + core::join(parts, "&");
  return url + "#dnonce=" + std::string(nonce);
}

std::string rescue_page(std::string_view message, std::string_view log, bool english) {
  return local_page("error.html?msg=" + percent_encode(message) + "&log=" + percent_encode(log) +
                    "&lang=" + (english ? "en-US" : "zh-CN"));
}

Navigation classify_navigation(std::string_view url, std::optional<uint16_t> port) {
  auto u = parse_url(url);
  if (!u) return Navigation::Deny;
  if (u->scheme == ASSET_SCHEME) return u->host && *u->host == ASSET_HOST ? Navigation::Allow : Navigation::Deny;
  if (u->scheme == "http" && u->host && *u->host == "127.0.0.1")
    return port && u->port && *u->port == *port && u->path == "/" ? Navigation::Allow : Navigation::Deny;
  if (u->scheme == "https" || u->scheme == "mailto" || (u->scheme == "http" && u->host)) return Navigation::External;
  return Navigation::Deny;
}

std::string js_string_literal(std::string_view text) {
  if (!core::is_utf8(text)) return "''";
  return core::json_quote(text);
}

std::string location_replace_script(std::string_view url) {
  return "window.location.replace(" + js_string_literal(url) + ")";
}

std::string engine_page_script(std::string_view url) {
  return "(function (u) { var same = window.location.href.split('#')[0] === u.split('#')[0]; "
         "window.location.replace(u); if (same) window.location.reload(); })(" +
         js_string_literal(url) + ")";
}

}  // namespace quorvel::shell::addresses
