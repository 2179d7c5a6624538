#include "quorvel/maker/diagnostictext.h"

#include "core/json.h"
#include "core/secretshapes_cases.h"
#include "quorvel/base/config.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::diagnostictext {
namespace {

struct TextCase {
  const char* in;
  const char* out;
};

Facts facts_of(std::string home = "/home/jdoe", std::string user = "jdoe", std::string id = "") {
  Facts f;
  f.home = std::move(home);
  f.user = std::move(user);
  f.install_id = std::move(id);
  return f;
}

TEST(DiagnosticText, DigestIsTenHexDigitsOfSha1) {
  EXPECT_EQ(digest("abc"), "a9993e3647");
  EXPECT_EQ(digest(""), "da39a3ee5e");
}

TEST(DiagnosticText, SecretShapesAreWholeWords) {
  const std::vector<TextCase> cases = {
      {"key sk-abcdefgh1234 end", "key *** end"},
      {"sk-abcdefg short", "sk-abcdefg short"},                 // 7 after the prefix
      {"sk-abcdefgh-", "***-"},                                 // the trailing hyphen is no word character
      {"xsk-abcdefgh1234", "xsk-abcdefgh1234"},                 // not at a word start
      {"token=ghp_0123456789abcdef", "token=***"},
      {"ghp_012345678", "ghp_012345678"},                        // 9 after the prefix
      {"sha 0123456789abcdef0123456789abcdef", "sha ***"},     // 32 digits
      {"sha 0123456789abcdef0123456789abcde", "sha 0123456789abcdef0123456789abcde"},  // 31
      {"id=0123456789ABCDEF0123456789ABCDEF01.", "id=***."},
      {"0123456789abcdef0123456789abcdefzz", "0123456789abcdef0123456789abcdefzz"},  // inside a word
      {"名0123456789abcdef0123456789abcdef", "名0123456789abcdef0123456789abcdef"},  // a letter of another script
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secret_values(c.in), c.out) << c.in;
  EXPECT_TRUE(has_secret_value("x sk-abcdefgh1234"));
  EXPECT_FALSE(has_secret_value("numpy 1.26.4"));
}

TEST(DiagnosticText, OrderOfTheRedactionIsTheContract) {
  const Facts f = facts_of("/home/jdoe", "jdoe", "0b5d6c1e-7f2a-4e3b");
  const Roots roots = {{"/home/jdoe/papers/Thesis Figs", "<project:aaaaaaaaaa>"},
                       {"/home/jdoe/papers/Thesis", "<project:bbbbbbbbbb>"}};
  const std::vector<TextCase> cases = {
      // A project under the home folder keeps its token, the longest spelling first.
      {"open /home/jdoe/papers/Thesis Figs/a.py", "open <project:aaaaaaaaaa>/a.py"},
      {"open /home/jdoe/papers/Thesis/b.py", "open <project:bbbbbbbbbb>/b.py"},
      {"cache /home/jdoe/.cache/x", "cache ~/.cache/x"},
      {"id 0b5d6c1e-7f2a-4e3b here", "id *** here"},
      {"by jdoe today", "by <user> today"},
      {"jdoes and xjdoe stay", "jdoes and xjdoe stay"},
      {"/Users/jdoe/Library/CloudStorage/OneDrive-Jane Doe Lab/fig.py",
       "/Users/<user>/Library/CloudStorage/OneDrive-acct:3f0c5ed7b3/fig.py"},
      {"mail jane@example.com now", "mail <email> now"},
  };
  for (const auto& c : cases) {
    std::string got = redact_text(c.in, roots, f);
    if (std::string(c.in).find("CloudStorage") != std::string::npos) {
      // The account's digest is whatever the short digest gives.
      EXPECT_EQ(got, "/Users/<user>/Library/CloudStorage/OneDrive-acct:" + digest("Jane Doe Lab") + "/fig.py");
      // Redacting the result again changes nothing.
      EXPECT_EQ(redact_text(got, roots, f), got);
    } else {
      EXPECT_EQ(got, c.out) << c.in;
    }
  }
}

TEST(DiagnosticText, ShortUserNamesAndBareRootHomeAreNeverReplaced) {
  EXPECT_EQ(redact_text("me and /x", {}, facts_of("/", "me")), "me and /x");
  EXPECT_EQ(redact_text("bob said", {}, facts_of("", "bob")), "<user> said");
}

TEST(DiagnosticText, EmailCases) {
  const std::vector<TextCase> cases = {
      // No address: decorators, mentions, hosts without a dot, references
      // of version control, an at sign and a brace, packages at versions.
      {"@decorator", "@decorator"},
      {"see @someone about it", "see @someone about it"},
      {"(@cache", "(@cache"},
      {"ssh user@localhost", "ssh user@localhost"},
      {"git diff origin/main@{upstream}", "git diff origin/main@{upstream}"},
      {"stash@{0}", "stash@{0}"},
      {"pip install numpy@1.26.4", "pip install numpy@1.26.4"},
      {"pkg@v2.0.1-rc1,", "pkg@v2.0.1-rc1,"},
      {"requests@2.31.0/lib/site-packages/x.py", "requests@2.31.0/lib/site-packages/x.py"},
      {"a@b.", "a@b."},
      {"a@b..c", "a@b..c"},
      // Addresses: replaced whole.
      {"mail jane@example.com now", "mail <email> now"},
      {"written to jane.doe+figs@uni-heidelberg.de.", "written to <email>"},
      {"full-width jane＠example．com here", "full-width <email> here"},
      {"ideographic jane@example。com", "ideographic <email>"},
      {"quoted jane%40example.com", "quoted <email>"},
      {"literal root@[192.168.0.1]", "literal <email>"},
      {"\"john smith\"@example.com wrote", "<email> wrote"},
      {"say \"john smith\"@example.com wrote", "say <email> wrote"},
      {"'jane'@example.com", "<email>"},
      {"https://bob:pw@example.com/path?q=1", "<email>"},
      {"two a@x.org b@y.org", "two <email> <email>"},
      {"first line a@x.org\nsecond line", "first line <email>\nsecond line"},
      {"crlf a@x.org\r\n", "crlf <email>\r\n"},
      {"escaped a\\u0040example.com", "escaped <email>"},
      {"escaped a\\uFF20example.com", "escaped <email>"},
      {"pkg@1.2@a.example.org", "<email>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_emails(c.in), c.out) << c.in;
}

TEST(DiagnosticText, EmailInsideJsonLinesChangesOnlyStringContents) {
  const std::string line = R"({"contact": "a\u0040example.org", "n": 1, "who": "jane doe@example.org x"})";
  const std::string got = redact_emails(line + "\n");
  EXPECT_EQ(got, R"({"contact": "<email>", "n": 1, "who": "jane <email> x"})" "\n");
  EXPECT_TRUE(core::try_parse_json(got));
  // An address in a key changes too; the structure never does.
  EXPECT_EQ(redact_emails(R"(  ["x@y.org", {"a@b.org": 2}])"), R"(  ["<email>", {"<email>": 2}])");
  // A line that looks like JSON but does not parse is redacted token by token.
  EXPECT_EQ(redact_emails(R"({"broken": a@b.org)"), R"({"broken": <email>)");
  // Nothing else of a JSON line moves.
  const std::string spaced = "{ \"k\" :   \"v\" ,\t\"m\": \"p@q.io\" }";
  EXPECT_EQ(redact_emails(spaced), "{ \"k\" :   \"v\" ,\t\"m\": \"<email>\" }");
}

TEST(DiagnosticText, TextWithoutAtMarkIsUnchanged) {
  const std::string t = "plain \\u0041 text with no mark";
  EXPECT_EQ(redact_emails(t), t);
}

class DiagnosticTextConfig : public quorvel::testing::TempFolders {};

TEST_F(DiagnosticTextConfig, PublicRedactionReadsTheInstallIdAndEnvironment) {
  quorvel::testing::SavedEnv env({"HOME", "USER", "USERNAME"});
  setenv("HOME", "/home/kowalski", 1);
  setenv("USER", "kowalski", 1);
  EXPECT_EQ(install_id(), "");
  config::transaction([](core::Json& cfg) { cfg["telemetry"] = {{"install_id", "inst-1234-5678"}}; });
  EXPECT_EQ(install_id(), "inst-1234-5678");
  EXPECT_EQ(redact_text("id inst-1234-5678 at /home/kowalski/x by kowalski"), "id *** at ~/x by <user>");
  unsetenv("USER");
  setenv("USERNAME", "kowalski", 1);
  EXPECT_EQ(redact_text("kowalski"), "<user>");
}

// The one table of secret shapes, through the diagnostics text redaction:
// cloud key ids, chat and registry tokens go as well as model keys.
TEST(DiagnosticText, SecretShapeTable) {
  const Facts f = facts_of();
  for (const auto& c : core::secretshapes::cases::secrets()) {
    const std::string out = redact_text(c.line, {}, f);
    EXPECT_EQ(out.find(c.secret), std::string::npos) << c.name << ": " << out;
    EXPECT_NE(out.find("***"), std::string::npos) << c.name;
    EXPECT_TRUE(has_secret_value(c.line)) << c.name;
  }
  for (const auto& k : core::secretshapes::cases::kept()) {
    EXPECT_EQ(redact_text(k, {}, f), k);
    EXPECT_FALSE(has_secret_value(k)) << k;
  }
}

}  // namespace
}  // namespace quorvel::diagnostictext
