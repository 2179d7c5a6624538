/*
 * Checks the contact channel in three layers, from plain functions on letters, names and status
 * codes, through route choice from environment variables, to whole sends and poll passes against a
 * TLS server on 127.0.0.1. In the last layer a test queues answers by path in the mock, calls
 * start() or poll_once(), waits until status() leaves the sending states, and compares the
 * recorded requests with the public state and the inbox. Session, inbox, time scale and
 * environment belong to the process, so the fixture resets them around a test, and a background
 * send must have ended before its mock goes away.
 */
#include "quorvel/diag/contactsend.h"

#include "core/atomicio.h"
#include "quorvel/base/testenv.h"
#include "quorvel/base/testservers.h"
#include "quorvel/diag/contactinbox.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace quorvel::contactsend {
namespace {

// The mock's init answer hands out this id, and the first poll test files its letter under it. The
// form matters: an answer with the shorter "QXM-1" is refused as bad_response.
const std::string SEND_MID = "QXM-ABCD-EFGH-JKMN-PQRS";
// The two tokens repeat different letters, so a failed secrecy check shows which of them leaked.
const std::string REPLY_TOKEN(64, 'e');
const std::string COMPLETE_TOKEN(64, 'c');
// Eight signature bytes followed by plain text: enough for a check of the first bytes, though no
// decoder could read it as a picture.
const std::string PNG_DATA = std::string("\x89PNG\r\n\x1a\n", 8) + "picture-bytes";
const std::string PDF_DATA = "%PDF-1.4\nreport";

std::vector<std::pair<std::string, std::string>> no_files() { return {}; }

// ------------------------------------------------------------- the checks

TEST(ContactChecks, LettersAreCheckedInOrder) {
  // Folds the outcome into one string such as "body_required/422", so a table row checks code and
  // status together. Another exception type is not caught here and fails the test.
  auto code_of = [](const Json& meta, std::vector<std::pair<std::string, std::string>> files = {}) {
    try {
      build_draft(meta, std::move(files));
      return std::string("ok");
    } catch (const ContactError& e) {
      return e.code() + "/" + std::to_string(e.status());
    }
  };
  // One more than MAX_ATTACHMENTS. A single file like this would pass, so the count is the only
  // ground for refusal.
  const std::vector<std::pair<std::string, std::string>> six(6, {"a.txt", "x"});
  struct Case {
    Json meta;
    std::vector<std::pair<std::string, std::string>> files;
    std::string code;
  };
  // Rows sit on the edges of the limits. 121 characters of subject fail, while 120 with spaces
  // around them pass, so trimming comes before counting. The last row adds 26214400 and 26214401
  // bytes to 52428801, one byte over MAX_TOTAL_BYTES; its .bin names have no entry in the type
  // table, so no check of first bytes gets in the way.
  const std::vector<Case> cases = {
      {Json{{"subject", ""}, {"body", "text"}}, {}, "ok"},
      {Json{{"body", " \n\t "}}, {}, "body_required/422"},
      {Json::array({"body"}), {}, "meta_invalid/400"},
      {Json{{"body", 5}}, {}, "meta_invalid/400"},
      {Json{{"body", "b"}, {"subject", std::string(121, 's')}}, {}, "subject_too_long/422"},
      {Json{{"body", "b"}, {"subject", "  " + std::string(120, 's') + "  "}}, {}, "ok"},
      {Json{{"body", std::string(5001, 'b')}}, {}, "body_too_long/422"},
      {Json{{"body", "b"}, {"reply_email", "no-at.example.org"}}, {}, "email_invalid/422"},
      {Json{{"body", "b"}, {"report_id", "QXD-1234"}}, {}, "report_invalid/422"},
      {Json{{"body", "b"}}, six, "attachments_limit/422"},
      {Json{{"body", "b"}}, {{"shot.png", "not a png"}}, "attachment_mismatch/422"},
      {Json{{"body", "b"}}, {{"empty.txt", ""}}, "attachment_empty/422"},
      {Json{{"body", "b"}},
       {{"a.bin", std::string(MAX_TOTAL_BYTES / 2, 'x')}, {"b.bin", std::string(MAX_TOTAL_BYTES / 2 + 1, 'x')}},
       "attachments_too_large/422"},
  };
  // The dump is cut to 80 characters because one row carries a body of 5001.
  for (const auto& c : cases) EXPECT_EQ(code_of(c.meta, c.files), c.code) << c.meta.dump().substr(0, 80);
  std::vector<std::pair<std::string, std::string>> five;
  // Five files of 10485760 bytes make exactly 52428800, so both the count and the total may reach
  // their limits.
  for (int i = 0; i < 5; ++i) five.emplace_back("f" + std::to_string(i) + ".bin", std::string(MAX_TOTAL_BYTES / 5, 'x'));
  EXPECT_EQ(code_of(Json{{"body", "b"}}, five), "ok");
  // The explicit length 3 keeps the NUL inside the string; without it the literal would end after
  // "a". The NUL is dropped from the body, and a locale that is not supported becomes en-US.
  Draft d = build_draft(Json{{"body", std::string("a\0b", 3)}, {"locale", "fr-FR"}}, no_files());
  EXPECT_EQ(d.body, "ab");
  EXPECT_EQ(d.locale, "en-US");
}

TEST(ContactChecks, AttachmentNamesTypesAndWireNames) {
  // A Windows path is cut to its last part on every platform, and the upper-case extension still
  // finds its type. The stored name keeps its case, the wire name does not.
  Attachment pdf = clean_attachment("C:\\x\\report.PDF", PDF_DATA);
  EXPECT_EQ(pdf.name, "report.PDF");
  EXPECT_EQ(pdf.content_type, "application/pdf");
  EXPECT_EQ(pdf.wire_name(), "attachment.pdf");
  // The .txt extension is not in the type table, so the content is accepted unchecked and the wire
  // name carries no extension.
  Attachment notes = clean_attachment("dir/notes.txt", "anything");
  EXPECT_EQ(notes.content_type, "application/octet-stream");
  EXPECT_EQ(notes.wire_name(), "attachment");
  // Reserved characters, the zero-width space and the outer blanks are all removed from the name.
  EXPECT_EQ(clean_attachment(" a<b>:c?.txt\u200b ", "x").name, "abc.txt");
  EXPECT_EQ(clean_attachment(".hidden", "x").wire_name(), "attachment");
  // 204 characters are shortened to 128 by cutting the stem to 124. The extension has to survive,
  // since type and wire name come from it.
  Attachment longer = clean_attachment(std::string(200, 'n') + ".png", PNG_DATA);
  EXPECT_EQ(longer.name, std::string(124, 'n') + ".png");
  // The length 16 is given because the four size bytes are NUL and would otherwise end the string
  // after "RIFF".
  EXPECT_TRUE(magic_ok("image/webp", std::string("RIFF\0\0\0\0WEBPVP8 ", 16)));
  EXPECT_FALSE(magic_ok("application/octet-stream", PNG_DATA));
}

TEST(ContactChecks, ReplyAddressesAndClassification) {
  for (const char* good : {"a@b.co", "first.last+tag@uni-example.org"}) EXPECT_TRUE(valid_email(good)) << good;
  // Each address breaks one rule: a blank, a doubled @, an empty local part, a domain without a
  // dot, a dot at either end of the domain, a comma, a control character, a letter outside ASCII.
  for (const char* bad : {"a b@c.de", "a@@b.de", "@b.de", "a@bde", "a@.b.de", "a@b.de.", "a,b@c.de", "a@b.de\x7f",
                          "\xc3\xa4@b.de"})
    EXPECT_FALSE(valid_email(bad)) << bad;
  // 250 characters plus the five of "@b.de" make 255, one more than EMAIL_MAX.
  EXPECT_FALSE(valid_email(std::string(250, 'a') + "@b.de"));
  struct Case {
    int status;
    const char* code;
    const char* failure;
  };
  // For 409 and 422 the service's own code decides, and the fallback differs: an unknown code
  // gives client_error under 422 but unexpected_response under 409. The rows for 429, 503, 410 and
  // 302 are settled by the status with an empty code.
  for (const Case& c : std::vector<Case>{{422, "invalid_email", "invalid_email"},
                                         {422, "report_not_found", "report_not_found"},
                                         {422, "other", "client_error"},
                                         {429, "", "rate_limited"},
                                         {503, "", "storage_unavailable"},
                                         {409, "upload_missing", "upload_missing"},
                                         {409, "idempotency_conflict", "session_closed"},
                                         {409, "x", "unexpected_response"},
                                         {410, "", "expired"},
                                         {302, "", "redirect_blocked"},
                                         {500, "", "unexpected_response"}})
    EXPECT_EQ(classify(c.status, c.code), c.failure) << c.status << " " << c.code;
}

class ContactRoutes : public ::testing::Test {
 protected:
  // Constructed with the fixture, before the test body changes any of these variables. A test that
  // sets a further variable should add it to the list.
  quorvel::testing::SavedEnv env_{{"QUORVEL_NO_CONTACT", "QUORVEL_CONTACT_ENDPOINT", "QUORVEL_DIAG_DEV_LOOPBACK",
                                   "QUORVEL_NETWORK_REGION"}};
  // Reduces the targets to their base addresses, so that one comparison covers both which routes
  // are usable and their order.
  std::vector<std::string> hosts(const std::optional<std::string>& locale = std::nullopt) {
    std::vector<std::string> out;
    for (const Target& t : resolve_targets(locale)) out.push_back(t.base());
    return out;
  }
};

TEST_F(ContactRoutes, TheEndpointVariableNeverFallsBackToTheBuiltInRoutes) {
  // Cleared first, because values from the shell that runs the tests would change the expected
  // order.
  unsetenv("QUORVEL_NO_CONTACT");
  unsetenv("QUORVEL_CONTACT_ENDPOINT");
  unsetenv("QUORVEL_NETWORK_REGION");
  const std::string cn = "https://" + mainland_host(), global = "https://" + global_host();
  // With neither locale nor region the international host leads. Either the zh-CN locale or the
  // region variable puts the mainland host first, and the other host stays as second route.
  EXPECT_EQ(hosts(), std::vector<std::string>({global, cn}));
  EXPECT_EQ(hosts("zh-CN"), std::vector<std::string>({cn, global}));
  // Blanks around the value and capital letters are accepted.
  setenv("QUORVEL_NETWORK_REGION", " CN ", 1);
  EXPECT_EQ(hosts(), std::vector<std::string>({cn, global}));
  // One host that is not allowed empties the whole list, although the first entry is a built-in
  // host. A partly wrong setting therefore turns the channel off instead of sending letters by the
  // remaining route.
  setenv("QUORVEL_CONTACT_ENDPOINT", (global + ", https://elsewhere.example.org").c_str(), 1);
  EXPECT_TRUE(hosts().empty());
  EXPECT_FALSE(enabled());
  // The doubled comma leaves an empty entry, which is skipped once loopback is allowed: two routes
  // result below.
  setenv("QUORVEL_CONTACT_ENDPOINT", "https://127.0.0.1:9443,,https://127.0.0.1:9444", 1);
  EXPECT_TRUE(hosts().empty());  // loopback needs the development switch
  setenv("QUORVEL_DIAG_DEV_LOOPBACK", "1", 1);
  EXPECT_EQ(hosts(), std::vector<std::string>({"https://127.0.0.1:9443", "https://127.0.0.1:9444"}));
  EXPECT_EQ(route_label(resolve_targets().front()), "global");
  // The development switch admits loopback addresses but not plain http.
  setenv("QUORVEL_CONTACT_ENDPOINT", "http://127.0.0.1:9443", 1);
  EXPECT_TRUE(hosts().empty());
  unsetenv("QUORVEL_CONTACT_ENDPOINT");
  setenv("QUORVEL_NO_CONTACT", " 1 ", 1);
  EXPECT_TRUE(hosts().empty());
  EXPECT_EQ(capability(), Json({{"enabled", false}}));
}

// ------------------------------------------------------- the mock service

struct Scripted {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";
};

// A null body is sent as an empty string; dumping it would send the text "null". Tests pass
// nullptr for answers that consist of a status alone.
Scripted json_answer(int status, const Json& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Scripted{status, body.is_null() ? "" : body.dump(), std::move(headers)};
}

// The makers' contact service and its object storage on 127.0.0.1.
class ContactMock {
 public:
  explicit ContactMock(const quorvel::testing::TestAuthority& ca)
      : server_(ca, [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); }) {}
  // An upload held in handle() would otherwise keep its handler waiting for up to 120 seconds
  // while the server is being destroyed.
  ~ContactMock() { release_uploads(); }
  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }
  // Queued answers are used once each, in order, ahead of the built-in answer for the path. What a
  // test leaves in the queue meets the next request to that path.
  void queue(const std::string& path, Scripted s) {
    std::lock_guard<std::mutex> g(mu_);
    script_[path].push_back(std::move(s));
  }
  // A standing answer, given on every request until it is replaced; one queued for the same path
  // goes first.
  void set_replies(const std::string& mid, Json answer) {
    std::lock_guard<std::mutex> g(mu_);
    replies_[mid] = std::move(answer);
  }
  void set_image(const std::string& path, std::string type, std::string bytes) {
    std::lock_guard<std::mutex> g(mu_);
    images_[path] = {std::move(type), std::move(bytes)};
  }
  // Has to be called before the send starts, or the upload may be through before the test can act
  // on it.
  void hold_uploads() {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = true;
  }
  void release_uploads() {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  std::vector<quorvel::testing::SeenRequest> seen() { return server_.seen(); }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& s : seen()) out.push_back(s.path);
    return out;
  }
  bool wait_for_requests(size_t n) { return server_.wait_for_requests(n); }
  // (field name, file name, content type, bytes) of every uploaded file part.
  std::vector<std::vector<std::string>> uploads() {
    std::lock_guard<std::mutex> g(mu_);
    return uploads_;
  }

 private:
  void answer(httplib::Response& res, const Scripted& s) {
    res.status = s.status;
    for (const auto& [k, v] : s.headers) res.set_header(k, v);
    res.set_content(s.body, s.content_type);
  }
  // Runs under the mock's lock. An upload is first held and recorded, then a queued answer is
  // looked for, then the built-in ones, so a scripted refusal of an upload still leaves its parts
  // in uploads_.
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock<std::mutex> g(mu_);
    if (req.path == "/v1/local-upload") {
      // Waiting gives up the lock, so the mock can answer other requests, such as the cancel,
      // while an upload hangs. The 120 seconds bound a test that does not release it.
      cv_.wait_for(g, std::chrono::seconds(120), [&] { return !hold_; });
      // Form fields such as "key" and "policy" have no file name and are left out.
      for (const auto& [name, f] : req.files)
        if (!f.filename.empty()) uploads_.push_back({name, f.filename, f.content_type, f.content});
    }
    auto& q = script_[req.path];
    if (!q.empty()) {
      // Copied before the pop, which destroys the element that front() refers to.
      Scripted s = q.front();
      q.pop_front();
      return answer(res, s);
    }
    if (req.path == "/v1/messages/init") {
      auto body = core::try_parse_json(req.body).value_or(Json::object());
      // One upload slot is made for each attachment the request lists, numbered from 0; two files
      // get the keys letters/0 and letters/1. The URL leads back to this same mock, which lets the
      // failover test see which route took the upload. An unreadable body counts as a letter
      // without attachments.
      Json attachments = Json::array();
      for (size_t i = 0; i < body.value("attachments", Json::array()).size(); ++i)
        attachments.push_back({{"index", i},
                               {"upload",
                                {{"url", endpoint() + "/v1/local-upload"},
                                 {"fields", {{"key", "letters/" + std::to_string(i)}, {"policy", "p"}}},
                                 {"file_field", "file"},
                                 {"max_bytes", 52428800}}}});
      return answer(res, json_answer(201, {{"message_id", SEND_MID},
                                           {"reply_token", REPLY_TOKEN},
                                           {"complete_token", COMPLETE_TOKEN},
                                           {"attachments", attachments}}));
    }
    if (req.path == "/v1/messages/complete") return answer(res, json_answer(200, {{"message_id", SEND_MID}, {"state", "new"}}));
    if (req.path == "/v1/local-upload") return answer(res, Scripted{204, "", {}, "text/plain"});
    if (auto it = images_.find(req.path); it != images_.end())
      return answer(res, Scripted{200, it->second.second, {}, it->second.first});
    for (const auto& [mid, a] : replies_)
      if (req.path == "/v1/messages/" + mid + "/replies") return answer(res, json_answer(200, a));
    // Whatever has no answer of its own gets a plain 200, the cancel request among them.
    answer(res, json_answer(200, Json{{"ok", true}}));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::map<std::string, std::deque<Scripted>> script_;
  std::map<std::string, Json> replies_;
  std::map<std::string, std::pair<std::string, std::string>> images_;
  std::vector<std::vector<std::string>> uploads_;
  // Declared last, so it is built after the lock, queues and maps its handler uses and destroyed
  // before them.
  quorvel::testing::TlsServer server_;
};

