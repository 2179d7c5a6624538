#include "quorvel/diag/diagdetail.h"

#include "core/hashing.h"
#include "core/strutil.h"
#include "core/secretshapes_cases.h"
#include "core/testtemp.h"
#include "quorvel/diag/bundlezip.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

namespace quorvel::diagdetail {
namespace {

Scrubber::Identity diagdetail_identity() {
  Scrubber::Identity id;
  id.homes = {"/home/alice"};
  id.users = {"alice", "admin", "bo"};
  id.install_id = "inst-7f3a9c";
  return id;
}

struct ScrubCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(DiagDetailScrubber, FullModeTable) {
  const Scrubber s(diagdetail_identity(), false);
  const std::vector<ScrubCase> cases = {
      {"plain key", "api_key=abc123secret rest\nnext", "api_key=<redacted>\nnext"},
      {"quoted json key", "{\"password\": \"hunter22\", \"n\": 1}", "{\"password\": <redacted>"},
      {"harmless placeholder", "token: <redacted>\n", "token: <redacted>\n"},
      {"harmless null", "secret=null, other", "secret=null, other"},
      {"harmless quoted", "password: \"\"\n", "password: \"\"\n"},
      {"digits in brackets", "token=[1, 2, 3]\nx", "token=<redacted>\nx"},
      {"empty brackets", "token=[]\nx", "token=[]\nx"},
      {"flag words in brackets", "token=[none, true]\nx", "token=[none, true]\nx"},
      {"flag words run together", "token=[nonetrue]\nx", "token=<redacted>\nx"},
      {"unclosed quote to end", "password=\"abc\nmore\nlines", "password=<redacted>"},
      {"unclosed bracket to end", "token=(abc\nmore", "token=<redacted>"},
      {"mismatched bracket to end", "token=(abc]\nmore", "token=<redacted>"},
      {"contraction opens nothing", "password=don't\nnext", "password=<redacted>\nnext"},
      {"count key kept", "max_tokens=4096 token_count=7", "max_tokens=4096 token_count=7"},
      {"author is no secret", "author: Jane Doe", "author: Jane Doe"},
      {"authority is no secret", "authority=example", "authority=example"},
      {"oauth is secret", "oauth=xyz123", "oauth=<redacted>"},
      {"passport is no secret", "passport: X1234567", "passport: X1234567"},
      {"tokenizer is secret", "tokenizer: bert-base", "tokenizer: <redacted>"},
      {"full-width separator", "密码：hunter22\n", "密码：<redacted>\n"},
      {"yaml block", "secret: |\n  line one\n\n  line two\nother: 1", "secret: <redacted>\nother: 1"},
      {"yaml sequence unindented", "tokens:\n- a\n- b\nkeep: 1", "tokens:<redacted>\nkeep: 1"},
      {"continuation line", "password=abc\\\n  def\nnext", "password=<redacted>\nnext"},
      {"empty value stays", "password:\nname: x", "password:\nname: x"},
      {"yaml anchor", "password: &a hunter22\n", "password: <redacted>\n"},
      {"bearer header", "Authorization: Bearer abcdefghijkl\nok", "Authorization: <redacted>\nok"},
      {"bearer in text", "sent Bearer abcdefghijkl to it", "sent Bearer <redacted> to it"},
      {"url user info", "see https://bob:pw@host.example/x?q", "see https://<redacted>@host.example/x?q"},
      {"url last at", "ftp://a@b@host/p", "ftp://<redacted>@host/p"},
      {"jwt", "t eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_abcd end", "t <redacted> end"},
      {"github token glued after underscore", "crash_ghp_abcdefghij1234567890", "crash_<redacted>"},
      {"openai key", "use sk-abcdefgh12345678 now", "use <redacted> now"},
      {"aws key id", "AKIAABCDEFGHIJKLMNOP", "<redacted>"},
      {"install id", "id inst-7f3a9c here", "id *** here"},
      {"home and user", "/home/alice/p and alice and xalice and bo", "~/p and <user> and xalice and bo"},
      {"generic user kept", "admin logged in", "admin logged in"},
      {"crlf", "a\r\nb\rc", "a\nb\nc"},
      {"private key without end",
       "x\n-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\nBBBB",
       "x\n<redacted>"},
      {"private key block",
       "a\n-----BEGIN RSA PRIVATE KEY-----\nAAA\n-----END CERTIFICATE-----\nBBB\n-----END RSA  PRIVATE KEY-----\nz",
       "a\n<redacted>\nz"},
      {"public key stays", "-----BEGIN PUBLIC KEY-----\nAAA\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nAAA\n-----END PUBLIC KEY-----"},
      {"putty private lines", "Private-Lines: 2\nAAA\nBBB\nPrivate-MAC: 00\n",
       "Private-Lines: 2\n<redacted>\nPrivate-MAC: 00\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.text(c.in), c.out) << c.name;
}

TEST(DiagDetailScrubber, VendorTokenShapesGoWithoutAKeyBeforeThem) {
  // Each shape as a published token looks, standing alone in prose, glued
  // after an underscore, as a JSON value under a harmless key, and in
  // source mode; the text around it stays.
  const std::vector<std::pair<const char*, std::string>> tokens = {
      {"hugging face", "hf_AbCdEfGhIjKlMnOpQrStUvWxYz12345678"},
      {"gitlab", "glpat-Ab1Cd2Ef3Gh4Ij5Kl6Mn"},
      {"stripe secret", "sk_live_51HabcdEFGHijklMNOPqrstUV"},
      {"stripe restricted", "rk_live_51HabcdEFGHijklMNOPqrstUV"},
      {"npm", "npm_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789"},
      {"github classic", "ghp_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789"},
      {"github fine-grained", "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ"},
      {"slack bot", "xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx"},
      {"slack user", "xoxp-123456789012-1234567890123-1234567890123-abcdef0123456789abcdef0123456789"},
      {"aws access key id", "AKIAIOSFODNN7EXAMPLE"},
      {"google api key", "AIzaSyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q"},
  };
  const Scrubber full(diagdetail_identity(), false);
  const Scrubber source(diagdetail_identity(), true);
  for (const auto& [name, token] : tokens) {
    EXPECT_EQ(full.text("failed with " + token + " today"), "failed with <redacted> today") << name;
    EXPECT_EQ(full.text("crash_" + token + ".dmp"), "crash_<redacted>.dmp") << name;
    EXPECT_EQ(full.text("(" + token + ")"), "(<redacted>)") << name;
    EXPECT_EQ(full.obj(Json{{"message", "used " + token}}), Json({{"message", "used <redacted>"}})) << name;
    EXPECT_EQ(full.json_or_text("{\"note\": \"" + token + "\"}"), "{\n \"note\": \"<redacted>\"\n}") << name;
    EXPECT_EQ(source.text("client = make(\"" + token + "\")\n"), "client = make(\"<redacted>\")\n") << name;
  }
  // Shapes that are words of the text, not tokens, stay.
  for (const std::string kept : {"shf_settings", "hf_short", "the npm_config_cache folder", "sk_live_x",
                                 "use glpat-short", "aws AKIAshort"})
    EXPECT_EQ(full.text(kept), kept);
}

TEST(DiagDetailScrubber, SourceModeKeepsExpressionsAndShortLiterals) {
  const Scrubber s(diagdetail_identity(), true);
  const std::vector<ScrubCase> cases = {
      {"expression", "api_key = os.environ['K']\n", "api_key = os.environ['K']\n"},
      {"short literal", "token = 'abcde'\n", "token = 'abcde'\n"},
      {"long literal", "token = 'abcdefgh'\nx = 1", "token = <redacted>\nx = 1"},
      {"bracket with literal", "secret = ('abc', 1)\n", "secret = <redacted>\n"},
      {"bearer value", "auth = Bearer xyz.abc\n", "auth = <redacted>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.text(c.in), c.out) << c.name;
}

TEST(DiagDetailScrubber, KeysTable) {
  const std::vector<std::pair<std::string, bool>> secret = {
      {"apiKey", true},       {"db_password", true}, {"pw", true},          {"authToken", true},
      {"authorization", true}, {"author", false},     {"authority", false},  {"key", true},
      {"keyboard", false},    {"token_count", false}, {"max_tokens", false}, {"password_length", false},
      {"令牌", true},          {"passport", false},   {"sessionId", true},   {"monkey", false},
  };
  for (const auto& [k, want] : secret) EXPECT_EQ(is_secret_key(k), want) << k;
  EXPECT_TRUE(is_count_key("retries"));
  EXPECT_TRUE(is_count_key("numWorkers"));
  EXPECT_FALSE(is_count_key("token"));
}

TEST(DiagDetailScrubber, StructuredValuesAndKeyCollisions) {
  const Scrubber s(diagdetail_identity(), false);
  Json in = core::parse_json(
      R"({"pin": 1234, "token": null, "password": "", "secret": true, "nested": {"api_key": "abc", "note": "/home/alice/x"},
          "alice": 1, "<user>": 2, "list": ["alice", 3, false], "cookie": [null], "nonce": {"a": 1}})");
  Json out = s.obj(in);
  EXPECT_EQ(out["pin"], "<redacted>");
  EXPECT_TRUE(out["token"].is_null());
  EXPECT_EQ(out["password"], "");
  EXPECT_EQ(out["secret"], true);
  EXPECT_EQ(out["nested"]["api_key"], "<redacted>");
  EXPECT_EQ(out["nested"]["note"], "~/x");
  EXPECT_EQ(out["<user>"], 1);
  EXPECT_EQ(out["<user>#2"], 2);
  EXPECT_EQ(out["list"], core::parse_json(R"(["<user>", 3, false])"));
  EXPECT_EQ(out["cookie"], core::parse_json("[null]"));
  EXPECT_EQ(out["nonce"], "<redacted>");
  // A whole file: JSON is scrubbed structurally, anything else as text.
  EXPECT_EQ(s.json_or_text("{\"token\": \"abc\"}"), "{\n \"token\": \"<redacted>\"\n}");
  EXPECT_EQ(s.json_or_text("{\"token\": \"abc\""), "{\"token\": <redacted>");
}

// Python 3.11 and 3.13 tracebacks with carets, an exception group, a
// warning and a syntax error.
TEST(DiagDetailStrip, TracebacksLoseSourceLinesOnly) {
  const std::string py311 =
      "before\n"
      "Traceback (most recent call last):\n"
      "  File \"/p/fig.py\", line 3, in <module>\n"
      "    plot(data, api_key)\n"
      "    ^^^^^^^^^^^^^^^^^^^\n"
      "  File \"/p/lib.py\", line 9, in plot\n"
      "    return 1 / 0\n"
      "           ~~^~~\n"
      "    [Previous line repeated 2 more times]\n"
      "ZeroDivisionError: division by zero\n"
      "after\n"
      "    indented outside\n";
  const std::string want311 =
      "before\n"
      "Traceback (most recent call last):\n"
      "  File \"/p/fig.py\", line 3, in <module>\n"
      "  File \"/p/lib.py\", line 9, in plot\n"
      "    [Previous line repeated 2 more times]\n"
      "ZeroDivisionError: division by zero\n"
      "after\n"
      "    indented outside\n";
  EXPECT_EQ(strip_source_lines(py311), want311);

  const std::string py313 =
      "\x1b[35mTraceback (most recent call last):\x1b[0m\r\n"
      "  File \x1b[35m\"/p/a.py\"\x1b[0m, line \x1b[35m2\x1b[0m, in \x1b[35m<module>\x1b[0m\r\n"
      "    \x1b[31mx\x1b[0m = \x1b[1;31msecret_value[0]\x1b[0m\r\n"
      "        ~~~~~~~~~~~~^^^\r\n"
      "\x1b[1;35mIndexError\x1b[0m: list index out of range\r\n";
  const std::string want313 =
      "Traceback (most recent call last):\n"
      "  File \"/p/a.py\", line 2, in <module>\n"
      "IndexError: list index out of range\n";
  EXPECT_EQ(strip_source_lines(py313), want313);

  const std::string group =
      "  + Exception Group Traceback (most recent call last):\n"
      "  |   File \"/p/g.py\", line 1, in <module>\n"
      "  |     raise ExceptionGroup('eg', [ValueError(1)])\n"
      "  | ExceptionGroup: eg (1 sub-exception)\n"
      "  +-+---------------- 1 ----------------\n"
      "    | ValueError: 1\n"
      "    +------------------------------------\n";
  const std::string want_group =
      "  + Exception Group Traceback (most recent call last):\n"
      "  |   File \"/p/g.py\", line 1, in <module>\n"
      "  | ExceptionGroup: eg (1 sub-exception)\n"
      "  +-+---------------- 1 ----------------\n"
      "    | ValueError: 1\n"
      "    +------------------------------------\n";
  EXPECT_EQ(strip_source_lines(group), want_group);

  const std::string warning =
      "/p/fig.py:12: UserWarning: no artists\n"
      "  plt.legend(password)\n"
      "done\n";
  EXPECT_EQ(strip_source_lines(warning), "/p/fig.py:12: UserWarning: no artists\ndone\n");

  const std::string syntax =
      "  File \"/p/s.py\", line 4\n"
      "    x = = 1\n"
      "        ^\n"
      "SyntaxError: invalid syntax\n";
  EXPECT_EQ(strip_source_lines(syntax), "  File \"/p/s.py\", line 4\nSyntaxError: invalid syntax\n");

  // A tail that starts inside a frame.
  EXPECT_EQ(strip_source_lines("    leaked = source\n  more\nValueError: x\n    later", true),
            "ValueError: x\n    later");
}

// Texts put together from pieces that every rule reacts to (keys and
// separators of all kinds, quotes, brackets, line ends, token shapes,
// armour markers, URLs, home folders and user names next to letters,
// characters of several scripts, bytes that are no UTF-8), scrubbed in
// both modes and stripped: the digest of all the answers was taken from
// the plain rule-by-rule scrubber (with the shared table of secret shapes),
// so that a faster one that changes a single output byte shows.
TEST(DiagDetailScrubber, MixedTextsKeepTheirAnswers) {
  const std::vector<std::string> pieces = {
      "api_key=", "token: ", "\"password\": ", "'secret' = ", "\\\"cookie\\\":", "Nonce＝", "密码：", "pin =",
      "max_tokens=", "token_count: ", "author: ", "apiKey:", "key=", "x.y-z:", "abc", "hunter22", "42", " ",
      "\t", "\n", "\r\n", "\r", "\n\n", "  ", "\u00a0", "\u3000", "\"", "'", "\"\"\"", "(", ")", "[", "]", "{",
      "}", ",", ";", "&", "!tag ", "&anchor ", "|", ">-", "#", "\\", "- ", "null", "true", "[none, false]",
      "<redacted>", "***", "<user>", "~", "…", "<project:0a1b2c3d>", "seg:abcd1234.py", "Bearer ", "basic ",
      "Authorization: Bearer abcdefghijk", "abcdefgh.ijk+/=", "https://", "http://bob:pw@h/x", "ftp://a@b@c",
      "://", "@", "eyJ", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_abcd", "-----BEGIN RSA PRIVATE KEY-----",
      "-----END RSA PRIVATE KEY-----", "-----BEGIN PUBLIC KEY-----", "-----END CERTIFICATE-----", "-----",
      "Private-Lines: 2", "AKIAABCDEFGHIJKLMNOP", "ghp_abcdefghij1234567890", "github_pat_abcdefghij0123456789",
      "sk-abcdefgh12345678", "xoxb-1234567890-abc", "AIzaSyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q",
      "hf_AbCdEfGhIjKlMnOpQrSt", "npm_AbCdEfGhIjKlMnOpQrSt", "glpat-Ab1Cd2Ef3Gh4Ij5Kl6Mn", "sk_live_0123456789abcdef",
      "0123456789abcdef0123456789abcdef", "inst-7f3a9c", "/home/alice", "/home/alice/p", "\\home\\alice",
      "alice", "xalice", "alice_", "Alice", "bo", "admin", "é", "名前", "日本語テキスト", "Ωmega", "\xff", "\xc3",
      "\xe6\x97", "\x80", "\x1b[31m", "\x1b]0;t\x07", "Traceback (most recent call last):",
      "  File \"/home/alice/p/fig.py\", line 3, in <module>", "    main()", "    ^^^^^^", "ValueError: bad",
      "/p/x.py:3: UserWarning: w", "  |   ", "  + ---------------- 1 ----------------", "    [Previous line repeated 5 more times]",
      "  ...", "2026-01-02 03:04:05,678 INFO quorvel.pool: ", "stem=fig_1 rev=0123abcd elapsed_ms=12",
  };
  Scrubber::Identity id = diagdetail_identity();
  const Scrubber full(id, false);
  const Scrubber source(id, true);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  core::Sha256 all;
  for (int t = 0; t < 4000; ++t) {
    std::string text;
    const size_t n = 1 + next() % 40;
    for (size_t k = 0; k < n; ++k) text += pieces[next() % pieces.size()];
    const std::string answers = full.text(text) + '\x01' + source.text(text) + '\x01' + strip_source_lines(text) +
                                '\x01' + strip_source_lines(text, true) + '\x01' + full.text(strip_source_lines(text));
    all.update(answers);
    all.update("\x02");
  }
  EXPECT_EQ(all.hex_digest(), "04996d0e0e70ca86a5c944874cf7f8a77bd8dc2b25c379f03a710b8707073448");
}

// Large members deflated on threads of their own give the archive that
// deflating them one after the other gives, byte for byte, whatever else
// the archive holds (small, stored, empty and large stored members,
// external attributes); members without a time stamp get the time of
// writing either way (compared by their content, as the clock moves).
TEST(DiagDetailBundleZip, ParallelDeflateWritesTheSameBytes) {
  auto text = [](size_t bytes, uint32_t seed) {
    std::string out;
    uint32_t x = seed;
    while (out.size() < bytes) {
      x = x * 1103515245u + 12345u;
      out += "2026-12-29 10:00:00,123 INFO quorvel.pool: render done stem=fig_" + std::to_string(x % 400) +
             " elapsed_ms=" + std::to_string((x >> 8) % 5000) + "\n";
    }
    out.resize(bytes);
    return out;
  };
  using M = bundlezip::Member;
  const auto unix_file = std::make_pair(uint8_t{3}, uint32_t{0100644u << 16});
  const std::vector<std::vector<M>> archives = {
      {{"a.txt", text(700000, 1), false, 1700000000, std::nullopt},
       {"b.txt", text(900000, 2), false, 1700000000, std::nullopt}},
      {{"report.json", "{}", false, 1700000000, std::nullopt},
       {"detail-app-log.txt", text(3 << 20, 3), false, 1700000000, std::nullopt},
       {"empty.txt", "", false, 1700000000, std::nullopt},
       {"stored.bin", text(600000, 4), true, 1700000001, unix_file},
       {"detail-worker-log.txt", text(1 << 20, 5), false, 1700000002, unix_file},
       {"same.txt", std::string(2 << 20, 'z'), false, 1700000003, std::nullopt}},
      {{"one-large.txt", text(2 << 20, 6), false, 1700000000, std::nullopt},
       {"small.txt", "x", false, 1700000000, std::nullopt}},
      {{"now-a.txt", text(800000, 7), false, std::nullopt, std::nullopt},
       {"now-b.txt", text(800000, 8), false, std::nullopt, std::nullopt},
       {"now-c.txt", "c", false, std::nullopt, std::nullopt}},
  };
  for (size_t k = 0; k < archives.size(); ++k) {
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    const std::string parallel = bundlezip::write(archives[k]);
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    const bool timed = archives[k][0].mtime.has_value();
    if (timed) EXPECT_EQ(parallel, bundlezip::write(archives[k], false)) << k;
    auto dir = bundlezip::entries(parallel);
    ASSERT_TRUE(dir) << k;
    ASSERT_EQ(dir->size(), archives[k].size()) << k;
    for (size_t i = 0; i < archives[k].size(); ++i) {
      const M& m = archives[k][i];
      EXPECT_EQ((*dir)[i].name, m.name);
      EXPECT_EQ((*dir)[i].method, m.stored ? 0 : 8) << m.name;
      EXPECT_EQ(bundlezip::read(parallel, m.name, 8u << 20), m.bytes) << m.name;
      if (!timed) {
        // A DOS time stamp has two-second steps.
        EXPECT_GE((*dir)[i].mtime, before - 2) << m.name;
        EXPECT_LE((*dir)[i].mtime, after + 2) << m.name;
      }
    }
  }
}

TEST(DiagDetailForms, CutsAndMarkers) {
  EXPECT_EQ(tail_cut("aaa\nbbb\nccc\n", 6), "[truncated: kept last 4 of 12 bytes]\nccc\n");
  EXPECT_EQ(head_cut("aaa\nbbb\nccc\n", 6), "aaa\n\n[truncated: kept first 4 of 12 bytes]\n");
  EXPECT_EQ(middle_cap("abcdefghij", 4), "ab\n[... 6 chars omitted ...]\nij");
  EXPECT_EQ(middle_cap("abc", 4), "abc");
  EXPECT_EQ(safe_name("a b/c=d.py"), "a_b_c_d.py");
  EXPECT_EQ(safe_name(""), "file");
  EXPECT_EQ(name_id("abc"), "a9993e3647");
  const std::string iso = local_iso(0);
  EXPECT_EQ(iso.size(), 25u) << iso;
  EXPECT_EQ(iso[22], ':');
}

TEST(DiagDetailForms, LogTailDropsThePartialFirstLine) {
  auto dir = core::test_temp_dir("diagdetail-tail");
  const auto path = dir / "app.log";
  {
    std::ofstream f(path, std::ios::binary);
    f << "first line\r\nsecond line\rthird\n";
  }
  auto whole = read_log_tail(path, 1000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->text, "first line\nsecond line\nthird\n");
  EXPECT_FALSE(whole->uncertain);
  auto tail = read_log_tail(path, 10);
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->uncertain);
  EXPECT_EQ(tail->text, "third\n");
  EXPECT_EQ(tail->size, 30u);
  EXPECT_FALSE(read_log_tail(dir / "missing.log", 10));
  fs::remove_all(dir);
}

TEST(DiagDetailForms, ARotatedLogTailReachesBackIntoItsOlderFiles) {
  auto dir = core::test_temp_dir("diagdetail-rotated");
  const auto path = dir / "app.log";
  auto write = [](const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
  };
  write(path, "newest\n");                                    // 7 bytes, just rotated
  write(fs::path(path.string() + ".1"), "older one\nolder two\n");  // 20 bytes
  write(fs::path(path.string() + ".2"), "oldest\n");          // 7 bytes
  struct Case {
    size_t limit;
    std::string text;
    uint64_t size;
    bool uncertain;
  };
  const Case cases[] = {
      {1000, "oldest\nolder one\nolder two\nnewest\n", 34, false},
      {27, "older one\nolder two\nnewest\n", 27, false},  // .1 whole fills the budget
      {20, "older two\nnewest\n", 27, true},               // .1 cut at a whole line
      {7, "newest\n", 7, false},                             // the current file fills it
      {3, "", 7, true},
  };
  for (const Case& c : cases) {
    auto t = read_rotated_log_tail(path, c.limit);
    ASSERT_TRUE(t) << c.limit;
    EXPECT_EQ(t->text, c.text) << c.limit;
    EXPECT_EQ(t->size, c.size) << c.limit;
    EXPECT_EQ(t->uncertain, c.uncertain) << c.limit;
  }
  fs::remove_all(dir);
}

TEST(DiagDetailForms, EngineLogRecordsAndTracebackBlocks) {
  const std::string log =
      "junk before\n"
      "2026-01-02 03:04:05,678 ERROR quorvel.http: boom\nTraceback (most recent call last):\n  x\nE: y\n\n"
      "2026-01-02 03:04:06,000 WARNING quorvel.pool-a: careful\n";
  auto recs = parse_log_records(log);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].time, "2026-01-02 03:04:05,678");
  EXPECT_EQ(recs[0].level, "ERROR");
  EXPECT_EQ(recs[0].logger, "quorvel.http");
  EXPECT_EQ(recs[0].text, "boom\nTraceback (most recent call last):\n  x\nE: y");
  EXPECT_EQ(recs[1].logger, "quorvel.pool-a");
  auto blocks = traceback_blocks("x\nTraceback (most recent call last):\n  a\n\tb\nErr: c\nTraceback (most recent call last):\n");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], "Traceback (most recent call last):\n  a\n\tb\nErr: c");
}

