#include "quorvel/diag/detailfacts.h"

#include "quorvel/base/testenv.h"
#include "quorvel/diag/diagnostics_frontend.h"
#include "quorvel/maker/diagnostictext.h"

#include <gtest/gtest.h>

namespace quorvel::detailfacts {
namespace {

Scrubber facts_scrubber() {
  Scrubber s;
  s.text = [](std::string_view t) { return diagnostictext::redact_text(t); };
  s.structural = [](const Json& v) { return v; };
  s.json_or_text = [](std::string_view t) { return std::string(t); };
  return s;
}

Json facts_doc(const Item& item) { return core::try_parse_json(item.data).value_or(Json()); }

Json panel(const std::string& id) {
  return Json{{"panel", id}, {"kind", "figure"}, {"script", "plots/a.py"}, {"overrides", Json::array({{{"k", "v"}}})}};
}

TEST(DetailFacts, StyleChangesOfUpToThreePanelsWithTheirBakedBaselines) {
  const Json raw{{"overrides", Json::array({panel("figs/fig1.pdf"), panel("other/fig1.svg"), panel("figs/a b.pdf"),
                                             panel("figs/fourth.pdf")})},
                 {"overrides_omitted", 2}};
  const Json frontend = diagnostics_frontend::sanitize_detail(raw);
  const Json baked{{"fig1", {{"versions", Json::array({1})}}}, {"a b", {{"versions", Json::array({2})}}}};
  const auto items = collect_overrides(facts_scrubber(), frontend, baked);
  std::vector<std::string> names;
  for (const Item& i : items) names.push_back(i.path);
  EXPECT_EQ(names, std::vector<std::string>({"index.json", "live-1-fig1.json", "live-2-fig1.json", "live-3-a_b.json",
                                             "baked-fig1.json", "baked-a_b.json"}));
  const Json index = facts_doc(items[0]);
  EXPECT_EQ(index["skipped_over_count_cap"], 3);  // the fourth and the front end's two
  EXPECT_EQ(index["panels"].size(), 3u);
  EXPECT_FALSE(index.contains("note"));
  EXPECT_EQ(facts_doc(items[1])["source"], "live document (hot state)");
  EXPECT_EQ(facts_doc(items[4])["entry"], baked["fig1"]);
  const auto none = collect_overrides(facts_scrubber(), diagnostics_frontend::sanitize_detail(Json::object()), baked);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(facts_doc(none[0])["note"], "no panel was being edited or selected");
  // Two stems that clean to one member name.
  const auto clash = collect_overrides(
      facts_scrubber(), diagnostics_frontend::sanitize_detail(Json{{"overrides", Json::array({panel("a b.pdf"), panel("a_b.pdf")})}}),
      Json{{"a b", 1}, {"a_b", 2}});
  EXPECT_EQ(clash.back().path, "baked-a_b-2.json");
}

TEST(DetailFacts, ChannelsSyncFoldersAndProxies) {
  for (auto [v, c] : std::vector<std::pair<std::string, std::string>>{
           {"1.2.3", "stable"}, {"1.2.3rc2", "beta"}, {"2.0b1", "beta"}, {"2.0.dev", "beta"}, {"1.0a", "beta"}})
    EXPECT_EQ(release_channel(v), c) << v;
  EXPECT_EQ(sync_providers("/home/u/OneDrive/Google Drive/Box/坚果云/x"),
            std::vector<std::string>({"onedrive", "google_drive", "nutstore", "box"}));
  EXPECT_EQ(sync_providers("/Users/u/Library/CloudStorage/Dropbox/Boxes"),
            std::vector<std::string>({"dropbox", "cloudstorage"}));
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"http://bob:hunter2@Proxy.Example.org:8080/p?q=1#f", "http://proxy.example.org:8080/p"},
           {"bob:pw@proxy.lan:3128", "proxy.lan:3128"},
           {"socks5://[::1]:1080", "socks5://[::1]:1080"},
           {"http://bob:pw@", "<redacted>"},
           {"http://proxy:99999", "<redacted>"}})
    EXPECT_EQ(strip_proxy_userinfo(in), out) << in;
  const Json p = proxy_facts({{"HTTPS_PROXY", "http://u:p@corp:8080"}, {"NO_PROXY", "a,b,,c"}, {"no_proxy", "a,b"},
                              {"http_proxy", ""}, {"PATH", "/bin"}});
  EXPECT_EQ(p["env"], Json({{"HTTPS_PROXY", "http://corp:8080"}}));
  EXPECT_EQ(p["resolved"], Json({{"https", "http://corp:8080"}}));
  EXPECT_EQ(p["no_proxy_entries"], 3);
  EXPECT_EQ(p["configured"], true);
  EXPECT_EQ(proxy_facts({})["configured"], false);
}

