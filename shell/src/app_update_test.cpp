// The self-update: the tables of its rules (the mirror's manifest check,
// the failure classes, the plans and the source record, speeds and the
// switch rule, the relay's events), the check and the candidate loop over
// a scripted runtime with its own clock, and the real transfers against
// HTTPS mocks of both sources whose installers Debian's minisign signed.
#include "app_update.h"

#include "testsupport.h"

#include "core/testservers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace quorvel::shell::app_update {
namespace {

using core::Json;
using namespace std::chrono;
using updatefacility::ErrorClass;
using S = UpdateSource;
constexpr S MIRROR = S::Mirror;
constexpr S GITHUB = S::Github;

// One key for the whole program, and the payload it signed.
struct Keys {
  // Members are initialised in the order of their declaration, and two of them lean on earlier
  // ones: both key folders need `dir`, and `payload_sig` needs `key` and `payload`. Moving a line
  // up would read a member that is not built yet.
  std::filesystem::path dir = core::test_temp_dir("shell-update-keys");
  testsupport::MinisignKey key{dir / "key"};
  // A second key pair whose public half no test puts into the updater's configuration. What it
  // signs is well formed but has to fail against `key`.
  testsupport::MinisignKey other{dir / "other"};
  std::string payload = "a signed installer";
  std::string payload_sig = key.sign(payload);
};
// Builds the keys on the first call and hands out that same object from then on, because a
// signature only verifies against the public key of the pair that made it. The object is never
// deleted, so it stays valid until the process ends.
Keys& keys() {
  static Keys* k = new Keys();
  return *k;
}

// Takes the way of a real download to a VerifiedInstaller: the payload goes through
// verify_installer with its signature and the version 9.9.9. Were it refused, std::get would throw
// and end the calling test, so a bad fixture cannot pass for a delivered download.
VerifiedInstaller verified_payload() {
  auto v = updatefacility::verify_installer(keys().payload, keys().key.pubkey(), keys().payload_sig, "9.9.9");
  return std::move(std::get<VerifiedInstaller>(v));
}

Release release_of(const std::string& version, const std::string& url) {
  Release r;
  r.version = version;
  r.download_url = url;
  r.target = updatefacility::TARGET;
  // Set on purpose, so that a limit is there to be removed: FakeIo::plain expects the release it
  // receives to carry none. A transfer that kept the manifest's limit would be noticed there.
  r.settings.request_limit = milliseconds(10000);
  return r;
}

// --- Tables -------------------------------------------------------------

// An installer is taken only when its signed trusted comment names the
// offered version whole; minisign's own comment for a release archive
// does.
TEST(AppUpdateRules, TrustedCommentTable) {
  const std::string bytes = "an installer";
  const struct {
    std::string comment;
    bool taken;
  } cases[] = {
      {"timestamp:1700000000\tfile:quorvel-9.9.9.tar.gz", true},
      {"timestamp:1700000000\tfile:quorvel_9.9.9_x64.tar.gz", true},
      {"file:quorvel_9.9.9.exe", true},
      {"version 9.9.9", true},
      {"quorvel v9.9.9", true},
      {"timestamp:1700000000\tfile:quorvel-9.9.8.tar.gz", false},
      {"file:quorvel-9.9.9.1.tar.gz", false},
      {"file:quorvel-9.9.90.tar.gz", false},
      {"file:quorvel-19.9.9.tar.gz", false},
      {"file:quorvel-9.9.9-rc.1.tar.gz", false},
      {"timestamp:1700000000", false},
  };
  for (const auto& c : cases) {
    // The signature is valid in every row, and only its trusted comment changes. A refusal can
    // therefore come from nothing but the version named in that comment.
    auto v = updatefacility::verify_installer(bytes, keys().key.pubkey(), keys().key.sign(bytes, false, c.comment),
                                              "9.9.9");
    EXPECT_EQ(std::holds_alternative<VerifiedInstaller>(v), c.taken) << c.comment;
    // Looks at the alternative before std::get, which would throw if a row that should be refused
    // was taken. The expectation above has then already reported the row, and the loop goes on to
    // the rest of the table.
    if (!c.taken && std::holds_alternative<FacilityError>(v))
      EXPECT_EQ(std::get<FacilityError>(v).cls, ErrorClass::Signature) << c.comment;
  }
  // minisign's default trusted comment, for an archive and a longer number.
  auto archive = updatefacility::verify_installer(
      bytes, keys().key.pubkey(), keys().key.sign_as_file(bytes, "quorvel-9.9.9.tar.gz"), "9.9.9");
  EXPECT_TRUE(std::holds_alternative<VerifiedInstaller>(archive));
  auto longer = updatefacility::verify_installer(
      bytes, keys().key.pubkey(), keys().key.sign_as_file(bytes, "quorvel-9.9.9.1.tar.gz"), "9.9.9");
  EXPECT_FALSE(std::holds_alternative<VerifiedInstaller>(longer));
}

TEST(AppUpdateRules, CheckManifestTable) {
  // Builds a manifest with one platform entry. The key can be changed so that a row offers an
  // update for another platform than the one asked for.
  auto manifest = [](const std::string& version, const std::string& url, const std::string& key = "linux-x86_64") {
    return core::dump_compact(
        Json{{"version", version}, {"platforms", {{key, {{"signature", "c2ln"}, {"url", url}}}}}});
  };
  // The origin carries a port, so the accepted rows also show that the port is part of what a
  // download URL has to match.
  const std::string origin = "https://mirror.example:8443";
  struct Case {
    std::string raw;
    std::string origin;
    std::optional<std::string> code;
  };
  // A URL is accepted under origin, `/releases/`, the manifest's own version and a slash: 1.4.0
  // with a path of 1.3.9 fails, and so does `/releases/1.4.0` without anything after it. Trailing
  // slashes of the origin do not count. Rows with a malformed version use that version in their
  // URL too, so only its form can be refused. Three numeric parts are required, while a leading
  // zero as in 01.4.0 passes.
  const std::vector<Case> cases = {
      {manifest("1.4.0", origin + "/releases/1.4.0/app.tar.gz"), origin, std::nullopt},
      {manifest("1.4.0", origin + "/releases/1.4.0/app.tar.gz"), origin + "///", std::nullopt},
      {manifest("01.4.0", origin + "/releases/01.4.0/a"), origin, std::nullopt},
      {manifest("1.4.0", origin + "/releases/1.3.9/app.tar.gz"), origin, "url_not_on_mirror"},
      {manifest("1.4.0", "https://elsewhere.example/releases/1.4.0/a"), origin, "url_not_on_mirror"},
      {manifest("1.4.0", origin + "/releases/1.4.0"), origin, "url_not_on_mirror"},
      {manifest("1.4.0-rc.1", origin + "/releases/1.4.0-rc.1/a"), origin, "latest_invalid"},
      {manifest("1.2", origin + "/releases/1.2/a"), origin, "latest_invalid"},
      {manifest("1.2.3.4", origin + "/releases/1.2.3.4/a"), origin, "latest_invalid"},
      {manifest("1..3", origin + "/releases/1..3/a"), origin, "latest_invalid"},
      {manifest("v1.2.3", origin + "/releases/v1.2.3/a"), origin, "latest_invalid"},
      {manifest("1.4.0", origin + "/releases/1.4.0/a", "windows-x86_64"), origin, "platform_missing"},
      {R"({"version":"1.4.0","platforms":{"linux-x86_64":"x"}})", origin, "entry_invalid"},
      {R"({"version":"1.4.0","platforms":{"linux-x86_64":{"signature":"","url":"u"}}})", origin, "entry_invalid"},
      {R"({"version":"1.4.0","platforms":{"linux-x86_64":{"signature":"s"}}})", origin, "entry_invalid"},
      {R"({"version":"1.4.0"})", origin, "latest_invalid"},
      {R"({"version":1,"platforms":{}})", origin, "latest_invalid"},
      {"[1]", origin, "latest_invalid"},
      {"not json", origin, "latest_invalid"},
  };
  // The platform asked for is the same in each row, which is why the manifest written for
  // `windows-x86_64` yields `platform_missing`. Nothing returned means the manifest passed.
  for (const Case& c : cases) EXPECT_EQ(check_manifest(c.raw, "linux-x86_64", c.origin), c.code) << c.raw;
}

TEST(AppUpdateRules, ClassifyFailureTable) {
  // Several classes share a kind. A missing release and a bad download status both count as Http,
  // whatever is wrong with the manifest's content becomes BadManifest, and a signature that cannot
  // even be decoded (Base64, Utf8) is reported like one that does not verify. A timeout stays
  // apart from the other network failures.
  const std::vector<std::pair<ErrorClass, AttemptKind>> cases = {
      {ErrorClass::HttpTimeout, AttemptKind::Timeout},   {ErrorClass::HttpStatus, AttemptKind::Http},
      {ErrorClass::HttpDecode, AttemptKind::BadManifest}, {ErrorClass::Http, AttemptKind::Network},
      {ErrorClass::ReleaseNotFound, AttemptKind::Http},  {ErrorClass::DownloadStatus, AttemptKind::Http},
      {ErrorClass::Version, AttemptKind::BadManifest},   {ErrorClass::Json, AttemptKind::BadManifest},
      {ErrorClass::Url, AttemptKind::BadManifest},       {ErrorClass::TargetNotFound, AttemptKind::BadManifest},
      {ErrorClass::Signature, AttemptKind::Signature},   {ErrorClass::Base64, AttemptKind::Signature},
      {ErrorClass::Utf8, AttemptKind::Signature},        {ErrorClass::Other, AttemptKind::Other},
  };
  // A FacilityError's text plays no part here: each row uses the same "x", so the kind comes from
  // the class alone.
  for (auto [cls, kind] : cases) EXPECT_EQ(classify_failure(FacilityError{cls, "x"}), kind) << static_cast<int>(cls);
}

TEST(AppUpdateRules, AttemptsAndErrorsInTheirJsonAndLogForms) {
  Attempt a{MIRROR, AttemptStage::Check, AttemptKind::NotOnMirror};
  EXPECT_EQ(core::dump_compact(attempt_json(a)), R"({"source":"mirror","stage":"check","kind":"not_on_mirror"})");
  EXPECT_EQ(attempt_log(a), "Attempt { source: Mirror, stage: Check, kind: NotOnMirror }");
  // The attempts are listed in the order they were made, and the JSON keeps that order. The
  // comparison is of the whole text, so it also fixes the order of the keys.
  UpdateError e{codes::ALL_SOURCES_FAILED, {a, {GITHUB, AttemptStage::Download, AttemptKind::Signature}}};
  EXPECT_EQ(core::dump_compact(e.json()),
            R"({"code":"all_sources_failed","attempts":[{"source":"mirror","stage":"check","kind":"not_on_mirror"},)"
            R"({"source":"github","stage":"download","kind":"signature"}]})");
  // Notes that are missing are written as null and the key stays, so the page can read `notes`
  // without asking first whether it exists.
  UpdateSummary s{"9.9.9", std::nullopt, "2026-01-02T03:04:05Z", GITHUB};
  EXPECT_EQ(core::dump_compact(s.json()),
            R"({"version":"9.9.9","notes":null,"date":"2026-01-02T03:04:05Z","source":"github"})");
}

TEST(AppUpdateRules, ManifestReadingAndVersions) {
  updatefacility::Settings s;
  s.current_version = "0.21.1";
  const std::string entry = R"("platforms":{"linux-x86_64":{"signature":"c2ln","url":"https://h/x"}})";
  // Captures the settings by reference, so switching `accept_same_version` further down changes
  // what later calls of `read` do.
  auto read = [&](const std::string& body) { return updatefacility::read_manifest(body, s); };
  auto r = read(R"({"version":"9.9.9","notes":"n","pub_date":"2026-01-02T04:04:05+01:00",)" + entry + "}");
  ASSERT_TRUE(std::holds_alternative<Release>(r));
  // The date text keeps the offset of the manifest, while `pub_unix` is in UTC: 04:04:05+01:00 is
  // 03:04:05Z, which gives 1767323045. The age of a release is computed from that number.
  EXPECT_EQ(std::get<Release>(r).date, "2026-01-02T04:04:05+01:00");
  EXPECT_EQ(std::get<Release>(r).pub_unix, 1767323045);
  EXPECT_EQ(std::get<Release>(r).notes, "n");
  auto z = read(R"({"version":"9.9.9","pub_date":"2026-01-02T03:04:05.500+00:00",)" + entry + "}");
  // A zero offset is written as `Z`, and the zeros at the end of the fraction are dropped, so
  // .500+00:00 turns into .5Z.
  EXPECT_EQ(std::get<Release>(z).date, "2026-01-02T03:04:05.5Z");
  EXPECT_TRUE(std::holds_alternative<updatefacility::NoRelease>(read(R"({"version":"0.21.1",)" + entry + "}")));
  // A pre-release sorts before its release, so 0.21.1-rc.1 is older than the running 0.21.1. This
  // body has no platforms and still counts as no release: the version is compared before the
  // platform entry is looked up.
  EXPECT_TRUE(std::holds_alternative<updatefacility::NoRelease>(read(R"({"version":"0.21.1-rc.1"})")));
  // Pre-releases are not shut out as such. 0.21.2-rc.1 is newer than 0.21.1 and is offered.
  EXPECT_TRUE(std::holds_alternative<Release>(read(R"({"version":"0.21.2-rc.1",)" + entry + "}")));
  s.accept_same_version = true;
  EXPECT_TRUE(std::holds_alternative<Release>(read(R"({"version":"0.21.1",)" + entry + "}")));
  s.accept_same_version = false;
  struct Bad {
    std::string body;
    ErrorClass cls;
  };
  // Each body is broken in one place, to show which class that place gives. A date that cannot be
  // read refuses the whole manifest, although a manifest without any date is accepted above.
  const std::vector<Bad> bad = {
      {"{", ErrorClass::Json},
      {R"({"version":"nine"})", ErrorClass::Version},
      {R"({"version":"9.9.9","platforms":{}})", ErrorClass::TargetNotFound},
      {R"({"version":"9.9.9","pub_date":"yesterday",)" + entry + "}", ErrorClass::Other},
      {R"({"version":"9.9.9","platforms":{"linux-x86_64":{"signature":"s","url":"::"}}})", ErrorClass::Url},
  };
  for (const Bad& b : bad) {
    auto out = read(b.body);
    // ASSERT and not EXPECT: std::get on the next line would throw for a body that was read
    // successfully.
    ASSERT_TRUE(std::holds_alternative<FacilityError>(out)) << b.body;
    EXPECT_EQ(std::get<FacilityError>(out).cls, b.cls) << b.body;
  }
}

TEST(AppUpdateRules, ContentLengthTable) {
  // Blanks and tabs around the number and a single plus sign are tolerated. The largest 64-bit
  // value, 18446744073709551615, is still read, and one more is treated as no length instead of
  // wrapping to 0. No length means that the size of the download is unknown, which the progress
  // events can express.
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"123", 123}, {" +123 ", 123}, {"12a", std::nullopt}, {"", std::nullopt}, {"++1", std::nullopt},
      {"1\x01", std::nullopt}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
      {"\t7", 7},
  };
  for (const auto& [text, n] : cases) EXPECT_EQ(httpclient::parse_content_length(text), n) << text;
}

