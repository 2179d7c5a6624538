#include "quorvel/diag/detailforms.h"

#include "core/hashing.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace quorvel::detailforms {
namespace {

Scrubber forms_scrubber() {
  Scrubber s;
  // Stands for the text rules: a secret after "token=" goes.
  s.text = [](std::string_view t) { return std::regex_replace(std::string(t), std::regex("token=[^_/]+"), "token=***"); };
  return s;
}

TEST(DetailForms, MemberNamesIdsAndCuts) {
  const Scrubber s = forms_scrubber();
  std::set<std::string> taken = {"index.json"};
  struct Case {
    const char* raw;
    const char* name;
  };
  for (const Case& c : std::vector<Case>{{"plots/fig 1.py", "plots__fig_1.py"},
                                         {"index.json", "index-2.json"},
                                         {"plots/fig 1.py", "plots__fig_1-2.py"},
                                         {"run token=abc.log", "run_token____.log"},
                                         {"", "file"},
                                         {"Ünïcode名.txt", "Ünïcode名.txt"},
                                         {".bashrc", ".bashrc"},
                                         {".bashrc", ".bashrc-2"}})
    EXPECT_EQ(member_name(c.raw, s, &taken, "__"), c.name) << c.raw;
  EXPECT_EQ(safe_name(std::string(130, 'a')).size(), 120u);
  EXPECT_EQ(name_id("x"), core::sha1_hex("x").substr(0, 10));
  EXPECT_TRUE(std::regex_match(diagdetail::local_iso(1767322800.0),
                               std::regex("20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}")));
  EXPECT_EQ(head_cut("abc\ndef\nghi", 100), "abc\ndef\nghi");
  EXPECT_EQ(head_cut("abc\ndef\nghi", 9), "abc\ndef\n\n[truncated: kept first 8 of 11 bytes]\n");
  EXPECT_EQ(head_cut("\nabcdefghi", 5), "\nabcd\n[truncated: kept first 5 of 10 bytes]\n");
  EXPECT_EQ(json_form(Json{{"a", Json::array({1})}, {"b", "é"}}), "{\n \"a\": [\n  1\n ],\n \"b\": \"é\"\n}");
}

class DetailReads : public quorvel::testing::TempFolders {};

TEST_F(DetailReads, ReadsNeverPassTheRegisteredSizeAndNoticeChanges) {
  const fs::path p = root_ / "f.txt";
  std::ofstream(p) << "0123456789";
  auto id = register_file(p);
  ASSERT_TRUE(id);
  EXPECT_EQ(capped_read(p, *id, 4).data, "0123");
  EXPECT_EQ(capped_read(p, *id, 100, true).data, "0123456789");
  EXPECT_EQ(capped_read(p, *id, 5, true).failure, "skipped_over_budget");
  std::ofstream(p, std::ios::app) << "grown";
  EXPECT_EQ(capped_read(p, *id, 100).failure, "changed_while_reading");
  EXPECT_EQ(capped_read(root_ / "gone", *id, 100).failure, "read_failed");
}

}  // namespace
}  // namespace quorvel::detailforms