TEST(DiagDetailRequest, OptionsFromBodyAndQuery) {
  auto o = parse_options(core::parse_json(R"({"source": true, "crash_reports": 1, "corrupt_sessions": "true"})"));
  EXPECT_TRUE(o.source);
  EXPECT_FALSE(o.crash_reports);
  EXPECT_FALSE(o.corrupt_sessions);
  EXPECT_FALSE(parse_options(Json::array()).source);
  EXPECT_EQ(options_from_query(" source , crash_reports,SOURCE,1"),
            core::parse_json(R"({"source": true, "crash_reports": true})"));
  EXPECT_EQ(options_from_query(""), Json::object());
}

Item diagdetail_item(const std::string& kind, const std::string& path, size_t n, char fill = 'x', bool shrinkable = true) {
  Item i;
  i.kind = kind;
  i.path = path;
  i.data = std::string(n, fill);
  if (shrinkable) i.shrink = [](size_t cap) -> std::optional<std::string> { return std::string(cap, 'y'); };
  return i;
}

TEST(DiagDetailQuotas, ShrinkOnlyWithRoomAboveTheFloor) {
  // errors: 1 MiB. The second file meets a room of exactly 2,048 bytes and
  // is dropped; its bytes are accounted on the first.
  std::vector<Item> items = {diagdetail_item("errors", "a", 1048576 - 2048, 'a', false),
                             diagdetail_item("errors", "b", 5000), diagdetail_item("requests", "c", 300000)};
  auto kept = apply_quotas(items);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].dropped_bytes, 5000u);
  EXPECT_EQ(kept[1].path, "c");
  EXPECT_EQ(kept[1].size(), 262144u);
  EXPECT_EQ(kept[1].original_bytes, 300000u);
}

