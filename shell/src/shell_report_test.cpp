/*
 * Checks the start-up report from the sanitising of its facts to the finished upload. The first
 * tests feed tables of inputs to one function at a time and compare whole results, while the
 * archive test compares bytes with a stored zip and lets Python read a second one. The Send
 * fixture then runs upload_archive over real TLS against two local servers, one for the service
 * and one for the bucket. Both servers take their answers from one script that a test fills before
 * it sends, and the fixture records the uploaded forms and the requested waits. Some tests set
 * process-wide environment variables, so they must not run in parallel threads of one process.
 */
#include "shell_report.h"

#include "core/hashing.h"
#include "core/testservers.h"
#include "core/testtemp.h"
#include "testpaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace quorvel::shell::shell_report {
namespace {

using core::Json;
namespace fs = std::filesystem;

// The baseline of most tests. Its values pass sanitize_startup_facts unchanged, so a table row has
// to state only what it alters. The golden zip was built from exactly these values, so changing
// one here breaks the byte comparison.
StartupFacts exited_facts() {
  StartupFacts f;
  f.version = "0.21.1";
  f.stage = "handshake";
  f.code = "sidecar_exited";
  f.created_at = "2026-01-02T03:04:05Z";
  f.exit_code = 3;
  f.os = "linux";
  f.arch = "x86_64";
  return f;
}

// Reads in binary so that zip bytes arrive unaltered. A file that can't be opened gives an empty
// string and no error, so the caller has to test for that itself.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StartupFacts, SanitizingKeepsOnlyTheClosedSetsAndThePattern) {
  // Both functions edit their own copy of exited_facts(): raw makes the input and expected makes
  // the wanted result. An expected that does nothing therefore means the input falls back to the
  // baseline.
  struct Case {
    const char* what;
    std::function<void(StartupFacts&)> raw;
    std::function<void(StartupFacts&)> expected;
  };
  // The version length is tested on both sides of its limit: 32 characters stay, 33 become
  // "unknown". A phase survives only together with sidecar_timeout: under sidecar_exited it is
  // dropped, under sidecar_timeout an unlisted one turns into "none", and a missing one stays
  // missing. An unlisted spawn error becomes "other", not "unknown". The Windows status 3221225477
  // doesn't fit a signed 32-bit number and is kept as 3221225477 - 4294967296 = -1073741819.
  const std::vector<Case> cases = {
      {"33 characters", [](StartupFacts& f) { f.version = std::string(33, '1'); },
       [](StartupFacts& f) { f.version = "unknown"; }},
      {"a blank", [](StartupFacts& f) { f.version = "0.21 1"; }, [](StartupFacts& f) { f.version = "unknown"; }},
      {"a slash", [](StartupFacts& f) { f.version = "0.21/1"; }, [](StartupFacts& f) { f.version = "unknown"; }},
      {"empty", [](StartupFacts& f) { f.version = ""; }, [](StartupFacts& f) { f.version = "unknown"; }},
      {"build metadata", [](StartupFacts& f) { f.version = "0.21.1+build.7"; },
       [](StartupFacts& f) { f.version = "0.21.1+build.7"; }},
      {"32 characters", [](StartupFacts& f) { f.version = std::string(32, 'a'); },
       [](StartupFacts& f) { f.version = std::string(32, 'a'); }},
      {"timeout with its phase",
       [](StartupFacts& f) { f.code = "sidecar_timeout", f.exit_code.reset(), f.startup_phase = "imports_done"; },
       [](StartupFacts& f) { f.code = "sidecar_timeout", f.exit_code.reset(), f.startup_phase = "imports_done"; }},
      {"a phase under another code", [](StartupFacts& f) { f.startup_phase = "imports_done"; }, [](StartupFacts&) {}},
      {"an unknown phase", [](StartupFacts& f) { f.code = "sidecar_timeout", f.startup_phase = "warming_up"; },
       [](StartupFacts& f) { f.code = "sidecar_timeout", f.startup_phase = "none"; }},
      {"timeout without phase", [](StartupFacts& f) { f.code = "sidecar_timeout"; },
       [](StartupFacts& f) { f.code = "sidecar_timeout"; }},
      {"an unknown spawn error", [](StartupFacts& f) { f.spawn_error = "disk_full"; },
       [](StartupFacts& f) { f.spawn_error = "other"; }},
      {"a known spawn error", [](StartupFacts& f) { f.spawn_error = "access_denied"; },
       [](StartupFacts& f) { f.spawn_error = "access_denied"; }},
      {"an unknown stage", [](StartupFacts& f) { f.stage = "spawn"; }, [](StartupFacts& f) { f.stage = "unknown"; }},
      {"an unknown code", [](StartupFacts& f) { f.code = "sidecar_crashed"; },
       [](StartupFacts& f) { f.code = "unknown"; }},
      {"a Windows status", [](StartupFacts& f) { f.exit_code = static_cast<int32_t>(3221225477u); },
       [](StartupFacts& f) { f.exit_code = -1073741819; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh copies for each row keep one row's edits out of the next.
    StartupFacts raw = exited_facts(), expected = exited_facts();
    c.raw(raw);
    c.expected(expected);
    EXPECT_EQ(sanitize_startup_facts(raw), expected);
  }
}

// The stored fixture pins every byte of the archive, so a change of member order, dates,
// indentation or schema number shows up here and needs a new fixture along with it.
TEST(StartupArchive, MatchesTheGoldenZipAndReadsWithPythonsZipfile) {
  StartupArchive a = build_diag_zip(exited_facts());
  const std::string golden = read_file(fs::path(quorvel_testpaths::fixtures_dir) / "shell" / "startup-report.zip");
  // A missing fixture reads as an empty string; stopping here names that cause before the byte
  // comparison fails with a confusing difference.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(a.zip, golden);
  EXPECT_EQ(a.sha256, core::sha256_hex(golden));
  // Same facts, same bytes; only the request id is new.
  StartupArchive b = build_diag_zip(exited_facts());
  EXPECT_EQ(b.zip, a.zip);
  // The request id lies outside the zip. If it were written into a member, the two archives above
  // could not be equal.
  EXPECT_NE(b.client_request_id, a.client_request_id);
  for (const std::string& id : {a.client_request_id, b.client_request_id}) {
    // Fatal, because the next lines index into the text. In the 8-4-4-4-12 layout of a UUID, index
    // 14 is the version digit and index 19 the variant digit, which must be 8, 9, a or b.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }

  // An archive with install facts, read by Python's zipfile.
  StartupFacts missing = exited_facts();
  missing.stage = "locate";
  missing.code = "sidecar_not_found";
  missing.exit_code.reset();
  // The order is sidecar_dir, internal_dir, exe. Only the first is true, so a mix-up of the
  // members would show in the Python check of install_files.
  missing.install_files = InstallFacts{true, false, false};
  StartupArchive m = build_diag_zip(missing);
  const fs::path dir = core::test_temp_dir("shell-report-zip");
  {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Python opens the file.
    std::ofstream(dir / "a.zip", std::ios::binary) << m.zip;
  }
  // testzip() reads each member and compares its checksum. Comparing the text with
  // json.dumps(indent=2, sort_keys=True) proves sorted keys, two-space indent and no final line
  // feed in one step, as any deviation changes the text. Facts without a value must appear as null
  // (None in Python) and not be left out, since the failure object is compared as a whole.
  const std::string script =
      "import json, sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "infos = z.infolist()\n"
      "assert [i.filename for i in infos] == ['manifest.json', 'report.json'], infos\n"
      "for i in infos:\n"
      "    assert i.compress_type == zipfile.ZIP_STORED and i.date_time == (1980, 1, 1, 0, 0, 0), i\n"
      "    text = z.read(i).decode()\n"
      "    assert text == json.dumps(json.loads(text), indent=2, sort_keys=True), text\n"
      "r = json.loads(z.read('report.json'))\n"
      "assert r['failure'] == {'code': 'sidecar_not_found', 'exit_code': None, 'install_files': {'exe': False, "
      "'internal_dir': False, 'sidecar_dir': True}, 'spawn_error': None, 'stage': 'locate', 'startup_phase': None}, r\n"
      "m = json.loads(z.read('manifest.json'))\n"
      "assert m['privacy_mode'] == 'shell-minimal' and m['schema_version'] == 15 and m['partial'] is True, m\n";
  {
    std::ofstream(dir / "check.py") << script;
  }
  const std::string command = std::string(quorvel_testpaths::test_python) + " " + (dir / "check.py").string() + " " +
                              (dir / "a.zip").string();
  // A failed assert ends Python with a non-zero exit status, which is all that reaches this test;
  // the details are printed to standard error.
  EXPECT_EQ(std::system(command.c_str()), 0);
  fs::remove_all(dir);

  // The preview: both members with their lengths, the report, the zip's length.
  Json p = preview_json(m);
  EXPECT_EQ(p["entries"][0]["name"], "manifest.json");
  EXPECT_EQ(p["entries"][1]["name"], "report.json");
  EXPECT_EQ(p["entries"][1]["bytes"], m.report_text.size());
  EXPECT_EQ(p["report"], m.report_text);
  EXPECT_EQ(p["bytes"], m.zip.size());
  // Sorted keys would put "bytes" first. Finding "entries" there shows that the preview keeps the
  // order in which its members were added.
  EXPECT_EQ(p.begin().key(), "entries");
}

TEST(StartupArchive, TimesAreRfc3339InUtc) {
  EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00Z");
  // The same instant as created_at in exited_facts().
  EXPECT_EQ(rfc3339_utc(1767323045), "2026-01-02T03:04:05Z");
  EXPECT_EQ(rfc3339_utc(253402300800LL), "1970-01-01T00:00:00Z");  // year 10000
}

TEST(Upload, SwitchesRetryAfterAndApiVersion) {
  // A null pointer stands for a variable that isn't set, which differs from one set to an empty
  // text.
  struct Env {
    const char* no;
    const char* yes;
    bool enabled;
  };
  // Only the exact digit counts once blanks are trimmed: " 1 " switches sending off, while "true"
  // and "yes" leave it on, and so does "false" in the other variable. The byte \xff is not valid
  // UTF-8 and must count as no switch.
  for (const Env& e : std::vector<Env>{{" 1 ", nullptr, false},
                                       {"1", nullptr, false},
                                       {"true", nullptr, true},
                                       {"yes", nullptr, true},
                                       {nullptr, "0", false},
                                       {nullptr, "false", true},
                                       {nullptr, "1", true},
                                       {"\xff", nullptr, true},
                                       {nullptr, nullptr, true}}) {
    // Each row sets or clears both variables, so nothing carries over from the row before or from
    // the environment the tests were started in.
    if (e.no) ::setenv("QUORVEL_NO_DIAG_UPLOAD", e.no, 1);
    else ::unsetenv("QUORVEL_NO_DIAG_UPLOAD");
    if (e.yes) ::setenv("QUORVEL_DIAG_UPLOAD", e.yes, 1);
    else ::unsetenv("QUORVEL_DIAG_UPLOAD");
    EXPECT_EQ(diag_upload_enabled(), e.enabled) << (e.no ? e.no : "-") << " " << (e.yes ? e.yes : "-");
  }
  ::unsetenv("QUORVEL_NO_DIAG_UPLOAD");
  ::unsetenv("QUORVEL_DIAG_UPLOAD");

  using O = std::optional<std::string>;
  using R = std::optional<int64_t>;
  // 18446744073709551615 is the largest unsigned 64-bit value: it is still read and then capped to
  // 604800. One more overflows and gives no value at all, not the cap. An empty header also gives
  // none, and so do a minus sign, a fraction and a doubled plus.
  const std::vector<std::pair<O, R>> retry = {{O("3600"), R(3600)},   {O("1000000"), R(604800)},
                                              {O("+120"), R(120)},    {O("0"), R(0)},
                                              {O("-1"), R()},         {O("1.5"), R()},
                                              {O(""), R()},           {O("++1"), R()},
                                              {O("18446744073709551615"), R(604800)},
                                              {O("18446744073709551616"), R()}, {O(), R()}};
  for (const auto& [header, value] : retry) EXPECT_EQ(parse_retry_after(header), value) << header.value_or("(absent)");

  // An absent header is accepted but an empty one is refused. 4294967297 is 2^32 + 1, which would
  // pass as 1 if the major version were cut to 32 bits.
  const std::vector<std::pair<O, bool>> versions = {{O("1.4"), true}, {O("2.0"), false}, {O("+1"), true},
                                                    {O(), true},      {O("1"), true},    {O("01.0"), true},
                                                    {O("x"), false},  {O(""), false},    {O("4294967297"), false}};
  for (const auto& [header, ok] : versions) EXPECT_EQ(check_api_version(header), ok) << header.value_or("(absent)");
}

TEST(Upload, ApiErrorsAreClassifiedWithTheirRetryAfter) {
  struct Case {
    long status;
    const char* body;
    std::optional<std::string> api;
    std::optional<std::string> retry_after;
    UploadError expected;
  };
  // A known code in the body decides over the status: 429 gives daily_quota_exceeded with that
  // code and rate_limited without one. A body that is empty or not JSON falls back to the status,
  // as with 404 and 410. The service's idempotency_conflict is reported as session_closed. The
  // last row shows that the version check comes first: the quota code and the retry-after of 60
  // are both dropped.
  const std::vector<Case> cases = {
      {429, R"({"code":"daily_quota_exceeded"})", std::nullopt, "3600", {"daily_quota_exceeded", true, 3600}},
      {429, R"({"code":"daily_quota_exceeded"})", std::nullopt, "1000000", {"daily_quota_exceeded", true, 604800}},
      {429, R"({})", std::nullopt, "+120", {"rate_limited", true, 120}},
      {503, R"({"code":"uploads_disabled"})", std::nullopt, std::nullopt, {"uploads_disabled", true, std::nullopt}},
      {410, "", std::nullopt, std::nullopt, {"expired", true, std::nullopt}},
      {404, "not json", std::nullopt, std::nullopt, {"not_found", true, std::nullopt}},
      {409, R"({"code":"idempotency_conflict"})", std::nullopt, std::nullopt, {"session_closed", true, std::nullopt}},
      {422, R"({"code":"rejected"})", std::nullopt, std::nullopt, {"rejected", false, std::nullopt}},
      {413, "", std::nullopt, std::nullopt, {"too_large", false, std::nullopt}},
      {400, "", std::nullopt, std::nullopt, {"client_error", false, std::nullopt}},
      {302, "", std::nullopt, std::nullopt, {"redirect_blocked", false, std::nullopt}},
      {500, "", std::nullopt, "5", {"unexpected_response", true, 5}},
      {429, R"({"code":"daily_quota_exceeded"})", "2.0", "60", {"api_incompatible", false, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // ApiAnswer takes both headers before the body, unlike Case. The headers have the same type,
    // so swapping them would compile and show up only in the results.
    EXPECT_EQ(parse_api_error(ApiAnswer{c.status, c.api, c.retry_after, c.body}), c.expected);
  }
}

// The domain fits the made-up hosts in the tables below. No test passes this target to
// upload_archive; the Send fixture builds its own with the port of its server.
const Target TARGET{"https://127.0.0.1:1", "cos.test"};

TEST(Upload, BucketHostsAndUploadUrls) {
  // Five digits of application id pass and four or thirteen fail; a region of three letters passes
  // and one of two fails. The ".evil" and "xcos" rows make sure that the host ends exactly in the
  // domain and that a dot stands before it, so a plain search for the text would not do.
  const std::vector<std::pair<const char*, bool>> hosts = {
      {"diag-1250000000.cos.ap-shanghai.cos.test", true},
      {"a-12345.cos.abc.cos.test", true},
      {"a-1234.cos.abc.cos.test", false},            // application id too short
      {"a-1234567890123.cos.abc.cos.test", false},   // too long
      {"-a-12345.cos.abc.cos.test", false},          // bucket starts with a dash
      {"A-12345.cos.abc.cos.test", false},           // capitals
      {"a-12345.cos.ab.cos.test", false},            // region too short
      {"a-12345.cos.abc.cos.test.evil", false},      // something after the domain
      {"evil.a-12345.cos.abc.cos.test", false},      // a dot in the bucket
      {"a-12345.cos.abc.xcos.test", false},
      {"a12345.cos.abc.cos.test", false},            // no application id
  };
  for (const auto& [host, ok] : hosts) EXPECT_EQ(is_bucket_host(host, "cos.test"), ok) << host;

  const std::string h = "diag-1250000000.cos.ap-test.cos.test";
  using O = std::optional<std::string>;
  // The accepted spellings (with a slash, without one, with port 443) all come back as the same
  // text, so the result is rebuilt and not passed through. Anything else after the host is
  // refused, as are another port, user data, blanks and a backslash.
  const std::vector<std::pair<std::string, O>> urls = {
      {"https://" + h + "/", O("https://" + h + "/")},
      {"https://" + h, O("https://" + h + "/")},
      {"https://" + h + ":443/", O("https://" + h + "/")},
      {"https://" + h + "/?x=1", O()},
      {"https://" + h + ":8443/", O()},
      {"https://" + h + "/x", O()},
      {"https://" + h + "/%2e", O()},
      {"https://" + h + "/#f", O()},
      {"http://" + h + "/", O()},
      {"https://user@" + h + "/", O()},
      {"https://user:pw@" + h + "/", O()},
      {"https://example.com/", O()},
      {"https://" + h + "/ ", O()},
      {"https:// " + h + "/", O()},
      {"https://" + h + "\\/", O()},
      {"", O()},
      {"https://" + std::string(520, 'a'), O()},
  };
  for (const auto& [url, expected] : urls) EXPECT_EQ(check_upload_url(url, TARGET), expected) << url;
}

TEST(Upload, UploadTicketsAreChecked) {
  const std::string h = "https://diag-1250000000.cos.ap-test.cos.test/";
  // Puts the given text in unparsed, which lets a row carry JSON that a Json object could not
  // hold, such as a repeated member.
  const auto ticket = [&](const std::string& upload) { return R"({"ok":true,"upload":)" + upload + "}"; };
  // max_bytes equals the archive length of 1000 that the loop passes in, so this ticket sits
  // exactly on the limit and the row with 999 falls just below it.
  const std::string good = R"({"method":"POST","url":")" + h +
                           R"(","file_field":"file","content_type":"application/zip","fields":{"key":"k/1","policy":"p"},"max_bytes":1000,"expires_at":5})";
  struct Case {
    std::string what, body;
    std::optional<std::string> code;
  };
  auto without = [&](const std::string& key) {
    Json j = Json::parse(good);
    j.erase(key);
    return ticket(j.dump());
  };
  auto with = [&](const std::string& key, Json v) {
    Json j = Json::parse(good);
    j[key] = std::move(v);
    return ticket(j.dump());
  };
  Json many = Json::object();
  for (int i = 0; i < 33; ++i) many["f" + std::to_string(i)] = "v";
  // The two rows with repeated members are spliced from text: good.substr(1) drops the opening
  // brace, so a second "method" can stand in front. A missing url is upload_url_rejected, but a
  // url that isn't a text is bad_response. max_bytes must be an integer: 1000.0 is refused though
  // its value would be enough. file_field may not equal the name of a field, here "key".
  const std::vector<Case> cases = {
      {"good", ticket(good), std::nullopt},
      {"no upload", R"({"ok":true})", "bad_response"},
      {"null upload", R"({"upload":null})", "bad_response"},
      {"upload twice", R"({"upload":)" + good + R"(,"upload":)" + good + "}", "bad_response"},
      {"a member twice", ticket(R"({"method":"POST",)" + good.substr(1)), "bad_response"},
      {"method GET", with("method", "GET"), "bad_response"},
      {"another content type", with("content_type", "application/octet-stream"), "bad_response"},
      {"no url", without("url"), "upload_url_rejected"},
      {"url with query", with("url", h + "?a=1"), "upload_url_rejected"},
      {"url not a text", with("url", 5), "bad_response"},
      {"no expires_at", without("expires_at"), "bad_response"},
      {"no fields", without("fields"), "bad_response"},
      {"33 fields", with("fields", many), "bad_response"},
      {"file field among the fields", with("file_field", "key"), "bad_response"},
      {"bad field name", with("fields", Json{{"-x", "v"}}), "bad_response"},
      {"long field value", with("fields", Json{{"x", std::string(4097, 'v')}}), "bad_response"},
      {"field value not a text", with("fields", Json{{"x", 1}}), "bad_response"},
      {"max_bytes one below", with("max_bytes", 999), "too_large"},
      {"max_bytes negative", with("max_bytes", -1), "bad_response"},
      {"max_bytes a float", with("max_bytes", 1000.0), "bad_response"},
      {"unknown members ignored", with("extra", Json::array()), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [form, error] = validate_upload_ticket(c.body, TARGET, 1000);
    // No code in the row means the ticket must be accepted: a form and no error.
    if (!c.code) {
      ASSERT_TRUE(form);
      EXPECT_FALSE(error);
      EXPECT_EQ(form->url, h);
      if (c.what == "good") {
        EXPECT_EQ(form->fields, (std::vector<std::pair<std::string, std::string>>{{"key", "k/1"}, {"policy", "p"}}));
      }
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, *c.code);
    }
  }
  EXPECT_TRUE(valid_report_id("QXD-0123-4567-89AB-CDEF"));
  // In turn: a letter outside the allowed set, a lowercase digit, a missing group, a lowercase
  // prefix and a trailing dash.
  for (const char* id : {"QXD-0123-4567-89AB-CDEI", "QXD-0123-4567-89AB-CDEf", "QXD-0123-4567-89AB", "qxd-0123-4567-89AB-CDEF",
                         "QXD-0123-4567-89AB-CDEF-"})
    EXPECT_FALSE(valid_report_id(id)) << id;
}

// --- The whole send against HTTPS mocks of the service and the bucket ----------

constexpr const char* BUCKET = "diag-1250000000.cos.ap-test.localhost";
constexpr const char* REPORT_ID = "QXD-0123-4567-89AB-CDEF";
const std::string TOKEN(64, 'a');

// One scripted answer. The headers have a default, so a row can be as short as {204, ""}, and the
// default constructor is there for play(), which declares its copy before it takes the lock.
struct Reply {
  Reply() = default;
  Reply(int s, std::string b, std::map<std::string, std::string> h = {})
      : status(s), body(std::move(b)), headers(std::move(h)) {}
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
};

class Send : public ::testing::Test {
 protected:
  // The order matters: the authority comes before the servers that use it, and the servers before
  // the variable and the target that need their ports. If the ASSERT fails, the test body is
  // skipped but TearDown still runs, where resetting the empty server pointers does no harm.
  void SetUp() override {
    dir = core::test_temp_dir("shell-report-send");
    authority = std::make_unique<testing::TestAuthority>(dir, std::vector<std::string>{BUCKET});
    ASSERT_TRUE(authority->ok());
    ::setenv("SSL_CERT_FILE", authority->ca_file().c_str(), 1);
    service = std::make_unique<testing::TlsServer>(*authority, [this](const httplib::Request& q, httplib::Response& r) {
      play(q.path, r);
    });
    bucket = std::make_unique<testing::TlsServer>(*authority, [this](const httplib::Request& q, httplib::Response& r) {
      {
        // The lock must end before play() is called, because play() takes the same mutex and
        // std::mutex can't be locked twice by one thread.
        std::lock_guard<std::mutex> g(m);
        forms.push_back(q.files);
      }
      // The bucket has one script entry whatever path is requested, while the service looks its
      // answers up by path.
      play("bucket", r);
    });
    ::setenv("QUORVEL_TEST_CONNECT_TO", (std::string(BUCKET) + ":443:127.0.0.1:" + std::to_string(bucket->port())).c_str(), 1);
    // With "localhost" as the domain, BUCKET passes the host check. Upload URLs may carry no port
    // but 443, so the variable set above maps port 443 of that host to the bucket server's real
    // port.
    target = Target{"https://127.0.0.1:" + std::to_string(service->port()), "localhost"};
    archive = build_diag_zip(exited_facts());
    // Records the wait and returns at once, so the retry cases run without delay and can compare
    // the exact waits. The exchange keeps its default, curl_exchange.
    io.sleep_ms = [this](int64_t ms) { waits.push_back(ms); };
  }
  void TearDown() override {
    // The servers have to go first. Members are destroyed in reverse order, so without this forms,
    // script and m would be gone while a handler could still use them.
    service.reset();
    bucket.reset();
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("QUORVEL_TEST_CONNECT_TO");
    fs::remove_all(dir);
  }
  void play(const std::string& path, httplib::Response& r) {
    Reply reply;
    {
      std::lock_guard<std::mutex> g(m);
      auto& q = script[path];
      // Nothing is scripted for this request. The unusual status 599 makes an unexpected call fail
      // the send instead of looking like a success.
      if (q.empty()) {
        r.status = 599;
        return;
      }
      reply = q.front();
      // The last answer stays and is repeated for further requests. One upload_missing entry thus
      // serves all four completion attempts, and leftovers stay in place until the script is
      // replaced.
      if (q.size() > 1) q.erase(q.begin());
    }
    r.status = reply.status;
    for (const auto& [k, v] : reply.headers) r.set_header(k, v);
    r.set_content(reply.body, "application/json");
  }
  // The suffix follows the host name directly, so ":8443/" gives a port and "/?a=1" a query.
  static std::string pending_init(const std::string& url_suffix = "/", const std::string& state = "pending",
                                  int64_t max_bytes = 65536) {
    return Json{{"ok", true},
                {"report_id", REPORT_ID},
                {"state", state},
                {"complete_token", TOKEN},
                {"upload",
                 {{"method", "POST"},
                  {"url", std::string("https://") + BUCKET + url_suffix},
                  {"file_field", "file"},
                  {"content_type", "application/zip"},
                  {"fields", {{"key", "reports/x"}, {"policy", "secret-policy"}}},
                  {"max_bytes", max_bytes},
                  {"expires_at", 1}}}}
        .dump();
  }
  // The size is a Json value so that a test can send 1.0 as well as an integer. The digest comes
  // from the fixture's archive, so this works only after SetUp.
  std::string completed(Json size) const {
    return Json{{"ok", true}, {"state", "complete"}, {"report_id", REPORT_ID}, {"sha256", archive.sha256}, {"size", size}}
        .dump();
  }
  std::variant<std::string, UploadError> send() { return upload_archive(archive, target, io); }

  fs::path dir;
  std::unique_ptr<testing::TestAuthority> authority;
  std::unique_ptr<testing::TlsServer> service, bucket;
  // Taken by the handlers, which run on the servers' threads, around script and forms. Tests touch
  // these without it only while no request is under way.
  std::mutex m;
  std::map<std::string, std::vector<Reply>> script;
  Target target;
  StartupArchive archive;
  SendIo io;
  std::vector<int64_t> waits;
  std::vector<httplib::MultipartFormDataMap> forms;
};

TEST_F(Send, InitUploadAndCompleteCarryTheArchive) {
  script["/v1/reports/init"] = {{200, pending_init()}};
  script["bucket"] = {{204, ""}};
  script["/v1/reports/complete"] = {{200, completed(archive.zip.size())}};
  auto sent = send();
  // The message after << is evaluated only on failure. Otherwise std::get would throw for a
  // successful send, which holds no UploadError.
  ASSERT_TRUE(std::holds_alternative<std::string>(sent)) << std::get<UploadError>(sent).code;
  EXPECT_EQ(std::get<std::string>(sent), REPORT_ID);
  auto init = service->seen()[0];
  EXPECT_EQ(init.path, "/v1/reports/init");
  EXPECT_EQ(init.headers["User-Agent"], "Quorvel-diagnostics-client/1");
  EXPECT_EQ(init.headers["Accept"], "application/json");
  // Compared as text, so it also fixes the sorted keys, the lack of blanks and the size as a bare
  // number.
  const std::string expected_init =
      R"({"arch":"x86_64","bundle_schema":15,"category":"install_update","client_request_id":")" +
      archive.client_request_id + R"(","distribution":"desktop","os":"linux","quorvel_version":"0.21.1","sha256":")" +
      archive.sha256 + R"(","size":)" + std::to_string(archive.zip.size()) + "}";
  EXPECT_EQ(init.body, expected_init);
  auto up = bucket->seen();
  ASSERT_EQ(up.size(), 1u);
  const std::string type = up[0].headers["Content-Type"];
  ASSERT_TRUE(core::starts_with(type, "multipart/form-data; boundary=----quorvel"));
  // The boundary ends in 32 more characters after the fixed prefix; they change from send to send,
  // so only their number is checked.
  EXPECT_EQ(type.size(), std::string("multipart/form-data; boundary=----quorvel").size() + 32);
  ASSERT_EQ(forms.size(), 1u);
  std::vector<std::string> names;
  for (const auto& [name, part] : forms[0]) names.push_back(name);
  // The map orders the parts by name, so this list doesn't tell in which order they were sent.
  EXPECT_EQ(names, (std::vector<std::string>{"file", "key", "policy"}));
  EXPECT_EQ(forms[0].find("policy")->second.content, "secret-policy");
  const auto& file = forms[0].find("file")->second;
  // This name differs from ARCHIVE_FILE_NAME, so that constant can't stand in for it.
  EXPECT_EQ(file.filename, "quorvel-diagnostics.zip");
  EXPECT_EQ(file.content_type, "application/zip");
  EXPECT_EQ(file.content, archive.zip);
  EXPECT_EQ(service->seen()[1].body, R"({"complete_token":")" + TOKEN + R"(","report_id":")" + REPORT_ID + "\"}");
  EXPECT_TRUE(waits.empty());
}