class ContactFlow : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    // Session and inbox state outlive a test within the process. Without both resets the
    // generation would not start again at 1 and reused ids could carry over.
    reset_for_testing();
    contactinbox::reset_for_testing();
    // Shortens the sender's waits to a hundredth. The factor holds for the process, which is why
    // TearDown puts it back to 1.
    diagsend::set_time_scale_for_testing(0.01);
    // Needs the folder made by TempFolders::SetUp. Pointing SSL_CERT_FILE at this authority makes
    // the client accept the mock's certificate.
    ca_ = std::make_unique<quorvel::testing::TestAuthority>(root_ / "ca");
    // A failure here skips the test body but not TearDown, which therefore has to allow for a mock
    // that was not built.
    ASSERT_TRUE(ca_->ok());
    setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);
    mock_ = std::make_unique<ContactMock>(*ca_);
    setenv("QUORVEL_CONTACT_ENDPOINT", mock_->endpoint().c_str(), 1);
    setenv("QUORVEL_DIAG_DEV_LOOPBACK", "1", 1);
    unsetenv("QUORVEL_NO_CONTACT");
  }
  void TearDown() override {
    // The order matters: a held upload is released so that the send can end, the send is awaited,
    // and only then are the session, the mock and the folders taken away from under the background
    // thread.
    if (mock_) mock_->release_uploads();
    settled();
    reset_for_testing();
    diagsend::set_time_scale_for_testing(1.0);
    mock_.reset();
    TempFolders::TearDown();
  }
  // Polls for at most 12000 times 10 ms, two minutes. Any state other than sending and cancelling
  // counts as settled, so it returns at once when no send was started.
  Json settled() {
    for (int i = 0; i < 12000; ++i) {
      Json s = status();
      if (s["state"] != "sending" && s["state"] != "cancelling") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the send did not end";
    return status();
  }
  // A letter refused by the checks throws out of start() and is not turned into a state here.
  Json send(Json meta, std::vector<std::pair<std::string, std::string>> files = {}) {
    start(meta, std::move(files));
    return settled();
  }
  // Counts the init requests the first mock has seen since the test began, from 0, whichever
  // letter they belong to. An empty string means there were not that many.
  std::string client_id(size_t nth_init) {
    size_t n = 0;
    for (const auto& s : mock_->seen())
      if (s.path == "/v1/messages/init" && n++ == nth_init)
        return core::try_parse_json(s.body).value_or(Json::object()).value("client_message_id", "");
    return "";
  }
  std::unique_ptr<quorvel::testing::TestAuthority> ca_;
  std::unique_ptr<ContactMock> mock_;
  quorvel::testing::SavedEnv env_{{"QUORVEL_CONTACT_ENDPOINT", "QUORVEL_DIAG_DEV_LOOPBACK", "SSL_CERT_FILE",
                                   "QUORVEL_NO_CONTACT"}};
};

