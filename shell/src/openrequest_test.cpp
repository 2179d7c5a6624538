/*
 * Runs parse_open_args over a table of command lines and checks the exact text of the JSON
 * payload.
 */
#include "openrequest.h"

#include <gtest/gtest.h>

namespace quorvel::shell::openrequest {
namespace {

using Args = std::vector<std::string>;
using O = std::optional<std::string>;
// Exactly 32 lowercase digits, from which the rows below derive ids one digit too short and one
// too long.
const std::string HEX32 = "0123456789abcdef0123456789abcdef";

TEST(ParseOpenArgs, Table) {
  struct Case {
    Args args;
    bool request;
    std::string project;
    // Empty braces in a row mean that the field must be absent, which differs from an empty
    // string.
    O stem, pick, native;
  } cases[] = {
      {{"--open", "/f", "--stem", "fig1", "--pick-script", "a.py"}, true, "/f", "fig1", {}, {}},
      {{"--open", "/f", "--stem", "  ", "--pick-script", "a.py"}, true, "/f", {}, "a.py", {}},
      {{"--open", "--stem", "x"}, true, "--stem", {}, {}, {}},
      {{"--open", " \t\u3000"}, false, "", {}, {}, {}},
      {{"--open", "A", "--open", "B"}, true, "B", {}, {}, {}},
      {{"--open", "A", "--open"}, false, "", {}, {}, {}},
      {{"--open", "/f", "--native-session", HEX32}, true, "/f", {}, {}, HEX32},
      {{"--open", "/f", "--native-session", HEX32.substr(1)}, true, "/f", {}, {}, {}},
      {{"--open", "/f", "--native-session", HEX32 + "0"}, true, "/f", {}, {}, {}},
      {{"--open", "/f", "--native-session", "0123456789ABCDEF0123456789abcdef"}, true, "/f", {}, {}, {}},
      {{"--open=/f"}, false, "", {}, {}, {}},
      {{"--OPEN", "/f"}, false, "", {}, {}, {}},
      {{"x", "--open", " /f ", "--stem", " s "}, true, " /f ", " s ", {}, {}},
      {{}, false, "", {}, {}, {}},
  };
  for (const Case& c : cases) {
    auto r = parse_open_args(c.args);
    ASSERT_EQ(r.has_value(), c.request) << c.args.size();
    // A refused line has no fields to compare.
    if (!r) continue;
    EXPECT_EQ(r->project, c.project);
    EXPECT_EQ(r->stem, c.stem);
    EXPECT_EQ(r->pick, c.pick);
    EXPECT_EQ(r->native, c.native);
  }
}

TEST(OpenRequest, JsonHasFourKeysInOrder) {
  OpenRequest r{"C:\\figs", std::nullopt, std::nullopt, std::nullopt};
  // The text is compared whole, so the key order, the nulls and the escaped backslash are all
  // fixed here.
  EXPECT_EQ(core::dump_compact(to_json(r)), R"({"project":"C:\\figs","stem":null,"pick":null,"native":null})");
}

}  // namespace
}  // namespace quorvel::shell::openrequest
