#include "quorvel/diag/diagsend.h"

#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/taskdiag.h"
#include "quorvel/base/testenv.h"
#include "quorvel/base/testservers.h"
#include "quorvel/diag/bundlezip.h"
#include "quorvel/diag/detailfacts.h"
#include "quorvel/diag/diagsummary.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <thread>

namespace quorvel::diagsend {
namespace {

namespace fs = std::filesystem;

const Target SEND_SERVICE{"diagnostics.quorvel.invalid", 443, false};
const Target SEND_LOOPBACK{"127.0.0.1", 8443, true};

// ------------------------------------------------------------ the checks

TEST(DiagSendWire, EndpointCheck) {
  const std::vector<std::string> hosts = {"diag.example.com"};
  struct Case {
    const char* text;
    bool loopback;
    std::optional<std::string> base;
  };
  const std::vector<Case> cases = {
      {"https://diag.example.com", false, "https://diag.example.com"},
      {"  https://DIAG.example.com/  ", false, "https://diag.example.com"},
      {"https://diag.example.com:443", false, "https://diag.example.com"},
      {"https://diag.example.com:8443", false, std::nullopt},
      {"https://diag.example.com/v1", false, std::nullopt},
      {"https://diag.example.com/?x=1", false, std::nullopt},
      {"https://diag.example.com/#f", false, std::nullopt},
      {"https://user@diag.example.com", false, std::nullopt},
      {"https://u:p@diag.example.com", false, std::nullopt},
      {"http://diag.example.com", false, std::nullopt},
      {"https://other.example.com", false, std::nullopt},
      {"https://diag.example.com:99999", false, std::nullopt},
      {"https://127.0.0.1:9443", true, "https://127.0.0.1:9443"},
      {"https://127.0.0.1:9443", false, std::nullopt},
      {"https://127.0.0.1", true, std::nullopt},
      {"https://localhost:9443", true, std::nullopt},
      {"not a url", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parse_endpoint(c.text, c.loopback, hosts);
    EXPECT_EQ(t ? std::optional<std::string>(t->base()) : std::nullopt, c.base) << c.text;
  }
  EXPECT_TRUE(parse_endpoint("https://127.0.0.1:9443", true, hosts)->loopback);
}

TEST(DiagSendWire, UploadUrlCheck) {
  const std::string domain = "myqcloud.com";
  EXPECT_EQ(validate_upload_url("https://quorvel-1250000000.cos.ap-shanghai.myqcloud.com/", SEND_SERVICE, domain),
            "https://quorvel-1250000000.cos.ap-shanghai.myqcloud.com/");
  EXPECT_EQ(validate_upload_url("https://my-bucket-12345.cos.eu-frankfurt.myqcloud.com", SEND_SERVICE, domain),
            "https://my-bucket-12345.cos.eu-frankfurt.myqcloud.com/");
  for (const char* bad : {"https://quorvel-1250000000.cos.ap-shanghai.myqcloud.com/?x=1",
                          "https://quorvel-1250000000.cos.ap-shanghai.myqcloud.com:8443/",
                          "https://quorvel-1250000000.cos.ap-shanghai.myqcloud.com/path",
                          "https://user@quorvel-1250000000.cos.ap-shanghai.myqcloud.com/",
                          "https://quorvel-1250000000.cos.ap-shanghai.myqcloud.com/ x",
                          "https://10.0.0.1/", "https://quorvel.cos.ap-shanghai.myqcloud.com/",
                          "https://quorvel-1250000000.cos.ap-shanghai.myqcloud.com.evil.org/",
                          "http://quorvel-1250000000.cos.ap-shanghai.myqcloud.com/", ""}) {
    EXPECT_THROW(validate_upload_url(bad, SEND_SERVICE, domain), SendFailure) << bad;
  }
  EXPECT_EQ(validate_upload_url("https://127.0.0.1:8443/v1/local-upload", SEND_LOOPBACK), "https://127.0.0.1:8443/v1/local-upload");
  for (const char* bad : {"https://127.0.0.1:8444/v1/local-upload", "https://127.0.0.1:8443/v1/other",
                          "https://localhost:8443/v1/local-upload"})
    EXPECT_THROW(validate_upload_url(bad, SEND_LOOPBACK), SendFailure) << bad;
}

Json send_form(Json fields = {{"key", "k"}, {"policy", "p"}}) {
  return Json{{"method", "POST"},
              {"url", "https://127.0.0.1:8443/v1/local-upload"},
              {"fields", std::move(fields)},
              {"file_field", "file"},
              {"content_type", "application/zip"},
              {"max_bytes", 100},
              {"expires_at", 1769846709}};
}

TEST(DiagSendWire, UploadFormCheck) {
  UploadSpec spec = parse_upload_spec(send_form(), SEND_LOOPBACK, 100);
  ASSERT_EQ(spec.fields.size(), 2u);
  EXPECT_EQ(spec.fields[0].first, "key");  // the service's order
  EXPECT_EQ(spec.printable(), "UploadSpec(fields=2, max_bytes=100)");
  auto code_of = [](const Json& form, size_t size) {
    try {
      parse_upload_spec(form, SEND_LOOPBACK, size);
      return std::string("ok");
    } catch (const SendFailure& f) {
      return f.code();
    }
  };
  Json many = Json::object();
  for (int i = 0; i < 33; ++i) many["f" + std::to_string(i)] = "v";
  Json tooLong = send_form({{"k", std::string(4097, 'v')}});
  Json blank = send_form({{"bad name", "v"}});
  Json clash = send_form({{"file", "v"}});
  Json method = send_form();
  method["method"] = "PUT";
  Json url = send_form();
  url["url"] = "https://evil.example/";
  url["method"] = "PUT";  // the URL's check still comes first after the method
  Json url_only = send_form();
  url_only["url"] = "https://evil.example/";
  url_only["max_bytes"] = true;
  Json boolean = send_form();
  boolean["max_bytes"] = true;
  EXPECT_EQ(code_of(send_form(many), 10), "bad_response");
  EXPECT_EQ(code_of(tooLong, 10), "bad_response");
  EXPECT_EQ(code_of(blank, 10), "bad_response");
  EXPECT_EQ(code_of(clash, 10), "bad_response");
  EXPECT_EQ(code_of(method, 10), "bad_response");
  EXPECT_EQ(code_of(url_only, 10), "upload_url_rejected");
  EXPECT_EQ(code_of(boolean, 10), "bad_response");
  EXPECT_EQ(code_of(send_form(), 101), "too_large");
  EXPECT_EQ(code_of(send_form(), 100), "ok");
}

TEST(DiagSendWire, ClassificationVersionAndRetryAfter) {
  struct Case {
    int status;
    const char* code;
    const char* out;
  };
  const std::vector<Case> cases = {
      {429, "", "rate_limited"},           {429, "daily_quota_exceeded", "daily_quota_exceeded"},
      {503, "uploads_disabled", "uploads_disabled"}, {503, "x", "storage_unavailable"},
      {413, "", "too_large"},              {410, "", "expired"},
      {404, "", "not_found"},              {409, "upload_missing", "upload_missing"},
      {409, "cancelled", "session_closed"}, {409, "in_progress", "unexpected_response"},
      {422, "notes_disabled", "notes_disabled"}, {422, "rejected", "rejected"},
      {422, "bad_request", "client_error"}, {400, "", "client_error"},
      {415, "", "client_error"},           {302, "", "redirect_blocked"},
      {308, "", "redirect_blocked"},       {500, "", "unexpected_response"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.status, c.code), c.out) << c.status << " " << c.code;
  auto with = [](const char* name, const char* value) { return Answer{409, {{name, value}}, ""}; };
  EXPECT_EQ(retry_after(with("retry-after", "120")), 120);
  EXPECT_EQ(retry_after(with("retry-after", "999999")), 604800);
  EXPECT_EQ(retry_after(with("retry-after", "Wed, 21 Oct 2015 07:28:00 GMT")), std::nullopt);
  EXPECT_EQ(retry_after(Answer{}), std::nullopt);
  EXPECT_NO_THROW(check_api_version(Answer{}));
  EXPECT_NO_THROW(check_api_version(with("quorvel-diagnostics-api", "1.7")));
  for (const char* bad : {"2.0", "", "v1", ".1"}) EXPECT_THROW(check_api_version(with("quorvel-diagnostics-api", bad)), SendFailure) << bad;
  EXPECT_EQ(server_error(Answer{429, {{"retry-after", "7"}}, R"({"code":"x"})"}).retry_after(), 7);
  try {
    server_error(Answer{409, {{"quorvel-diagnostics-api", "2.0"}}, R"({"code":"in_progress"})"});
    ADD_FAILURE();
  } catch (const SendFailure& f) {
    EXPECT_EQ(f.code(), "api_incompatible");
  }
}

TEST(DiagSendWire, MultipartBodyIsExactAndStreamedInPieces) {
  UploadSpec spec = parse_upload_spec(send_form({{"key", "a/b"}, {"x-sig", "s"}}), SEND_LOOPBACK, 10);
  std::string archive(200000, 'z');
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::pair<size_t, size_t>> progress;
  MultipartBody body(spec, archive, cancel, [&](size_t s, size_t t) { progress.emplace_back(s, t); });
  std::string all;
  std::vector<char> buf(1 << 20);
  for (;;) {
    size_t n = body.read(buf.data(), buf.size());
    if (!n) break;
    EXPECT_LE(n, 65536u);
    all.append(buf.data(), n);
  }
  EXPECT_EQ(all.size(), body.length());
  const std::string b = body.content_type().substr(std::string("multipart/form-data; boundary=").size());
  EXPECT_TRUE(core::starts_with(b, "----quorvel"));
  EXPECT_EQ(b.size(), 11u + 32u);
  const std::string head = "--" + b + "\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\na/b\r\n--" + b +
                           "\r\nContent-Disposition: form-data; name=\"x-sig\"\r\n\r\ns\r\n--" + b +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"quorvel-diagnostics.zip\"\r\n"
                           "Content-Type: application/zip\r\n\r\n";
  EXPECT_EQ(all, head + archive + "\r\n--" + b + "--\r\n");
  EXPECT_EQ(progress.back(), std::make_pair(body.length(), body.length()));
  MultipartBody again(spec, archive, cancel, nullptr);
  cancel->store(true);
  EXPECT_THROW(again.read(buf.data(), 10), Cancelled);
}

std::string send_zip(size_t members = 3, bool manifest = true) {
  std::vector<bundlezip::Member> m;
  for (size_t i = 0; i < members; ++i) m.push_back({"f" + std::to_string(i) + ".txt", "x"});
  if (manifest)
    m.push_back({"manifest.json",
                 R"({"schema_version": 15, "detail_options": {"source": true, "crash_reports": "yes"},
                     "truncated": [{"kind": "logs", "original_bytes": 10}]})"});
  return bundlezip::write(m);
}

TEST(DiagSendWire, ArchiveRules) {
  EXPECT_EQ(zip_problem("not a zip"), "corrupt_zip");
  EXPECT_EQ(zip_problem(send_zip(33)), "too_many_entries");
  EXPECT_EQ(zip_problem(send_zip(2, false)), "missing_manifest");
  EXPECT_EQ(zip_problem(bundlezip::write({{"../x", "a"}, {"manifest.json", "{}"}})), "unsafe_entry_name");
  EXPECT_EQ(zip_problem(bundlezip::write({{"big.txt", std::string(300000, 'a')}, {"manifest.json", "{}"}})),
            "compression_ratio");
  EXPECT_EQ(zip_problem(bundlezip::write({{"big.txt", std::string(300000, 'a'), true}, {"manifest.json", "{}"}})),
            std::nullopt);
  EXPECT_EQ(zip_problem(bundlezip::write({{"manifest.json", std::string(70000, 'a'), true}})), "manifest_too_large");
  BundleInfo info = inspect_bundle(send_zip());
  EXPECT_EQ(info.schema, 15);
  EXPECT_EQ(info.entries.size(), 4u);
  EXPECT_EQ(info.entries[3], std::make_pair(std::string("manifest.json"), std::string("manifest")));
  EXPECT_EQ(info.options["source"], true);
  EXPECT_EQ(info.options["crash_reports"], false);
  EXPECT_EQ(info.truncated[0], Json({{"kind", "logs"}, {"original_bytes", 10}, {"kept_bytes", 0}}));
  EXPECT_THROW(inspect_bundle(bundlezip::write({{"manifest.json", R"({"schema_version": true})"}})), SendError);
  EXPECT_EQ(kind_of("detail-worker-log.txt"), "detail_logs");
  EXPECT_EQ(kind_of("anything.bin"), "other");
}

// ------------------------------------------------------------ the store

class DiagSendStore : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    reset_for_testing();
    setenv("QUORVEL_DIAG_ENDPOINT", "https://127.0.0.1:9", 1);
    setenv("QUORVEL_DIAG_DEV_LOOPBACK", "1", 1);
  }
  void TearDown() override {
    reset_for_testing();
    TempFolders::TearDown();
  }
  quorvel::testing::SavedEnv env_{{"QUORVEL_DIAG_ENDPOINT", "QUORVEL_DIAG_DEV_LOOPBACK", "QUORVEL_NO_DIAG_UPLOAD",
                                   "QUORVEL_DIAG_UPLOAD"}};
};

TEST_F(DiagSendStore, Switches) {
  EXPECT_TRUE(enabled());
  setenv("QUORVEL_DIAG_UPLOAD", " 1 ", 1);
  EXPECT_TRUE(enabled());
  setenv("QUORVEL_DIAG_UPLOAD", "0", 1);
  EXPECT_FALSE(enabled());
  EXPECT_EQ(capability(), Json({{"enabled", false}}));
  unsetenv("QUORVEL_DIAG_UPLOAD");
  setenv("QUORVEL_NO_DIAG_UPLOAD", " 1", 1);
  EXPECT_FALSE(enabled());
  unsetenv("QUORVEL_NO_DIAG_UPLOAD");
  setenv("QUORVEL_DIAG_ENDPOINT", "https://elsewhere.example", 1);
  EXPECT_FALSE(enabled());  // no fall-back to the built-in endpoint
  setenv("QUORVEL_DIAG_ENDPOINT", "https://127.0.0.1:9", 1);
  unsetenv("QUORVEL_DIAG_DEV_LOOPBACK");
  EXPECT_FALSE(enabled());
  setenv("QUORVEL_DIAG_DEV_LOOPBACK", "1", 1);
  Json cap = capability();
  EXPECT_EQ(cap["max_bytes"], 67108864);
  EXPECT_EQ(cap["categories"].size(), 8u);
  EXPECT_EQ(cap.dump().find("127.0.0.1"), std::string::npos);
}

TEST_F(DiagSendStore, PrepareSequencesAndLimits) {
  begin_prepare("p1", 7);
  EXPECT_GE(issue_prepare_seq("p1"), 8);
  try {
    begin_prepare("p1", 5);
    ADD_FAILURE();
  } catch (const SendError& e) {
    EXPECT_EQ(e.code(), "stale_prepare");
    EXPECT_EQ(e.status(), 409);
  }
  const std::string archive = send_zip();
  Json s = prepare(archive, "p1", 7);
  EXPECT_FALSE(s["too_large"].get<bool>());
  EXPECT_EQ(s["gen"], 0);
  EXPECT_EQ(s["id"].get<std::string>().size(), 22u);
  EXPECT_EQ(s["options"], Json({{"source", true}, {"crash_reports", false}, {"corrupt_sessions", false}}));
  EXPECT_EQ(s["sha256"], core::sha256_hex(archive));
  EXPECT_EQ(bundle_bytes(s["id"], "p1"), archive);
  EXPECT_THROW(bundle_bytes(s["id"], "other"), SendError);
  // An archive one byte above 64 MiB is summarised but not kept.
  const std::string manifest = R"({"schema_version": 15})";
  const size_t overhead = bundlezip::write({{"big.bin", std::string(1000, 'b'), true}, {"manifest.json", manifest}}).size() - 1000;
  const std::string huge =
      bundlezip::write({{"big.bin", std::string(MAX_BYTES + 1 - overhead, 'b'), true}, {"manifest.json", manifest}});
  ASSERT_EQ(huge.size(), MAX_BYTES + 1);
  Json big = prepare(huge, "p2", std::nullopt);
  EXPECT_TRUE(big["too_large"].get<bool>());
  EXPECT_TRUE(big["id"].is_null());
  try {
    prepare(send_zip(2, false), "p3", std::nullopt);
    ADD_FAILURE();
  } catch (const SendError& e) {
    EXPECT_EQ(e.code(), "bundle_invalid");
    EXPECT_EQ(e.status(), 500);
  }
}

TEST_F(DiagSendStore, StartRefusals) {
  const std::string id = prepare(send_zip(), "p", std::nullopt)["id"];
  auto code = [&](const Json& confirm, const Json& category, const Json& note, const Json& gen) {
    try {
      start(id, confirm, category, note, gen, "p", false);
      return std::string("started");
    } catch (const SendError& e) {
      return e.code() + "/" + std::to_string(e.status());
    }
  };
  EXPECT_EQ(code("true", nullptr, nullptr, nullptr), "not_confirmed/400");
  EXPECT_EQ(code(1, nullptr, nullptr, nullptr), "not_confirmed/400");
  EXPECT_EQ(code(true, "nonsense", nullptr, nullptr), "category_invalid/422");
  EXPECT_EQ(code(true, 3, nullptr, nullptr), "category_invalid/422");
  EXPECT_EQ(code(true, nullptr, 5, nullptr), "note_invalid/422");
  EXPECT_EQ(code(true, nullptr, std::string(1001, 'n'), nullptr), "note_too_long/422");
  EXPECT_EQ(code(true, nullptr, nullptr, 3), "stale_action/409");
  try {
    start("nope", true, nullptr, nullptr, nullptr, "p", false);
    ADD_FAILURE();
  } catch (const SendError& e) {
    EXPECT_EQ(e.code(), "send_not_found");
  }
  // Discarding twice is harmless; the id is gone after it.
  EXPECT_EQ(discard(id, "p"), Json({{"ok", true}}));
  EXPECT_EQ(discard(id, "p"), Json({{"ok", true}}));
  EXPECT_THROW(status(id, "p"), SendError);
}

TEST_F(DiagSendStore, ErrorSummaryNeedsTheCurrentConsentAndAnInternalFailure) {
  quorvel::testing::SavedEnv env({"QUORVEL_NO_TELEMETRY"});
  unsetenv("QUORVEL_NO_TELEMETRY");
  const std::string pj = "a1b2c3d4e5f6";
  taskdiag::store().record(pj, taskdiag::KIND_EXPORT, "exp_1",
                           Json{{"outputs", Json::array({{{"format", "pdf"}, {"error_code", "font_missing"}}})}},
                           {"partial", true, {}});
  config::transaction([](Json& c) { c["telemetry"] = {{"consent", "enabled"}, {"consent_version", 3}}; });
  EXPECT_FALSE(diagsummary::build(pj));
  config::transaction([](Json& c) { c["telemetry"] = {{"consent", "enabled"}, {"consent_version", 4}}; });
  auto s = diagsummary::build(pj);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["facts"], Json({{"component", "export"}, {"operation", "export"}, {"error_code", "font_missing"},
                                 {"frames", Json::array()}}));
  EXPECT_EQ((*s)["consent"]["scope_version"], 4);
  EXPECT_EQ((*s)["consent"].size(), 4u);
  EXPECT_FALSE(diagsummary::build(""));
  setenv("QUORVEL_NO_TELEMETRY", "1", 1);
  EXPECT_FALSE(diagsummary::build(pj));
}