TEST_F(ContactFlow, ALetterWithAttachmentsIsSentRecordedAndKeepsItsSecrets) {
  const Json meta{{"subject", "Axis labels"}, {"body", "  the labels overlap  "}, {"reply_email", "anna@uni.example"},
                  {"locale", "zh-CN"}};
  Json s = send(meta, {{"C:\\shots\\panel.PNG", PNG_DATA}, {"notes.txt", "plain notes"}});
  EXPECT_EQ(s["state"], "done") << s;
  EXPECT_EQ(s["message_id"], SEND_MID);
  EXPECT_EQ(s["route"], "global");
  EXPECT_EQ(s["inbox_saved"], true);
  EXPECT_EQ(s["sent"], s["total"]);
  EXPECT_EQ(mock_->paths(), std::vector<std::string>({"/v1/messages/init", "/v1/local-upload", "/v1/local-upload",
                                                      "/v1/messages/complete"}));
  const auto seen = mock_->seen();
  const Json init = core::try_parse_json(seen[0].body).value();
  std::vector<std::string> keys;
  for (auto it = init.begin(); it != init.end(); ++it) keys.push_back(it.key());
  // Compares order as well as names, so it relies on Json keeping its keys as inserted. With no
  // report given, report_id is left out entirely.
  EXPECT_EQ(keys, std::vector<std::string>({"client_message_id", "locale", "app_version", "os", "arch", "distribution",
                                            "route", "subject", "body", "attachments", "reply_email"}));
  EXPECT_EQ(init["body"], "the labels overlap");
  EXPECT_EQ(init["attachments"][0], Json({{"name", "panel.PNG"}, {"content_type", "image/png"}, {"size", PNG_DATA.size()}}));
  EXPECT_EQ(init["client_message_id"].get<std::string>().size(), 36u);
  // Requests 0 and 3 are init and complete, the two calls to the service itself. The uploads
  // between them go to storage and must not carry the API version header.
  for (size_t i : {0, 3}) {
    EXPECT_EQ(seen[i].headers.at("User-Agent"), USER_AGENT);
    EXPECT_EQ(seen[i].headers.at("Quorvel-Diagnostics-Api"), "1");
  }
  EXPECT_EQ(seen[1].headers.at("User-Agent"), USER_AGENT);
  // The upload announces its full length instead of being sent in chunks.
  EXPECT_FALSE(seen[1].headers.count("Transfer-Encoding"));
  EXPECT_TRUE(seen[1].headers.count("Content-Length"));
  EXPECT_FALSE(seen[1].headers.count("Quorvel-Diagnostics-Api"));
  const auto uploads = mock_->uploads();
  ASSERT_EQ(uploads.size(), 2u);
  // Storage sees only the neutral wire name, while the init request gave the service the name
  // panel.PNG.
  EXPECT_EQ(uploads[0], std::vector<std::string>({"file", "attachment.png", "image/png", PNG_DATA}));
  EXPECT_EQ(uploads[1], std::vector<std::string>({"file", "attachment", "application/octet-stream", "plain notes"}));
  EXPECT_EQ(core::try_parse_json(seen[3].body).value(),
            Json({{"message_id", SEND_MID}, {"complete_token", COMPLETE_TOKEN}}));
  const std::string shown = s.dump();
  // Looks for fragments of the text and the address, so a shortened copy in the public state would
  // be found too.
  for (const std::string& secret : {REPLY_TOKEN, COMPLETE_TOKEN, std::string("labels overlap"), std::string("anna@")})
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  const Json inbox = core::try_parse_json(atomicio::read_file(contactinbox::inbox_path())).value();
  ASSERT_EQ(inbox["messages"].size(), 1u);
  const Json r = inbox["messages"][0];
  // The inbox file does hold the reply token, because later poll passes authenticate with it.
  EXPECT_EQ(r["reply_token"], REPLY_TOKEN);
  EXPECT_EQ(r["delivered"], true);
  EXPECT_EQ(r["attachment_names"], Json::array({"panel.PNG", "notes.txt"}));
  EXPECT_EQ(inbox.dump().find("anna@"), std::string::npos);  // the reply address is never stored
  // Dismissed, the state is idle with the generation.
  EXPECT_EQ(dismiss(), Json({{"state", "idle"}, {"gen", 1}}));
}