class DetailMachineFacts : public quorvel::testing::TempFolders {
 protected:
  quorvel::testing::SavedEnv env_{{"QUORVEL_DIAG_ENDPOINT", "QUORVEL_DIAG_DEV_LOOPBACK", "QUORVEL_NO_DIAG_UPLOAD",
                                   "QUORVEL_CONTACT_ENDPOINT", "QUORVEL_NO_CONTACT"}};
};

TEST_F(DetailMachineFacts, StorageOfAFolderNotMadeYet) {
  const Json doc = facts_doc(collect_storage(facts_scrubber(), root_ / "gone" / "project"));
  EXPECT_EQ(doc["data_dir"]["exists"], false);
  EXPECT_EQ(doc["data_dir"]["writable"], true);  // its parent, the test folder
  EXPECT_EQ(doc["data_dir"]["disk"]["checked"], root_.string());
  EXPECT_EQ(doc["project_dir"]["exists"], false);
  EXPECT_EQ(doc["project_dir"]["writable"], false);
  EXPECT_TRUE(doc["windows_long_paths_enabled"].is_null());
  EXPECT_GT(doc["project_dir"]["disk"]["total_bytes"].get<unsigned long long>(), 0u);
}

TEST_F(DetailMachineFacts, TheNetworkOverviewNamesTheTwoHostsWithoutLookingThemUp) {
  // Endpoints in use never change the hosts of the name check.
  setenv("QUORVEL_DIAG_ENDPOINT", "https://127.0.0.1:9443", 1);
  setenv("QUORVEL_DIAG_DEV_LOOPBACK", "1", 1);
  setenv("QUORVEL_CONTACT_ENDPOINT", "https://127.0.0.1:9444", 1);
  unsetenv("QUORVEL_NO_DIAG_UPLOAD");
  unsetenv("QUORVEL_NO_CONTACT");
  const std::vector<std::string> hosts{"diagnostics.quorvel.invalid", "github.com"};
  EXPECT_EQ(dns_hosts(), hosts);
  setenv("QUORVEL_NO_DIAG_UPLOAD", "1", 1);
  EXPECT_EQ(dns_hosts(), hosts);
  const Json doc = facts_doc(collect_network(facts_scrubber(), dns_hosts()));
  EXPECT_EQ(doc["dns"], Json::array({{{"host", "diagnostics.quorvel.invalid"}, {"result", "unknown"}, {"reason", "not_checked"}},
                                     {{"host", "github.com"}, {"result", "unknown"}, {"reason", "not_checked"}}}));
  EXPECT_TRUE(doc["timezone"]["utc_offset_minutes"].is_number_integer());
  EXPECT_EQ(facts_doc(collect_network(facts_scrubber(), {}))["dns"], Json::array());
  // The lookup itself, for a caller that may reach the network.
  const Json fact = resolve_host("localhost");
  ASSERT_TRUE(fact.contains("addresses")) << fact;
  EXPECT_NE(std::find(fact["addresses"].begin(), fact["addresses"].end(), Json("127.0.0.1")), fact["addresses"].end());
  EXPECT_EQ(fact["tun_rewritten_198_18"], false);
  EXPECT_EQ(resolve_host("198.18.0.7")["tun_rewritten_198_18"], true);
}

TEST(DetailFacts, ConsoleShrinksOldestFirstAndDisplayAndShellDefaults) {
  Json records = Json::array();
  for (int i = 0; i < 20; ++i) records.push_back({{"level", "error"}, {"message", "message " + std::to_string(i)}});
  const Item console = collect_console(facts_scrubber(), Json{{"console", records}});
  ASSERT_TRUE(console.shrink);
  const Json shrunk = core::try_parse_json(*console.shrink(console.data.size() / 2)).value();
  ASSERT_LT(shrunk["records"].size(), 20u);
  EXPECT_EQ(shrunk["records"].back()["message"], "message 19");
  EXPECT_EQ(facts_doc(collect_display(facts_scrubber(), Json::object())), Json({{"schema", 1}, {"status", "unknown"}}));
  const Json shell = facts_doc(collect_shell(facts_scrubber(), Json::object()));
  EXPECT_TRUE(shell["frontend_shell"].is_null());
  EXPECT_EQ(shell["in_app_update"]["status"], "unknown");
  EXPECT_EQ(shell["app"]["installer_flavor"], "unknown");
  EXPECT_EQ(shell["channel"]["basis"], "inferred from the version string");
}

}  // namespace
}  // namespace quorvel::detailfacts
