#include "quorvel/repair/readscope.h"

#include "core/testtemp.h"
#include "core/secretshapes_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

namespace quorvel::readscope {
namespace {

namespace fs = std::filesystem;

struct Tree {
  fs::path base = fs::canonical(core::test_temp_dir("readscope"));
  fs::path home = base / "home";
  fs::path project = home / "proj";
  fs::path opt = base / "opt";
  fs::path secrets = base / "data" / "session";
  Tree() {
    for (auto d : {home / ".ssh", home / ".ssh.bak", home / ".aws", project / "secrets.json", opt, secrets})
      fs::create_directories(d);
    write(home / ".ssh" / "id_ed25519", "PRIVATE");
    write(home / ".ssh.bak" / "notes.txt", "x");
    write(home / ".aws" / "config", "x");
    write(project / "a.py", "print(1)\n");
    write(project / "secrets.json" / "inside.txt", "x");
    write(project / "id_rsa.pub", "ssh-ed25519 AAAA");
    write(opt / "data.txt", "x");
    write(secrets / "port-5000.json", "{\"secret\":1}");
    fs::create_symlink(home / ".ssh" / "id_ed25519", project / "notes.txt");
    fs::create_symlink(opt / "data.txt", project / ".env");
    fs::create_symlink(opt / "data.txt", home / "link-to-opt");
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  ReadScope scope(std::vector<std::string> prefixes = {}) const {
    return ReadScope(home.string(), project.string(), prefixes,
                     std::vector<std::string>{(base / "config.json").string(), secrets.string()}, false);
  }
};

TEST(ReadScope, AHardLinkToACredentialFileIsDeniedByItsIdentity) {
  Tree t;
  Tree::write(t.home / ".netrc", "machine example.org login ana password SECRET");
  fs::create_hard_link(t.home / ".netrc", t.project / "mirror.txt");
  fs::create_hard_link(t.home / ".ssh" / "id_ed25519", t.project / "deep.txt");
  fs::create_hard_link(t.project / "a.py", t.project / "twin.py");  // an ordinary file with two names
  fs::create_hard_link(t.project / "mirror.txt", t.opt / "far.txt");
  ReadScope s = t.scope();
  struct Case {
    std::string raw;
    const char* reason;
  };
  for (const Case& c : {Case{"mirror.txt", REASON_DENIED}, Case{"deep.txt", REASON_DENIED}, Case{"twin.py", ""},
                        Case{"a.py", ""}}) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(s.check(c.raw).reason, c.reason);
    EXPECT_EQ(s.is_denied((t.project / c.raw).string()), !std::string(c.reason).empty());
  }
  // Outside every root it is still refused as a credential, not as outside.
  EXPECT_EQ(s.check((t.opt / "far.txt").string()).reason, REASON_DENIED);
  // A link made after the first judgement is caught once the identities
  // are gathered again.
  fs::create_hard_link(t.home / ".aws" / "config", t.project / "later.txt");
  bool caught = false;
  for (int i = 0; i < 400 && !caught; ++i) {
    caught = s.check("later.txt").reason == REASON_DENIED;
    if (!caught) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(caught);
}

// Restores the identity walk's bounds when a test lowered them.
struct WalkLimits {
  WalkLimits(size_t denied, size_t readable) { set_identity_walk_limits(denied, readable); }
  ~WalkLimits() { set_identity_walk_limits(0, 0); }
};

TEST(ReadScope, HardLinksToFilesDeniedByNameOrBehindABigFolderAreDenied) {
  Tree t;
  // A browser cache that sorts before .ssh and holds more than 20,000 entries.
  const fs::path cache = t.home / ".config" / "google-chrome" / "Default" / "Cache";
  fs::create_directories(cache);
  for (int i = 0; i < 20500; ++i) std::ofstream(cache / ("f_" + std::to_string(i)));
  for (auto d : {t.home / "docs", t.home / "keep"}) fs::create_directories(d);
  Tree::write(t.project / ".env.local", "API_KEY=abc");
  Tree::write(t.home / "password.txt", "hunter2");
  Tree::write(t.home / ".ssh" / "id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----");
  Tree::write(t.opt / "shared.csv", "a,b");
  fs::create_hard_link(t.project / ".env.local", t.project / "env-copy.txt");
  fs::create_hard_link(t.home / "password.txt", t.home / "docs" / "pw.txt");
  fs::create_hard_link(t.home / "password.txt", t.project / "pw.txt");
  fs::create_hard_link(t.home / ".ssh" / "id_rsa", t.home / "keep" / "k.txt");
  fs::create_hard_link(t.project / "a.py", t.project / "twin.py");
  fs::create_hard_link(t.opt / "shared.csv", t.project / "shared.csv");
  struct Case {
    fs::path path;
    bool denied;
  };
  // Whether each path is denied (and hidden from a sandbox), with every
  // bound at its default and with the denied locations' bound below the
  // cache's size.
  const std::vector<Case> cases = {
      {t.project / "env-copy.txt", true}, {t.home / "docs" / "pw.txt", true},
      {t.project / "pw.txt", true},       {t.home / "keep" / "k.txt", true},
      {t.project / "twin.py", false},     {t.project / "a.py", false},
      // Its other name lies outside every walked folder: never settled,
      // however much the walks saw.
      {t.project / "shared.csv", true},
  };
  for (bool lowered : {false, true}) {
    std::optional<WalkLimits> limits;
    if (lowered) limits.emplace(1000, 0);
    ReadScope s = t.scope();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path.string() + (lowered ? " (cut)" : ""));
      EXPECT_EQ(s.check(c.path.string()).reason, c.denied ? REASON_DENIED : "");
      EXPECT_EQ(s.is_denied(c.path.string()), c.denied);
    }
    // What a sandbox hiding by path must hide besides the denied locations.
    bool complete = !lowered;
    const auto links = s.denied_file_links(&complete);
    EXPECT_EQ(complete, !lowered);
    const std::set<std::string> got(links.begin(), links.end());
    for (const auto& c : cases) EXPECT_EQ(got.count(c.path.string()), c.denied ? 1u : 0u) << c.path;
  }
  // A credential file made after the identities were gathered, then linked:
  // the link changed the file, so the identities are gathered again.
  ReadScope s = t.scope();
  EXPECT_EQ(s.check("twin.py").reason, "");
  Tree::write(t.home / "docs" / "service-account-1.json", "{\"private_key\": \"x\"}");
  fs::create_hard_link(t.home / "docs" / "service-account-1.json", t.project / "fresh.json");
  EXPECT_EQ(s.check("fresh.json").reason, REASON_DENIED);
  EXPECT_EQ(s.check("twin.py").reason, "");
  // An ordinary pair linked since then is judged on fresh identities too.
  Tree::write(t.project / "b.py", "print(2)\n");
  fs::create_hard_link(t.project / "b.py", t.project / "b-twin.py");
  EXPECT_EQ(s.check("b-twin.py").reason, "");
  // A folder the user picks joins the walked roots: a credential there
  // is denied under its other names too.
  fs::create_directories(t.opt / "app");
  Tree::write(t.opt / "app" / "secrets.toml", "key = 1");
  fs::create_hard_link(t.opt / "app" / "secrets.toml", t.opt / "app-notes.txt");
  fs::create_hard_link(t.opt / "app" / "secrets.toml", t.project / "app-notes.txt");
  s.check("app-notes.txt");  // judged once before the pick
  ASSERT_TRUE(s.grant((t.opt / "app").string()).ok);
  EXPECT_EQ(s.check("app-notes.txt").reason, REASON_DENIED);
}

TEST(ReadScope, AFileWithALinkNoWalkSawIsNotSettledWhileEnvironmentsLinkedFromTheirCachesAre) {
  Tree t;
  // A server's settings elsewhere on the machine, linked into the project
  // under a harmless name.
  const fs::path srv = t.base / "srv" / "app";
  fs::create_directories(srv);
  Tree::write(srv / ".env", "DB_PASSWORD=far-away-secret");
  fs::create_hard_link(srv / ".env", t.project / "hl_srvenv.txt");
  // A conda installation outside the home folder: its cache linked into
  // the session's environment and into another one of the same
  // installation; a package of the home folder's cache; and an environment
  // elsewhere that conda lists, linked from the same cache.
  const fs::path conda = t.base / "conda";
  const fs::path env = conda / "envs" / "plot";
  for (auto d : {conda / "pkgs" / "pkg-1.0" / "lib", env / "lib", conda / "envs" / "other" / "lib",
                 t.home / ".conda" / "pkgs" / "home-1.0", t.base / "far" / "listed" / "lib"})
    fs::create_directories(d);
  Tree::write(conda / "pkgs" / "pkg-1.0" / "lib" / "pkg.py", "VALUE = 1\n");
  fs::create_hard_link(conda / "pkgs" / "pkg-1.0" / "lib" / "pkg.py", env / "lib" / "pkg.py");
  fs::create_hard_link(conda / "pkgs" / "pkg-1.0" / "lib" / "pkg.py", conda / "envs" / "other" / "lib" / "pkg.py");
  Tree::write(t.home / ".conda" / "pkgs" / "home-1.0" / "home.py", "HOME = 1\n");
  fs::create_hard_link(t.home / ".conda" / "pkgs" / "home-1.0" / "home.py", env / "lib" / "home.py");
  Tree::write(env / "lib" / "listed.py", "LISTED = 1\n");
  fs::create_hard_link(env / "lib" / "listed.py", t.base / "far" / "listed" / "lib" / "listed.py");
  struct Case {
    fs::path path;
    bool denied;
  };
  const std::vector<Case> unlisted = {
      {t.project / "hl_srvenv.txt", true}, {env / "lib" / "pkg.py", false}, {env / "lib" / "home.py", false},
      {env / "lib" / "listed.py", true},  // its other name is in an environment conda does not list
  };
  auto judge = [&](const std::vector<Case>& cases) {
    ReadScope s = t.scope({env.string()});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path.string());
      EXPECT_EQ(s.check(c.path.string()).reason, c.denied ? REASON_DENIED : "");
      EXPECT_EQ(s.is_denied(c.path.string()), c.denied);
    }
    bool complete = false;
    const auto links = s.denied_file_links(&complete);
    EXPECT_TRUE(complete);
    const std::set<std::string> got(links.begin(), links.end());
    for (const auto& c : cases) EXPECT_EQ(got.count(c.path.string()), c.denied ? 1u : 0u) << c.path;
  };
  judge(unlisted);
  Tree::write(t.home / ".conda" / "environments.txt", (t.base / "far" / "listed").string() + "\n");
  judge({{t.project / "hl_srvenv.txt", true}, {env / "lib" / "listed.py", false}});
  // Whichever name is asked for, the answer is the file's.
  ReadScope s = t.scope({env.string()});
  EXPECT_EQ(s.check((srv / ".env").string()).reason, REASON_DENIED);
  EXPECT_EQ(s.check((t.base / "far" / "listed" / "lib" / "listed.py").string()).reason, REASON_OUTSIDE);
}