TEST_F(ContactFlow, AFailingRouteHandsTheLetterToTheNextOne) {
  ContactMock second(*ca_);
  setenv("QUORVEL_CONTACT_ENDPOINT", (mock_->endpoint() + "," + second.endpoint()).c_str(), 1);
  // One 502 is enough to move on: the first route gets a single request and is not asked again for
  // this letter.
  mock_->queue("/v1/messages/init", json_answer(502, nullptr));
  Json s = send(Json{{"body", "hello"}}, {{"a.pdf", PDF_DATA}});
  EXPECT_EQ(s["state"], "done") << s;
  EXPECT_EQ(mock_->paths(), std::vector<std::string>({"/v1/messages/init"}));
  // The answering route takes the upload (its URL passed the check
  // against that route) and the completion.
  EXPECT_EQ(second.paths(), std::vector<std::string>({"/v1/messages/init", "/v1/local-upload", "/v1/messages/complete"}));
}

TEST_F(ContactFlow, CompletionIsTriedFourTimesWithTheServersWaits) {
  // Three refusals and then the mock's normal answer make four requests, exactly
  // COMPLETE_ATTEMPTS. The requested 600 seconds lie far above COMPLETE_RETRY_CAP_S.
  for (int i = 0; i < 3; ++i)
    mock_->queue("/v1/messages/complete", json_answer(503, {{"code", "busy"}}, {{"Retry-After", "600"}}));
  Json s = send(Json{{"body", "hello"}});
  EXPECT_EQ(s["state"], "done") << s;
  EXPECT_EQ(mock_->paths(), std::vector<std::string>({"/v1/messages/init", "/v1/messages/complete",
                                                      "/v1/messages/complete", "/v1/messages/complete",
                                                      "/v1/messages/complete"}));
  // Four refusals use up every attempt. The state then passes on the last Retry-After as the
  // service gave it, 5, not shortened by the test's time scale.
  for (int i = 0; i < 4; ++i)
    mock_->queue("/v1/messages/complete", json_answer(503, {{"code", "busy"}}, {{"Retry-After", "5"}}));
  s = send(Json{{"body", "again"}});
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["code"], "storage_unavailable");
  EXPECT_EQ(s["retryable"], true);
  EXPECT_EQ(s["retry_after"], 5);
}