// --------------------------------------------------------- the service

// A scripted stand-in for the diagnostics reports service on 127.0.0.1
// over HTTPS: each path plays the answers queued for it, then its default
// (init: a pending report whose upload goes to /v1/local-upload; upload:
// stored; complete: the digest of what was uploaded; cancel: cancelled).
class ServiceMock {
 public:
  struct Scripted {
    int status;
    Json body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  struct Seen {
    std::string path;
    Json body;  // of JSON calls
    std::map<std::string, std::string> headers;
    size_t bytes = 0;
  };

  explicit ServiceMock(const quorvel::testing::TestAuthority& ca) : server_(ca.cert().c_str(), ca.key().c_str()) {
    for (const char* p : {"/v1/reports/init", "/v1/reports/complete", "/v1/reports/cancel"})
      server_.Post(p, [this](const httplib::Request& req, httplib::Response& res) { json_call(req, res); });
    server_.Post("/v1/local-upload", [this](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) { upload(req, res, reader); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ServiceMock() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }
  void queue(const std::string& path, Scripted s) {
    std::lock_guard<std::mutex> g(mu_);
    script_[path].push_back(std::move(s));
  }
  void set_slow_upload(bool slow) { slow_ = slow; }
  void set_init(Json body, int status = 201) {
    std::lock_guard<std::mutex> g(mu_);
    init_ = std::move(body);
    init_status_ = status;
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& s : seen()) out.push_back(s.path);
    return out;
  }
  std::string uploaded() {
    std::lock_guard<std::mutex> g(mu_);
    return uploaded_;
  }
  // Waits until the upload has received some bytes.
  bool wait_upload_started() {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(60), [&] { return upload_bytes_ > 0; });
  }