// An UpdateState whose two clocks are plain fields that a test sets by hand. The lambdas hold
// `this`, so the object has to stay where it was built; the mutexes in UpdateState rule out
// copying and moving it anyway.
struct Clocked {
  UpdateState state;
  // Starts well above zero, so that a test can also turn the monotonic clock back.
  steady_clock::time_point mono{seconds(100000)};
  int64_t unix = 1'800'000'000;
  Clocked() {
    state.monotonic = [this] { return mono; };
    state.unix_now = [this] { return unix; };
  }
};

TEST(AppUpdateRules, MirrorDemotionLastsEighteenHundredSeconds) {
  Clocked c;
  EXPECT_FALSE(c.state.mirror_demoted());
  EXPECT_EQ(c.state.apply_mirror_demotion({MIRROR, GITHUB}), (std::vector<S>{MIRROR, GITHUB}));
  c.state.mark_mirror_failed();
  // 1799.9 s after the failure the mirror is still demoted, and the 100 ms added further down make
  // it 1800 s exactly, when the demotion is over. The end of the period is therefore not part of
  // it.
  c.mono += milliseconds(1799900);
  EXPECT_TRUE(c.state.mirror_demoted());
  EXPECT_EQ(c.state.apply_mirror_demotion({MIRROR, GITHUB}), (std::vector<S>{GITHUB, MIRROR}));
  // Demotion changes the order and removes nothing: a list that holds the mirror alone comes back
  // as it was, so a check pinned to the mirror can still run.
  EXPECT_EQ(c.state.apply_mirror_demotion({MIRROR}), (std::vector<S>{MIRROR}));
  c.mono += milliseconds(100);
  EXPECT_FALSE(c.state.mirror_demoted());
  // A mark that lies ahead of the clock counts as demoted.
  c.state.mark_mirror_failed();
  c.mono -= seconds(5000);
  EXPECT_TRUE(c.state.mirror_demoted());
}

// A pending update as a check would leave it. `served_by` picks the release's URL and
// `mirror_region` picks the order, independently of each other, so the case of a mirror that
// served a user outside its region can be built as well.
PendingUpdate pending_of(S served_by, bool mirror_region, std::optional<int64_t> pub_unix = std::nullopt) {
  PendingUpdate p;
  p.release = release_of("9.9.9", served_by == S::Github ? "https://github.test/app.tar.gz"
                                                         : "https://mirror.test/releases/9.9.9/app.tar.gz");
  p.release.pub_unix = pub_unix;
  p.order = mirror_region ? std::vector<S>{MIRROR, GITHUB} : std::vector<S>{GITHUB, MIRROR};
  p.served_by = served_by;
  p.mirror_region = mirror_region;
  return p;
}

// Keeps just one source in the order, as a check over a single given source does.
PendingUpdate pinned(S source) {
  PendingUpdate p = pending_of(source, source == MIRROR);
  p.order = {source};
  return p;
}

TEST(AppUpdateRules, PlansTable) {
  struct Case {
    PendingUpdate pending;
    std::vector<S> order;
    Stage stage;
  };
  // In the mirror region the code host goes first in stage Trial, even though the mirror served
  // the check. Outside it the source that served the check goes first in stage Probe, so the third
  // row starts with the mirror. An order of one source leaves nothing to probe.
  const std::vector<Case> cases = {
      {pending_of(MIRROR, true), {GITHUB, MIRROR}, Stage::Trial},
      {pending_of(GITHUB, false), {GITHUB, MIRROR}, Stage::Probe},
      {pending_of(MIRROR, false), {MIRROR, GITHUB}, Stage::Probe},
      // A check pinned to one source: that source alone, without a probe.
      {pinned(MIRROR), {MIRROR}, Stage::Steady},
      {pinned(GITHUB), {GITHUB}, Stage::Steady},
  };
  for (const Case& c : cases) {
    DownloadPlan plan = plan_download(c.pending);
    EXPECT_EQ(plan.order, c.order);
    EXPECT_EQ(plan.stage, c.stage);
    EXPECT_FALSE(plan.record);
  }
  // Outside the mirror region no record is read or written.
  Clocked c;
  c.state.save_record(SourceRecord{"9.9.9", 1, 7, 7});
  DownloadPlan plan = plan_background_download(c.state, pending_of(GITHUB, false));
  EXPECT_EQ(plan.stage, Stage::Probe);
  EXPECT_FALSE(plan.record);
  // The stored record has seven failures for this very version, enough to move the background
  // download to the mirror inside the region. Outside it the plan ignores them, and the unchanged
  // count of tries shows that nothing was written back.
  EXPECT_EQ(c.state.cached_record()->tries, 7u);
}

TEST(AppUpdateRules, BackgroundPlansKeepTheRecordOfTheVersion) {
  const auto dir = core::test_temp_dir("shell-update-record");
  // The folder `cfg` is not created here, so saving the record has to create it before the file
  // can be read back below.
  const auto file = dir / "cfg" / RECORD_FILE;
  Clocked c;
  c.state.set_record_path(file);
  c.state.set_record_path(dir / "elsewhere.json");  // only the first path counts
  ::testing::internal::CaptureStderr();
  // A new version: a fresh record, code host first, saved with one try.
  DownloadPlan plan = plan_background_download(c.state, pending_of(MIRROR, true));
  EXPECT_EQ(plan.order, (std::vector<S>{GITHUB, MIRROR}));
  EXPECT_EQ(plan.stage, Stage::Steady);
  // Planning itself counts the try and saves it before any byte is transferred. A download cut
  // short by the end of the process therefore still counts.
  EXPECT_EQ(*plan.record, (SourceRecord{"9.9.9", c.unix, 1, 0}));
  EXPECT_EQ(testsupport::slurp(file), R"({"version":"9.9.9","first_seen":1800000000,"tries":1,"failures":0})"
                                      "\n");
  // The code host fails three times and the mirror delivers: the fourth plan switches.
  for (int i = 0; i < 3; ++i) {
    // Each round settles one failure of the code host and then plans again. The record starts with
    // 1 try and 0 failures, and after the rounds it holds 2 and 1, 3 and 2, then 4 and 3. With the
    // third failure the plan puts the mirror first.
    c.state.settle_record(*plan.record, MIRROR, {{GITHUB, AttemptStage::Download, AttemptKind::Stalled}});
    plan = plan_background_download(c.state, pending_of(MIRROR, true));
  }
  EXPECT_EQ(plan.order, (std::vector<S>{MIRROR, GITHUB}));
  EXPECT_EQ(plan.record->failures, 3u);
  EXPECT_EQ(plan.record->tries, 4u);
  // A version mismatch of the code host is no failure of it.
  c.state.save_record(SourceRecord{"9.9.9", c.unix, 1, 0});
  // The code host offering another version says nothing about how well it can be reached, so
  // settling this attempt leaves `failures` at 0 although the mirror delivered.
  c.state.settle_record(SourceRecord{"9.9.9", c.unix, 1, 0}, MIRROR,
                        {{GITHUB, AttemptStage::Check, AttemptKind::VersionMismatch}});
  EXPECT_EQ(c.state.cached_record()->failures, 0u);
  // Published 72 hours ago with one try: Overdue; one second less: no switch.
  for (auto [age, switched] : {std::pair<int64_t, bool>{259200, true}, {259199, false}}) {
    // Written anew in each round, because planning adds a try to the stored record and the second
    // age would otherwise start from other numbers. The limit is 72 * 3600 = 259200 seconds and
    // counts as reached at exactly that age.
    c.state.save_record(SourceRecord{"9.9.9", c.unix, 1, 0});
    plan = plan_background_download(c.state, pending_of(MIRROR, true, c.unix - age));
    EXPECT_EQ(plan.order[0], switched ? MIRROR : GITHUB) << age;
  }
  // Tries 0 never switch for age.
  c.state.save_record(SourceRecord{"9.9.9", 0, 0, 0});
  // Published at second 0, this release is about 1.8 billion seconds old, far beyond the limit.
  // With no try behind it the code host still gets its first chance.
  plan = plan_background_download(c.state, pending_of(MIRROR, true, 0));
  EXPECT_EQ(plan.order[0], GITHUB);
  // A switch while the mirror is demoted: no switch, no line, tries still counted.
  c.state.save_record(SourceRecord{"9.9.9", c.unix, 1, 5});
  // Five failures alone would call for the mirror. The demotion outweighs them, because the mirror
  // has just failed itself, and the plan stays with the code host.
  c.state.mark_mirror_failed();
  plan = plan_background_download(c.state, pending_of(MIRROR, true));
  EXPECT_EQ(plan.order[0], GITHUB);
  EXPECT_EQ(plan.record->tries, 2u);
  // The capture covers the whole test, so it holds the lines of all plans above. Both reasons for
  // a switch have to appear in it.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[updater] 后台下载改走镜像（Failures）\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[updater] 后台下载改走镜像（Overdue）\n"), std::string::npos) << err;
  // The code host delivers: the file is removed.
  c.state.settle_record(*plan.record, GITHUB, {});
  EXPECT_FALSE(std::filesystem::exists(file));
  // The second path was ignored when it was set, so nothing may have been written there either.
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.json"));
}