TEST(ReadScope, Judgements) {
  Tree t;
  ReadScope s = t.scope();
  struct Case {
    Json raw;
    const char* reason;  // "" when allowed
  };
  const std::vector<Case> cases = {
      {"notes.txt", REASON_DENIED},            // a harmless name that points into .ssh
      {".env", REASON_DENIED},                 // a .env link whatever it points to
      {(t.home / "link-to-opt").string(), REASON_OUTSIDE},
      {(t.home / ".ssh.bak" / "notes.txt").string(), ""},
      {(t.home / ".aws" / "config").string(), REASON_DENIED},
      {"id_rsa.pub", ""},
      {"id_map.csv", REASON_DENIED},
      {"secrets.json", ""},                    // a folder is not judged by its name
      {"secrets.json/inside.txt", ""},
      {"a.py", ""},
      {"~", ""},
      {"~/proj/a.py", ""},
      {"~someone/a.py", ""},                   // an ordinary relative path
      {(t.secrets / "port-5000.json").string(), REASON_DENIED},
      {(t.base / "config.json").string(), REASON_DENIED},
      {"", REASON_BAD_PATH},
      {"   ", REASON_BAD_PATH},
      {5, REASON_BAD_PATH},
      {std::string("a\0b", 3), REASON_BAD_PATH},
      {".ENV", ""},                            // Linux does not fold case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.dump());
    Resolved r = s.check(c.raw);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.ok, std::string(c.reason).empty());
  }
  Resolved tilde = s.check("~someone/a.py");
  EXPECT_EQ(tilde.real, (t.project / "~someone" / "a.py").string());
  EXPECT_TRUE(tilde.in_project);
  EXPECT_FALSE(s.check("~").in_project);
}