// A container category's inner zip marks index rows of dropped members.
TEST(DiagDetailEntries, InnerZipIndexMarksMissingMembers) {
  Item index;
  index.kind = "state";
  index.path = "index.json";
  index.data = R"({"files": [{"file": "a.json"}, {"file": "b.json"}]})";
  Item a = diagdetail_item("state", "a.json", 10);
  Item err = diagdetail_item("errors", "detail-errors.json", 5);
  auto out = entries({index, a, err});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, "detail-errors.json");
  EXPECT_EQ(out[1].first, "detail-state.zip");
  auto doc = bundlezip::read(out[1].second, "index.json", 10000);
  ASSERT_TRUE(doc);
  auto j = core::parse_json(*doc);
  EXPECT_FALSE(j["files"][0].contains("skipped_over_budget"));
  EXPECT_EQ(j["files"][1]["skipped_over_budget"], true);
  EXPECT_EQ(options_of({a, err}), core::parse_json(R"({"source": false, "crash_reports": false, "corrupt_sessions": false})"));
}

// The build function stands for the bundle: its size is the kept bytes.
TEST(DiagDetailFit, CutsLowestPriorityFirstAndRecordsTruncation) {
  std::vector<Item> items = {diagdetail_item("errors", "detail-errors.json", 4000, 'e'),
                             diagdetail_item("runs", "detail-runs.json", 6000, 'r'),
                             diagdetail_item("network", "detail-network.json", 3000, 'n')};
  items[0].original_bytes = 9000;
  int builds = 0;
  BuildFn build = [&](const std::vector<Item>& kept, const Json&) {
    ++builds;
    std::string b;
    for (const auto& i : kept) b += i.data;
    return b;
  };
  auto r = fit(items, build, 8000);
  EXPECT_LE(r.bundle.size(), 8000u);
  // network went first, whole, then runs was cut.
  for (const auto& i : r.kept) EXPECT_NE(i.kind, "network");
  ASSERT_EQ(r.truncated.size(), 3u);
  EXPECT_EQ(r.truncated[0]["kind"], "network");
  EXPECT_EQ(r.truncated[0]["kept_bytes"], 0);
  EXPECT_EQ(r.truncated[0]["original_bytes"], 3000);
  EXPECT_EQ(r.truncated[1]["kind"], "runs");
  EXPECT_EQ(r.truncated[2]["kind"], "errors");
  EXPECT_EQ(r.truncated[2]["original_bytes"], 9000);
  EXPECT_LE(builds, FIT_MAX_REBUILDS + 1);

  // Nothing left to cut: the bundle comes back as it is, above the limit.
  auto core_only = fit({}, [](const std::vector<Item>&, const Json&) { return std::string(100, 'c'); }, 10);
  EXPECT_EQ(core_only.bundle.size(), 100u);
  EXPECT_EQ(core_only.rebuilds, 0);
}