TEST_F(ContactFlow, SendingTheSameLetterAgainReplaysItUnlessTheServiceClosedIt) {
  const Json meta{{"body", "same letter"}};
  // Each scripted refusal ends its send after one init request, so the nth send of this test is
  // the nth init that client_id() finds.
  mock_->queue("/v1/messages/init", json_answer(429, {{"code", "slow"}}, {{"Retry-After", "120"}}));
  Json s = send(meta);
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["code"], "rate_limited");
  EXPECT_EQ(s["retry_after"], 120);
  mock_->queue("/v1/messages/init", json_answer(410, nullptr));
  s = send(meta);
  EXPECT_EQ(s["code"], "expired");
  EXPECT_EQ(client_id(1), client_id(0));  // the same letter: the same id
  mock_->queue("/v1/messages/init", json_answer(429, nullptr));
  send(meta);
  EXPECT_NE(client_id(2), client_id(1));  // after an expiry: a new one
  mock_->queue("/v1/messages/init", json_answer(429, nullptr));
  send(Json{{"body", "same letter!"}});
  EXPECT_NE(client_id(3), client_id(2));  // another text: a new one
  // An init answer that replays the stored attachments skips the uploads.
  mock_->queue("/v1/messages/init", json_answer(200, {{"message_id", SEND_MID},
                                                      {"reply_token", REPLY_TOKEN},
                                                      {"complete_token", COMPLETE_TOKEN},
                                                      {"attachments", Json::array()}}));
  // Marks the requests of the earlier sends, so that only those of the replayed letter are
  // compared.
  const size_t before = mock_->seen().size();
  s = send(meta, {{"a.pdf", PDF_DATA}});
  EXPECT_EQ(s["state"], "done") << s;
  const auto paths = mock_->paths();
  EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<long>(before), paths.end()),
            std::vector<std::string>({"/v1/messages/init", "/v1/messages/complete"}));
}