  static Json pending(int port) {
    return Json{{"ok", true},
                {"report_id", "QXD-ABCD-EFGH-JKMN-PQRS"},
                {"state", "pending"},
                {"complete_token", std::string(64, 'a')},
                {"upload",
                 {{"method", "POST"},
                  {"url", "https://127.0.0.1:" + std::to_string(port) + "/v1/local-upload"},
                  {"fields", {{"key", "reports/QXD"}, {"signature", "sig-secret-value"}}},
                  {"file_field", "file"},
                  {"content_type", "application/zip"},
                  {"max_bytes", 67108864},
                  {"expires_at", 1769846709}}}};
  }

 private:
  void answer(httplib::Response& res, const Scripted& s) {
    res.status = s.status;
    for (const auto& [k, v] : s.headers) res.set_header(k, v);
    res.set_content(s.body.is_null() ? "" : s.body.dump(), "application/json");
  }
  // Records the request and takes the answer queued for its path.
  std::optional<Scripted> record(const httplib::Request& req, Seen seen, const std::string* file = nullptr) {
    for (const auto& [k, v] : req.headers) seen.headers[k] = v;
    std::lock_guard<std::mutex> g(mu_);
    seen_.push_back(std::move(seen));
    auto& q = script_[req.path];
    if (q.empty()) {
      if (file) uploaded_ = *file;
      return std::nullopt;
    }
    Scripted s = q.front();
    q.pop_front();
    return s;
  }
  void json_call(const httplib::Request& req, httplib::Response& res) {
    Seen seen{req.path, core::try_parse_json(req.body).value_or(Json()), {}, req.body.size()};
    auto s = record(req, seen);
    if (s) return answer(res, *s);
    if (req.path == "/v1/reports/init") {
      std::lock_guard<std::mutex> g(mu_);
      return answer(res, {init_status_, init_.is_null() ? pending(port_) : init_, {}});
    }
    if (req.path == "/v1/reports/complete") {
      const std::string file = uploaded();
      return answer(res, {200,
                          {{"ok", true},
                           {"state", "complete"},
                           {"report_id", seen.body.value("report_id", "")},
                           {"sha256", core::sha256_hex(file)},
                           {"size", file.size()}},
                          {}});
    }
    return answer(res, {200, {{"ok", true}}, {}});
  }
  void upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string file;
    bool in_file = false;
    size_t bytes = 0;
    const bool whole = reader(
        [&](const httplib::MultipartFormData& part) {
          in_file = part.name == "file" && part.filename == "quorvel-diagnostics.zip" &&
                    part.content_type == "application/zip";
          return true;
        },
        [&](const char* data, size_t n) {
          bytes += n;
          if (in_file) file.append(data, n);
          {
            std::lock_guard<std::mutex> g(mu_);
            upload_bytes_ += n;
          }
          cv_.notify_all();
          if (slow_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return true;
        });
    auto s = record(req, Seen{req.path, nullptr, {}, bytes}, whole ? &file : nullptr);
    if (s) return answer(res, *s);
    res.status = 204;
  }

  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Scripted>> script_;
  std::vector<Seen> seen_;
  std::string uploaded_;
  size_t upload_bytes_ = 0;
  std::atomic<bool> slow_{false};
  Json init_;
  int init_status_ = 201;
};

class DiagSendFlow : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    reset_for_testing();
    set_time_scale_for_testing(0.01);
    ca_ = std::make_unique<quorvel::testing::TestAuthority>(root_ / "ca");
    ASSERT_TRUE(ca_->ok());
    setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);
    mock_ = std::make_unique<ServiceMock>(*ca_);
    setenv("QUORVEL_DIAG_ENDPOINT", mock_->endpoint().c_str(), 1);
    setenv("QUORVEL_DIAG_DEV_LOOPBACK", "1", 1);
  }
  void TearDown() override {
    reset_for_testing();
    set_time_scale_for_testing(1.0);
    mock_.reset();
    TempFolders::TearDown();
  }
  // Prepares the archive and starts a send; the session id.
  std::string send(const std::string& archive, const Json& note = nullptr, const std::string& scope = "pj1") {
    const std::string id = prepare(archive, scope, std::nullopt)["id"];
    start(id, true, "export_failure", note, 0, scope, true);
    return id;
  }
  // The status once the send has ended.
  Json settled(const std::string& id, const std::string& scope = "pj1") {
    for (int i = 0; i < 6000; ++i) {
      Json s = status(id, scope);
      const std::string st = s["state"];
      if (st != "sending" && st != "cancelling") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the send did not end";
    return status(id, scope);
  }
  std::string archive_ = send_zip();
  std::unique_ptr<quorvel::testing::TestAuthority> ca_;
  std::unique_ptr<ServiceMock> mock_;
  quorvel::testing::SavedEnv env_{{"QUORVEL_DIAG_ENDPOINT", "QUORVEL_DIAG_DEV_LOOPBACK", "SSL_CERT_FILE",
                                   "QUORVEL_NO_TELEMETRY"}};
};