TEST(ReadScope, FoldingPlatformsDenyOtherCases) {
  Tree t;
  ReadScope s(t.home.string(), t.project.string(), {}, std::vector<std::string>{}, true);
  EXPECT_EQ(s.check(".ENV").reason, REASON_DENIED);
  EXPECT_EQ(s.check("ID_RSA").reason, REASON_DENIED);
  EXPECT_EQ(s.check((t.home / ".SSH" / "x").string()).reason, REASON_DENIED);
}

TEST(ReadScope, GrantAndPrefixes) {
  Tree t;
  ReadScope s = t.scope();
  EXPECT_EQ(s.check((t.opt / "data.txt").string()).reason, REASON_OUTSIDE);
  EXPECT_EQ(t.scope({t.opt.string()}).check((t.opt / "data.txt").string()).reason, "");
  size_t before = s.roots().size();
  EXPECT_FALSE(s.grant((t.home / ".ssh").string()).ok);
  EXPECT_EQ(s.roots().size(), before);
  EXPECT_TRUE(s.grant(t.opt.string()).ok);
  EXPECT_TRUE(s.check((t.opt / "data.txt").string()).ok);
  EXPECT_TRUE(s.check((t.home / "link-to-opt").string()).ok);
  EXPECT_TRUE(s.is_denied((t.project / "notes.txt").string()));
  EXPECT_FALSE(s.is_denied((t.project / "a.py").string()));
}

