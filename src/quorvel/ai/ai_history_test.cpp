/*
 * Records one session start in a temporary folder and checks that it succeeds and brings the head
 * revision to 1.
 */
#include "quorvel/ai/ai_history.h"

#include <gtest/gtest.h>

#include "quorvel/base/testenv.h"

namespace {

using namespace quorvel::ai_history;

class AiHistorySmoke : public quorvel::testing::TempFolders {};

TEST_F(AiHistorySmoke, Starts) {
  StartRecord s;
  s.id = new_session_id();
  s.provider = "codex";
  s.project = "/p";
  auto [ok, id] = record_start(s);
  EXPECT_TRUE(ok);
  EXPECT_EQ(head_rev(), 1);
}

}  // namespace