TEST_F(DiagSendFlow, SendsTheVeryBytesAndKeepsItsSecrets) {
  const std::string id = send(archive_, "  the export fails  ");
  Json s = settled(id);
  EXPECT_EQ(s["state"], "done") << s;
  EXPECT_EQ(s["report_id"], "QXD-ABCD-EFGH-JKMN-PQRS");
  EXPECT_EQ(mock_->uploaded(), archive_);
  EXPECT_EQ(mock_->paths(), std::vector<std::string>({"/v1/reports/init", "/v1/local-upload", "/v1/reports/complete"}));
  const auto seen = mock_->seen();
  const Json init = seen[0].body;
  std::vector<std::string> keys;
  for (auto it = init.begin(); it != init.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, std::vector<std::string>({"client_request_id", "quorvel_version", "os", "arch", "distribution",
                                            "category", "bundle_schema", "size", "sha256", "note"}));
  EXPECT_EQ(init["note"], "the export fails");
  EXPECT_EQ(init["category"], "export_failure");
  EXPECT_EQ(init["bundle_schema"], 15);
  EXPECT_EQ(init["sha256"], core::sha256_hex(archive_));
  EXPECT_EQ(init["client_request_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(seen[0].headers.at("User-Agent"), "Quorvel-diagnostics-client/1");
  EXPECT_EQ(seen[1].headers.at("User-Agent"), "Quorvel-diagnostics-client/1");
  EXPECT_GT(std::stoul(seen[1].headers.at("Content-Length")), archive_.size());
  EXPECT_FALSE(seen[1].headers.count("Transfer-Encoding"));
  EXPECT_EQ(seen[2].body, Json({{"report_id", "QXD-ABCD-EFGH-JKMN-PQRS"}, {"complete_token", std::string(64, 'a')}}));
  const std::string shown = s.dump();
  for (const char* secret : {"aaaaaaaaaaaaaaaa", "sig-secret-value", "local-upload", "the export fails"})
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  EXPECT_EQ(s["sent"], s["total"]);
  EXPECT_THROW(bundle_bytes(id, "pj1"), SendError);  // released once done
  // A second send of a done session is refused.
  EXPECT_THROW(start(id, true, nullptr, nullptr, nullptr, "pj1", true), SendError);
}

TEST_F(DiagSendFlow, RateLimitAndStorageRefusalsAreRetryableFailures) {
  mock_->queue("/v1/reports/init", {429, {{"code", "slow_down"}}, {{"Retry-After", "120"}}});
  Json s = settled(send(archive_));
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["code"], "rate_limited");
  EXPECT_EQ(s["retryable"], true);
  EXPECT_EQ(s["retry_after"], 120);
  mock_->queue("/v1/reports/init", {503, {{"code", "uploads_disabled"}}, {}});
  s = settled(send(archive_));
  EXPECT_EQ(s["code"], "uploads_disabled");
}

TEST_F(DiagSendFlow, CompletionRetriesInProgressAndUploadMissing) {
  mock_->queue("/v1/reports/complete", {409, {{"code", "in_progress"}}, {{"Retry-After", "30"}}});
  mock_->queue("/v1/reports/complete", {409, {{"code", "upload_missing"}}, {}});
  Json s = settled(send(archive_));
  EXPECT_EQ(s["state"], "done") << s;
  EXPECT_EQ(mock_->paths().size(), 5u);
  // Four answers of upload_missing: the send fails and the upload is done
  // again by the next send of the same report, with the same request id.
  for (int i = 0; i < 4; ++i) mock_->queue("/v1/reports/complete", {409, {{"code", "upload_missing"}}, {}});
  const std::string id = send(archive_, "note", "pj2");
  s = settled(id, "pj2");
  EXPECT_EQ(s["code"], "upload_missing");
  EXPECT_EQ(s["retryable"], true);
  const size_t before = mock_->seen().size();
  start(id, true, "export_failure", "note", s["gen"], "pj2", true);
  s = settled(id, "pj2");
  EXPECT_EQ(s["state"], "done") << s;
  const auto seen = mock_->seen();
  std::vector<std::string> after;
  for (size_t i = before; i < seen.size(); ++i) after.push_back(seen[i].path);
  // The upload was not done: the report is announced again with the same
  // request id, so that the service answers for the same report.
  EXPECT_EQ(after, std::vector<std::string>({"/v1/reports/init", "/v1/local-upload", "/v1/reports/complete"}));
  std::string first_request;
  for (size_t i = 0; i < before; ++i)
    if (seen[i].path == "/v1/reports/init") first_request = seen[i].body.value("client_request_id", "");
  EXPECT_EQ(seen[before].body["client_request_id"], first_request);
}

TEST_F(DiagSendFlow, RedirectsAreNeverFollowed) {
  quorvel::testing::LocalServer elsewhere;
  mock_->queue("/v1/local-upload", {302, nullptr, {{"Location", elsewhere.url("/steal")}}});
  Json s = settled(send(archive_));
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["code"], "redirect_blocked");
  EXPECT_EQ(s["retryable"], false);
  EXPECT_EQ(elsewhere.count(), 0u);
  // Not retryable: the open report was cancelled on the service.
  EXPECT_EQ(mock_->paths().back(), "/v1/reports/cancel");
  mock_->queue("/v1/reports/init", {307, nullptr, {{"Location", elsewhere.url("/steal")}}});
  s = settled(send(archive_, nullptr, "pj2"), "pj2");
  EXPECT_EQ(s["code"], "redirect_blocked");
  EXPECT_EQ(elsewhere.count(), 0u);
}