TEST(ReadScope, DenySpecNamesTheEnginesOwnSecrets) {
  Json spec = deny_spec();
  EXPECT_EQ(spec["home_relative"].size(), 58u);
  EXPECT_EQ(spec["names"].size(), 28u);
  std::vector<std::string> abs = spec["absolute"];
  ASSERT_EQ(abs.size(), 3u);
  EXPECT_EQ(fs::path(abs[0]).filename(), "config.json");
  EXPECT_EQ(fs::path(abs[1]).filename(), "session");
  EXPECT_EQ(fs::path(abs[2]).filename(), "contact_messages.json");
}

TEST(ReadTextCapped, LinesCapsAndKinds) {
  fs::path dir = core::test_temp_dir("readcap");
  Tree::write(dir / "long.txt", std::string(300 * 1024, 'a') + "\nnext\n");
  ReadOutcome one = read_text_capped((dir / "long.txt").string());
  EXPECT_EQ(one.kind, "text");
  EXPECT_EQ(one.text.size(), 262144u);
  EXPECT_TRUE(one.truncated);
  EXPECT_NE(one.note.find("[line 1 is longer than 256 KiB and was cut there"), std::string::npos) << one.note;

  std::string many;
  for (int i = 0; i < 10000; ++i) many += std::string(99, 'x') + "\n";
  Tree::write(dir / "many.txt", many);
  ReadOutcome m = read_text_capped((dir / "many.txt").string());
  EXPECT_EQ(m.end_line, 2621);
  EXPECT_TRUE(m.truncated);
  EXPECT_EQ(m.note.rfind("[truncated: showing lines 1-2621 of a 1000000-byte file; limit is 256 KiB per read.", 0),
            0u);
  ReadOutcome rest = read_text_capped((dir / "many.txt").string(), 9991, 10);
  EXPECT_FALSE(rest.truncated);
  EXPECT_EQ(rest.end_line, 10000);
  ReadOutcome past = read_text_capped((dir / "many.txt").string(), 20000);
  EXPECT_EQ(past.text, "");
  EXPECT_EQ(past.end_line, 19999);
  EXPECT_FALSE(past.truncated);
  ReadOutcome limited = read_text_capped((dir / "many.txt").string(), 1, 3);
  EXPECT_TRUE(limited.truncated);
  EXPECT_EQ(limited.end_line, 3);

  Tree::write(dir / "late-nul.txt", std::string(9000, 'a') + std::string(1, '\0') + "b");
  EXPECT_EQ(read_text_capped((dir / "late-nul.txt").string()).kind, "text");
  Tree::write(dir / "pic.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  ReadOutcome png = read_text_capped((dir / "pic.png").string());
  EXPECT_EQ(png.kind, "binary");
  EXPECT_EQ(png.note, "PNG image");
  EXPECT_EQ(png.size, 10u);
  Tree::write(dir / "blob.DAT", std::string("ab\0", 3));
  EXPECT_EQ(read_text_capped((dir / "blob.DAT").string()).note, "binary data (.dat)");
  EXPECT_EQ(read_text_capped(dir.string()).code, "not_a_file");
  EXPECT_EQ(read_text_capped((dir / "missing").string()).code, "not_a_file");
}

TEST(Scrub, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Authorization: Bearer abcdefghijklmnop1234", "Authorization: ***"},
      {"{\"Authorization\": \"Bearer abc.def\", \"x\": 1}", "{\"Authorization\": \"***\", \"x\": 1}"},
      {"headers = {'cookie': 'a=b'}", "headers = {'cookie': '***'}"},
      {"Cookie=session=abc", "Cookie=session=abc"},
      {"curl -H \"X-Api-Key: abc123\" url", "curl -H \"X-Api-Key: ***\" url"},
      {"password = hunter2", "password = ***"},
      {"\"password\": null", "\"password\": null"},
      {"\"db_password\": \"s3cr3t\"", "\"db_password\": \"***\""},
      {"max_tokens: 4096", "max_tokens: 4096"},
      {"sort_key = name", "sort_key = name"},
      {"key: value", "key: value"},
      {"key: 'value'", "key: '***'"},
      {"model.api_key=abcd", "model.api_key=***"},
      {"run --api-key sk123 --max-tokens 50", "run --api-key *** --max-tokens 50"},
      {"mysql -p 'pw' -p 3306", "mysql -p *** -p 3306"},
      {"postgres://alice:pa55@localhost:5432/x", "postgres://alice:***@localhost:5432/x"},
      {"postgres://alice:pa55@db.local/x", "<email>"},  // the diagnostics pass takes the whole token
      {"use sk-abcdefghij1234 now", "use *** now"},
      {"ghp_abcdefghij1234567890", "***"},
      {"id AKIAABCDEFGHIJKLMNOP end", "id *** end"},
      {"monkey: banana", "monkey: banana"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\nafter",
       "[redacted private key]\nafter"},
      {"-----BEGIN PRIVATE KEY-----\nMIIE and the rest", "[redacted private key]"},
      {"this_is_a_Long_identifier_name_v2x", "this_is_a_Long_identifier_name_v2x"},
      {"token QmFzZTY0U3RyaW5nV2l0aE1peGVkQ2FzZTEyMw==", "token ***"},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefghijklmnop", "***"},
      {"Bearer short", "Bearer short"},
      {"auth=xyz author=me", "auth=*** author=me"},
      // Python's annotated assignments: the value after the type's '='.
      {"api_key: str = \"x\"", "api_key: \"***\""},
      {"    password: Optional[str] = os.environ['PW']", "    password: ***['PW']"},
      {"token: dict[str, str] = {'a': 'b'}\nx = 1", "token: {'***': '***'}\nx = 1"},
      {"password: str == other", "password: *** == other"},
  };
  for (const auto& [in, want] : cases) {
    std::string once = scrub(in);
    EXPECT_EQ(once, want) << in;
    EXPECT_EQ(scrub(once), once) << in;  // scrubbing twice changes nothing more
  }
}