TEST(DiagDetailFit, RatioSafeStoresOnlyHighlyCompressibleEntries) {
  std::string random;
  for (int k = 0; k < 4000; ++k) random += static_cast<char>((k * 2654435761u) >> 13);
  const std::string bundle = bundlezip::write({{"a.log", std::string(500000, 'z'), false, 1700000000, std::nullopt},
                                               {"b.txt", random, false, 1700000000, std::nullopt},
                                               {"c.txt", "small", false, 1700000000, std::nullopt}});
  const std::string safe = ratio_safe(bundle);
  auto dir = bundlezip::entries(safe);
  ASSERT_TRUE(dir);
  ASSERT_EQ(dir->size(), 3u);
  EXPECT_EQ((*dir)[0].name, "a.log");
  EXPECT_EQ((*dir)[0].method, 0);
  EXPECT_EQ((*dir)[1].method, 8);
  EXPECT_EQ((*dir)[2].name, "c.txt");
  EXPECT_EQ((*dir)[0].mtime, (*bundlezip::entries(bundle))[0].mtime);
  EXPECT_EQ(ratio_safe(safe), safe);
}

}  // namespace
}  // namespace quorvel::diagdetail

namespace quorvel::diagdetail {
namespace {

void diagdetail_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

const Item* diagdetail_find(const std::vector<Item>& items, const std::string& path) {
  for (const auto& i : items)
    if (i.path == path) return &i;
  return nullptr;
}

// Right after the engine log rotated, the log and error collectors still
// carry what the older file holds.
TEST(DiagDetailCollect, TheEngineLogIsReadBackIntoItsRotatedFile) {
  auto dir = core::test_temp_dir("diagdetail-rotated-collect");
  const auto path = dir / "app.log";
  diagdetail_write(path, "2026-01-02 03:05:00,000 INFO quorvel.x: newest\n");
  register_default_collectors();
  Sources src;
  src.app_log = path;
  diagdetail_write(fs::path(path.string() + ".1"), "2026-01-02 03:04:06,000 ERROR quorvel.render: 渲染失败 before the rotation\n");
  auto items = collect(src, DetailOptions{});
  const Item* app = diagdetail_find(items, "detail-app-log.txt");
  ASSERT_TRUE(app);
  EXPECT_NE(app->data.find("渲染失败 before the rotation"), std::string::npos) << app->data;
  EXPECT_NE(app->data.find("newest"), std::string::npos);
  Json errors = core::parse_json(diagdetail_find(items, "detail-errors.json")->data);
  ASSERT_EQ(errors["engine"].size(), 1u) << errors;
  EXPECT_EQ(errors["engine"][0]["text"], "渲染失败 before the rotation");
  fs::remove_all(dir);
}

// The log, error and run collectors over real files: only ERROR and
// CRITICAL records reach the errors, the worker logs past the count cap
// are named and accounted, source lines go unless the option is on, and a
// repair audit row keeps only an irreversible id of its path.
TEST(DiagDetailCollect, LogsErrorsAndRuns) {
  register_default_collectors();
  auto dir = core::test_temp_dir("diagdetail-collect");
  const std::string tb =
      "Traceback (most recent call last):\n  File \"/p/fig.py\", line 3, in <module>\n    leak_source_line()\n"
      "ValueError: bad\n";
  diagdetail_write(dir / "app.log",
                   "2026-01-02 03:04:05,678 WARNING quorvel.pool: 渲染 slow\n"
                   "2026-01-02 03:04:06,000 ERROR quorvel.render: 渲染失败\n" + tb +
                   "2026-01-02 03:04:07,000 INFO quorvel.access: GET / 200\n");
  Sources src;
  src.app_log = dir / "app.log";
  for (int k = 0; k < 5; ++k) {
    const fs::path log = dir / ("w" + std::to_string(k)) / "worker.log";
    diagdetail_write(log, k == 0 ? "noise\n" + tb : std::string(100, 'x') + "\n");
    src.worker_logs.emplace_back(log, 1700000000.0 - k);
  }
  src.fix_audit = core::parse_json(
      R"([{"tool": "read", "args": {"path": "scripts/fig.py", "n": 1}}, {"args": 3},)"
      R"( {"tool": "run_command", "args": {"argv": "cat /home/ana/notes"}, "phase": "start", "project": "/home/ana/p",)"
      R"( "script": "fig.py"}])");
  src.requests = {Json{{"t", 1}, {"method", "GET"}, {"rule", "/api/x"}, {"status", 200}, {"ms", 1}, {"code", nullptr}}};
  for (bool source : {false, true}) {
    DetailOptions o;
    o.source = source;
    auto items = collect(src, o);
    const Item* errors = diagdetail_find(items, "detail-errors.json");
    ASSERT_TRUE(errors);
    Json doc = core::parse_json(errors->data);
    ASSERT_EQ(doc["engine"].size(), 1u);
    EXPECT_EQ(doc["engine"][0]["level"], "ERROR");
    ASSERT_EQ(doc["worker"].size(), 1u);
    const Item* worker = diagdetail_find(items, "detail-worker-log.txt");
    ASSERT_TRUE(worker);
    EXPECT_NE(worker->data.find("===== 2 older worker.log file(s) omitted (over the count cap of 3) ====="),
              std::string::npos);
    EXPECT_EQ(worker->dropped_bytes, 202u);
    for (const Item* i : {errors, worker, diagdetail_find(items, "detail-app-log.txt")}) {
      ASSERT_TRUE(i);
      EXPECT_EQ(i->data.find("leak_source_line") != std::string::npos, source) << i->path;
      EXPECT_NE(i->data.find("line 3, in <module>"), std::string::npos) << i->path;
    }
    Json runs = core::parse_json(diagdetail_find(items, "detail-runs.json")->data);
    EXPECT_EQ(runs["log_events"].size(), 2u);  // the two records about renders
    EXPECT_EQ(runs["fix_audit"][0]["args"]["path"].get<std::string>().size(), std::string("<path 0123456789.py>").size());
    EXPECT_TRUE(core::starts_with(runs["fix_audit"][0]["args"]["path"].get<std::string>(), "<path "));
    EXPECT_EQ(runs["fix_audit"][1]["args"], Json::object());
    // A command goes only as its length, its start line without the project and the script.
    EXPECT_EQ(runs["fix_audit"][2]["args"]["argv"], "<str len=19>");
    EXPECT_EQ(runs["fix_audit"][2].dump().find("/home/ana"), std::string::npos);
    EXPECT_EQ(runs["fix_audit"][2].dump().find("fig.py"), std::string::npos);
    Json requests = core::parse_json(diagdetail_find(items, "detail-requests.json")->data);
    EXPECT_EQ(requests["count"], 1);
  }
  fs::remove_all(dir);
}

// A failing collector turns only its own category into an error document.
TEST(DiagDetailCollect, AFailingCollectorLeavesTheOthers) {
  set_collector("display", [](const Sources&, const DetailOptions&, const Scrubber&) -> std::vector<Item> {
    throw std::runtime_error("broke reading /home/alice");
  });
  set_collector("state", [](const Sources&, const DetailOptions&, const Scrubber&) -> std::vector<Item> {
    throw std::runtime_error("no folder");
  });
  auto items = collect(Sources{}, DetailOptions{});
  const Item* display = diagdetail_find(items, "detail-display.json");
  ASSERT_TRUE(display);
  Json doc = core::parse_json(display->data);
  EXPECT_EQ(doc["schema"], 1);
  EXPECT_NE(doc["collection_error"].get<std::string>().find("RuntimeError: broke reading"), std::string::npos);
  const Item* state = diagdetail_find(items, "error.json");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->kind, "state");
  EXPECT_TRUE(diagdetail_find(items, "detail-requests.json"));
  set_collector("display", nullptr);
  set_collector("state", nullptr);
}

// The one table of secret shapes, through the detail scrubber.
TEST(DiagDetailScrubber, SecretShapeTable) {
  const Scrubber s(diagdetail_identity(), false);
  for (const auto& c : core::secretshapes::cases::secrets()) {
    const std::string out = s.text(c.line);
    EXPECT_EQ(out.find(c.secret), std::string::npos) << c.name << ": " << out;
    const std::string in_json = s.json_or_text(Json{{"note", c.line}}.dump());
    EXPECT_EQ(in_json.find(c.secret), std::string::npos) << c.name << ": " << in_json;
  }
  for (const auto& k : core::secretshapes::cases::kept()) EXPECT_EQ(s.text(k), k);
}

}  // namespace
}  // namespace quorvel::diagdetail