TEST(AppUpdateRules, RecordFileForms) {
  struct Case {
    std::string text;
    std::optional<SourceRecord> record;
  };
  // The version and the first-seen time are required, while the two counters default to 0 and
  // unknown keys are passed over. The counters have 32 bits: 4294967295 is read, but 4294967296
  // and -1 refuse the whole record instead of being cut to fit. The time may be negative.
  const std::vector<Case> cases = {
      {R"( {"version":"1.0.0","first_seen":5} )", SourceRecord{"1.0.0", 5, 0, 0}},
      {R"({"version":"1.0.0","first_seen":-5,"tries":2,"failures":4294967295,"x":1})",
       SourceRecord{"1.0.0", -5, 2, 4294967295u}},
      {R"({"version":"1.0.0"})", std::nullopt},
      {R"({"first_seen":5})", std::nullopt},
      {R"({"version":"1.0.0","first_seen":5,"tries":-1})", std::nullopt},
      {R"({"version":"1.0.0","first_seen":5,"tries":4294967296})", std::nullopt},
      {R"({"version":"1.0.0","first_seen":"5"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_source_record(c.text), c.record) << c.text;
  // A file read at the first path.
  const auto dir = core::test_temp_dir("shell-update-record-read");
  testsupport::write(dir / RECORD_FILE, R"({"version":"2.0.0","first_seen":9})");
  UpdateState state;
  state.set_record_path(dir / RECORD_FILE);
  // Nothing was planned or saved in this state, so the record can only come from the file. The
  // counters missing there read as 0.
  EXPECT_EQ(state.cached_record(), (SourceRecord{"2.0.0", 9, 0, 0}));
}

TEST(AppUpdateRules, TransferSpeedTable) {
  // The samples hold a time in milliseconds and the total of bytes up to then, not the size of a
  // single chunk.
  const std::vector<Sample> samples = {{1000, 100}, {2000, 1100}, {3000, 3100}};
  struct Case {
    std::vector<Sample> samples;
    int64_t start, now;
    uint64_t total;
    double speed;
  };
  // The speed is the growth since the base sample over the time since that sample. In the second
  // row the base is the one at 2000 ms, so (5100 - 1100) bytes over 2 s gives 2000, although the
  // asked start is 2500. In the third the oldest one serves: (3100 - 100) over 2 s is 1500. The
  // last row would wrap around in unsigned arithmetic if the total were not compared with the base
  // first.
  const std::vector<Case> cases = {
      {samples, 2000, 4000, 5100, 2000.0},  // base: the sample at the start
      {samples, 2500, 4000, 5100, 2000.0},  // base: the newest at or before it
      {samples, 500, 3000, 3100, 1500.0},   // none before: the oldest
      {{}, 1000, 3000, 4000, 2000.0},       // empty: the start with no bytes
      {samples, 3000, 3000, 9999, 0.0},     // no time has passed
      {samples, 3000, 2000, 9999, 0.0},
      {samples, 3000, 4000, 100, 0.0},      // fewer bytes than the base: 0
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(transfer_speed(c.samples, c.start, c.now, c.total), c.speed) << c.start << " " << c.now;
}

TEST(AppUpdateRules, SwitchRuleTable) {
  // Fills in just the two fields that these rows vary, the announced length and the bytes
  // received. The others keep their defaults.
  auto lane = [](std::optional<uint64_t> cl, uint64_t total) {
    LaneRecord l;
    l.content_length = cl;
    l.total = total;
    return l;
  };
  struct Case {
    Stage stage;
    double probe, current;
    LaneRecord l0, l1;
    bool switches;
  };
  const uint64_t MB = 1000000;
  // In stage Trial a probe at 1 B/s wins against 1000 B/s. In stage Probe it needs more than one
  // and a half times the speed, or a clearly earlier end. For the latter, 200 MB with 100 MB
  // received at 1 MB/s leaves 100 s, and the probe has to need less than 80 s: with 130 MB
  // received it needs 70 s and wins, with 115 MB it needs 85 s and does not. Both sources carry
  // the same release, so one lane's length serves for the other.
  const std::vector<Case> cases = {
      {Stage::Trial, 1, 1000, lane({}, 0), lane({}, 0), true},
      {Stage::Probe, 0, 1000, lane({}, 0), lane({}, 0), false},
      {Stage::Probe, 10, 0, lane({}, 0), lane({}, 0), true},
      {Stage::Probe, 150, 100, lane({}, 0), lane({}, 0), false},
      {Stage::Probe, 150.01, 100, lane({}, 0), lane({}, 0), true},
      // 100 s left on the current source, 70 s on the probe: 80 > 70.
      {Stage::Probe, MB, MB, lane(200 * MB, 100 * MB), lane({}, 130 * MB), true},
      // 85 s on the probe: stay.
      {Stage::Probe, MB, MB, lane(200 * MB, 100 * MB), lane({}, 115 * MB), false},
      // The probe's length serves when the current source has none.
      {Stage::Probe, MB, MB, lane({}, 100 * MB), lane(200 * MB, 130 * MB), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(switch_rule(c.stage, c.probe, c.current, c.l0, c.l1), c.switches) << c.probe << " " << c.current;
}

struct Events {
  std::vector<DownloadEvent> list;
  // The returned channel writes into this object through `this`, so the Events has to outlive
  // every relay or transfer that was given the channel.
  PageChannel channel() {
    return [this](const DownloadEvent& e) { list.push_back(e); };
  }
  // The bytes counted after the last Started.
  uint64_t since_last_start() const {
    // Starts again at each Started, because that event tells the page to count from zero. The sum
    // is what the page would show as received at the end.
    uint64_t n = 0;
    for (const auto& e : list) {
      if (e.kind == DownloadEvent::Kind::Started) n = 0;
      if (e.kind == DownloadEvent::Kind::Progress) n += e.chunk_length;
    }
    return n;
  }
  size_t count(DownloadEvent::Kind k) const {
    return static_cast<size_t>(std::count_if(list.begin(), list.end(), [&](const auto& e) { return e.kind == k; }));
  }
};

// Fields that a kind does not use keep their defaults in these three helpers. Events are compared
// field by field, so a stray value in an unused field would fail a test too.
DownloadEvent started(std::optional<uint64_t> n) { return {DownloadEvent::Kind::Started, n, 0}; }
DownloadEvent progress(uint64_t n) { return {DownloadEvent::Kind::Progress, std::nullopt, n}; }
DownloadEvent finished() { return {DownloadEvent::Kind::Finished, std::nullopt, 0}; }

TEST(AppUpdateRules, RelayForwardsTheActiveLaneAndReplaysOnASwitch) {
  int64_t now = 0;
  Events ev;
  // The relay takes its start instant from the clock here, at 0. The clock is then put to
  // 5,000,000 ns, which is why the first chunk of lane 1 is recorded at 5 ms.
  ProgressRelay relay(ev.channel(), [&] { return now; });
  now = 5'000'000;
  relay.on_chunk(0, 100, 1000);
  // A later chunk without a length does not erase the 1000 learned from the first one, as the
  // snapshot below confirms.
  relay.on_chunk(0, 50, std::nullopt);
  // Lane 0 is the active one at the start, so this chunk and the end of lane 1 are only recorded.
  // The page must not see two downloads mixed into one count.
  relay.on_chunk(1, 300, std::nullopt);
  relay.mark_finished(1);
  EXPECT_EQ(ev.list, (std::vector<DownloadEvent>{started(1000), progress(100), progress(50)}));
  EXPECT_EQ(relay.snapshot(0).content_length, 1000u);
  EXPECT_EQ(relay.snapshot(1).first_chunk->at_ms, 5);
  ev.list.clear();
  // The switch replays what lane 1 has done so far as a fresh download: a start, its 300 bytes as
  // one progress event, and the end it had already reached. The second call finds lane 1 active
  // and sends nothing.
  relay.switch_active(1);
  relay.switch_active(1);
  // Bytes that still arrive on the lane that was left are kept from the page, or they would add to
  // the count of the new one.
  relay.on_chunk(0, 7, std::nullopt);
  EXPECT_EQ(ev.list, (std::vector<DownloadEvent>{started(std::nullopt), progress(300), finished()}));
  EXPECT_EQ(core::dump_compact(started(std::nullopt).json()), R"({"event":"Started","data":{"contentLength":null}})");
  EXPECT_EQ(core::dump_compact(progress(3).json()), R"({"event":"Progress","data":{"chunkLength":3}})");
  EXPECT_EQ(core::dump_compact(finished().json()), R"({"event":"Finished"})");

  // A switch to a lane without a chunk sends nothing until its first chunk.
  Events quiet;
  ProgressRelay second(quiet.channel(), [&] { return now; });
  // Lane 1 has no chunk yet, so there is no length to announce. The start event waits for the
  // first chunk, which brings the length with it.
  second.switch_active(1);
  EXPECT_TRUE(quiet.list.empty());
  second.on_chunk(1, 9, 9);
  EXPECT_EQ(quiet.list, (std::vector<DownloadEvent>{started(9), progress(9)}));
}

// --- A scripted runtime with its own clock -----------------------------------

struct Script {
  // (milliseconds after the transfer started, bytes)
  std::vector<std::pair<int64_t, uint64_t>> chunks;
  // Passed along with every chunk of the transfer. Without a value the transfer behaves like an
  // answer that declares no length.
  std::optional<uint64_t> length;
  // When the transfer ends; none: never.
  std::optional<int64_t> end_at;
  // Takes effect at `end_at`, so a script without an end never gets as far as its error.
  std::optional<FacilityError> error;
  // Every `every` ms a chunk of `bytes`, from `from` to `to`.
  static Script steady(int64_t from, int64_t to, int64_t every, uint64_t bytes, std::optional<int64_t> end) {
    // Both ends are included: from 100 to 60000 in steps of 100 gives 600 chunks. With no `end`
    // the transfer falls silent after the last chunk without ending, which is how the tests
    // provoke a stall.
    Script s;
    for (int64_t t = from; t <= to; t += every) s.chunks.push_back({t, bytes});
    s.end_at = end;
    return s;
  }
};

class FakeIo;

// Plays one Script on the clock of its FakeIo. It enters itself into `live` when built and takes
// itself out when destroyed, so dropping a lane is all it takes to stop its further chunks.
// FakeIo::wait asks `next` for the moment and calls `fire` to carry it out.
class FakeTransfer {
 public:
  FakeTransfer(FakeIo& io, ProgressRelay& relay, int lane);
  virtual ~FakeTransfer();
  // The next scripted moment, on the io's clock (ns); none when nothing is left.
  virtual std::optional<int64_t> next() const;
  virtual void fire();
  void begin(Script script, int64_t at);

 protected:
  FakeIo& io_;
  ProgressRelay& relay_;
  int lane_;
  // Empty until `begin`, which for a probe comes after its check has passed. A transfer without a
  // script has no next moment.
  std::optional<Script> script_;
  int64_t t0_ = 0;
  size_t at_ = 0;
  bool done_ = false;
};

// Replaces the network and the time together. The clock moves only inside `wait`, from one
// scripted moment to the next, so half a minute of silence costs no real time and every test runs
// the same way each time.
class FakeIo : public UpdateIo {
 public:
  int64_t now = 0;
  // Keyed by download URL. A URL that no test filled in yields an empty Script, which is a
  // transfer that neither sends a byte nor ends.
  std::map<std::string, Script> downloads;
  std::map<S, CheckOutcome> checks;
  // Records each check, transfer and probe in the order they were started, so a test can also show
  // that a source was left alone.
  std::vector<std::string> calls;
  // Plain pointers that own nothing. The entries stay valid because each transfer removes its own
  // in its destructor.
  std::vector<FakeTransfer*> live;

  int64_t now_ns() override { return now; }
  int64_t now_ms() const { return now / 1000000; }
  // Repeats three steps: return if an operation has ended, find the earliest scripted moment among
  // the live transfers, then move the clock there and fire it. A chunk by itself does not end the
  // wait; only the end of an operation or the deadline does.
  void wait(int64_t deadline, const std::vector<Pending*>& ops) override {
    for (;;) {
      // Asked before the clock is touched, so an operation that has already ended is reported at
      // the current instant.
      for (Pending* p : ops)
        if (p->ended()) return;
      std::optional<int64_t> soonest;
      FakeTransfer* who = nullptr;
      for (FakeTransfer* t : live) {
        auto n = t->next();
        // The strict comparison lets the transfer that was started first win when two moments
        // coincide, which keeps the order of events fixed.
        if (n && (!soonest || *n < *soonest)) soonest = n, who = t;
      }
      // A moment that lies exactly on the deadline is still fired; only later ones are left for
      // the next wait.
      if (!soonest || *soonest > deadline) {
        // The larger of the two, because the deadline may already lie behind the clock, and the
        // clock must not run backwards.
        now = std::max(now, deadline);
        return;
      }
      now = std::max(now, *soonest);
      who->fire();
    }
  }
  CheckOutcome check(S s) override {
    calls.push_back(std::string("check ") + source_log(s));
    // A source without an entry answers with a default CheckOutcome, which is a failure of kind
    // Other. The check itself takes no time on the clock.
    return checks.count(s) ? checks[s] : CheckOutcome{};
  }
  std::unique_ptr<PlainLane> plain(const Release& release, ProgressRelay& relay) override;
  std::unique_ptr<ProbeLane> probe(S s, const std::string& expected, ProgressRelay& relay) override;
};

FakeTransfer::FakeTransfer(FakeIo& io, ProgressRelay& relay, int lane) : io_(io), relay_(relay), lane_(lane) {
  io_.live.push_back(this);
}
// Finds the entry by address. Later waits then no longer see this transfer, even if its script had
// moments left.
FakeTransfer::~FakeTransfer() { io_.live.erase(std::find(io_.live.begin(), io_.live.end(), this)); }
void FakeTransfer::begin(Script script, int64_t at) {
  script_ = std::move(script);
  t0_ = at;
}
// Times in a script are milliseconds from the start and are turned into nanoseconds of the io's
// clock here. A chunk placed after the end is never sent, and one at the same instant as the end
// comes before it. With three chunks from 100 to 300 and the end at 300, all three arrive and then
// the transfer ends.
std::optional<int64_t> FakeTransfer::next() const {
  if (!script_ || done_) return std::nullopt;
  if (at_ < script_->chunks.size()) {
    const int64_t t = t0_ + script_->chunks[at_].first * 1000000;
    if (!script_->end_at || t <= t0_ + *script_->end_at * 1000000) return t;
  }
  if (script_->end_at) return t0_ + *script_->end_at * 1000000;
  return std::nullopt;
}
void FakeTransfer::fire() {
  // Has to make the same choice between a chunk and the end as `next` did for this moment.
  // Otherwise the clock would stand at the time of one while the other happens.
  if (at_ < script_->chunks.size() && (!script_->end_at || script_->chunks[at_].first <= *script_->end_at)) {
    relay_.on_chunk(lane_, script_->chunks[at_].second, script_->length);
    ++at_;
    return;
  }
  // The lane is marked as finished only after a good end, so a failed script leaves the page
  // without a Finished event.
  if (!script_->error) relay_.mark_finished(lane_);
  done_ = true;
}

class FakePlain : public PlainLane, public FakeTransfer {
 public:
  FakePlain(FakeIo& io, ProgressRelay& relay, int lane, Script s) : FakeTransfer(io, relay, lane) {
    // The plain transfer has no check of its own, so its script starts at the current instant.
    begin(std::move(s), io.now);
  }
  bool ended() override { return done_; }
  // To be called after `ended`. The error is handed over as the facility would give it, and
  // turning it into an attempt's kind is left to the caller.
  std::variant<VerifiedInstaller, FacilityError> take() override {
    if (script_->error) return *script_->error;
    return verified_payload();
  }
  bool failed() const { return script_->error.has_value(); }
};

std::unique_ptr<PlainLane> FakeIo::plain(const Release& release, ProgressRelay& relay) {
  calls.push_back("plain " + release.download_url);
  // Guards a rule of the candidate download: a long transfer on a slow line must not be cut by a
  // total limit, since the stall timeout is there to catch a dead one. Every release from
  // `release_of` comes in with a limit, so leaving it in place fails here.
  EXPECT_FALSE(release.settings.request_limit) << "a transfer has no total time limit";
  return std::make_unique<FakePlain>(*this, relay, 0, downloads[release.download_url]);
}

// The probe: its check answers after `check_ms`, then its download runs.
class FakeProbe : public ProbeLane, public FakeTransfer {
 public:
  FakeProbe(FakeIo& io, ProgressRelay& relay, CheckOutcome check, std::string expected)
      : FakeTransfer(io, relay, 1), check_(std::move(check)), expected_(std::move(expected)) {}
  // Until the check has been answered it is due at the current instant, so it is settled before
  // the clock moves on. From then on the scripted download sets the moments.
  std::optional<int64_t> next() const override {
    if (!checked_) return io_.now;
    return FakeTransfer::next();
  }
  void fire() override {
    if (checked_) return FakeTransfer::fire();
    checked_ = true;
    if (check_.what == CheckOutcome::What::Failed) return unusable(check_.kind);
    // No release and another version are the same to a probe: the source cannot deliver what is
    // being downloaded. The order of the two conditions matters, since `release` is empty when
    // there is none to offer.
    if (check_.what == CheckOutcome::What::NoRelease || check_.release->version != expected_)
      return unusable(AttemptKind::VersionMismatch);
    // The download's times count from the moment the check was answered, not from when the probe
    // was created.
    begin(io_.downloads[check_.release->download_url], io_.now);
  }
  bool ended() override { return done_; }
  // Returns one of three outcomes. A failed check leaves the default Unusable with the kind noted,
  // a broken transfer is Failed, and a good one carries the installer with the release this probe
  // was offered. Unlike the plain lane, it classifies the error itself.
  TransferOutcome take() override {
    TransferOutcome o;
    o.kind = kind_;
    if (unusable_) return o;
    o.release = check_.release;
    if (script_->error) {
      o.what = TransferOutcome::What::Failed;
      o.kind = classify_failure(*script_->error);
    } else {
      o.what = TransferOutcome::What::Downloaded;
      o.installer = verified_payload();
    }
    return o;
  }

 private:
  // Ends the probe before any script has begun. `next` then finds nothing to do, and the next
  // round of the wait sees it as ended.
  void unusable(AttemptKind kind) {
    unusable_ = true;
    kind_ = kind;
    done_ = true;
  }
  CheckOutcome check_;
  std::string expected_;
  bool checked_ = false;
  bool unusable_ = false;
  AttemptKind kind_ = AttemptKind::Other;
};

std::unique_ptr<ProbeLane> FakeIo::probe(S s, const std::string& expected, ProgressRelay& relay) {
  calls.push_back(std::string("probe ") + source_log(s));
  return std::make_unique<FakeProbe>(*this, relay, checks.count(s) ? checks[s] : CheckOutcome{}, expected);
}

CheckOutcome offers(const std::string& version, const std::string& url) {
  CheckOutcome c;
  c.what = CheckOutcome::What::Release;
  c.release = release_of(version, url);
  return c;
}
CheckOutcome failed_check(AttemptKind k) {
  CheckOutcome c;
  c.what = CheckOutcome::What::Failed;
  c.kind = k;
  return c;
}
CheckOutcome no_release() {
  CheckOutcome c;
  c.what = CheckOutcome::What::NoRelease;
  return c;
}

// The same two URLs that `pending_of` writes into its releases. The scripts are found by URL, so a
// change in one place alone would leave a transfer silent.
const std::string GH = "https://github.test/app.tar.gz";
const std::string MR = "https://mirror.test/releases/9.9.9/app.tar.gz";

struct Candidate {
  FakeIo io;
  Clocked clock;
  Events ev;
  std::string err;
  // Captures standard error around the call alone. GoogleTest allows one capture at a time, so it
  // has to be closed before the next one opens. The release always has the version 9.9.9, and its
  // URL follows the current source.
  CandidateResult run(S current, std::optional<S> alt, Stage stage, const DownloadPolicy& policy = download_policy()) {
    ::testing::internal::CaptureStderr();
    CandidateResult r = download_candidate(io, clock.state, current, release_of("9.9.9", current == GITHUB ? GH : MR),
                                           alt, stage, policy, ev.channel());
    err = ::testing::internal::GetCapturedStderr();
    return r;
  }
  // Looks for the whole line with its prefix and line feed, so a longer line that merely starts
  // the same way does not count.
  bool logged(const std::string& line) const { return err.find("[updater] " + line + "\n") != std::string::npos; }
};

TEST(AppUpdateCandidate, ASilentSourceWithoutAProbeStallsAfterThirtySeconds) {
  // Two ways to end up without a probe: stage Steady, which ignores the alternative it is given,
  // and stage Probe with no alternative. Both have to fall back on the stall timeout.
  for (Stage stage : {Stage::Steady, Stage::Probe}) {
    Candidate c;
    c.io.downloads[GH] = Script{};
    auto r = c.run(GITHUB, stage == Stage::Steady ? std::optional<S>(MIRROR) : std::nullopt, stage);
    EXPECT_FALSE(r.delivered);
    EXPECT_EQ(r.attempts, (std::vector<Attempt>{{GITHUB, AttemptStage::Download, AttemptKind::Stalled}}));
    EXPECT_EQ(r.used, (std::vector<S>{GITHUB}));
    EXPECT_EQ(c.io.now_ms(), 30000);
    EXPECT_TRUE(c.logged("下载停滞超过 30s")) << c.err;
    EXPECT_EQ(c.io.calls, (std::vector<std::string>{"plain " + GH}));
    // A source that sent no byte has not even announced a start, so the page can still show the
    // next one as the first.
    EXPECT_TRUE(c.ev.list.empty());
  }
}

TEST(AppUpdateCandidate, ProbeStageStartsAProbeOnlyForASlowSource) {
  struct Case {
    uint64_t per_100ms;
    std::optional<uint64_t> length;
    bool probe;
  };
  const uint64_t MiB = 1024 * 1024;
  // The first two rows have no length, so speed alone decides: 200 KiB/s is too slow and 300 KiB/s
  // is not. In the other two the speed would do, and the time left decides. After 15 s of data 100
  // MiB remain, which takes about 205 s at 500 KiB/s and about 100 s at 1 MiB/s.
  const std::vector<Case> cases = {
      {20480, std::nullopt, true},    // 200 KiB/s
      {30720, std::nullopt, false},   // 300 KiB/s
      {51200, 100 * MiB + 15 * 512000, true},  // 100 MiB left at 500 KiB/s: about 205 s
      {104858, 100 * MiB + 15 * 1048580, false},  // at 1 MiB/s: 100 s
  };
  for (const Case& k : cases) {
    Candidate c;
    // The transfer lasts 20 s, longer than the 15 s of warm-up, so each row reaches the moment of
    // judgement before its download is over.
    Script s = Script::steady(100, 19900, 100, k.per_100ms, 20000);
    s.length = k.length;
    c.io.downloads[GH] = s;
    // The probe is made to fail its check, so the code host delivers in every row and only the
    // decision to start a probe differs.
    c.io.checks[MIRROR] = failed_check(AttemptKind::Http);
    auto r = c.run(GITHUB, MIRROR, Stage::Probe);
    ASSERT_TRUE(r.delivered) << k.per_100ms;
    EXPECT_EQ(r.delivered->source, GITHUB);
    EXPECT_EQ(c.logged("Github 下载慢或没出字节（Probe），试探 Mirror"), k.probe) << k.per_100ms << c.err;
    if (k.probe) {
      // 15 s after the first chunk, judged on the next tick.
      EXPECT_EQ(c.io.calls, (std::vector<std::string>{"plain " + GH, "probe Mirror"}));
      EXPECT_EQ(r.attempts, (std::vector<Attempt>{{MIRROR, AttemptStage::Check, AttemptKind::Http}}));
      // A failure met by a probe counts against the mirror like one met by a check.
      EXPECT_TRUE(c.clock.state.mirror_demoted());
    } else {
      EXPECT_TRUE(r.attempts.empty());
    }
  }
}

// Current 100000 B/s; the probe 150000 B/s stays (exactly 1.5 times), 151000 switches.
TEST(AppUpdateCandidate, AProbeMustProveItselfMoreThanHalfAgainFaster) {
  for (auto [bytes, switches] : {std::pair<uint64_t, bool>{15000, false}, {15100, true}}) {
    Candidate c;
    // 10000 bytes every 100 ms make 100000 B/s for 60 s. Neither script declares a length, so the
    // comparison of the remaining times is out of play and only the ratio of the speeds counts.
    c.io.downloads[GH] = Script::steady(100, 60000, 100, 10000, 60000);
    c.io.checks[MIRROR] = offers("9.9.9", MR);
    c.io.downloads[MR] = Script::steady(100, 50000, 100, bytes, 50000);
    auto r = c.run(GITHUB, MIRROR, Stage::Probe);
    ASSERT_TRUE(r.delivered);
    EXPECT_EQ(r.delivered->source, switches ? MIRROR : GITHUB) << bytes;
    // A source that was left for being slow has not failed, so it does not appear among the
    // attempts.
    EXPECT_TRUE(r.attempts.empty());
    if (switches) {
      EXPECT_TRUE(c.logged("Github 100000 B/s 太慢，换到 Some(Mirror)（151000 B/s）")) << c.err;
      EXPECT_EQ(r.used, (std::vector<S>{GITHUB, MIRROR}));
      EXPECT_EQ(r.delivered->release.download_url, MR);
      // The page: lane 0 from its start, then lane 1 from its start, replayed.
      EXPECT_EQ(c.ev.count(DownloadEvent::Kind::Started), 2u);
      // The 500 chunks of the mirror are complete: those that came in before the switch through
      // the replay and the rest live. Each byte is counted exactly once.
      EXPECT_EQ(c.ev.since_last_start(), 500u * bytes);
      EXPECT_EQ(c.ev.list.back(), finished());
    } else {
      EXPECT_TRUE(c.logged("试探 Some(Mirror)（150000 B/s）不比 Github（100000 B/s）快，留在原来源")) << c.err;
      EXPECT_EQ(r.used, (std::vector<S>{GITHUB}));
      EXPECT_EQ(c.ev.count(DownloadEvent::Kind::Started), 1u);
      EXPECT_EQ(c.ev.since_last_start(), 600u * 10000);
    }
    // One probe at most.
    EXPECT_EQ(std::count(c.io.calls.begin(), c.io.calls.end(), "probe Mirror"), 1);
  }
}

TEST(AppUpdateCandidate, TrialStageProbesASilentSourceAndTakesTheFirstChunk) {
  Candidate c;
  // The mirror sends nothing at all here. A probe has to start all the same, although there is no
  // first chunk to measure a speed from.
  c.io.downloads[MR] = Script{};
  c.io.checks[GITHUB] = offers("9.9.9", GH);
  c.io.downloads[GH] = Script::steady(500, 3000, 500, 1000, 3000);
  auto r = c.run(MIRROR, GITHUB, Stage::Trial);
  ASSERT_TRUE(r.delivered);
  EXPECT_EQ(r.delivered->source, GITHUB);
  EXPECT_TRUE(c.logged("Mirror 下载慢或没出字节（Trial），试探 Github")) << c.err;
  // The probe's first chunk of 1000 bytes arrives 500 ms after its start, which gives the 2000 B/s
  // in the line. The switch follows that chunk and does not wait for a longer measurement.
  EXPECT_TRUE(c.logged("Mirror 0 B/s 太慢，换到 Some(Github)（2000 B/s）")) << c.err;
  EXPECT_TRUE(r.attempts.empty());
  // The silent source never announced itself, so the page's first event already belongs to the
  // code host.
  EXPECT_EQ(c.ev.list.front(), started(std::nullopt));
  EXPECT_EQ(c.ev.since_last_start(), 6000u);
}

TEST(AppUpdateCandidate, TrialStageJudgesAFastSourceOnceOnly) {
  Candidate c;
  // 1 MiB/s with 60 s left at 8 s, then it slows to a trickle: no probe.
  Script s = Script::steady(100, 8000, 100, 104858, std::nullopt);
  // The trickle of 10 bytes per second is far too slow, but it keeps the silence below the stall
  // timeout. Only a second judgement could start a probe now, and there must not be one.
  for (int64_t t = 9000; t <= 40000; t += 1000) s.chunks.push_back({t, 10});
  s.end_at = 40000;
  // 80 chunks arrive in the first 8 s and 600 more are announced, which is 60 s at the same pace.
  // The source looks quick enough at the time it is judged.
  s.length = 80 * 104858 + 600 * 104858;
  c.io.downloads[MR] = s;
  c.io.checks[GITHUB] = offers("9.9.9", GH);
  auto r = c.run(MIRROR, GITHUB, Stage::Trial);
  ASSERT_TRUE(r.delivered);
  EXPECT_EQ(r.delivered->source, MIRROR);
  // Searches for the word that the lines about a probe contain, so neither its start nor its
  // result may have been logged.
  EXPECT_EQ(c.err.find("试探"), std::string::npos) << c.err;
}

TEST(AppUpdateCandidate, AProbeWithoutAByteIsDroppedSilentlyAtItsDeadline) {
  Candidate c;
  c.io.downloads[GH] = Script::steady(100, 49900, 100, 10000, 50000);
  c.io.checks[MIRROR] = offers("9.9.9", MR);
  // The mirror passes its check, as set above, and then never sends a byte. This is not a failed
  // check, so the outcome differs from that of an unusable probe.
  c.io.downloads[MR] = Script{};
  auto r = c.run(GITHUB, MIRROR, Stage::Probe);
  ASSERT_TRUE(r.delivered);
  EXPECT_EQ(r.delivered->source, GITHUB);
  EXPECT_TRUE(r.attempts.empty());
  // Only sources whose bytes became the active download are listed, and the dropped probe never
  // got that far. It leaves no attempt and no demotion either.
  EXPECT_EQ(r.used, (std::vector<S>{GITHUB}));
  EXPECT_FALSE(c.clock.state.mirror_demoted());
  EXPECT_EQ(std::count(c.io.calls.begin(), c.io.calls.end(), "probe Mirror"), 1);
  EXPECT_EQ(c.err.find("停滞"), std::string::npos) << c.err;
}

TEST(AppUpdateCandidate, AProbeThatFinishesFirstDeliversWithItsOwnHandle) {
  Candidate c;
  c.io.downloads[GH] = Script::steady(100, 60000, 100, 10000, 60000);
  c.io.checks[MIRROR] = offers("9.9.9", MR);
  // All 250000 bytes arrive within 600 ms, before there is a longer stretch to measure. The
  // finished file is taken at once instead of being compared by speed.
  c.io.downloads[MR] = Script::steady(100, 500, 100, 50000, 600);
  auto r = c.run(GITHUB, MIRROR, Stage::Probe);
  ASSERT_TRUE(r.delivered);
  EXPECT_EQ(r.delivered->source, MIRROR);
  EXPECT_EQ(r.delivered->release.download_url, MR);
  EXPECT_EQ(r.used, (std::vector<S>{GITHUB, MIRROR}));
  EXPECT_EQ(c.ev.since_last_start(), 250000u);
  EXPECT_EQ(c.ev.list.back(), finished());
  // The code host would have needed 60 s. Ending before 17 s means that the warm-up, the probe's
  // short download and little else took place.
  EXPECT_LT(c.io.now_ms(), 17000);
}

TEST(AppUpdateCandidate, ACurrentSourceThatFailsHandsTheProgressToTheProbe) {
  Candidate c;
  // Fails 17.6 s after its start, when the probe is already running but has not been judged yet.
  Script gh = Script::steady(100, 17500, 100, 10000, 17600);
  gh.error = FacilityError{ErrorClass::DownloadStatus, "Download request failed with status: 500"};
  c.io.downloads[GH] = gh;
  c.io.checks[MIRROR] = offers("9.9.9", MR);
  // At 10000 B/s the mirror is ten times slower than the code host and would have lost the
  // comparison. It takes over only because the other source broke off.
  c.io.downloads[MR] = Script::steady(100, 20000, 100, 1000, 20000);
  auto r = c.run(GITHUB, MIRROR, Stage::Probe);
  ASSERT_TRUE(r.delivered);
  EXPECT_EQ(r.delivered->source, MIRROR);
  EXPECT_EQ(r.attempts, (std::vector<Attempt>{{GITHUB, AttemptStage::Download, AttemptKind::Http}}));
  EXPECT_TRUE(c.logged("Github 下载失败: Download request failed with status: 500")) << c.err;
  // All 200 chunks of the mirror are counted, including those that came in while the code host was
  // still the active lane.
  EXPECT_EQ(c.ev.since_last_start(), 200u * 1000);
}

TEST(AppUpdateCandidate, AProbeSwitchedToThatFallsSilentStalls) {
  Candidate c;
  c.io.downloads[MR] = Script{};
  c.io.checks[GITHUB] = offers("9.9.9", GH);
  // Ten chunks in the first second, then silence without an end. The probe wins with its first
  // chunk and dies afterwards.
  c.io.downloads[GH] = Script::steady(100, 1000, 100, 1000, std::nullopt);
  c.clock.mono = steady_clock::time_point(seconds(200000));
  auto r = c.run(MIRROR, GITHUB, Stage::Trial);
  EXPECT_FALSE(r.delivered);
  // The stall is charged to the code host, which was the active source by then. The mirror was
  // left for being slow and is not listed as failed, while `used` names both.
  EXPECT_EQ(r.attempts, (std::vector<Attempt>{{GITHUB, AttemptStage::Download, AttemptKind::Stalled}}));
  EXPECT_EQ(r.used, (std::vector<S>{MIRROR, GITHUB}));
  EXPECT_TRUE(c.logged("下载停滞超过 30s")) << c.err;
}

// --- The candidate loop and the flows over the scripted runtime ----------------

TEST(AppUpdateFlows, AStalledFirstCandidateFallsBackToTheNextSourceFromItsStart) {
  FakeIo io;
  Clocked clock;
  Events ev;
  io.downloads[GH] = Script::steady(100, 500, 100, 10, std::nullopt);
  io.checks[MIRROR] = offers("9.9.9", MR);
  io.downloads[MR] = Script::steady(100, 300, 100, 7, 300);
  // Stage Steady rules out a probe, so the mirror can only come in as the second candidate after
  // the stall.
  DownloadPlan plan{{GITHUB, MIRROR}, Stage::Steady, std::nullopt};
  ::testing::internal::CaptureStderr();
  LoopResult r = download_from_sources(io, clock.state, plan, pending_of(GITHUB, false), download_policy(), ev.channel());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.delivered);
  EXPECT_EQ(r.delivered->source, MIRROR);
  EXPECT_EQ(r.attempts, (std::vector<Attempt>{{GITHUB, AttemptStage::Download, AttemptKind::Stalled}}));
  // The first source is not checked again, since the pending update already holds its release. The
  // second needs a check of its own before its transfer, because its URL and its version are not
  // known yet.
  EXPECT_EQ(io.calls, (std::vector<std::string>{"plain " + GH, "check Mirror", "plain " + MR}));
  EXPECT_EQ(ev.count(DownloadEvent::Kind::Started), 2u);
  // Three chunks of 7 bytes. The 50 bytes from the code host are gone from the page's count,
  // because the mirror's download starts from the beginning with a new Started.
  EXPECT_EQ(ev.since_last_start(), 21u);
}

TEST(AppUpdateFlows, ASecondSourceOfferingAnotherVersionIsPassedOver) {
  FakeIo io;
  Clocked clock;
  Events ev;
  Script gh;
  gh.end_at = 10;
  // Fails after 10 ms, long before a probe could begin.
  gh.error = FacilityError{ErrorClass::Signature, "the signature does not verify"};
  io.downloads[GH] = gh;
  // An older version than the 9.9.9 that the user was offered. Downloading it would install
  // something else than what was announced, so the source is skipped without a transfer.
  io.checks[MIRROR] = offers("9.9.8", MR);
  ::testing::internal::CaptureStderr();
  LoopResult r = download_from_sources(io, clock.state, plan_download(pending_of(GITHUB, false)),
                                       pending_of(GITHUB, false), download_policy(), ev.channel());
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r.delivered);
  // The probe alternative mirror is checked as the probe would be: here the
  // code host fails before any probe, so the mirror is the next candidate.
  EXPECT_EQ(r.attempts, (std::vector<Attempt>{{GITHUB, AttemptStage::Download, AttemptKind::Signature},
                                              {MIRROR, AttemptStage::Check, AttemptKind::VersionMismatch}}));
  EXPECT_TRUE(clock.state.mirror_demoted());
}

TEST(AppUpdateFlows, ADemotedMirrorIsNeitherProbedNorAFallback) {
  FakeIo io;
  Clocked clock;
  Events ev;
  // Set before the download begins, so the demotion has to be looked at when the probe and the
  // fallback are chosen, not just when the plan is made.
  clock.state.mark_mirror_failed();
  io.downloads[GH] = Script{};
  io.checks[MIRROR] = offers("9.9.9", MR);
  ::testing::internal::CaptureStderr();
  LoopResult r = download_from_sources(io, clock.state, plan_download(pending_of(GITHUB, false)),
                                       pending_of(GITHUB, false), download_policy(), ev.channel());
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r.delivered);
  EXPECT_EQ(io.calls, (std::vector<std::string>{"plain " + GH}));
}

struct CheckCase {
  FakeIo io;
  Clocked clock;
  std::string err;
  CheckAnswer run(std::array<S, 2> order) {
    ::testing::internal::CaptureStderr();
    CheckAnswer a = run_check(io, clock.state, order);
    err = ::testing::internal::GetCapturedStderr();
    return a;
  }
  // Puts a finished download straight into the slot, as if a background download had left it
  // there, so that the check alone is being tested.
  void put_downloaded(const std::string& version) {
    clock.state.with_downloaded([&](std::optional<DownloadedUpdate>& d) {
      d.emplace(DownloadedUpdate{release_of(version, GH), verified_payload(), GITHUB});
    });
  }
  std::optional<std::string> downloaded() {
    return clock.state.with_downloaded([](std::optional<DownloadedUpdate>& d) {
      return d ? std::optional<std::string>(d->release.version) : std::nullopt;
    });
  }
  // Holds the slot just long enough to copy it. It must not be called while another lock on the
  // slot is alive, since `try_pending` would then return nothing and there would be nothing to
  // dereference.
  std::optional<PendingUpdate> pending() {
    auto lock = clock.state.try_pending();
    return lock->slot();
  }
};

TEST(AppUpdateFlows, TheCheckTriesTheSourcesInOrderAndKeepsItsSlotsRight) {
  {
    // The first source says current: null, both slots empty, the second not asked.
    CheckCase c;
    // An answer that there is nothing newer is a success, so the second source is not asked. What
    // was pending or downloaded earlier is out of date then, and both slots are emptied.
    c.io.checks[GITHUB] = no_release();
    c.put_downloaded("9.9.9");
    auto a = c.run({GITHUB, MIRROR});
    EXPECT_EQ(std::get<std::optional<UpdateSummary>>(a), std::nullopt);
    EXPECT_EQ(c.io.calls, (std::vector<std::string>{"check Github"}));
    EXPECT_FALSE(c.downloaded());
    EXPECT_FALSE(c.pending());
  }
  {
    // A failed mirror is marked and passed over; the attempts are dropped.
    CheckCase c;
    c.io.checks[MIRROR] = failed_check(AttemptKind::NotOnMirror);
    c.io.checks[GITHUB] = offers("9.9.9", GH);
    c.put_downloaded("9.9.9");
    auto a = c.run({MIRROR, GITHUB});
    auto summary = std::get<std::optional<UpdateSummary>>(a);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->source, GITHUB);
    EXPECT_TRUE(c.clock.state.mirror_demoted());
    EXPECT_EQ(c.downloaded(), "9.9.9");  // the same version keeps its download
    auto p = c.pending();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->served_by, GITHUB);
    EXPECT_TRUE(p->mirror_region);
    EXPECT_EQ(p->order, (std::vector<S>{MIRROR, GITHUB}));
    // Demoted now: the next check tries the code host first, region kept.
    c.io.checks[GITHUB] = offers("10.0.0", GH);
    a = c.run({MIRROR, GITHUB});
    EXPECT_EQ(c.pending()->order, (std::vector<S>{GITHUB, MIRROR}));
    EXPECT_TRUE(c.pending()->mirror_region);
    EXPECT_FALSE(c.downloaded());  // another version discards the download
  }
  {
    // Both fail: the attempts in order; the earlier pending update survives
    // only when its version was downloaded.
    for (bool downloaded : {true, false}) {
      CheckCase c;
      c.io.checks[GITHUB] = offers("9.9.9", GH);
      (void)c.run({GITHUB, MIRROR});
      // Decides the outcome: a pending update whose installer is already at hand stays usable when
      // a later check fails everywhere, while one without a download is dropped.
      if (downloaded) c.put_downloaded("9.9.9");
      c.io.checks[GITHUB] = failed_check(AttemptKind::Timeout);
      c.io.checks[MIRROR] = failed_check(AttemptKind::Http);
      auto a = c.run({GITHUB, MIRROR});
      EXPECT_EQ(std::get<UpdateError>(a),
                (UpdateError{codes::ALL_SOURCES_FAILED, {{GITHUB, AttemptStage::Check, AttemptKind::Timeout},
                                                         {MIRROR, AttemptStage::Check, AttemptKind::Http}}}));
      EXPECT_EQ(c.pending().has_value(), downloaded);
      EXPECT_EQ(c.downloaded().has_value(), downloaded);
    }
  }
  {
    // Another operation holds the slot: busy, nothing changes.
    CheckCase c;
    c.io.checks[GITHUB] = offers("9.9.9", GH);
    // Keeps the lock until the end of this block, as a running download would. The check has to
    // give up before asking any source.
    auto held = c.clock.state.try_pending();
    auto a = c.run({GITHUB, MIRROR});
    EXPECT_EQ(std::get<UpdateError>(a), (UpdateError{codes::BUSY, {}}));
    EXPECT_TRUE(c.io.calls.empty());
  }
}

