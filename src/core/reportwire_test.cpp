/*
 * Runs status and code pairs through classify_report_answer, mostly where the code must not change
 * the result.
 */
#include "core/reportwire.h"

#include <gtest/gtest.h>

namespace quorvel::core {
namespace {

TEST(ReportWire, CodesNarrowTheStatusOnlyWhereTheContractSaysSo) {
  struct Case {
    int status;
    const char* code;
    const char* out;
  };
  // A 404 with upload_missing stays not_found, since that code counts only under 409. 399 is the
  // last status of the redirect range, and 401 has no rule of its own.
  for (const Case& c : std::vector<Case>{{409, "cancelled", "session_closed"},
                                         {409, "in_progress", "unexpected_response"},
                                         {422, "notes_disabled", "notes_disabled"},
                                         {422, "", "client_error"},
                                         {503, "maintenance", "storage_unavailable"},
                                         {404, "upload_missing", "not_found"},
                                         {399, "", "redirect_blocked"},
                                         {401, "", "unexpected_response"}})
    EXPECT_EQ(classify_report_answer(c.status, c.code), c.out) << c.status << " " << c.code;
}

}  // namespace
}  // namespace quorvel::core
