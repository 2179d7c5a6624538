// The contact reply poller: one pass asks for the replies of every open
// letter with its reply token and stores them, with the images of HTML
// replies, in the contact inbox. A pass with no letter to ask about makes
// no request. Passes are serialised by the poll lock; the inbox lock is
// taken per inbox call inside it, never around a request.
#include "quorvel/diag/contactsend.h"

#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/base/logsafe.h"
#include "quorvel/diag/contactinbox.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

namespace quorvel::contactsend {

namespace {

constexpr const char* POLL_LOGGER = "quorvel.contactsend";

std::mutex& poll_mu() {
  static std::mutex m;
  return m;
}
// Holds the start time of the last pass that got past the throttle test in poll_once. It is empty
// until then, so the first unforced pass is not throttled.
std::optional<std::chrono::steady_clock::time_point> g_last_pass;  // under poll_mu
std::atomic<bool> g_poller_started{false};

// One Budget is created per pass and handed from letter to letter. requests goes down by one for
// each image fetch_images asks for; asking for a letter's replies leaves it as it is.
struct Budget {
  long long bytes = PASS_BYTES;
  int requests = PASS_REQUESTS;
};

void log_pass(const std::string& result) {
  log::info(POLL_LOGGER, "联系作者: 阶段=%s 结果=%s", logsafe::known("poll", {"poll"}),
            logsafe::known(result, {"ok", "network"}));
}

void record_error(const std::string& mid, const std::string& code) {
  log::warning(POLL_LOGGER, "联系作者: 取回信失败 (%s, %s)", mid,
               logsafe::known(code, {"too_large", "bad_response"}));
  contactinbox::set_poll_error(mid, code);
}

// A stored letter keeps only a route label, so the target is looked up again among the current
// routes and the first match wins. With no match the result is empty and failover starts at the
// first route.
std::optional<Target> target_of(const std::vector<Target>& routes, const std::string& label) {
  for (const Target& t : routes)
    if (route_label(t) == label) return t;
  return std::nullopt;
}

// Drops parameters and case so the type can be compared as a plain string: "Image/PNG; q=1"
// becomes "image/png". Without a semicolon the whole header is used.
std::string media_type(const std::string& header) {
  return core::to_lower_ascii(core::trim(header.substr(0, header.find(';'))));
}

// The missing images of one letter; false ends the pass.
bool fetch_images(const std::vector<Target>& routes, const Json& record, Budget& budget) {
  const std::string mid = record["message_id"];
  const std::string token = record["reply_token"];
  const auto preferred = target_of(routes, record["route"].get<std::string>());
  for (const contactinbox::PendingAsset& p : contactinbox::pending_assets(mid)) {
    // Running out of budget returns true, not false: this letter's other images are left, but
    // poll_once still asks for the replies of the next letters.
    if (budget.requests <= 0 || budget.bytes <= 0 || budget.bytes < p.size) return true;
    if (!contactinbox::quota_allows(mid, p.reply_id, p.n, p.size)) {
      contactinbox::mark_asset_skipped(mid, p.reply_id, p.n, "quota");
      continue;
    }
    --budget.requests;
    const size_t cap = static_cast<size_t>(std::min<long long>(contactinbox::MAX_ASSET_BYTES, budget.bytes)) + 1;
    const std::string path = "/v1/messages/" + mid + "/replies/" + p.reply_id + "/assets/" + std::to_string(p.n);
    Routed r;
    try {
      r = failover(
          routes, preferred,
          [&](const Target& t) {
            return service_request(t, path, nullptr, IMAGE_TIMEOUT_S,
                                   {{"Accept", "image/*"}, {"Authorization", "Bearer " + token}}, cap);
          },
          &budget.bytes);
    } catch (const diagsend::SendFailure&) {
      return false;
    }
    const diagsend::Answer& a = r.answer;
    // A 429 ends the whole pass, since the next letter would go to the same service. Other
    // refusals cost only this image.
    if (a.status == 429) return false;
    if (a.status != 200) continue;
    // The image is stored only if its type, exact byte count and leading bytes all agree with what
    // the reply announced. On a mismatch it is neither saved nor marked as skipped.
    if (media_type(a.header("content-type")) != p.content_type || static_cast<long long>(a.body.size()) != p.size ||
        p.size > contactinbox::MAX_ASSET_BYTES || !magic_ok(p.content_type, a.body))
      continue;
    contactinbox::save_asset(mid, p.reply_id, p.n, a.body);
  }
  return true;
}

// One letter; false ends the pass.
bool poll_letter(const std::vector<Target>& routes, const Json& record, Budget& budget) {
  const std::string mid = record["message_id"];
  const std::string token = record["reply_token"];
  Routed r;
  try {
    // The size limit passed here is one byte above REPLIES_MAX_BYTES, which leaves room for the
    // test below to see an answer that is too long.
    r = failover(routes, target_of(routes, record["route"].get<std::string>()), [&](const Target& t) {
      return service_request(t, "/v1/messages/" + mid + "/replies", nullptr, REPLIES_TIMEOUT_S,
                             {{"Authorization", "Bearer " + token}}, REPLIES_MAX_BYTES + 1);
    });
  } catch (const diagsend::SendFailure&) {
    log_pass("network");
    return false;
  }
  const diagsend::Answer& a = r.answer;
  if (a.status == 429) return false;
  // Any other refusal skips just this letter, records no error for it and lets the pass go on.
  if (a.status != 200) return true;
  if (a.body.size() > REPLIES_MAX_BYTES) {
    record_error(mid, "too_large");
    return true;
  }
  auto body = core::try_parse_json(a.body);
  if (!body || !body->is_object()) {
    record_error(mid, "bad_response");
    return true;
  }
  auto replies = body->find("replies");
  // The answer must name the letter that was asked about, so replies are not filed under another
  // one.
  if (body->value("message_id", Json()) != Json(mid) || replies == body->end() || !replies->is_array()) {
    record_error(mid, "bad_response");
    return true;
  }
  auto state = body->find("state");
  contactinbox::apply_replies(mid, state != body->end() && state->is_string() ? state->get<std::string>() : "",
                              *replies);
  // Runs after apply_replies, so the list of pending images is read once the new replies have been
  // handed to the inbox.
  return fetch_images(routes, record, budget);
}

}  // namespace

Json poll_once(bool force) {
  const std::vector<Target> routes = resolve_targets();
  if (routes.empty()) return Json{{"polled", 0}};
  const std::vector<Json> ask = contactinbox::pollable();
  std::set<std::string> asked;
  // The letters asked about get their images through poll_letter. Their ids go to
  // with_pending_assets, which supplies the letters that are visited for images alone.
  for (const Json& r : ask) asked.insert(r["message_id"].get<std::string>());
  const std::vector<Json> finish = contactinbox::with_pending_assets(asked);
  if (ask.empty() && finish.empty()) return Json{{"polled", 0}};
  std::lock_guard<std::mutex> g(poll_mu());
  // The clock is read after the lock is won. A caller that waited for a running pass is therefore
  // measured against the start of that pass.
  const auto now = std::chrono::steady_clock::now();
  if (!force && g_last_pass &&
      now - *g_last_pass < std::chrono::duration<double>(MIN_PASS_SPACING_S))
    return Json{{"polled", 0}, {"throttled", true}};
  // Set before the first request and by forced passes too, so a pass that fails still holds back
  // the next unforced one.
  g_last_pass = now;
  Budget budget;
  int polled = 0;
  bool whole = true;
  for (const Json& r : ask) {
    if (!poll_letter(routes, r, budget)) {
      whole = false;
      break;
    }
    ++polled;
  }
  // Leftover images are fetched only if no letter ended the pass early, as a 429 or a transport
  // failure does.
  if (whole)
    for (const Json& r : finish)
      if (!fetch_images(routes, r, budget)) break;
  log_pass("ok");
  return Json{{"polled", polled}};
}

void start_poller() {
  const char* off = std::getenv("QUORVEL_NO_CONTACT");
  if (off && core::trim(off) == "1") return;
  // The exchange lets one caller through even if several arrive together, so at most one poller
  // thread is started.
  if (g_poller_started.exchange(true)) return;
  std::thread t([] {
    std::this_thread::sleep_for(std::chrono::duration<double>(FIRST_PASS_S * diagsend::time_scale()));
    for (;;) {
      // An exception leaving a thread function would terminate the process. Here a failed pass is
      // dropped and the loop sleeps until the next one.
      try {
        poll_once(true);
      } catch (...) {
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(POLL_INTERVAL_S * diagsend::time_scale()));
    }
  });
  // Linux keeps 15 bytes of a thread name.
  pthread_setname_np(t.native_handle(), std::string("quorvel-contact-poll").substr(0, 15).c_str());
  // Detaching comes last because native_handle no longer refers to the thread afterwards.
  t.detach();
}

bool poller_started() { return g_poller_started.load(); }

// Forgets the last pass, so the next unforced one is not throttled. The started flag of the poller
// is left alone.
void reset_poll_for_testing() {
  std::lock_guard<std::mutex> g(poll_mu());
  g_last_pass.reset();
}

}  // namespace quorvel::contactsend