TEST(AppUpdateFlows, DownloadThenInstallWithoutFetchingAgain) {
  FakeIo io;
  Clocked clock;
  Events ev;
  std::vector<std::string> installed;
  // The real installation ends the process, so the test puts in a function that records the bytes
  // and returns a failure, which is the only way `install` can return.
  clock.state.install = [&](const VerifiedInstaller& v) {
    installed.push_back(v.bytes());
    return FacilityError{ErrorClass::Other, "no installer in this test"};
  };
  ::testing::internal::CaptureStderr();
  // No check has run yet, so the pending slot is empty. This is reported as its own error and not
  // as a failed download.
  EXPECT_EQ(std::get<UpdateError>(run_background_download(io, clock.state, download_policy(), ev.channel())),
            (UpdateError{codes::NO_PENDING_UPDATE, {}}));
  io.checks[GITHUB] = offers("9.9.9", GH);
  (void)run_check(io, clock.state, {GITHUB, MIRROR});
  io.downloads[GH] = Script::steady(100, 300, 100, 5, 300);
  auto d = run_background_download(io, clock.state, download_policy(), ev.channel());
  ASSERT_TRUE(std::holds_alternative<DownloadSummary>(d));
  EXPECT_EQ(core::dump_compact(std::get<DownloadSummary>(d).json()), R"({"version":"9.9.9","source":"github"})");
  EXPECT_EQ(ev.list, (std::vector<DownloadEvent>{started(std::nullopt), progress(5), progress(5), progress(5),
                                                 finished()}));
  // Again: at once, no event, no transfer.
  const size_t calls = io.calls.size();
  // Cleared so that an event sent by the second run would show. The downloaded slot already holds
  // this version, and the answer has to come from there.
  ev.list.clear();
  d = run_background_download(io, clock.state, download_policy(), ev.channel());
  EXPECT_TRUE(std::holds_alternative<DownloadSummary>(d));
  EXPECT_TRUE(ev.list.empty());
  // A page that confirmed another version: nothing happens.
  EXPECT_EQ(std::get<UpdateError>(run_install(io, clock.state, download_policy(), ev.channel(), "9.9.8")),
            (UpdateError{codes::CANDIDATE_CHANGED, {}}));
  EXPECT_TRUE(installed.empty());
  // The install takes the download: no transfer, no event; a failed
  // installation leaves the slot empty.
  auto i = run_install(io, clock.state, download_policy(), ev.channel(), std::nullopt);
  EXPECT_EQ(std::get<UpdateError>(i),
            (UpdateError{codes::INSTALL_FAILED, {{GITHUB, AttemptStage::Install, AttemptKind::Other}}}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[updater] 安装失败: no installer in this test\n"), std::string::npos) << err;
  EXPECT_EQ(installed, (std::vector<std::string>{keys().payload}));
  // Still the number of calls noted after the first download: neither the repeated download nor
  // the installation went to a source.
  EXPECT_EQ(io.calls.size(), calls);
  EXPECT_TRUE(ev.list.empty());
  // The slot was emptied when the installation took the download out of it, and the failure does
  // not put it back. The next attempt has to download again.
  EXPECT_FALSE(clock.state.with_downloaded([](std::optional<DownloadedUpdate>& s) { return s.has_value(); }));
  // Busy while another operation runs.
  auto held = clock.state.try_pending();
  EXPECT_EQ(std::get<UpdateError>(run_install(io, clock.state, download_policy(), ev.channel(), std::nullopt)),
            (UpdateError{codes::BUSY, {}}));
  EXPECT_EQ(std::get<UpdateError>(run_background_download(io, clock.state, download_policy(), ev.channel())),
            (UpdateError{codes::BUSY, {}}));
}

TEST(AppUpdateFlows, InstallOnExitSetsTheNoRelaunchVariableOnlyWithADownload) {
  // The variable is unset at the start, so that its absence after the first call means something.
  testsupport::ScopedEnv no(NO_RELAUNCH_VARIABLE, std::nullopt);
  UpdateState state;
  std::vector<std::optional<std::string>> seen;
  state.install = [&](const VerifiedInstaller&) {
    // Reads the variable at the moment of the installation. It has to be in place before the
    // installer is started, since a child process gets its environment at the start.
    seen.push_back(core::env_get(NO_RELAUNCH_VARIABLE));
    return FacilityError{ErrorClass::Other, "stopped here"};
  };
  install_on_exit(state);
  // With an empty slot the exit handler does nothing, and the environment of the ending process
  // stays as it was.
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(core::env_get(NO_RELAUNCH_VARIABLE));
  state.with_downloaded([](std::optional<DownloadedUpdate>& d) {
    d.emplace(DownloadedUpdate{release_of("9.9.9", GH), verified_payload(), MIRROR});
  });
  ::testing::internal::CaptureStderr();
  install_on_exit(state);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"1"}));
  EXPECT_FALSE(state.with_downloaded([](std::optional<DownloadedUpdate>& d) { return d.has_value(); }));
}

