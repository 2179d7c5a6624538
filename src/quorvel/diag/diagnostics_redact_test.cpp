#include "quorvel/diag/diagnostics.h"

#include "core/json.h"
#include "quorvel/base/config.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvel::diagnostics {
namespace {

using diagnostictext::digest;

Facts redact_facts(std::string home = "/home/jdoe", std::string user = "jdoe") {
  Facts f;
  f.home = std::move(home);
  f.user = std::move(user);
  return f;
}

const std::string ELL = "\xE2\x80\xA6";

TEST(DiagRedact, ObjectWalkMasksCountsAndReducesUrls) {
  const Json in = {
      {"api_key", "sk-live-1234567890"},
      {"author", "Jane"},
      {"tokens", 12},
      {"empty_secret", ""},
      {"install_id", "abc"},
      {"anonymous_id", nullptr},
      {"auth_url", "https://idp.example/authorize"},
      {"base_url", "https://bob:pw@api.example.com:8443/v1/chat?x=1#f"},
      {"endpoint", "ftp://files.example/x"},
      {"recent_projects", {{{"path", "/home/jdoe/a"}}, {{"path", "/home/jdoe/b"}}}},
      {"projects", {{"/x", {{"python", "/usr/bin/python3"}}}}},
      {"pinned_projects", "not a list"},
      {"nested", {{"note", "by jdoe at /home/jdoe/x"}, {"list", {"a@b.org", 3, true, nullptr}}}},
  };
  const Json out = redact_obj(in, {}, redact_facts());
  EXPECT_EQ(out["api_key"], "***");
  EXPECT_EQ(out["author"], "***");  // a substring test: "auth"
  EXPECT_EQ(out["tokens"], "***");
  EXPECT_EQ(out["empty_secret"], "");
  EXPECT_EQ(out["install_id"], "***");
  EXPECT_TRUE(out["anonymous_id"].is_null());
  EXPECT_EQ(out["auth_url"], "***");  // the secret fragment wins over the URL suffix
  EXPECT_EQ(out["base_url"], "https://api.example.com:8443");
  EXPECT_EQ(out["endpoint"], "url:" + digest("ftp://files.example/x"));
  EXPECT_EQ(out["recent_projects"], Json({{"count", 2}}));
  EXPECT_EQ(out["projects"], Json({{"count", 1}}));
  EXPECT_EQ(out["pinned_projects"], "not a list");
  EXPECT_EQ(out["nested"]["note"], "by <user> at ~/x");
  EXPECT_EQ(out["nested"]["list"], Json({"<email>", 3, true, nullptr}));
  // Key order is kept and the input is not changed.
  EXPECT_EQ(out.begin().key(), "api_key");
  EXPECT_EQ(in["api_key"], "sk-live-1234567890");
}

TEST(DiagRedact, UrlFacts) {
  struct Case {
    const char* in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com", "https://api.example.com"},
      {"  HTTPS://API.Example.COM/v1?key=x  ", "https://api.example.com"},
      {"http://user:secret@10.0.0.2:8080/path", "http://10.0.0.2:8080"},
      {"wss://push.example.org:443/socket", "wss://push.example.org:443"},
      {"ws://[::1]:9000/x", "ws://[::1]:9000"},
      {"https://host.example:0/", "https://host.example"},
      {"ftp://files.example/x", "url:" + digest("ftp://files.example/x")},
      {"https://host.example:99999", "url:" + digest("https://host.example:99999")},
      {"https://host.example:80a", "url:" + digest("https://host.example:80a")},
      {"not a url", "url:" + digest("not a url")},
      {"https:///nohost", "url:" + digest("https:///nohost")},
  };
  for (const auto& c : cases) EXPECT_EQ(url_fact(c.in), c.out) << c.in;
}

TEST(DiagRedact, PathFacts) {
  const Facts f = redact_facts("C:\\Users\\jdoe", "jdoe");
  const Roots roots = {{"C:\\Users\\jdoe\\Thesis", "<project:1111111111>"}};
  // Interpreter facts keep an interpreter path's shape after the home folder.
  EXPECT_EQ(path_fact("C:\\Users\\jdoe\\AppData\\Local\\Programs\\Python\\Python311\\python.exe", roots, f, true),
            "~/AppData/Local/Programs/Python/Python311/python.exe");
  // The same segments inside an export folder are names the user chose.
  EXPECT_EQ(path_fact("C:\\Users\\jdoe\\Thesis\\export\\Python\\Python311", roots, f),
            "<project:1111111111>/export/seg:" + digest("Python") + "/seg:" + digest("Python311"));
  const Facts posix = redact_facts();
  EXPECT_EQ(path_fact("/opt/lab share/figs/run.py", {}, posix),
            "/opt/seg:" + digest("lab share") + "/seg:" + digest("figs") + "/seg:" + digest("run.py"));
  EXPECT_EQ(path_fact("/home/jdoe/.pyenv/versions/3.11.4/bin/python3.11", {}, posix, true),
            "~/.pyenv/versions/3.11.4/bin/python3.11");
  EXPECT_EQ(path_fact("/home/jdoe/.pyenv/versions/3.11.4/bin/python3.11", {}, posix),
            "~/.pyenv/versions/seg:" + digest("3.11.4") + "/bin/seg:" + digest("python3.11"));
  EXPECT_EQ(path_fact("/Users/jdoe/Library/CloudStorage/OneDrive-Lab Team/x", {}, posix),
            "/Users/<user>/Library/CloudStorage/OneDrive-acct:" + digest("Lab Team") + "/seg:" + digest("x"));
  EXPECT_EQ(path_fact("//server//share", {}, posix), "//seg:" + digest("server") + "//seg:" + digest("share"));
  // Path facts of every absolute or "~" text of a structure, others untouched.
  const Json in = {{"out", "/srv/data/o.csv"}, {"rel", "figs/a.py"}, {"home", "~/x"}, {"n", 3}};
  const Json out = paths_in(in, {}, posix);
  EXPECT_EQ(out["out"], "/seg:" + digest("srv") + "/seg:" + digest("data") + "/seg:" + digest("o.csv"));
  EXPECT_EQ(out["rel"], "figs/a.py");
  EXPECT_EQ(out["home"], "~/seg:" + digest("x"));
  EXPECT_EQ(out["n"], 3);
}

TEST(DiagRedact, Shortening) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"/home/u/lib/python3.11/site-packages/matplotlib/axes/_base.py",
       ELL + "/site-packages/matplotlib/file:" + digest("_base.py") + ".py"},
      {"/home/u/.venv/lib/site-packages/matplotlib", ELL + "/site-packages/matplotlib"},
      {"C:\\env\\Lib\\site-packages\\privpkg\\core.py", ELL + "/file:" + digest("core.py") + ".py"},
      {"fig_draft.py", ELL + "/file:" + digest("fig_draft.py") + ".py"},
      {"data.weird", ELL + "/file:" + digest("data.weird")},
      {"archive.TAR", ELL + "/file:" + digest("archive.TAR") + ".tar"},
      {".hidden", ELL + "/file:" + digest(".hidden")},
      {"<string>", ELL + "/file:" + digest("<string>")},
      {"<frozen runpy>", ELL + "/file:" + digest("<frozen runpy>")},
      {"///", "///"},
  };
  for (const auto& c : cases) EXPECT_EQ(shorten_path_text(c.in), c.out) << c.in;

  const std::string line = "failed at \"/home/u/figs/plot.py\", line 3 and /srv/x/y.csv and /x 'C:\\a\\b.txt'";
  EXPECT_EQ(shorten_paths(line), "failed at \"" + ELL + "/file:" + digest("plot.py") + ".py\", line 3 and " + ELL +
                                     "/file:" + digest("y.csv") + ".csv and /x '" + ELL + "/file:" + digest("b.txt") +
                                     ".txt'");
  // Already shortened paths and single-slash texts stay.
  const std::string done = "at " + ELL + "/site-packages/matplotlib/file:0123456789.py and '/x'";
  EXPECT_EQ(shorten_paths(done), done);
}