TEST_F(ContactFlow, ACancelDuringAnUploadEndsTheSendAndClosesTheServersSession) {
  mock_->hold_uploads();
  start(Json{{"body", "hello"}}, {{"a.pdf", PDF_DATA}});
  // Only with the upload request at the server is the cancel certain to fall into the middle of a
  // transfer.
  ASSERT_TRUE(mock_->wait_for_requests(2));  // init, and the upload is held
  try {
    start(Json{{"body", "hello"}}, no_files());
    ADD_FAILURE() << "a second send started";
  } catch (const ContactError& e) {
    EXPECT_EQ(e.code(), "send_in_progress");
    EXPECT_EQ(e.status(), 409);
  }
  // Returns without waiting for the background thread, which then ends the send by itself.
  EXPECT_EQ(cancel()["state"], "cancelling");
  // The upload is still held at this point, so the client has to break off the transfer and cannot
  // wait for its answer.
  Json s = settled();
  EXPECT_EQ(s["state"], "cancelled") << s;
  mock_->release_uploads();
  const auto seen = mock_->seen();
  ASSERT_EQ(seen.back().path, "/v1/messages/cancel");
  EXPECT_EQ(core::try_parse_json(seen.back().body).value(),
            Json({{"message_id", SEND_MID}, {"complete_token", COMPLETE_TOKEN}}));
  // A cancelled letter leaves no record behind, so the poller has nothing to ask about.
  EXPECT_TRUE(contactinbox::public_messages().empty());
}