TEST_F(Send, EdgeCasesOfTheService) {
  // uploads and completes are the numbers of requests expected at the bucket and at the completion
  // path. An empty list of answers goes with a step that must not be reached.
  struct Case {
    std::string what;
    std::vector<Reply> init, upload, complete;
    std::variant<std::string, UploadError> expected;
    size_t uploads, completes;
    std::vector<int64_t> waits;
  };
  const Reply ok_complete{200, completed(archive.zip.size())};
  // A Retry-After of 30 s while in progress is cut to 10000 ms, and 0 leads to another attempt
  // with no wait call. upload_missing is tried four times with waits of 1000, 2000 and 4000 ms
  // between. already_complete arrives as a 409 but counts as success. Storage errors end the send
  // after one upload, with no completion. The header that isn't ASCII is read as absent and so
  // accepted, although it begins with 2. A body of 70000 bytes exceeds 65536 and gives
  // bad_response even under status 500.
  const std::vector<Case> cases = {
      {"already complete at init", {{201, Json{{"ok", true}, {"report_id", REPORT_ID}, {"state", "complete"}}.dump()}},
       {}, {}, std::string(REPORT_ID), 0, 0, {}},
      {"verifying goes straight to completion", {{200, pending_init("/", "verifying")}}, {}, {ok_complete},
       std::string(REPORT_ID), 0, 1, {}},
      {"a query in the upload url", {{200, pending_init("/?a=1")}}, {}, {}, client_error("upload_url_rejected"), 0, 0, {}},
      {"port 8443", {{200, pending_init(":8443/")}}, {}, {}, client_error("upload_url_rejected"), 0, 0, {}},
      {"path /x", {{200, pending_init("/x")}}, {}, {}, client_error("upload_url_rejected"), 0, 0, {}},
      {"max_bytes one below", {{200, pending_init("/", "pending", static_cast<int64_t>(archive.zip.size()) - 1)}}, {}, {},
       client_error("too_large"), 0, 0, {}},
      {"storage redirect", {{200, pending_init()}}, {{302, "", {{"Location", "https://127.0.0.1:9/"}}}}, {},
       client_error("redirect_blocked"), 1, 0, {}},
      {"storage 403", {{200, pending_init()}}, {{403, ""}}, {}, client_error("upload_denied"), 1, 0, {}},
      {"storage 503", {{200, pending_init()}}, {{503, ""}}, {}, client_error("upload_unavailable"), 1, 0, {}},
      {"in progress waits at most 10 s", {{200, pending_init()}}, {{200, ""}},
       {{409, R"({"code":"in_progress"})", {{"Retry-After", "30"}}}, ok_complete}, std::string(REPORT_ID), 1, 2, {10000}},
      {"in progress with a retry-after of 0", {{200, pending_init()}}, {{200, ""}},
       {{409, R"({"code":"in_progress"})", {{"Retry-After", "0"}}}, ok_complete}, std::string(REPORT_ID), 1, 2, {}},
      {"already complete at completion", {{200, pending_init()}}, {{200, ""}}, {{409, R"({"code":"already_complete"})"}},
       std::string(REPORT_ID), 1, 1, {}},
      {"upload missing four times", {{200, pending_init()}}, {{200, ""}}, {{409, R"({"code":"upload_missing"})"}},
       client_error("upload_missing"), 1, 4, {1000, 2000, 4000}},
      {"size 1.0", {{200, pending_init()}}, {{200, ""}}, {{200, completed(1.0)}}, client_error("digest_mismatch"), 1, 1, {}},
      {"no size", {{200, pending_init()}}, {{200, ""}},
       {{200, Json{{"ok", true}, {"state", "complete"}, {"report_id", REPORT_ID}, {"sha256", archive.sha256}}.dump()}},
       client_error("digest_mismatch"), 1, 1, {}},
      {"completion still pending", {{200, pending_init()}}, {{200, ""}},
       {{200, Json{{"ok", true}, {"state", "pending"}, {"report_id", REPORT_ID}}.dump()}}, client_error("bad_response"), 1,
       1, {}},
      {"daily quota", {{429, R"({"code":"daily_quota_exceeded"})", {{"Retry-After", "3600"}}}}, {}, {},
       UploadError{"daily_quota_exceeded", true, 3600}, 0, 0, {}},
      {"an api of version 2", {{200, pending_init(), {{"Quorvel-Diagnostics-Api", "2.0"}}}}, {}, {},
       client_error("api_incompatible"), 0, 0, {}},
      {"an api header that is not ascii", {{200, pending_init(), {{"Quorvel-Diagnostics-Api", "2\xc3\xa9"}}}}, {{200, ""}},
       {ok_complete}, std::string(REPORT_ID), 1, 1, {}},
      {"a body of 70000 bytes", {{200, std::string(70000, ' ')}}, {}, {}, client_error("bad_response"), 0, 0, {}},
      {"an error body of 70000 bytes", {{500, std::string(70000, ' ')}}, {}, {}, client_error("bad_response"), 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> g(m);
      // Replaces the whole script, because play() never removes the last answer of the previous
      // case.
      script = {{"/v1/reports/init", c.init}, {"bucket", c.upload}, {"/v1/reports/complete", c.complete}};
    }
    waits.clear();
    // The servers live through all cases and keep counting, so each case is measured by the
    // difference.
    const size_t services_before = service->count(), uploads_before = bucket->count();
    auto sent = send();
    if (auto* e = std::get_if<UploadError>(&sent)) {
      ASSERT_TRUE(std::holds_alternative<UploadError>(c.expected)) << e->code;
      EXPECT_EQ(*e, std::get<UploadError>(c.expected));
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(c.expected));
      EXPECT_EQ(std::get<std::string>(sent), std::get<std::string>(c.expected));
    }
    EXPECT_EQ(bucket->count() - uploads_before, c.uploads);
    // The 1 is the init request, which every case sends exactly once.
    EXPECT_EQ(service->count() - services_before, 1 + c.completes);
    EXPECT_EQ(waits, c.waits);
  }
}

TEST_F(Send, UntrustedServiceIsATlsFailure) {
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_FILE", (dir / "nothing.pem").c_str(), 1);
  // The file now named by SSL_CERT_FILE doesn't exist, so the service's certificate has no trusted
  // root. The send must end in the handshake of the init request, which is why no answers are
  // scripted.
  auto sent = send();
  ASSERT_TRUE(std::holds_alternative<UploadError>(sent));
  EXPECT_EQ(std::get<UploadError>(sent).code, "tls");
  EXPECT_TRUE(std::get<UploadError>(sent).retryable);
}

}  // namespace
}  // namespace quorvel::shell::shell_report
