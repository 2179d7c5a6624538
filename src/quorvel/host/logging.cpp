#include "quorvel/host/logging.h"

#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace quorvel::logging {

namespace {

std::once_flag g_once;

// Applies the request-id mask to the records of the access log before the
// console and app.log see them.
class MaskingHandler : public log::Handler {
 public:
  explicit MaskingHandler(std::unique_ptr<log::Handler> inner) : inner_(std::move(inner)) {}
  void emit(const log::Record& r) override {
    if (r.logger != "quorvel.access") return inner_->emit(r);
    log::Record copy = r;
    for (auto& a : copy.args) a.text = mask_ai_request_ids(a.text);
    copy.message = log::render(copy.tmpl, copy.args);
    inner_->emit(copy);
  }
  void emit_all(const std::vector<log::Record>& rs) override {
    bool any = std::any_of(rs.begin(), rs.end(), [](const log::Record& r) { return r.logger == "quorvel.access"; });
    if (!any) return inner_->emit_all(rs);
    std::vector<log::Record> copies = rs;
    for (auto& c : copies) {
      if (c.logger != "quorvel.access") continue;
      for (auto& a : c.args) a.text = mask_ai_request_ids(a.text);
      c.message = log::render(c.tmpl, c.args);
    }
    inner_->emit_all(copies);
  }

 private:
  std::unique_ptr<log::Handler> inner_;
};

}  // namespace

std::string mask_ai_request_ids(const std::string& text) {
  std::string out = text;
  for (const std::string prefix : {"/api/ai/requests/", "/api/ai/drafts/pending/"}) {
    size_t pos = 0;
    while ((pos = out.find(prefix, pos)) != std::string::npos) {
      size_t start = pos + prefix.size();
      size_t end = start;
      while (end < out.size() && out[end] != '/' && out[end] != '?' && out[end] != '#' && out[end] != '"' &&
             !std::isspace(static_cast<unsigned char>(out[end])))
        ++end;
      if (end > start) out.replace(start, end - start, "<rid>");
      pos = start;
    }
  }
  return out;
}

std::string diagnostics_line(const log::Record& r, const RouteRuleOf& route_rule_of) {
  log::Record d = r;
  d.args.clear();
  // Marked arguments as they are, every other one hashed.
  for (const auto& a : r.args) d.args.emplace_back(a.plain() ? a.text : "h:" + core::sha256_hex(a.text).substr(0, 12));
  if (r.logger == "quorvel.access" && r.args.size() >= 3) {
    // Arguments: method (marked when it is a known method), path, status.
    // The path is shown as the router's rule that serves it, the query
    // never reaching this log; a path no rule serves stays hashed.
    const std::string path = r.args[1].text.substr(0, r.args[1].text.find('?'));
    std::optional<std::string> rule = route_rule_of ? route_rule_of(r.args[0].text, path) : std::nullopt;
    d.args[1] = log::Arg(rule ? *rule : "path:" + core::sha256_hex(path).substr(0, 12));
  } else if (!core::starts_with(r.logger, "quorvel")) {
    d.tmpl = "…";
    d.args.clear();
  }
  d.message = log::render(d.tmpl, d.args);
  return log::format_line(d);
}

void setup_logging(RouteRuleOf route_rule_of) {
  std::call_once(g_once, [&] {
    auto cache = config::data_path({"cache"});
    std::filesystem::create_directories(cache);
    log::add_handler(std::make_unique<MaskingHandler>(log::stderr_handler()));
    log::add_handler(std::make_unique<MaskingHandler>(
        log::rotating_file((cache / "app.log").string(), 1000000, 3)));
    log::add_handler(log::rotating_file((cache / "diagnostics.log").string(), 1000000, 1,
                                        [route_rule_of](const log::Record& r) {
                                          return diagnostics_line(r, route_rule_of);
                                        }));
    log::set_level(log::Level::Info);
  });
}

}  // namespace quorvel::logging