// --- Real transfers against HTTPS mocks of both sources ----------------------

// Both sources on 127.0.0.1 with the test's authority, each answering from a
// table of paths; a third server stands for another host.
class NetUpdate : public ::testing::Test {
 protected:
  using Route = std::function<void(const httplib::Request&, httplib::Response&)>;
  // The routes are changed by the test while the server's threads look them up, so both go through
  // the mutex. Changing a route takes effect with the next request.
  struct Mock {
    std::mutex m;
    std::map<std::string, Route> routes;
    void set(const std::string& path, Route r) {
      std::lock_guard<std::mutex> g(m);
      routes[path] = std::move(r);
    }
    testing::TlsServer::Reply reply() {
      return [this](const httplib::Request& req, httplib::Response& res) {
        // The handler is copied under the lock and called after it is released. A paced route runs
        // for seconds, and under the lock it would hold up every other request and each call of
        // `set`.
        Route r;
        {
          std::lock_guard<std::mutex> g(m);
          auto it = routes.find(req.path);
          if (it != routes.end()) r = it->second;
        }
        // A path that is unknown and one whose route was set to nullptr both answer 404, so a test
        // can take a file away by setting nullptr.
        if (r) r(req, res);
        else res.status = 404;
      };
    }
  };

  void SetUp() override {
    dir = core::test_temp_dir("shell-update-net");
    authority = std::make_unique<testing::TestAuthority>(dir / "ca");
    ASSERT_TRUE(authority->ok());
    github = std::make_unique<testing::TlsServer>(*authority, gmock.reply());
    mirror = std::make_unique<testing::TlsServer>(*authority, mmock.reply());
    other = std::make_unique<testing::TlsServer>(*authority, omock.reply());
    // Makes OpenSSL trust the test's own authority. The directory variable is removed with it, so
    // certificates from another configured place do not mix in.
    env.set("SSL_CERT_FILE", authority->ca_file());
    env.set("SSL_CERT_DIR", std::nullopt);
    env.set(MIRROR_SEAM, murl("/updater/latest.json"));
    // With a proxy set in the environment the requests for the local servers would go there
    // instead.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env.set(v, std::nullopt);
    context = appcontext::app_context();
    context.config.plugins["updater"]["endpoints"] = Json::array({gurl("/latest.json")});
    context.config.plugins["updater"]["pubkey"] = keys().key.pubkey();
    // A repeating but fixed pattern of letters, starting a, p, e. At 300000 bytes the body is
    // large enough to arrive in several pieces.
    for (size_t i = 0; i < 300000; ++i) installer.push_back(static_cast<char>('a' + (i * 7919) % 26));
    // Has to come before the manifests are set below, because `manifest_route` copies the
    // signature into its text right away.
    installer_sig = keys().key.sign(installer);
    gmock.set("/latest.json", manifest_route(gurl("/dl/app.tar.gz")));
    gmock.set("/dl/app.tar.gz", body_route(installer));
    mmock.set("/updater/latest.json", manifest_route(murl("/releases/9.9.9/app.tar.gz")));
    mmock.set("/releases/9.9.9/app.tar.gz", body_route(installer));
  }
  void TearDown() override {
    // Set before the servers are taken down. A route that has gone silent keeps its thread in a
    // loop until it sees this flag or its client leaves.
    closing = true;
    github.reset();
    mirror.reset();
    other.reset();
  }