// A secret setting whose value goes on past the line of its name: masked
// wherever it goes on; code and settings around it stay; lines stay lines.
TEST(Scrub, SecretValuesThatGoOnPastTheirLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Block scalars, their indicators and blank lines inside.
      {"db:\n  password: |\n    first line\n    second line\n  host: x\n",
       "db:\n  password: |\n    ***\n    ***\n  host: x\n"},
      {"password: >-\n  folded\n  text\nnext: 1", "password: >-\n  ***\n  ***\nnext: 1"},
      {"password: |-\n\n  after a blank line\nuser: ana", "password: |-\n\n  ***\nuser: ana"},
      {"- name: db\n  password: |+ # the key\n    s3cr3t\n- name: web", "- name: db\n  password: |+ # the key\n    ***\n- name: web"},
      {"password: |\r\n  abc\r\nuser: x\r\n", "password: |\r\n  ***\r\nuser: x\r\n"},
      // The value on the lines below its name, a continued plain value,
      // sequence entries at the name's own column.
      {"password:\n  hunter2\nuser: ana", "password:\n  ***\nuser: ana"},
      {"password: first\n  second\nuser: ana", "password: ***\n  ***\nuser: ana"},
      {"tokens:\n- abc\n- def\nname: x", "tokens:\n***\n***\nname: x"},
      {"tokens: [abc#1, def] # two\nname: x", "tokens: [***, ***] # two\nname: x"},
      {"[db]\npassword =\n    line one\n    line two\nhost = x", "[db]\npassword =\n    ***\n    ***\nhost = x"},
      {"{\n  \"password\":\n    \"hunter2\",\n  \"user\": \"ana\"\n}", "{\n  \"password\":\n    ***\n  \"user\": \"ana\"\n}"},
      // Python: parentheses, strings joined by a backslash or a plus, a
      // backslash inside a string, three quotes.
      {"PASSWORD = (\n    \"abc\"\n    \"def\"\n)\nx = 1", "PASSWORD = (\n    \"***\"\n    \"***\"\n)\nx = 1"},
      {"PASSWORD = \"first half \" \\\n    \"second half\"\nx = 1", "PASSWORD = \"***\" \\\n    \"***\"\nx = 1"},
      {"token = 'abc' + \\\n        'def'\nx = 1", "token = '***' + \\\n        '***'\nx = 1"},
      {"password = \"first half \\\nsecond half\"\nnext = 1", "password = \"***\n***\"\nnext = 1"},
      {"SECRET = \"\"\"\nline one\nline two\n\"\"\"\nprint(1)", "SECRET = \"\"\"***\n***\n***\n\"\"\"\nprint(1)"},
      {"API_KEY = \\\n    \"abc\"\nx = 1", "API_KEY = \\\n    \"***\"\nx = 1"},
      {"conn = connect(\n    password=secret_value,\n    host=\"x\",\n)", "conn = connect(\n    password=***,\n    host=\"x\",\n)"},
      {"creds = {\"user\": \"ana\", \"password\": \"x\"}\ntokens = [\n  \"a\",  # old\n  \"b\",\n]\ny = 2",
       "creds = {\"user\": \"ana\", \"password\": \"***\"}\ntokens = [\n  \"***\",  #***\n  \"***\",\n]\ny = 2"},
      // Quoted values over lines (YAML, dotenv), a shell value continued by
      // a backslash, options whose value stands on the next line.
      {"password: \"abc\n  def\"\nuser: x", "password: \"***\n  ***\"\nuser: x"},
      {"PRIVATE_KEY=\"line1\nline2\"\nDEBUG=1", "PRIVATE_KEY=\"***\n***\"\nDEBUG=1"},
      {"export API_TOKEN=abc\\\ndef\necho done", "export API_TOKEN=***\\\n***\necho done"},
      {"mysql --password \\\n  hunter2 --user ana", "mysql --password \\\n  *** --user ana"},
      {"run --token \"abc\\\ndef\" --verbose", "run --token \"***\n***\" --verbose"},
      // A key named just "key": a bare value stays, an explicit one does not.
      {"key: |\n  abc\nx: 1", "key: |\n  ***\nx: 1"},
      {"key:\n  name: x\n", "key:\n  name: x\n"},
      // What is not a secret's value stays.
      {"if token:\n    print(token)\n", "if token:\n    print(token)\n"},
      {"token = compute(a,\n                b)\nx = 1", "token = ***(a,\n                b)\nx = 1"},
      {"def getpass(prompt='Password: ', stream=None):\n    \"\"\"Ask.\n    \"\"\"", "def getpass(prompt='Password: ', stream=None):\n    \"\"\"Ask.\n    \"\"\""},
      {"prompts = [\n    'Password: ',\n    'Token: ',\n]", "prompts = [\n    'Password: ',\n    'Token: ',\n]"},
      {"key = (text, category)\nx = 1", "key = (text, category)\nx = 1"},
      {"class Secret:\n    x = 1\n", "class Secret:\n    x = 1\n"},
      {"def f(token):\n    return token\n", "def f(token):\n    return token\n"},
      {"token_count:\n  5\n", "token_count:\n  5\n"},
      {"password: hunter2\nuser: ana\n  nested: 1", "password: ***\nuser: ana\n  nested: 1"},
      {"ENV TOKEN=abc \\\n    OTHER=1", "ENV TOKEN=*** \\\n    OTHER=1"},
      // A value inside another string ends with its own quote.
      {"print(\"password: 'abc' \")\nx = 1\ny = \"hello\"\n", "print(\"password: '***' \")\nx = 1\ny = \"hello\"\n"},
      {"print(f\"token: {token}\")\nx = 1\ny = \"hello\"\n", "print(f\"token: {***}\")\nx = 1\ny = \"hello\"\n"},
      {"password: 'it''s'\nuser: x", "password: '***''***'\nuser: x"},
  };
  auto lines = [](const std::string& t) { return std::count(t.begin(), t.end(), '\n'); };
  for (const auto& [in, want] : cases) {
    const std::string once = scrub(in);
    EXPECT_EQ(once, want) << in;
    EXPECT_EQ(scrub(once), once) << in;
    EXPECT_EQ(lines(once), lines(in)) << in;
  }
}