TEST_F(ContactFlow, BadAnswersAndAnUntrustedServerAreFailures) {
  mock_->queue("/v1/messages/init", json_answer(201, {{"message_id", "QXM-1"},
                                                      {"reply_token", REPLY_TOKEN},
                                                      {"complete_token", COMPLETE_TOKEN},
                                                      {"attachments", Json::array()}}));
  EXPECT_EQ(send(Json{{"body", "x"}})["code"], "bad_response");
  // The limit of 100 bytes is ample for the 15 bytes of the file, which leaves the foreign host as
  // the only ground for refusal.
  Json foreign_upload = {{"index", 0},
                         {"upload", {{"url", "https://evil.example/"}, {"fields", Json::object()}, {"file_field", "file"},
                                     {"max_bytes", 100}}}};
  mock_->queue("/v1/messages/init", json_answer(201, {{"message_id", SEND_MID},
                                                      {"reply_token", REPLY_TOKEN},
                                                      {"complete_token", COMPLETE_TOKEN},
                                                      {"attachments", Json::array({foreign_upload})}}));
  EXPECT_EQ(send(Json{{"body", "x"}}, {{"a.pdf", PDF_DATA}})["code"], "upload_url_rejected");
  mock_->queue("/v1/local-upload", Scripted{302, "", {{"Location", "https://127.0.0.1:1/"}}, "text/plain"});
  EXPECT_EQ(send(Json{{"body", "x"}}, {{"a.pdf", PDF_DATA}})["code"], "redirect_blocked");
  // This server's certificate does not come from the authority in SSL_CERT_FILE, so the handshake
  // fails before the letter is sent.
  quorvel::testing::UntrustedTlsServer untrusted(root_ / "untrusted");
  setenv("QUORVEL_CONTACT_ENDPOINT", untrusted.url("").c_str(), 1);
  Json s = send(Json{{"body", "x"}});
  EXPECT_EQ(s["code"], "tls");
  EXPECT_EQ(s["retryable"], true);
}

// ------------------------------------------------------------- the poller

Json poll_reply(const std::string& id, const std::string& html = "", Json assets = Json::array()) {
  // A reply without HTML has neither the html nor the assets key, and assets passed along with an
  // empty html are dropped.
  Json r{{"id", id}, {"created_at", "2026-12-20T08:00:00Z"}, {"body", "reply " + id}};
  if (!html.empty()) {
    r["html"] = html;
    r["assets"] = std::move(assets);
  }
  return r;
}