TEST_F(DiagSendFlow, AnotherMajorApiVersionIsIncompatible) {
  mock_->queue("/v1/reports/init", {201, ServiceMock::pending(mock_->port()), {{"Quorvel-Diagnostics-Api", "2.0"}}});
  Json s = settled(send(archive_));
  EXPECT_EQ(s["code"], "api_incompatible");
  EXPECT_EQ(mock_->paths(), std::vector<std::string>({"/v1/reports/init"}));
  mock_->queue("/v1/reports/complete", {409, {{"code", "in_progress"}}, {{"Quorvel-Diagnostics-Api", "2.0"}}});
  s = settled(send(archive_, nullptr, "pj2"), "pj2");
  EXPECT_EQ(s["code"], "api_incompatible");
  mock_->queue("/v1/reports/init", {201, ServiceMock::pending(mock_->port()), {{"Quorvel-Diagnostics-Api", "1.7"}}});
  EXPECT_EQ(settled(send(archive_, nullptr, "pj3"), "pj3")["state"], "done");
}

TEST_F(DiagSendFlow, AMismatchingDigestFailsAndTheReportIsCancelled) {
  mock_->queue("/v1/reports/complete",
               {200, {{"ok", true}, {"state", "complete"}, {"report_id", "QXD-ABCD-EFGH-JKMN-PQRS"},
                      {"sha256", std::string(64, '0')}, {"size", archive_.size()}}, {}});
  Json s = settled(send(archive_));
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["code"], "digest_mismatch");
  EXPECT_EQ(mock_->paths().back(), "/v1/reports/cancel");
  EXPECT_FALSE(s.contains("report_id"));
  mock_->queue("/v1/reports/complete",
               {200, {{"ok", true}, {"state", "complete"}, {"report_id", "QXD-ABCD-EFGH-JKMN-PQRS"},
                      {"sha256", core::sha256_hex(archive_)}, {"size", true}}, {}});
  s = settled(send(archive_, nullptr, "pj2"), "pj2");
  EXPECT_EQ(s["code"], "bad_response");
}

