/*
 * Answers questions about model vendors from a JSON catalogue and fetches the model list of an
 * endpoint with the user's key. The catalogue is read again at each lookup, strictly through
 * load_vendors, which throws, or quietly for the effort origins, where an unreadable file means no
 * answer. live_models ties the network side together: it checks the address, looks in a cache
 * file, fetches on a miss and rewrites the file. One mutex guards the test path override and
 * another the cache file; neither is held during a request.
 */
#include "quorvel/ai/connections/catalog.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/httpsclient.h"
#include "quorvel/base/locate.h"
#include "quorvel/base/logsafe.h"
#include "quorvel/base/netpolicy.h"
#include "quorvel/base/tlstrust.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <span>
#include <system_error>

namespace quorvel::ai_catalog {

namespace {

constexpr const char* LOGGER = "quorvel.ai_catalog";
// The fixed salt of the model-cache fingerprint (23 ASCII bytes).
constexpr std::string_view FINGERPRINT_SALT = "quorvel-models-cache-v1";
static_assert(FINGERPRINT_SALT.size() == 23);

std::mutex g_path_lock;
std::optional<fs::path> g_path_override;
// Covers the reading of the cache file and the whole read, change and write sequence in
// live_models, so two threads cannot lose each other's entries. It does not reach other processes.
std::mutex g_cache_lock;

// A Python-style repr of a text: single quotes unless the text holds one
// and no double quote.
std::string py_repr(const std::string& s) {
  // For example, it's is given in double quotes with nothing escaped, while a text holding both
  // kinds of quote gets single quotes and a backslash before each apostrophe.
  const bool dq = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
  const char q = dq ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == q) out += std::string("\\") + q;
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else out.push_back(c);
  }
  out.push_back(q);
  return out;
}

// Recurses into arrays, so a list of "low" and null reads ['low', None]. Numbers and objects keep
// their JSON form.
std::string py_repr(const Json& v) {
  if (v.is_string()) return py_repr(v.get<std::string>());
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + py_repr(v[i]);
    return out + "]";
  }
  return v.dump();
}