TEST(Scrub, TheDiagnosticsRedactionComesFirst) {
  fs::path dir = core::test_temp_dir("scrub-home");
  std::string home = (fs::canonical(dir) / "ana").string();
  const char* old_home = std::getenv("HOME");
  const char* old_user = std::getenv("USER");
  std::string saved_home = old_home ? old_home : "", saved_user = old_user ? old_user : "";
  setenv("HOME", home.c_str(), 1);
  setenv("USER", "anakarenina", 1);
  std::string once = scrub("open " + home + "/paper/fig.py as anakarenina, mail ana@example.org");
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
  else unsetenv("HOME");
  if (old_user) setenv("USER", saved_user.c_str(), 1);
  else unsetenv("USER");
  EXPECT_EQ(once.find(home), std::string::npos) << once;
  EXPECT_NE(once.find("~/paper/fig.py"), std::string::npos) << once;
  EXPECT_EQ(once.find("anakarenina"), std::string::npos) << once;
  EXPECT_EQ(once.find("ana@example.org"), std::string::npos) << once;
  EXPECT_EQ(scrub(once), once);
}

TEST(Scrub, HostileInputStaysTextAndIdempotent) {
  std::string hostile;
  for (int i = 0; i < 2000; ++i) hostile += "====\"'''aB3+/" + std::string(40, '=') + "password=";
  std::string once = scrub(hostile);
  EXPECT_EQ(scrub(once), once);
}

// The one table of secret shapes, through the read scope's scrubbing.
TEST(ReadScopeScrub, SecretShapeTable) {
  for (const auto& c : core::secretshapes::cases::secrets()) {
    const std::string out = scrub(c.line);
    EXPECT_EQ(out.find(c.secret), std::string::npos) << c.name << ": " << out;
    const auto kinds = scrub_kinds(c.line);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "token"), kinds.end()) << c.name;
  }
  for (const auto& k : core::secretshapes::cases::kept()) EXPECT_EQ(scrub(k), k);
}

}  // namespace
}  // namespace quorvel::readscope
