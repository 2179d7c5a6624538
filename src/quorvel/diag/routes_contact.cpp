// The contact routes: the capability and unread count, sending a letter
// with attachments and following it, cancelling and dismissing it, the
// list of sent letters with their replies, one HTML reply as a document, a
// manual check for replies, marking read and forgetting. Every answer is
// JSON and never cached; a refusal is {error: code, code: "contact_" +
// code}. Only sending and the manual refresh reach the network.
#include "core/strutil.h"
#include "quorvel/diag/contactinbox.h"
#include "quorvel/diag/contactsend.h"
#include "quorvel/diag/diagroutes.h"
#include "quorvel/diag/routes.h"
#include "quorvel/http/app.h"

#include <functional>

namespace quorvel::diagroutes {

namespace {

// Room for a letter whose attachments sit exactly at their own cap: the extra 1048576 bytes (1
// MiB) cover the meta part and the multipart framing, which count toward the body size too.
constexpr size_t SEND_REQUEST_MAX = contactsend::MAX_TOTAL_BYTES + 1048576;
// One more than a letter may carry, so send_letter can stop copying early and still hand start a
// list that is visibly too long. Reading exactly MAX_ATTACHMENTS would drop the surplus unnoticed.
constexpr size_t FILES_READ = contactsend::MAX_ATTACHMENTS + 1;

// The bare code goes out as the error and a prefixed one as the code: "disabled" answers {error:
// "disabled", code: "contact_disabled"}.
void contact_error(http::Response& res, const std::string& code, int status) {
  send_json(res, Json{{"error", code}, {"code", "contact_" + code}}, status);
}

// Only ContactError becomes an answer here; other exceptions pass through to the caller. The
// operation runs before this returns, so handlers may capture their request and response by
// reference.
void contact_guarded(http::Response& res, const std::function<void()>& op) {
  try {
    op();
  } catch (const contactsend::ContactError& e) {
    contact_error(res, e.code(), e.status());
  }
}

// Refuses by throwing, so it has to be called inside contact_guarded.
void require_on() {
  if (!contactsend::enabled()) throw contactsend::ContactError("disabled", 404);
}

void send_letter(http::Request& req, http::Response& res) {
  require_on();
  const std::string declared = core::trim(req.header("Content-Length"));
  size_t length = 0;
  try {
    size_t used = 0;
    // A missing, unreadable or partly numeric length counts as one byte over the limit and ends in
    // the 413 below. For "12abc" stoull reads 2 of 5 characters, so used differs from the size and
    // the value 12 is not accepted.
    length = declared.empty() ? SEND_REQUEST_MAX + 1 : std::stoull(declared, &used);
    if (used != declared.size()) length = SEND_REQUEST_MAX + 1;
  } catch (...) {
    length = SEND_REQUEST_MAX + 1;
  }
  // The received size is tested as well, because the declared length is only the client's word.
  if (length > SEND_REQUEST_MAX || req.body.size() > SEND_REQUEST_MAX)
    throw contactsend::ContactError("attachments_too_large", 413);
  auto meta = req.files.find("meta");
  if (meta == req.files.end()) throw contactsend::ContactError("meta_invalid", 400);
  auto parsed = core::try_parse_json(meta->second.content);
  if (!parsed) throw contactsend::ContactError("meta_invalid", 400);
  std::vector<std::pair<std::string, std::string>> files;
  size_t total = 0;
  auto range = req.files.equal_range("file");
  // The running total is tested before each copy, so the part that crosses the cap is never added
  // to files. This refusal is 422, while an oversized request as a whole is 413.
  for (auto it = range.first; it != range.second && files.size() < FILES_READ; ++it) {
    total += it->second.content.size();
    if (total > contactsend::MAX_TOTAL_BYTES) throw contactsend::ContactError("attachments_too_large", 422);
    files.emplace_back(it->second.filename, it->second.content);
  }
  send_json(res, contactsend::start(*parsed, std::move(files)), 202);
}

}  // namespace

void register_contact_routes(http::App& app) {
  // Works without require_on, so the page can ask for the capability even while the feature is
  // off.
  app.get("/api/contact", [](http::Request&, http::Response& res) { send_json(res, contactsend::capability()); });

  app.get("/api/contact/status", [](http::Request&, http::Response& res) {
    contact_guarded(res, [&] {
      require_on();
      send_json(res, contactsend::status());
    });
  });

  app.post("/api/contact/send", [](http::Request& req, http::Response& res) {
    contact_guarded(res, [&] { send_letter(req, res); });
  });

  app.post("/api/contact/cancel", [](http::Request&, http::Response& res) { send_json(res, contactsend::cancel()); });

  app.post("/api/contact/dismiss", [](http::Request&, http::Response& res) { send_json(res, contactsend::dismiss()); });

  app.get("/api/contact/messages", [](http::Request&, http::Response& res) {
    contact_guarded(res, [&] {
      require_on();
      send_json(res, Json{{"messages", contactinbox::public_messages()}, {"unread", contactinbox::unread_count()}});
    });
  });

  app.get("/api/contact/replies/<mid>/<rid>/doc", [](http::Request& req, http::Response& res) {
    contact_guarded(res, [&] {
      require_on();
      auto doc = contactinbox::reply_doc(req.args["mid"], req.args["rid"]);
      if (!doc) throw contactsend::ContactError("not_found", 404);
      send_json(res, Json{{"doc", *doc}});
    });
  });

  app.post("/api/contact/refresh", [](http::Request&, http::Response& res) {
    contact_guarded(res, [&] {
      require_on();
      Json out = contactsend::poll_once(false);
      // Counted after the poll, so replies that it stored are included.
      out["unread"] = contactinbox::unread_count();
      send_json(res, out);
    });
  });

  app.post("/api/contact/messages/<mid>/read", [](http::Request& req, http::Response& res) {
    // Marking comes before counting, so the answer carries the new unread number.
    contactinbox::mark_read(req.args["mid"]);
    send_json(res, Json{{"unread", contactinbox::unread_count()}});
  });

  app.route("DELETE", "/api/contact/messages/<mid>", [](http::Request& req, http::Response& res) {
    contactinbox::forget(req.args["mid"]);
    send_json(res, Json{{"unread", contactinbox::unread_count()}});
  });
}

}  // namespace quorvel::diagroutes
