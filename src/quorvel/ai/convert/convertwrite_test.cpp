/*
 * Drives write grants through their whole life against real files: opening, writing, refusal,
 * replacement, closing and expiry. The fixture opens grants on one target and collects the records
 * they report, so the tests can compare the answer of a write, the record and the file on disk.
 * Grants live in a process-wide map, so each test has to leave it without its own.
 */
#include "quorvel/ai/convert/convertwrite.h"

#include "core/testtemp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
namespace cw = convertwrite;
using core::Json;

// Reads in binary so that bytes compare exactly; a file that cannot be opened reads as an empty
// string.
std::string cw_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ConvertWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = core::test_temp_dir("convert-write");
    target_ = dir_ / "fig_matplotlib.py";
  }
  // The report of a grant captures this fixture, so the grants must go before it is destroyed.
  // Closing one that was never opened does no harm.
  void TearDown() override {
    cw::close("s1");
    cw::close("s2");
  }
  std::string open(const std::string& sid = "s1") {
    return cw::open_grant(sid, target_, [this](const Json& r) { records_.push_back(r); });
  }
  fs::path dir_, target_;
  std::vector<Json> records_;
};

TEST_F(ConvertWriteTest, TheHolderOfTheTokenWritesTheOneTargetAndTheRecordCountsWithoutContent) {
  const std::string token = open();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // Opening already reports a zeroed record, before any write.
  EXPECT_EQ(records_.back(), (Json{{"calls", 0}, {"ok", false}, {"last_code", ""}, {"bytes", 0}}));
  EXPECT_TRUE(cw::token_valid("s1", token));
  EXPECT_FALSE(cw::ok("s1"));
  // The 17 characters of the statement and its newline make 18 bytes.
  EXPECT_EQ(cw::write("s1", token, "import matplotlib\n"), (Json{{"ok", true}, {"bytes", 18}}));
  EXPECT_EQ(cw_read(target_), "import matplotlib\n");
  EXPECT_TRUE(cw::ok("s1"));
  struct Case {
    Json content;
    const char* code;
  };
  // The second case is an encoded surrogate, which UTF-8 does not allow; the third is one byte
  // over the limit.
  for (const Case& c : std::vector<Case>{{Json(5), "bad_content"},
                                         {Json("x\xed\xa0\x80"), "bad_content"},
                                         {Json(std::string(cw::MAX_BYTES + 1, 'a')), "too_large"},
                                         {Json(" \n\t"), "empty"}}) {
    EXPECT_EQ(cw::write("s1", token, c.content), (Json{{"ok", false}, {"code", c.code}})) << c.code;
    EXPECT_EQ(records_.back()["last_code"], c.code);
  }
  // An earlier success stays recorded; the file is untouched by failures.
  EXPECT_EQ(records_.back()["calls"], 5);
  // Five calls are one success and four refusals: refusals count too, but ok and bytes still
  // describe the success.
  EXPECT_EQ(records_.back()["ok"], true);
  EXPECT_EQ(records_.back()["bytes"], 18);
  EXPECT_EQ(cw_read(target_), "import matplotlib\n");
  for (const auto& r : records_) EXPECT_EQ(r.dump().find("import"), std::string::npos);
}

TEST_F(ConvertWriteTest, EveryRefusalOfAuthorityIsTheSame) {
  const std::string token = open();
  const std::string other = open("s2");
  // An empty token, another session's token and an unknown session must all end in the same
  // exception.
  EXPECT_THROW(cw::write("s1", "", "x"), cw::Forbidden);
  EXPECT_THROW(cw::write("s1", other, "x"), cw::Forbidden);
  EXPECT_THROW(cw::write("nobody", token, "x"), cw::Forbidden);
  EXPECT_FALSE(cw::token_valid("s2", token));
  // Opening again replaces the grant: the old token stops at once.
  const std::string fresh = open();
  EXPECT_NE(fresh, token);
  EXPECT_FALSE(cw::token_valid("s1", token));
  EXPECT_TRUE(cw::token_valid("s1", fresh));
  cw::close("s1");
  // The second close finds nothing and must not fail.
  cw::close("s1");
  EXPECT_THROW(cw::write("s1", fresh, "x"), cw::Forbidden);
  EXPECT_FALSE(fs::exists(target_));
  // A grant past its three hours is void.
  EXPECT_TRUE(cw::token_valid("s2", other));
  // The lifetime is 10800 seconds, so this lands one second past it. The shift lasts for the rest
  // of the process, but later grants count from the shifted clock.
  cw::advance_clock_for_test(std::chrono::seconds(10801));
  EXPECT_FALSE(cw::token_valid("s2", other));
}

TEST_F(ConvertWriteTest, ALinkOrAFolderAtTheTargetIsNeverWrittenThrough) {
  const std::string token = open();
  const fs::path elsewhere = dir_ / "elsewhere.py";
  std::ofstream(elsewhere) << "keep\n";
  ASSERT_EQ(::symlink(elsewhere.c_str(), target_.c_str()), 0);
  EXPECT_EQ(cw::write("s1", token, "x = 1\n")["code"], "target_unsafe");
  EXPECT_EQ(cw_read(elsewhere), "keep\n");
  // Removes the link itself, not the file it points to.
  fs::remove(target_);
  fs::create_directory(target_);
  EXPECT_EQ(cw::write("s1", token, "x = 1\n")["code"], "target_unsafe");
  fs::remove(target_);
  // A folder that is a file: the write fails and says so.
  std::ofstream(dir_ / "afile") << "x";
  cw::close("s1");
  // The parent is a regular file, so lstat fails, the link check does not apply and the error
  // comes from the write itself. The null report also shows that a grant works without a listener.
  const std::string t2 = cw::open_grant("s1", dir_ / "afile" / "fig_matplotlib.py", nullptr);
  EXPECT_EQ(cw::write("s1", t2, "x = 1\n")["code"], "write_failed");
}

TEST_F(ConvertWriteTest, WritesOfOneGrantDoNotInterleave) {
  const std::string token = open();
  std::vector<std::thread> threads;
  // Each thread writes its own letter and length, from 1000 times 'a' to 1007 times 'h', so a
  // mixture of two writes would be visible.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { cw::write("s1", token, std::string(1000 + i, static_cast<char>('a' + i))); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(records_.back()["calls"], 8);
  const std::string text = cw_read(target_);
  ASSERT_GE(text.size(), 1000u);
  // Which thread comes last is open; the file only has to hold one letter throughout.
  EXPECT_EQ(text, std::string(text.size(), text[0]));
}

TEST(ConvertWriteUrl, TheCallbackGoesToTheBoundPortOnly) {
  EXPECT_EQ(convertwrite::callback_url(43125), "http://127.0.0.1:43125");
  // Zero means that no port is bound, and 70000 lies above the highest port, 65535.
  EXPECT_THROW(convertwrite::callback_url(0), std::invalid_argument);
  EXPECT_THROW(convertwrite::callback_url(70000), std::invalid_argument);
}

}  // namespace
}  // namespace quorvel