  std::string gurl(const std::string& p) const { return github->url(p); }
  std::string murl(const std::string& p) const { return mirror->url(p); }
  // The same machine under the name localhost and not its address. For a rule that compares hosts
  // this is another host, though the connection reaches the third server.
  std::string ourl(const std::string& p) const {
    return "https://localhost:" + std::to_string(other->port()) + p;
  }
  Route manifest_route(const std::string& url, const std::string& version = "9.9.9") {
    // The text is made once, here. The handler keeps its own copy, because it runs later on a
    // thread of the server.
    const std::string body = core::dump_compact(
        Json{{"version", version}, {"notes", "notes of " + version}, {"pub_date", "2026-01-02T03:04:05Z"},
             {"platforms", {{"linux-x86_64", {{"signature", installer_sig}, {"url", url}}}}}});
    return [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); };
  }
  static Route body_route(const std::string& body) {
    return [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    };
  }
  // `per_step` bytes every `step`, after `first` bytes at once; silent
  // after `stop_after` bytes.
  Route paced_route(const std::string& body, size_t per_step, milliseconds step, size_t stop_after = SIZE_MAX) {
    // The handlers are copied, and an atomic cannot be, so they carry a pointer to the fixture's
    // flag.
    std::atomic<bool>* close = &closing;
    return [=](const httplib::Request&, httplib::Response& res) {
      // Declares the full length even when the route stops early, so the client knows that bytes
      // are still missing.
      res.set_content_provider(body.size(), "application/octet-stream",
                               [=](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Looked at between blocks, so whole blocks are sent: with 1000
                                 // bytes per step and a stop after 1000, exactly one goes out. The
                                 // connection is then kept open in silence, which the client must
                                 // notice as a stall and not as a closed connection.
                                 if (offset >= stop_after) {
                                   while (!*close && sink.is_writable()) std::this_thread::sleep_for(milliseconds(20));
                                   return false;
                                 }
                                 // The first block goes out without a pause, so the progress
                                 // starts at once.
                                 if (offset > 0) std::this_thread::sleep_for(step);
                                 // The last block is cut to what is left of the body.
                                 size_t n = std::min(per_step, body.size() - offset);
                                 return sink.write(body.data() + offset, n);
                               });
    };
  }
  static Route redirect_route(const std::string& to) {
    return [to](const httplib::Request&, httplib::Response& res) { res.set_redirect(to, 302); };
  }

  std::unique_ptr<UpdateIo> io(const DownloadPolicy& policy = download_policy()) {
    // Reads the endpoints again on each call, so a runtime reflects the context and the seam
    // variable of that moment. The same version is not accepted as an update here.
    return net_io(context, *read_updater_endpoints(context), policy, false);
  }
  Release checked(UpdateIo& io, S source) {
    CheckOutcome c = io.check(source);
    EXPECT_EQ(c.what, CheckOutcome::What::Release);
    // An empty release takes the place of a missing one, so a failed check shows up as an
    // expectation and not as an exception.
    return c.release.value_or(Release{});
  }

  std::filesystem::path dir;
  std::unique_ptr<testing::TestAuthority> authority;
  // Declared before the servers, whose handlers point into these objects. Members are destroyed in
  // reverse order, so the mocks go last.
  Mock gmock, mmock, omock;
  std::unique_ptr<testing::TlsServer> github, mirror, other;
  std::atomic<bool> closing{false};
  testsupport::EnvStack env;
  appcontext::AppContext context;
  std::string installer, installer_sig;
  Clocked clock;
  Events ev;
};