TEST_F(ContactFlow, APassFetchesRepliesAndTheirImagesAndIsThrottled) {
  // Passes over an empty inbox do not start the spacing: the unforced pass further down still
  // runs, although it follows well within 30 seconds.
  EXPECT_EQ(poll_once(true), Json({{"polled", 0}}));  // nothing to ask about
  EXPECT_EQ(poll_once(false), Json({{"polled", 0}}));
  EXPECT_TRUE(mock_->seen().empty());
  ASSERT_TRUE(contactinbox::add(SEND_MID, REPLY_TOKEN, "global", false, "s", "b"));
  const std::string base = "/v1/messages/" + SEND_MID + "/replies";
  mock_->set_replies(SEND_MID, {{"message_id", SEND_MID},
                                {"state", "replied"},
                                {"replies", Json::array({poll_reply("r_1"),
                                                         poll_reply("r_2", "<img src=\"asset:0\"><img src='asset:1'>",
                                                                    Json::array({{{"n", 0}, {"content_type", "image/png"}, {"size", PNG_DATA.size()}},
                                                                                 {{"n", 1}, {"content_type", "image/png"}, {"size", PNG_DATA.size()}}}))})}});
  // A parameter after the content type is accepted; only the type itself has to match the one the
  // reply listed.
  mock_->set_image(base + "/r_2/assets/0", "image/png; charset=binary", PNG_DATA);
  mock_->set_image(base + "/r_2/assets/1", "image/jpeg", PNG_DATA);  // the wrong type: skipped this pass
  EXPECT_EQ(poll_once(false), Json({{"polled", 1}}));
  EXPECT_EQ(poll_once(false), Json({{"polled", 0}, {"throttled", true}}));
  const auto seen = mock_->seen();
  // One request for the replies and one for each of the two images. The throttled pass sent
  // nothing.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].headers.at("Authorization"), "Bearer " + REPLY_TOKEN);
  EXPECT_EQ(seen[0].headers.at("User-Agent"), USER_AGENT);
  EXPECT_EQ(seen[1].headers.at("Accept"), "image/*");
  EXPECT_EQ(contactinbox::unread_count(), 2);  // the answer confirmed the undelivered letter
  EXPECT_TRUE(std::filesystem::exists(*contactinbox::asset_file(SEND_MID, "r_2", 0)));
  EXPECT_FALSE(std::filesystem::exists(*contactinbox::asset_file(SEND_MID, "r_2", 1)));
  const auto doc = contactinbox::reply_doc(SEND_MID, "r_2");
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find("data:image/png;base64,"), std::string::npos);
  // Forced, the next pass asks again and fetches the image now served right.
  mock_->set_image(base + "/r_2/assets/1", "image/png", PNG_DATA);
  // Forcing ignores the spacing. The image missed earlier is fetched now, so a failed image does
  // not mark its reply as finished.
  EXPECT_EQ(poll_once(true), Json({{"polled", 1}}));
  EXPECT_TRUE(std::filesystem::exists(*contactinbox::asset_file(SEND_MID, "r_2", 1)));
}

TEST_F(ContactFlow, OversizedAndMalformedAnswersLeaveAPollErrorAndARateLimitEndsThePass) {
  const std::vector<std::string> mids = {"QXM-AAAA-AAAA-AAAA-AAA1", "QXM-AAAA-AAAA-AAAA-AAA2", "QXM-AAAA-AAAA-AAAA-AAA3"};
  for (const auto& mid : mids) ASSERT_TRUE(contactinbox::add(mid, REPLY_TOKEN, "global", true));
  // One byte over the limit; its size alone refuses it.
  mock_->queue("/v1/messages/" + mids[0] + "/replies",
               Scripted{200, std::string(REPLIES_MAX_BYTES + 1, ' '), {}, "application/json"});
  mock_->queue("/v1/messages/" + mids[1] + "/replies", json_answer(429, nullptr));
  // Two letters were asked, yet polled is 1, because the rate limit ended the pass.
  EXPECT_EQ(poll_once(true), Json({{"polled", 1}}));
  EXPECT_EQ(mock_->seen().size(), 2u);  // the third letter was not asked
  // Returns "?" for a letter that is not in the inbox, to set it apart from "", which means that
  // the last answer was good.
  auto error_of = [&](const std::string& mid) {
    for (const Json& m : contactinbox::public_messages())
      if (m["message_id"] == mid) return m["poll_error"].get<std::string>();
    return std::string("?");
  };
  EXPECT_EQ(error_of(mids[0]), "too_large");
  mock_->queue("/v1/messages/" + mids[0] + "/replies", json_answer(200, {{"message_id", mids[1]}, {"replies", Json::array()}}));
  // Without these the two letters would get the mock's plain {"ok": true}, which names no message.
  for (const auto& mid : {mids[1], mids[2]})
    mock_->set_replies(mid, {{"message_id", mid}, {"state", "new"}, {"replies", Json::array()}});
  EXPECT_EQ(poll_once(true), Json({{"polled", 3}}));
  EXPECT_EQ(error_of(mids[0]), "bad_response");  // another letter's id
  // The pass that learns of the closed state still asks this letter and clears its old error. From
  // the next pass on it is left out, and polled falls from 3 to 2.
  mock_->set_replies(mids[0], {{"message_id", mids[0]}, {"state", "closed"}, {"replies", Json::array()}});
  EXPECT_EQ(poll_once(true), Json({{"polled", 3}}));
  EXPECT_EQ(error_of(mids[0]), "");
  const size_t before = mock_->seen().size();
  EXPECT_EQ(poll_once(true), Json({{"polled", 2}}));  // closed: not asked again
  EXPECT_EQ(mock_->seen().size(), before + 2);
}

}  // namespace
}  // namespace quorvel::contactsend