TEST(DiagRedact, ValueProjections) {
  EXPECT_EQ(closed("bundled", {"bundled", "system"}), "bundled");
  EXPECT_EQ(closed("/usr/bin/python3", {"bundled"}), "str:" + digest("/usr/bin/python3"));
  EXPECT_EQ(closed(nullptr, {"x"}), "");
  EXPECT_EQ(closed(0, {"x"}), "");
  EXPECT_EQ(vetted("missing_dependency"), "missing_dependency");
  EXPECT_EQ(vetted("str:0123456789"), "str:0123456789");
  EXPECT_EQ(vetted("Has Blanks"), "str:" + digest("Has Blanks"));
  EXPECT_EQ(version_for_export("3.11.4"), "3.11.4");
  EXPECT_EQ(version_for_export("3.11.4 (main, Jan 1)"), "str:" + digest("3.11.4 (main, Jan 1)"));
  EXPECT_EQ(module_name_for_export("numpy"), "numpy");
  EXPECT_EQ(module_name_for_export("os.path"), "os.mod:" + digest("os.path"));
  EXPECT_EQ(module_name_for_export("labtools.plots"), "mod:" + digest("labtools.plots"));
  EXPECT_EQ(import_name_for_export(""), "");
  EXPECT_EQ(import_name_for_export("PIL"), "PIL");
  EXPECT_EQ(import_name_for_export("sklearn"), "sklearn");
  EXPECT_EQ(import_name_for_export("adjustText"), "adjustText");
  EXPECT_EQ(import_name_for_export("my_private_lib"), "mod:" + digest("my_private_lib"));
  EXPECT_EQ(exception_type_for_export(" ValueError "), "ValueError");
  EXPECT_EQ(exception_type_for_export("UserWarning"), "UserWarning");
  EXPECT_EQ(exception_type_for_export("numpy.linalg.LinAlgError"), "numpy.exc:" + digest("numpy.linalg.LinAlgError"));
  EXPECT_EQ(exception_type_for_export("lab.DataError"), "exc:" + digest("lab.DataError"));
}