TEST_F(NetUpdate, TheCheckAsksTheMirrorFirstInChinaAndPassesOverAManifestOffTheMirror) {
  // The manifest itself is in order and comes from the mirror, but its download URL leads to
  // another host. That alone makes the mirror fail its check.
  mmock.set("/updater/latest.json", manifest_route(ourl("/releases/9.9.9/app.tar.gz")));
  ::testing::internal::CaptureStderr();
  // The interface language is what puts the mirror first here.
  CheckAnswer a = check_for_update(context, clock.state, "zh-CN");
  const std::string err = ::testing::internal::GetCapturedStderr();
  auto summary = std::get<std::optional<UpdateSummary>>(a);
  ASSERT_TRUE(summary) << err;
  EXPECT_EQ(core::dump_compact(summary->json()),
            R"({"version":"9.9.9","notes":"notes of 9.9.9","date":"2026-01-02T03:04:05Z","source":"github"})");
  EXPECT_NE(err.find("[updater] 镜像清单不可用: url_not_on_mirror\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[test-seam] QUORVEL_TEST_MIRROR_URL\n"), std::string::npos) << err;
  EXPECT_TRUE(clock.state.mirror_demoted());
  // One request for the manifest and none for the installer: the manifest was judged before
  // anything it points to was fetched.
  EXPECT_EQ(mirror->count(), 1u);
  ASSERT_EQ(github->count(), 1u);
  EXPECT_EQ(github->seen()[0].headers["User-Agent"], std::string("quorvel-desktop/") + appcontext::VERSION);
}

TEST_F(NetUpdate, ManifestsMissingOnBothSourcesFailEveryAttemptWithHttp) {
  // A route of nullptr answers 404, so both manifests are gone while the servers still respond.
  gmock.set("/latest.json", nullptr);
  mmock.set("/updater/latest.json", nullptr);
  ::testing::internal::CaptureStderr();
  CheckAnswer a = check_for_update(context, clock.state, "zh-CN");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::get<UpdateError>(a),
            (UpdateError{codes::ALL_SOURCES_FAILED, {{MIRROR, AttemptStage::Check, AttemptKind::Http},
                                                     {GITHUB, AttemptStage::Check, AttemptKind::Http}}}));
  EXPECT_NE(err.find("[updater] Mirror 检查失败: Could not fetch a valid release JSON from the remote\n"),
            std::string::npos)
      << err;
}

TEST_F(NetUpdate, TheCodeHostFollowsRedirectsToAnotherHostAndReportsEveryChunk) {
  gmock.set("/latest.json", manifest_route(gurl("/hop/1")));
  gmock.set("/hop/1", redirect_route(gurl("/hop/2")));
  gmock.set("/hop/2", redirect_route(ourl("/final")));
  // 300000 bytes in blocks of 65536 take five writes with pauses between them, so the client
  // cannot get the body in one piece.
  omock.set("/final", paced_route(installer, 65536, milliseconds(5)));
  auto net = io();
  ::testing::internal::CaptureStderr();
  CandidateResult r = download_candidate(*net, clock.state, GITHUB, checked(*net, GITHUB), std::nullopt,
                                         Stage::Steady, download_policy(), ev.channel());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.delivered) << err;
  EXPECT_EQ(r.delivered->installer.bytes(), installer);
  EXPECT_EQ(ev.list.front(), started(installer.size()));
  EXPECT_EQ(ev.since_last_start(), installer.size());
  EXPECT_GT(ev.count(DownloadEvent::Kind::Progress), 1u);
  EXPECT_EQ(ev.list.back(), finished());
  ASSERT_EQ(other->count(), 1u);
  // The header is still there after two redirects and a change of host.
  EXPECT_EQ(other->seen()[0].headers["Accept"], "application/octet-stream");
}

TEST_F(NetUpdate, TheMirrorFollowsRedirectsOnlyToItsOwnHostAndPort) {
  auto net = io();
  ::testing::internal::CaptureStderr();
  mmock.set("/releases/9.9.9/app.tar.gz", redirect_route(murl("/releases/9.9.9/moved.tar.gz")));
  mmock.set("/releases/9.9.9/moved.tar.gz", body_route(installer));
  // Moving within the mirror's own host and port is followed, which is the counterpart to the
  // refused cases below.
  CandidateResult same = download_candidate(*net, clock.state, MIRROR, checked(*net, MIRROR), std::nullopt,
                                            Stage::Steady, download_policy(), ev.channel());
  EXPECT_TRUE(same.delivered);
  // Another port of the same host, and another host: not followed.
  for (const std::string& to : {other->url("/x"), "https://localhost:" + std::to_string(mirror->port()) + "/x"}) {
    mmock.set("/releases/9.9.9/app.tar.gz", redirect_route(to));
    CandidateResult r = download_candidate(*net, clock.state, MIRROR, checked(*net, MIRROR), std::nullopt,
                                           Stage::Steady, download_policy(), ev.channel());
    EXPECT_FALSE(r.delivered) << to;
    // The redirect is not followed, so the 302 itself is the answer to the download and fails as a
    // bad status. It is classed as Http like any other.
    EXPECT_EQ(r.attempts, (std::vector<Attempt>{{MIRROR, AttemptStage::Download, AttemptKind::Http}})) << to;
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[updater] Mirror 下载失败: Download request failed with status: 302\n"), std::string::npos)
      << err;
  // Counts requests and not just results: the other server was not even contacted.
  EXPECT_EQ(other->count(), 0u);
}

TEST_F(NetUpdate, AnInstallerWhoseSignatureFailsIsNeverHandedOn) {
  // Only the first row alters the bytes. The others serve the right installer with a signature
  // that is from another key, in the legacy form, or valid but with a trusted comment that names
  // 0.0.1 or no version at all. The legacy form is the one that has to be accepted.
  for (auto [what, body, sig] : {std::tuple<const char*, std::string, std::string>{"tampered", installer + "x", installer_sig},
                                 {"other key", installer, keys().other.sign(installer)},
                                 {"legacy form", installer, keys().key.sign(installer, true)},
                                 {"older release", installer, keys().key.sign(installer, false, "quorvel 0.0.1")},
                                 {"no version", installer, keys().key.sign(installer, false, "timestamp:1700000000")}}) {
    gmock.set("/dl/app.tar.gz", body_route(body));
    // The signature is copied into the handler by an initialised capture, since it runs on a
    // thread of the server. The manifest has neither notes nor a date, and both may be missing.
    gmock.set("/latest.json", [&, sig = sig](const httplib::Request&, httplib::Response& res) {
      res.set_content(core::dump_compact(Json{{"version", "9.9.9"},
                                              {"platforms", {{"linux-x86_64", {{"signature", sig},
                                                                               {"url", gurl("/dl/app.tar.gz")}}}}}}),
                      "application/json");
    });
    auto net = io();
    // New in each round, because the last event is examined and an older round's list would hide a
    // missing one.
    Events events;
    ::testing::internal::CaptureStderr();
    CandidateResult r = download_candidate(*net, clock.state, GITHUB, checked(*net, GITHUB), std::nullopt,
                                           Stage::Steady, download_policy(), events.channel());
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (std::string(what) == "legacy form") {
      EXPECT_TRUE(r.delivered) << err;
      continue;
    }
    EXPECT_FALSE(r.delivered) << what;
    EXPECT_EQ(r.attempts, (std::vector<Attempt>{{GITHUB, AttemptStage::Download, AttemptKind::Signature}})) << what;
    EXPECT_NE(err.find("[updater] Github 下载失败: "), std::string::npos) << err;
    // The page saw the whole body end before the signature was judged.
    EXPECT_EQ(events.list.back(), finished()) << what;
  }
}

TEST_F(NetUpdate, AnInstallerDeclaredAboveTheBoundIsRefusedBeforeItsBody) {
  gmock.set("/dl/app.tar.gz", [](const httplib::Request&, httplib::Response& res) {
    // One byte above the bound, and it is declared in the header. The refusal has to come from
    // that number, before the first part of the body is reported.
    res.set_content_provider(updatefacility::MAX_INSTALLER_BYTES + 1, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               static const std::string block(65536, 'z');
                               return sink.write(block.data(), block.size());
                             });
  });
  auto net = io();
  ::testing::internal::CaptureStderr();
  CandidateResult r = download_candidate(*net, clock.state, GITHUB, checked(*net, GITHUB), std::nullopt,
                                         Stage::Steady, download_policy(), ev.channel());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.attempts, (std::vector<Attempt>{{GITHUB, AttemptStage::Download, AttemptKind::Other}})) << err;
  // Not even a Started reached the page, unlike in the case without a length.
  EXPECT_TRUE(ev.list.empty());
}

