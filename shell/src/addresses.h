// Addresses the shell makes its windows load and judges when a page wants
// to go somewhere: the compiled pages' origin, the engine's address with
// its one-time nonce, the rescue page's address, the navigation verdict,
// and the script literal through which an address is loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::shell::addresses {

// The origin under which the shell serves its compiled pages, and only them.
constexpr const char* ASSET_SCHEME = "quorvel";
constexpr const char* ASSET_HOST = "localhost";

struct Url {
  std::string scheme;               // lower case
  std::optional<std::string> host;  // lower case; none without an authority
  std::optional<uint32_t> port;     // only when written
  std::string path;                 // "/" for an empty path under http(s)
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// A small RFC 3986 reader; nothing when the text has no scheme or a
// malformed authority (a port that is not decimal or above 65535).
std::optional<Url> parse_url(std::string_view text);

// Every byte of the UTF-8 text but ASCII letters and digits as "%XX".
std::string percent_encode(std::string_view text);

// quorvel://localhost/<page>, page being e.g. "splash.html?lang=zh-CN".
std::string local_page(std::string_view page_and_query);

struct EngineQuery {
  std::optional<std::string> open;    // a stem
  std::optional<std::string> pick;    // a script, only without `open`
  std::optional<std::string> native;  // a hand-off id
  std::optional<std::string> lang;    // "zh-CN" or "en-US", only after an explicit choice
};

// "http://127.0.0.1:" port "/" [query] "#dnonce=" nonce.
std::string engine_url(uint16_t port, const EngineQuery& query, std::string_view nonce);

// The rescue page with its message, log text and language.
std::string rescue_page(std::string_view message, std::string_view log, bool english);

enum class Navigation { Allow, External, Deny };
// The verdict on an address for a window that may load the engine on
// `port` (none: no engine address at all).
Navigation classify_navigation(std::string_view url, std::optional<uint16_t> port);

// The text as a JSON string literal; "''" when it cannot be encoded (not UTF-8).
std::string js_string_literal(std::string_view text);
// "window.location.replace(<literal>)".
std::string location_replace_script(std::string_view url);
// The script that sends the main window to an engine's page as a new
// document: when the window already shows that address (an engine started
// again on its remembered port), replacing it would only change the
// fragment and load nothing, so the page is then reloaded at the new address.
std::string engine_page_script(std::string_view url);

}  // namespace quorvel::shell::addresses
