/*
 * Checks which reference records validate_reference() accepts, with which message it refuses the
 * others, and that its result shares nothing with its input. The cases start from one valid record
 * and mostly change a single field. A helper turns the outcome into a string, so acceptance and
 * each error text are compared in the same way.
 */
#include "quorvel/export/svgstore.h"

#include <gtest/gtest.h>

using namespace quorvel::svgstore;
using quorvel::core::Json;

namespace {
// One digest serves every id. patchHash and receiptId carry it behind "sha256:", while snapshotId
// takes it bare; swapping the two forms is an error.
const std::string H(64, 'a');
Json ref() {
  return Json{{"version", 1}, {"sourceId", "figs/a.pdf"}, {"patchHash", "sha256:" + H},
              {"receiptId", "sha256:" + H}, {"snapshotId", H}};
}
// Only std::invalid_argument becomes a verdict. Another exception type escapes and fails the test.
std::string verdict(const Json& v) {
  try {
    validate_reference(v);
    return "ok";
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}
}  // namespace

TEST(SnapshotReference, ClosedRecord) {
  const std::string bad = "invalid Figure snapshot reference";
  // Starts from a fresh record each time, so changes never add up. Assignment by key replaces a
  // field or adds an unknown one.
  auto with = [](const char* key, Json value) {
    Json r = ref();
    r[key] = value;
    return r;
  };
  Json missing = ref();
  missing.erase("receiptId");
  // The version must be the integer 1: true and 1.0 are refused. A sourceId may have 16384
  // characters but not 16385, and the explicit length 3 keeps the NUL inside "a\0b". Owner scripts
  // must already be in canonical form; they are refused, not normalised.
  struct {
    Json value;
    std::string want;
  } cases[] = {
      {ref(), "ok"},
      {nullptr, bad},
      {with("extra", 1), bad},
      {missing, bad},
      {with("version", 2), bad},
      {with("version", true), bad},
      {with("version", 1.0), bad},
      {with("snapshotId", std::string(64, 'A')), bad},
      {with("snapshotId", "sha256:" + H), bad},
      {with("patchHash", H), bad},
      {with("receiptId", "sha256:" + H + "0"), bad},
      {with("sourceId", std::string(16385, 's')), bad},
      {with("sourceId", std::string(16384, 's')), "ok"},
      {with("sourceId", std::string("a\0b", 3)), bad},
      {with("sourceId", ""), bad},
      {with("executionOwner", Json{{"script", "figs/plot.py"}, {"run_config", nullptr}}), "ok"},
      {with("executionOwner", Json{{"script", "plot.py"}, {"run_config", "rc1"}}), "ok"},
      {with("executionOwner", Json{{"script", "figs//plot.py"}, {"run_config", nullptr}}),
       "Figure execution owner script must be a canonical project path"},
      {with("executionOwner", Json{{"script", "./plot.py"}, {"run_config", nullptr}}),
       "Figure execution owner script must be a canonical project path"},
      {with("executionOwner", Json{{"script", "../plot.py"}, {"run_config", nullptr}}),
       "Figure execution owner script must be a canonical project path"},
      {with("executionOwner", Json{{"script", "figs\\plot.py"}, {"run_config", nullptr}}),
       "Figure execution owner script must be a canonical project path"},
      {with("executionOwner", Json{{"script", "figs/"}, {"run_config", nullptr}}),
       "Figure execution owner script must be a canonical project path"},
      {with("executionOwner", Json{{"script", "figs/plot.py"}, {"run_config", nullptr}, {"x", 1}}),
       "invalid Figure execution owner"},
      {with("executionOwner", Json{{"script", "figs/plot.py"}, {"run_config", 3}}), "invalid Figure execution owner"},
      {with("executionOwner", Json{{"script", 5}, {"run_config", nullptr}}), "invalid Figure execution owner"},
  };
  // The dump is cut to 200 characters so that the very long sourceId cases do not flood a failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(verdict(c.value), c.want) << c.value.dump().substr(0, 200);
  // Blank and absolute scripts fail with the project-path check's own error.
  for (const char* s : {"C:/plot.py", "/plot.py", "   "}) {
    // The exact text is left open; it only has to be a refusal that differs from the general
    // message.
    std::string v = verdict(with("executionOwner", Json{{"script", s}, {"run_config", nullptr}}));
    EXPECT_NE(v, "ok") << s;
    EXPECT_NE(v, bad) << s;
  }
}

TEST(SnapshotReference, CopyIsDetached) {
  Json r = ref();
  r["executionOwner"] = Json{{"script", "figs/plot.py"}, {"run_config", nullptr}};
  Json copy = validate_reference(r);
  // Writing to the nested owner as well as to a top-level field shows that the copy is deep.
  copy["executionOwner"]["script"] = "other.py";
  copy["sourceId"] = "x";
  EXPECT_EQ(r["executionOwner"]["script"], "figs/plot.py");
  EXPECT_EQ(r["sourceId"], "figs/a.pdf");
}
