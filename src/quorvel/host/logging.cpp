/*
 * Installs the process's log handlers and hides AI request ids in access-log lines. Records pass
 * through a masking wrapper on their way to standard error and app.log, while the export log gets
 * them directly and applies its own formatter. The wrapper works on copies, so other handlers
 * still see the record as it was logged.
 */
#include "quorvel/host/logging.h"

#include "core/makefolders.h"
#include "quorvel/base/config.h"
#include "quorvel/diag/diagnostics.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace quorvel::logging {

namespace {

// If the set-up throws, std::call_once leaves the flag unset and a later call tries again.
std::once_flag g_once;

// Applies the request-id mask to the records of the access log before the
// console and app.log see them.
class MaskingHandler : public log::Handler {
 public:
  explicit MaskingHandler(std::unique_ptr<log::Handler> inner) : inner_(std::move(inner)) {}
  void emit(const log::Record& r) override {
    // Records of other loggers go on without a copy.
    if (r.logger != "quorvel.access") return inner_->emit(r);
    log::Record copy = r;
    for (auto& a : copy.args) a.text = mask_ai_request_ids(a.text);
    // The message was rendered from the unmasked arguments, so it has to be rendered again from
    // the masked ones.
    copy.message = log::render(copy.tmpl, copy.args);
    inner_->emit(copy);
  }
  void emit_all(const std::vector<log::Record>& rs) override {
    bool any = std::any_of(rs.begin(), rs.end(), [](const log::Record& r) { return r.logger == "quorvel.access"; });
    if (!any) return inner_->emit_all(rs);
    // The batch is copied whole, so its records reach the inner handler in their order and in one
    // call.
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
      // The id ends at a slash, query, fragment, quote or white space:
      // "/api/ai/requests/ab12/events?x=1" becomes "/api/ai/requests/<rid>/events?x=1".
      while (end < out.size() && out[end] != '/' && out[end] != '?' && out[end] != '#' && out[end] != '"' &&
             !std::isspace(static_cast<unsigned char>(out[end])))
        ++end;
      if (end > start) out.replace(start, end - start, "<rid>");
      // The search resumes behind the prefix just found, so it moves forward even when the id is
      // empty and nothing was replaced.
      pos = start;
    }
  }
  return out;
}

void setup_logging(RouteRuleOf route_rule_of) {
  std::call_once(g_once, [&] {
    auto cache = config::data_path({"cache"});
    // The folder must exist before the two file handlers below are given paths in it.
    core::makefolders::make(cache);
    log::add_handler(std::make_unique<MaskingHandler>(log::stderr_handler()));
    log::add_handler(std::make_unique<MaskingHandler>(
        log::rotating_file((cache / "app.log").string(), 1000000, 3)));
    // The export log: no request-id masking, since request paths never
    // reach it.
    auto formatter = std::make_shared<diagnostics::ExportLogFormatter>(route_rule_of);
    // The lambda holds a share of the formatter, which keeps it alive as long as the handler keeps
    // the lambda.
    log::add_handler(log::rotating_file((cache / diagnostics::EXPORT_LOG_NAME).string(),
                                        diagnostics::EXPORT_LOG_MAX_BYTES, diagnostics::EXPORT_LOG_BACKUPS,
                                        [formatter](const log::Record& r) { return formatter->format(r); }));
    log::set_level(log::Level::Info);
  });
}

}  // namespace quorvel::logging