// A shorter policy, so that a stall and a probe take seconds.
DownloadPolicy quick_policy() {
  // Starts from the fixed values and shortens only what stages Steady and Probe need. The limits
  // of stage Trial stay as they are, so a test in that stage would not run any faster with this
  // policy.
  DownloadPolicy p = download_policy();
  p.stall_timeout = seconds(2);
  p.probe_warmup = seconds(1);
  p.probe_speed_window = seconds(1);
  p.probe_measure = seconds(1);
  p.probe_max_eta = seconds(5);
  return p;
}

TEST_F(NetUpdate, AnInstallerWithoutALengthIsStoppedOnceItPassesTheBound) {
  gmock.set("/dl/app.tar.gz", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      // Blocks of 1 MiB that go on without end. No length is declared and no stall occurs, so
      // counting the received bytes is the only thing that can stop this transfer: the 257th block
      // would pass 256 MiB.
      static const std::string block(1 << 20, 'z');
      return sink.write(block.data(), block.size());
    });
  });
  auto net = io();
  ::testing::internal::CaptureStderr();
  CandidateResult r = download_candidate(*net, clock.state, GITHUB, checked(*net, GITHUB), std::nullopt,
                                         Stage::Steady, download_policy(), ev.channel());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r.delivered);
  EXPECT_EQ(r.attempts, (std::vector<Attempt>{{GITHUB, AttemptStage::Download, AttemptKind::Other}})) << err;
  EXPECT_NE(err.find("larger than the 256 MiB"), std::string::npos) << err;
  // The page saw a start without a length and never more than the bound.
  ASSERT_FALSE(ev.list.empty());
  EXPECT_EQ(ev.list.front(), started(std::nullopt));
  // The bound is checked before a piece is reported, so the page's count does not exceed it. The
  // missing Finished shows that the transfer was broken off.
  EXPECT_LE(ev.since_last_start(), updatefacility::MAX_INSTALLER_BYTES);
  EXPECT_NE(ev.list.back().kind, DownloadEvent::Kind::Finished);
}

TEST_F(NetUpdate, AStallingSourceGivesWayToTheNextOne) {
  gmock.set("/dl/app.tar.gz", paced_route(installer, 1000, milliseconds(1), 1000));
  auto net = io(quick_policy());
  PendingUpdate pending;
  // Comes from a real check, since the transfer needs the URL and the signature of the manifest,
  // which `release_of` would leave empty.
  pending.release = checked(*net, GITHUB);
  pending.served_by = GITHUB;
  pending.order = {GITHUB, MIRROR};
  ::testing::internal::CaptureStderr();
  LoopResult r = download_from_sources(*net, clock.state, DownloadPlan{{GITHUB, MIRROR}, Stage::Steady, std::nullopt},
                                       pending, quick_policy(), ev.channel());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.delivered) << err;
  EXPECT_EQ(r.delivered->source, MIRROR);
  EXPECT_EQ(r.attempts, (std::vector<Attempt>{{GITHUB, AttemptStage::Download, AttemptKind::Stalled}}));
  // The number in the line follows the policy in use, 2 s here, and is not a fixed text.
  EXPECT_NE(err.find("[updater] 下载停滞超过 2s\n"), std::string::npos) << err;
  EXPECT_EQ(ev.count(DownloadEvent::Kind::Started), 2u);
  EXPECT_EQ(ev.since_last_start(), installer.size());
}

TEST_F(NetUpdate, AThrottledSourceIsProbedAndTheFasterMirrorTakesOver) {
  // 20 KB/s on the code host (15 s left, more than 5 s); the mirror at full speed.
  gmock.set("/dl/app.tar.gz", paced_route(installer, 2000, milliseconds(100)));
  // The runtime and the candidate download below are given the same policy: one configures the
  // transfers with it, the other judges them.
  auto net = io(quick_policy());
  ::testing::internal::CaptureStderr();
  CandidateResult r = download_candidate(*net, clock.state, GITHUB, checked(*net, GITHUB), MIRROR, Stage::Probe,
                                         quick_policy(), ev.channel());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.delivered) << err;
  EXPECT_EQ(r.delivered->source, MIRROR) << err;
  EXPECT_EQ(r.delivered->release.download_url, murl("/releases/9.9.9/app.tar.gz"));
  EXPECT_NE(err.find("[updater] Github 下载慢或没出字节（Probe），试探 Mirror\n"), std::string::npos) << err;
  EXPECT_EQ(r.used, (std::vector<S>{GITHUB, MIRROR}));
  // The whole installer is counted once, although the first part of the mirror's bytes arrived
  // while the code host was still the page's source.
  EXPECT_EQ(ev.since_last_start(), installer.size());
  EXPECT_EQ(ev.list.back(), finished());
}

// --- Installation ---------------------------------------------------------------

// Archives made by Python's tarfile: the good one and every kind of bad member.
class Install : public ::testing::Test {
 protected:
  // Runs once before the first test of this group, so the script is started a single time and all
  // tests read the same archives.
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(core::test_temp_dir("shell-update-archives"));
    // Each bad archive differs from a good one in a single point. Most also contain a proper
    // installer member, so the refusal can only be caused by the member next to it. `big` consists
    // of a header that declares one byte more than 256 MiB, without the data, which keeps the file
    // tiny.
    const std::string script = R"PY(
import io, os, sys, tarfile
out = sys.argv[1]
def make(name, members):
    with tarfile.open(os.path.join(out, name), "w:gz") as t:
        for m in members:
            info = tarfile.TarInfo(m.get("name"))
            info.type = m.get("type", tarfile.REGTYPE)
            info.mode = m.get("mode", 0o755)
            data = m.get("data", b"")
            if "linkname" in m: info.linkname = m["linkname"]
            if info.type == tarfile.REGTYPE:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
            else:
                t.addfile(info)
inst = {"name": "quorvel-installer", "data": b"#!/bin/sh\nexit 0\n"}
make("good.tar.gz", [{"name": "./", "type": tarfile.DIRTYPE}, inst, {"name": "lib/", "type": tarfile.DIRTYPE},
                      {"name": "lib/data.txt", "data": b"data", "mode": 0o644}, {"name": "bin/tool", "data": b"t"}])
make("absolute.tar.gz", [inst, {"name": "/tmp/evil", "data": b"x"}])
make("dotdot.tar.gz", [inst, {"name": "lib/../../evil", "data": b"x"}])
make("symlink.tar.gz", [inst, {"name": "link", "type": tarfile.SYMTYPE, "linkname": "/etc/passwd"}])
make("hardlink.tar.gz", [inst, {"name": "hard", "type": tarfile.LNKTYPE, "linkname": "quorvel-installer"}])
make("device.tar.gz", [inst, {"name": "dev", "type": tarfile.CHRTYPE}])
make("fifo.tar.gz", [inst, {"name": "fifo", "type": tarfile.FIFOTYPE}])
make("twice.tar.gz", [inst, inst])
make("noinstaller.tar.gz", [{"name": "lib/data.txt", "data": b"data"}])
make("notexec.tar.gz", [{"name": "quorvel-installer", "data": b"x", "mode": 0o644}])
# A member that declares more than the bound, without its bytes.
info = tarfile.TarInfo("big")
info.size = 256 * 1024 * 1024 + 1
import gzip
with gzip.open(os.path.join(out, "big.tar.gz"), "wb") as g:
    g.write(info.tobuf())
with open(os.path.join(out, "notgzip.tar.gz"), "wb") as f:
    f.write(b"not an archive")
)PY";
    testsupport::write(*dir_ / "make.py", script);
    core::SpawnOptions o;
    o.argv = {"/usr/bin/python3", (*dir_ / "make.py").string(), dir_->string()};
    o.stdin_mode = core::Stdio::Null;
    auto r = core::run_process(o, std::chrono::seconds(120));
    // Stops the group if the script failed, so that a missing archive is not mistaken for a
    // refused one. The script's error output is shown.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Signs whatever the archive contains, so even the bad ones pass verification. What refuses them
  // later is the unpacking and not the signature.
  static VerifiedInstaller archive(const std::string& name) {
    const std::string bytes = testsupport::slurp(*dir_ / name);
    auto v = updatefacility::verify_installer(bytes, keys().key.pubkey(), keys().key.sign(bytes), "9.9.9");
    return std::move(std::get<VerifiedInstaller>(v));
  }
  static std::filesystem::path* dir_;
};
std::filesystem::path* Install::dir_ = nullptr;

TEST_F(Install, TheVerifiedArchiveIsUnpackedIntoAFreshPrivateFolder) {
  const auto root = core::test_temp_dir("shell-update-install");
  auto prepared = updatefacility::prepare_installation(archive("good.tar.gz"), root);
  // The text after the assertion is evaluated only when it fails, so std::get is not reached while
  // `prepared` holds the good result.
  ASSERT_TRUE(std::holds_alternative<updatefacility::Prepared>(prepared))
      << std::get<FacilityError>(prepared).text;
  const auto& p = std::get<updatefacility::Prepared>(prepared);
  EXPECT_EQ(p.folder.parent_path(), root);
  // Exactly the owner's rights and no others, so other accounts cannot reach the files between
  // unpacking and starting the installer.
  EXPECT_EQ(std::filesystem::status(p.folder).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(p.installer, p.folder / "app" / "quorvel-installer");
  EXPECT_TRUE((std::filesystem::status(p.installer).permissions() & std::filesystem::perms::owner_exec) !=
              std::filesystem::perms::none);
  EXPECT_EQ(testsupport::slurp(p.folder / "app" / "lib" / "data.txt"), "data");
  // The archive is kept byte for byte beside the folder `app`, where its members go, so a member
  // cannot overwrite it.
  EXPECT_EQ(testsupport::slurp(p.folder / "update.tar.gz"), testsupport::slurp(*dir_ / "good.tar.gz"));
}

TEST_F(Install, EveryBadMemberRefusesTheWholeUpdateAndLeavesNothing) {
  const auto root = core::test_temp_dir("shell-update-install-bad");
  for (const char* name : {"absolute.tar.gz", "dotdot.tar.gz", "symlink.tar.gz", "hardlink.tar.gz", "device.tar.gz",
                           "fifo.tar.gz", "twice.tar.gz", "noinstaller.tar.gz", "notexec.tar.gz", "big.tar.gz",
                           "notgzip.tar.gz"}) {
    // All archives are unpacked below the same root. A leftover of one round would show in the
    // check of that round and not be blamed on the next.
    auto prepared = updatefacility::prepare_installation(archive(name), root);
    ASSERT_TRUE(std::holds_alternative<FacilityError>(prepared)) << name;
    EXPECT_EQ(std::get<FacilityError>(prepared).cls, ErrorClass::Other) << name;
    // A refusal found halfway, after the installer was already written, has to remove the folder
    // as well.
    EXPECT_TRUE(std::filesystem::is_empty(root)) << name;
  }
  // The absolute path must not have been written outside the root, which the check of the root
  // itself would not reveal.
  EXPECT_FALSE(std::filesystem::exists("/tmp/evil"));
}

}  // namespace
}  // namespace quorvel::shell::app_update