std::string normalise_address(std::string_view url) {
  std::string s = core::trim(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return core::to_lower_ascii(s);
}

// Keeps the letter case, because the result is requested and a server may treat paths as
// case-sensitive.
std::string strip_slashes(std::string_view url) {
  std::string s = core::trim(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The catalogue parsed, or nothing when it cannot be read or parsed.
std::optional<Json> parse_quietly() {
  auto text = atomicio::try_read_file(catalog_path());
  if (!text) return std::nullopt;
  return core::try_parse_json(*text);
}

// An agent not listed here gets an empty set, which makes checked_support refuse any effort named
// for it.
std::span<const std::string_view> allowed_efforts(std::string_view agent) {
  if (agent == "claude") return CLAUDE_EFFORTS;
  if (agent == "codex") return CODEX_EFFORTS;
  return {};
}

// A support read from the catalogue, checked for the agent.
EffortSupport checked_support(std::string_view agent, const Json& efforts, const Json& def, const std::string& owner) {
  // Anything but an array fails, and so does an array with one unknown effort; an empty array
  // passes. A default must be one of the listed efforts, so a default beside an empty list throws
  // as well.
  auto allowed = allowed_efforts(agent);
  bool ok = efforts.is_array();
  if (ok)
    for (const auto& e : efforts)
      if (!e.is_string() || std::find(allowed.begin(), allowed.end(), e.get<std::string>()) == allowed.end()) ok = false;
  if (!ok) throw CatalogError(owner + " 的 efforts 不合法: " + py_repr(efforts));
  EffortSupport s;
  for (const auto& e : efforts) s.efforts.push_back(e.get<std::string>());
  if (!def.is_null()) {
    if (!def.is_string() || std::find(s.efforts.begin(), s.efforts.end(), def.get<std::string>()) == s.efforts.end())
      throw CatalogError(owner + " 的默认档位不在 efforts 里: " + py_repr(def));
    s.default_effort = def.get<std::string>();
  }
  if (s.efforts.empty()) s.default_effort.reset();
  return s;
}


// Makes dotted and dashed version numbers equal: " Model-4.5 " and "model-4-5" both give
// "model-4-5". Rule prefixes go through the same function, so either spelling works in the
// catalogue.
std::string model_key(std::string_view model) {
  std::string s = core::to_lower_ascii(core::trim(model));
  std::replace(s.begin(), s.end(), '.', '-');
  return s;
}

// ------------------------------------------------------------ requests

// One GET with the key headers; every status is an answer. Throws
// netpolicy::PlainHttpRefused for a plain host no longer allowed and the
// client's failures for transport trouble.
httpsclient::Response get_with_key(const std::string& url, const std::string& key) {
  const long timeout_ms = static_cast<long>(TIMEOUT_S * 1000);
  auto parts = netpolicy::split_url(url);
  const bool plain = parts && parts->scheme == "http";
  httpsclient::Request req;
  // Has to come before the other fields are set, since it replaces the whole request.
  if (plain) req = netpolicy::pinned_connection(url, timeout_ms).request;
  req.method = "GET";
  req.url = url;
  req.timeout_ms = timeout_ms;
  // A redirect is handed back as an ordinary answer, so the key headers go to no address but the
  // one asked for. fetch_models then reports its 3xx status as bad_response.
  req.follow_redirects = false;
  req.any_status = true;
  req.https_only = !plain;
  req.no_proxy = plain;
  // One byte above the limit, so that fetch_models can tell a body that is too long from one that
  // just fits.
  req.max_body = MAX_BODY_BYTES + 1;
  // The key goes out in two forms because services differ in which header they read.
  req.headers.push_back({"x-api-key", key});
  req.headers.push_back({"Authorization", "Bearer " + key});
  req.headers.push_back({"anthropic-version", "2023-06-01"});
  req.headers.push_back({"Accept", "application/json"});
  if (plain) return httpsclient::perform(req);
  return tlstrust::https_handler(tlstrust::client_context()).perform(std::move(req));
}

// Looks at the transport error's own type and its root kind first, then at the root cause of any
// other exception, since a timeout may be wrapped in a more general failure.
bool is_timeout(const std::exception& e) {
  static const std::set<std::string> kinds = {"TimeoutError", "SocketTimeout"};
  if (auto* t = dynamic_cast<const httpsclient::TransportError*>(&e))
    if (kinds.count(t->type_name()) || kinds.count(t->root_kind())) return true;
  return kinds.count(tlstrust::root_cause(e)) > 0;
}

enum class BodyKind { Html, Json, Other };

// Judges by content, not by the content type header. A first non-blank "<" settles it as Html,
// which no JSON text can start with; an empty body is Other.
BodyKind body_kind(const std::string& body) {
  for (char c : body) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    if (c == '<') return BodyKind::Html;
    break;
  }
  if (core::is_valid_utf8(body) && core::try_parse_json(body)) return BodyKind::Json;
  return BodyKind::Other;
}

// ------------------------------------------------------------ the cache

Json read_cache() {
  // A missing, unparsable or non-object file counts as an empty cache, so damage costs a new fetch
  // and the next write replaces the file.
  auto text = atomicio::try_read_file(cache_path());
  if (!text) return Json::object();
  auto parsed = core::try_parse_json(*text);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

// Written beside the file under a fresh name, then renamed over it.
void write_cache(const Json& cache) {
  // The temporary file is in the target's own folder because rename replaces a file atomically
  // only within one file system. A reader sees the old text or the new one, not a part.
  const fs::path target = cache_path();
  core::makefolders::make(target.parent_path());
  const fs::path tmp = target.parent_path() / (".ai_models_cache." + core::random_hex(6) + ".tmp");
  const std::string text = atomicio::dumps_json(cache);
  // O_EXCL and O_NOFOLLOW make the open fail if the name exists, even as a link, and the mode
  // keeps the file to its owner.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cache temp");
  size_t off = 0;
  bool ok = true;
  // write may take only part of the text or be interrupted by a signal, so the loop goes on from
  // the offset reached.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // close stands first in the expression so that the descriptor is released after a failed write
  // too; a failed close also counts as a failed write.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::system_error(errno ? errno : EIO, std::generic_category(), "cache write");
  }
}

bool fresh_entry(const Json& entry, double now) {
  if (!entry.is_object()) return false;
  auto ts = entry.find("ts");
  if (ts == entry.end() || !ts->is_number() || ts->is_boolean()) return false;
  // A stamp in the future is not fresh: with ts 1000 and now 990 the age is -10. This can happen
  // when the clock is set back.
  const double age = now - ts->get<double>();
  return age >= 0 && age < CACHE_TTL_S;
}

Json answer(const std::vector<std::string>& models, const char* source, const std::optional<std::string>& reason) {
  return Json{{"models", models}, {"source", source}, {"reason", reason ? Json(*reason) : Json(nullptr)}};
}

}  // namespace

// ------------------------------------------------------------ catalogue

fs::path catalog_path() {
  std::lock_guard<std::mutex> g(g_path_lock);
  if (g_path_override) return *g_path_override;
  return locate::shipped_resource("ai_catalog.json");
}

// Passing nothing brings the shipped catalogue back.
void set_catalog_path_for_tests(const std::optional<fs::path>& path) {
  std::lock_guard<std::mutex> g(g_path_lock);
  g_path_override = path;
}

// One bad row refuses the whole catalogue. For the required fields only their presence is checked,
// not their type, which is why the lookups below test is_string before they read a text.
Json load_vendors(const std::optional<fs::path>& path) {
  const fs::path file = path ? *path : catalog_path();
  Json doc;
  try {
    std::string text = atomicio::read_file(file);
    if (!core::is_valid_utf8(text)) throw std::runtime_error("not UTF-8");
    doc = core::parse_json(text);
  } catch (const std::exception& e) {
    throw CatalogError("厂商目录读不出来: " + file.filename().string() + ": " + e.what());
  }
  if (!doc.is_object() || !doc.contains("vendors") || !doc["vendors"].is_array() || doc["vendors"].empty())
    throw CatalogError("厂商目录没有 vendors 列表");
  for (const auto& row : doc["vendors"])
    if (!row.is_object()) throw CatalogError("厂商目录里有非对象的行");
  for (const auto& row : doc["vendors"]) {
    Json missing = Json::array();
    for (auto f : REQUIRED_FIELDS)
      if (!row.contains(std::string(f))) missing.push_back(std::string(f));
    if (!missing.empty()) {
      const Json id = row.contains("id") ? row["id"] : Json(nullptr);
      throw CatalogError("厂商 " + py_repr(id) + " 缺字段: " + py_repr(missing));
    }
  }
  return doc["vendors"];
}

Json presets() {
  Json out = Json::array();
  for (const auto& row : load_vendors()) {
    // Only an explicit false hides a row; a missing or non-boolean value leaves it in.
    if (row.contains("preset") && row["preset"].is_boolean() && !row["preset"].get<bool>()) continue;
    Json p = Json::object();
    p["id"] = row["id"];
    p["label"] = row["brand"];
    p["label_key"] = row["label_key"];
    p["icon_key"] = row["icon_key"];
    p["agent"] = row["agent"];
    p["region"] = row["region"];
    p["base_url"] = row["base_url"];
    p["key_url"] = row["key_url"];
    p["models"] = row["models_hint"];
    p["oauth"] = row["oauth"];
    p["source"] = row["source"];
    // Left out when null or empty, so a reader of the preset can test for presence alone.
    for (const char* opt : {"key_hint_key", "wire_api"}) {
      auto it = row.find(opt);
      if (it != row.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty()))
        p[opt] = *it;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Searches the presets, not the raw rows, so a vendor with preset set to false is not found here.
Json preset(std::string_view id) {
  for (const auto& p : presets())
    if (p["id"].is_string() && p["id"].get<std::string>() == id) return p;
  return nullptr;
}

// A matching row whose icon is not a string does not end the search; a later match or the generic
// icon is used.
std::string icon_for(std::string_view agent, std::string_view base_url) {
  const std::string want = normalise_address(base_url);
  for (const auto& row : load_vendors()) {
    if (!row["agent"].is_string() || row["agent"].get<std::string>() != agent) continue;
    if (!row["base_url"].is_string() || normalise_address(row["base_url"].get<std::string>()) != want) continue;
    if (row["icon_key"].is_string()) return row["icon_key"].get<std::string>();
  }
  return GENERIC_ICON_KEY;
}

bool is_effort_origin(std::string_view agent, std::string_view base_url) {
  auto origin = origin_of(base_url);
  if (!origin) return false;
  auto doc = parse_quietly();
  if (!doc || !doc->is_object()) return false;
  const Json& entries = core::json_at(*doc, "effort_origins");
  if (!entries.is_array()) return false;
  for (const auto& e : entries) {
    if (!e.is_object() || core::json_str(e, "agent") != agent) continue;
    if (origin_of(core::json_str(e, "origin")) == origin) return true;
  }
  return false;
}

// Looks first for a vendor row with this agent and exact address, then for an effort_origins entry
// with the same origin. Finding nothing gives an empty support, while a malformed entry that does
// match throws CatalogError.
EffortSupport effort_support(std::string_view agent, std::string_view base_url, const std::optional<std::string>& model) {
  const std::string want = normalise_address(base_url);
  if (want.empty()) return {};
  for (const auto& row : load_vendors()) {
    if (core::json_str(row, "agent") != agent) continue;
    if (!row["base_url"].is_string() || normalise_address(row["base_url"].get<std::string>()) != want) continue;
    const Json& efforts = core::json_at(row, "efforts");
    // A vendor row without efforts is passed over, not taken as "none", so the origin entries can
    // still answer.
    if (!efforts.is_array() || efforts.empty()) continue;
    return checked_support(agent, efforts, core::json_at(row, "default_effort"),
                           row["id"].is_string() ? row["id"].get<std::string>() : row["id"].dump());
  }
  auto doc = parse_quietly();
  if (!doc || !doc->is_object()) return {};
  const Json& entries = core::json_at(*doc, "effort_origins");
  if (!entries.is_array()) return {};
  auto origin = origin_of(base_url);
  if (!origin) return {};
  for (const auto& e : entries) {
    if (!e.is_object() || core::json_str(e, "agent") != agent) continue;
    const std::string entry_origin = core::json_str(e, "origin");
    if (origin_of(entry_origin) != origin) continue;
    const Json& rules = core::json_at(e, "models");
    // Without a list of model rules the entry's own efforts hold for every model at that origin.
    // With rules, the model must be known.
    if (!rules.is_array()) return checked_support(agent, core::json_at(e, "efforts"), core::json_at(e, "default"), entry_origin);
    if (!model) return {};
    const std::string m = model_key(*model);
    // The first matching prefix wins, so order matters: for model "m-1.5-x" a rule "m-1" placed
    // before "m-1.5" is the one applied. An empty prefix is skipped, as it would match everything.
    for (const auto& rule : rules) {
      if (!rule.is_object()) continue;
      const std::string prefix = model_key(core::json_str(rule, "prefix"));
      if (prefix.empty() || !core::starts_with(m, prefix)) continue;
      return checked_support(agent, core::json_at(rule, "efforts"), core::json_at(rule, "default"),
                             entry_origin + " " + core::json_str(rule, "prefix"));
    }
    // The first entry for the origin is final, even when none of its rules fits.
    return {};
  }
  return {};
}

std::vector<std::string> efforts_for(std::string_view agent, std::string_view base_url,
                                     const std::optional<std::string>& model) {
  return effort_support(agent, base_url, model).efforts;
}

// ------------------------------------------------------------ addresses

std::optional<std::string> url_refusal(std::string_view base_url) {
  // Nothing means the address may be used; otherwise the result is a reason code that fetch_models
  // and live_models pass on.
  auto parts = netpolicy::split_url(core::trim(base_url));
  if (!parts || parts->host.empty()) return "bad_response";
  if (parts->scheme == "https") return std::nullopt;
  if (parts->scheme == "http") {
    if (netpolicy::plain_http_allowed(parts->host)) return std::nullopt;
    return "insecure_url";
  }
  return "bad_response";
}

std::optional<Origin> origin_of(std::string_view url) {
  auto parts = netpolicy::split_url(core::trim(url));
  if (!parts || parts->host.empty()) return std::nullopt;
  const std::string scheme = core::to_lower_ascii(parts->scheme);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  Origin o;
  o.scheme = scheme;
  o.host = core::to_lower_ascii(parts->host);
  // Fills in the scheme's usual port, so an address that spells out 443 for https equals one that
  // leaves it out.
  o.port = parts->port.value_or(scheme == "http" ? 80 : 443);
  return o;
}

std::string models_url(std::string_view base_url) {
  const std::string s = strip_slashes(base_url);
  if (core::ends_with(s, "/v1")) return s + "/models";
  return s + "/v1/models";
}

std::string api_root_fix(std::string_view base_url, std::string_view key_in) {
  const std::string base = strip_slashes(base_url);
  const std::string key = core::trim(key_in);
  if (base.empty() || key.empty() || url_refusal(base)) return ROOT_OK;
  if (core::ends_with(core::to_lower_ascii(base), "/v1")) return ROOT_OK;
  auto probe = [&](const std::string& url) -> std::optional<BodyKind> {
    try {
      auto resp = get_with_key(url, key);
      return body_kind(resp.body);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  auto first = probe(base + "/models");
  if (!first) return ROOT_UNKNOWN;
  if (*first != BodyKind::Html) return ROOT_OK;
  auto second = probe(base + "/v1/models");
  if (!second) return ROOT_UNKNOWN;
  if (*second == BodyKind::Json) return base + "/v1";
  return ROOT_OK;
}

// An absent reason means success, even when the list is empty.
Fetched fetch_models(std::string_view base_url, std::string_view key_in) {
  const std::string base = core::trim(base_url);
  const std::string key = core::trim(key_in);
  if (base.empty() || key.empty()) return {{}, "no_key"};
  if (auto refusal = url_refusal(base)) return {{}, refusal};
  httpsclient::Response resp;
  try {
    resp = get_with_key(models_url(base), key);
  } catch (const netpolicy::PlainHttpRefused&) {
    return {{}, "insecure_url"};
  } catch (const std::exception& e) {
    return {{}, is_timeout(e) ? "timeout" : "network"};
  }
  if (resp.status == 401 || resp.status == 403) return {{}, "unauthorized"};
  if (resp.status < 200 || resp.status >= 300) return {{}, "bad_response"};
  if (resp.body.size() > MAX_BODY_BYTES || !core::is_valid_utf8(resp.body)) return {{}, "bad_response"};
  auto doc = core::try_parse_json(resp.body);
  if (!doc) return {{}, "bad_response"};
  const Json* list = nullptr;
  if (doc->is_object()) {
    auto data = doc->find("data");
    // A null "data" falls through to "models". A bare array at the top level is refused.
    if (data != doc->end() && !data->is_null()) list = &*data;
    else if (doc->contains("models")) list = &(*doc)["models"];
  }
  if (!list || !list->is_array()) return {{}, "bad_response"};
  Fetched out;
  std::set<std::string> seen;
  for (const auto& item : *list) {
    const Json* name = &item;
    if (item.is_object()) {
      auto id = item.find("id");
      if (id == item.end()) continue;
      name = &*id;
    }
    if (!name->is_string()) continue;
    std::string n = core::trim(name->get<std::string>());
    // Duplicates are judged after trimming, and the first one keeps its place in the order.
    if (n.empty() || !seen.insert(n).second) continue;
    out.models.push_back(std::move(n));
    if (out.models.size() >= MAX_MODELS) break;
  }
  return out;
}

std::string key_fingerprint(std::string_view key) {
  // Trimmed so that stray blanks do not change the result. The 32-byte digest becomes 64 hex
  // digits, of which 12 (48 bits) are kept. Changing the salt or the iteration count makes
  // existing cache entries unreachable.
  const std::string k = core::trim(key);
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(k.data(), static_cast<int>(k.size()), reinterpret_cast<const unsigned char*>(FINGERPRINT_SALT.data()),
                    static_cast<int>(FINGERPRINT_SALT.size()), FINGERPRINT_ITERATIONS, EVP_sha256(), sizeof out, out);
  return core::to_hex(std::string_view(reinterpret_cast<const char*>(out), sizeof out)).substr(0, 12);
}

fs::path cache_path() { return config::data_path({CACHE_FILE}); }

Json live_models(std::string_view endpoint_id, std::string_view base_url, std::string_view key_in, bool refresh) {
  const std::string base = core::trim(base_url);
  const std::string key = core::trim(key_in);
  if (base.empty() || key.empty()) return answer({}, "none", "no_key");
  if (auto refusal = url_refusal(base)) return answer({}, "none", refusal);
  // Holds the fingerprint in place of the key, so the key itself is not written to the file. A new
  // address or key misses the old entry.
  const std::string cache_key =
      std::string(endpoint_id) + "|" + strip_slashes(base) + "|" + key_fingerprint(key);
  if (!refresh) {
    // The lock ends with this block, before the fetch, so a slow endpoint does not hold up other
    // lookups. Two threads that miss together may both fetch.
    std::lock_guard<std::mutex> g(g_cache_lock);
    Json cache = read_cache();
    auto it = cache.find(cache_key);
    if (it != cache.end() && fresh_entry(*it, core::now_seconds()) && (*it)["models"].is_array()) {
      std::vector<std::string> models;
      for (const auto& m : (*it)["models"])
        if (m.is_string()) models.push_back(m.get<std::string>());
      return answer(models, "cache", std::nullopt);
    }
  }
  Fetched got = fetch_models(base, key);
  // A failure is not cached, so the next call asks the endpoint again.
  if (got.reason) {
    log::info(LOGGER, "型号列表获取失败: endpoint=%s reason=%s", std::string(endpoint_id),
              logsafe::known(*got.reason, REASONS));
    return answer({}, "none", got.reason);
  }
  {
    std::lock_guard<std::mutex> g(g_cache_lock);
    const double now = core::now_seconds();
    // Read again because another thread may have stored its entry during the fetch. Expired
    // entries are dropped here, which keeps the file from growing with old keys.
    Json cache = read_cache();
    Json kept = Json::object();
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      const Json& ts = core::json_at(it.value(), "ts");
      if (ts.is_number() && now - ts.get<double>() < CACHE_TTL_S) kept[it.key()] = it.value();
    }
    kept[cache_key] = Json{{"ts", now}, {"models", got.models}};
    // A failed write costs only the cache entry; the fetched models are still returned.
    try {
      write_cache(kept);
    } catch (const std::exception&) {
      log::warning(LOGGER, "型号缓存写不进去，下次重新获取");
    }
  }
  return answer(got.models, "live", std::nullopt);
}

}  // namespace quorvel::ai_catalog