class DiagRoots : public quorvel::testing::TempFolders {};

TEST_F(DiagRoots, EverySpellingOfARootGetsItsToken) {
  namespace fs = std::filesystem;
  fs::create_directories(root_ / "real" / "Thesis");
  fs::create_directory_symlink(root_ / "real" / "Thesis", root_ / "link");
  fs::create_directories(root_ / "other");
  const std::string link = (root_ / "link").string();
  const std::string real = fs::canonical(root_ / "real" / "Thesis").string();
  config::transaction([&](Json& cfg) {
    cfg["recent_projects"] = Json::array({{{"path", (root_ / "other").string()}}, {{"path", "relative/x"}}, {{"path", ""}}});
    cfg["pinned_projects"] = Json::array({{{"path", link + "/"}}});
  });
  const Roots roots = project_roots(Json{{"figures_dir", link + "/"}});
  const std::string token = "<project:" + digest(real) + ">";
  std::set<std::string> spellings;
  for (const auto& p : roots) {
    if (p.spelling == link || p.spelling == real) EXPECT_EQ(p.token, token) << p.spelling;
    spellings.insert(p.spelling);
  }
  EXPECT_TRUE(spellings.count(link));
  EXPECT_TRUE(spellings.count(real));
  EXPECT_TRUE(spellings.count((root_ / "other").string()));
  EXPECT_FALSE(spellings.count("relative/x"));
  for (size_t i = 1; i < roots.size(); ++i) EXPECT_GE(roots[i - 1].spelling.size(), roots[i].spelling.size());
  const Facts f = redact_facts("/nowhere", "nobody");
  EXPECT_EQ(diagnostictext::redact_text(link + "/a.py and " + real + "/b.py", roots, f), token + "/a.py and " + token + "/b.py");
}

}  // namespace
}  // namespace quorvel::diagnostics