TEST_F(DiagSendFlow, ASlowUploadIsCancelledWithinAPiece) {
  mock_->set_slow_upload(true);
  const std::string big = bundlezip::write({{"data.bin", core::random_bytes(24 << 20), true},
                                            {"manifest.json", R"({"schema_version": 15})"}});
  const std::string id = send(big);
  ASSERT_TRUE(mock_->wait_upload_started());
  Json c = cancel(id, "pj1");
  EXPECT_EQ(c["state"], "cancelling");
  Json s = settled(id);
  EXPECT_EQ(s["state"], "cancelled") << s;
  EXPECT_LT(s["sent"].get<size_t>(), s["total"].get<size_t>());
  const auto paths = mock_->paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/v1/reports/cancel"), paths.end());
  EXPECT_TRUE(mock_->uploaded().empty());
  // A cancelled session sends no more.
  EXPECT_THROW(start(id, true, nullptr, nullptr, nullptr, "pj1", true), SendError);
}

TEST_F(DiagSendFlow, ACancelThatMeetsAStoredReportEndsDoneAndAFailedCancelEndsUnknown) {
  // The user cancels while completion waits; the service had kept it.
  mock_->queue("/v1/reports/complete", {409, {{"code", "in_progress"}}, {{"Retry-After", "10"}}});
  mock_->queue("/v1/reports/cancel", {409, {{"code", "already_complete"}}, {}});
  set_time_scale_for_testing(100);  // the wait lasts until the cancel comes
  std::string id = send(archive_);
  for (int i = 0; i < 6000 && mock_->paths().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel(id, "pj1");
  Json s = settled(id);
  EXPECT_EQ(s["state"], "done") << s;
  EXPECT_EQ(s["cancel_raced"], true);
  EXPECT_EQ(s["report_id"], "QXD-ABCD-EFGH-JKMN-PQRS");
  // The same, with a cancel exchange that cannot be told: unknown, the id kept.
  mock_->queue("/v1/reports/complete", {409, {{"code", "in_progress"}}, {{"Retry-After", "10"}}});
  mock_->queue("/v1/reports/cancel", {500, nullptr, {}});
  id = send(archive_, nullptr, "pj2");
  for (int i = 0; i < 6000 && mock_->paths().size() < 7; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel(id, "pj2");
  s = settled(id, "pj2");
  EXPECT_EQ(s["state"], "unknown") << s;
  EXPECT_EQ(s["report_id"], "QXD-ABCD-EFGH-JKMN-PQRS");
  EXPECT_THROW(start(id, true, nullptr, nullptr, nullptr, "pj2", true), SendError);
  // Discarded, the outcome stays visible for the same id.
  discard(id, "pj2");
  EXPECT_EQ(status(id, "pj2")["state"], "unknown");
}

TEST_F(DiagSendFlow, RefusedOptionalFieldsFallBackAndTheReplyChannelIsRecorded) {
  std::vector<Json> recorded;
  register_reply_channel({[] { return true; }, [](const Target&) { return std::string("global"); },
                          [&](const Json& m) {
                            recorded.push_back(m);
                            return true;
                          }});
  unsetenv("QUORVEL_NO_TELEMETRY");
  config::transaction([](Json& c) { c["telemetry"] = {{"consent", "enabled"}, {"consent_version", 4}}; });
  taskdiag::store().record("pj1", taskdiag::KIND_EXPORT, "exp_9", Json{{"error", {{"code", "pdf_write_failed"}}}},
                           {"failed", true, {}});
  mock_->queue("/v1/reports/init", {422, {{"code", "bad_request"}}, {}});
  mock_->queue("/v1/reports/init", {400, {{"code", "bad_request"}}, {}});
  Json init = ServiceMock::pending(mock_->port());
  init["reply"] = {{"message_id", "QXM-ABCD-EFGH-JKMN-PQRS"}, {"reply_token", std::string(64, 'b')}};
  mock_->set_init(init);
  Json s = settled(send(archive_, "my note"));
  EXPECT_EQ(s["state"], "done") << s;
  const auto seen = mock_->seen();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_TRUE(seen[0].body.contains("want_reply"));
  EXPECT_EQ(seen[0].body["error_summary"]["facts"]["error_code"], "pdf_write_failed");
  EXPECT_FALSE(seen[1].body.contains("want_reply"));
  EXPECT_TRUE(seen[1].body.contains("error_summary"));
  EXPECT_FALSE(seen[2].body.contains("want_reply"));
  EXPECT_FALSE(seen[2].body.contains("error_summary"));
  EXPECT_EQ(seen[0].body["client_request_id"], seen[2].body["client_request_id"]);
  // The service refused the reply wish: this send allowed no reply channel.
  EXPECT_TRUE(recorded.empty());
  EXPECT_FALSE(s.contains("reply_inbox"));
  // A send that keeps its reply wish records the channel with the note sent.
  s = settled(send(archive_, "second note", "pj2"), "pj2");
  ASSERT_EQ(recorded.size(), 1u) << s;
  EXPECT_EQ(recorded[0]["message_id"], "QXM-ABCD-EFGH-JKMN-PQRS");
  EXPECT_EQ(recorded[0]["body"], "second note");
  EXPECT_EQ(recorded[0]["kind"], "report");
  EXPECT_EQ(s["reply_inbox"], true);
  // A malformed reply is ignored; the report is still sent.
  init["reply"] = {{"message_id", "nope"}, {"reply_token", "x"}};
  mock_->set_init(init);
  s = settled(send(archive_, nullptr, "pj3"), "pj3");
  EXPECT_EQ(s["state"], "done");
  EXPECT_FALSE(s.contains("reply_inbox"));
}

TEST_F(DiagSendFlow, AChangedNoteAfterCompletionWasAskedReconcilesTheEarlierReport) {
  for (int i = 0; i < 4; ++i) mock_->queue("/v1/reports/complete", {503, {{"code", "x"}}, {}});
  const std::string id = send(archive_, "first");
  Json s = settled(id);
  EXPECT_EQ(s["code"], "storage_unavailable");
  // Another note: the earlier report is cancelled on the service first; it
  // was not kept, so the send goes on with a new report.
  for (int i = 0; i < 4; ++i) mock_->queue("/v1/reports/complete", {503, {{"code", "x"}}, {}});
  size_t before = mock_->seen().size();
  start(id, true, "export_failure", "second", s["gen"], "pj1", true);
  s = settled(id);
  auto paths = mock_->paths();
  ASSERT_GT(paths.size(), before + 1);
  EXPECT_EQ(paths[before], "/v1/reports/cancel");
  EXPECT_EQ(paths[before + 1], "/v1/reports/init");
  EXPECT_EQ(s["state"], "failed");
  // Once more with a different note, and the service says the earlier one was kept.
  mock_->queue("/v1/reports/cancel", {409, {{"code", "already_complete"}}, {}});
  before = mock_->seen().size();
  start(id, true, "export_failure", "third", s["gen"], "pj1", true);
  s = settled(id);
  EXPECT_EQ(s["state"], "done") << s;
  EXPECT_EQ(mock_->seen().size(), before + 1);  // only the cancel: nothing uploaded again
}


// A send that fails for the network looks the two hosts of the name check
// up then (never before: the report was prepared without a lookup) and
// shows what it found with the failure; other failures carry no check.
TEST_F(DiagSendFlow, ANetworkFailureShowsTheNameCheckOfTheTwoHosts) {
  register_network_check([] { return detailfacts::network_check(); });
  mock_->queue("/v1/reports/init", {429, {{"code", "slow_down"}}, {}});
  Json s = settled(send(archive_));
  EXPECT_EQ(s["code"], "rate_limited");
  EXPECT_FALSE(s.contains("network_check")) << s;

  // The service's address now refuses connections: a port bound on
  // 127.0.0.1 that nobody listens on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string refused = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  setenv("QUORVEL_DIAG_ENDPOINT", refused.c_str(), 1);
  const std::string id = prepare(archive_, "pj2", std::nullopt)["id"];
  // Prepared: nothing was looked up, and the status has no check.
  EXPECT_FALSE(status(id, "pj2").contains("network_check"));
  start(id, true, "export_failure", nullptr, 0, "pj2", false);
  s = settled(id, "pj2");
  ::close(fd);
  EXPECT_EQ(s["state"], "failed") << s;
  EXPECT_EQ(s["code"], "network") << s;
  ASSERT_TRUE(s.contains("network_check")) << s;
  const Json& dns = s["network_check"]["dns"];
  const auto hosts = detailfacts::dns_hosts();
  ASSERT_EQ(dns.size(), hosts.size()) << s;
  for (size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(dns[i]["host"], hosts[i]);
    // Looked up: addresses, or why there are none (never "not checked").
    if (dns[i].contains("addresses")) {
      EXPECT_TRUE(dns[i]["addresses"].is_array());
      EXPECT_TRUE(dns[i]["tun_rewritten_198_18"].is_boolean());
    } else {
      EXPECT_EQ(dns[i]["result"], "unknown");
      EXPECT_NE(dns[i]["reason"], "not_checked");
      EXPECT_FALSE(dns[i]["reason"].get<std::string>().empty());
    }
  }
  // The test's endpoint is never among the hosts looked up.
  EXPECT_EQ(s["network_check"].dump().find("127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::diagsend
