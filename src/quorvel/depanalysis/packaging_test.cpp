/*
 * Replays recorded answers from one JSON fixture against the version, specifier, marker and
 * requirement code. Each test walks its own section of the fixture. Where a case carries a `valid`
 * flag, the test first checks that parsing accepts or refuses the text as recorded, and compares
 * derived texts and answers only for accepted ones. Questions without an answer are recorded as
 * null, so optional results are turned into JSON before they are compared.
 */
#include "quorvel/depanalysis/packaging.h"
#include "testpaths.h"

#include "core/json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace quorvel::packaging;
using quorvel::core::Json;

namespace {

// The cases python3-packaging answered (scripts/make_packaging_cases.py).
const Json& cases() {
  // Parsed on first use and then shared, so the tests can run in any order or alone.
  static const Json j = [] {
    std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/packaging_cases.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return quorvel::core::parse_json(ss.str());
  }();
  return j;
}

// An empty optional becomes null, which keeps "cannot be answered" distinct from a recorded false.
Json answer(const std::optional<bool>& b) { return b ? Json(*b) : Json(nullptr); }

TEST(Packaging, FixtureIsTheDebianLibrarys) {
  EXPECT_EQ(cases()["packaging"], "23.0");
  size_t n = 0;
  // A loop over an empty section passes without checking anything, so this floor on the total
  // catches a fixture that has lost its cases.
  for (const char* k : {"names", "versions", "order", "specifiers", "markers", "requirements"}) n += cases()[k].size();
  EXPECT_GE(n, 200u);
}

TEST(Packaging, Names) {
  for (const auto& c : cases()["names"]) EXPECT_EQ(canonicalize_name(c[0].get<std::string>()), c[1]) << c[0];
}

TEST(Packaging, Versions) {
  for (const auto& c : cases()["versions"]) {
    const std::string text = c["text"];
    auto v = Version::parse(text);
    // ASSERT leaves the whole test at the first disagreement; going on could dereference an empty
    // optional.
    ASSERT_EQ(v.has_value(), c["valid"].get<bool>()) << text;
    if (!v) continue;
    EXPECT_EQ(v->str(), c["str"]) << text;
    EXPECT_EQ(v->public_version(), c["public"]) << text;
    EXPECT_EQ(v->base_version(), c["base_version"]) << text;
    EXPECT_EQ(v->is_prerelease(), c["is_prerelease"]) << text;
    EXPECT_EQ(v->is_postrelease(), c["is_postrelease"]) << text;
    // `local()` gives "" when there is no local part, so `has_local()` decides whether null is
    // expected.
    EXPECT_EQ(v->has_local() ? Json(v->local()) : Json(nullptr), c["local"]) << text;
    EXPECT_EQ(canonicalize_version(text), c["canonical"]) << text;
  }
}

TEST(Packaging, VersionOrder) {
  for (const auto& c : cases()["order"]) {
    auto a = Version::parse(c[0].get<std::string>()), b = Version::parse(c[1].get<std::string>());
    ASSERT_TRUE(a && b) << c;
    EXPECT_EQ(Version::compare(*a, *b), c[2].get<int>()) << c;
    // Swapping the operands must flip the sign: a recorded -1 has to give 1 here, and 0 stays 0.
    EXPECT_EQ(Version::compare(*b, *a), -c[2].get<int>()) << c;
  }
}

TEST(Packaging, SpecifierSets) {
  for (const auto& c : cases()["specifiers"]) {
    const std::string text = c["text"];
    auto s = SpecifierSet::parse(text);
    ASSERT_EQ(s.has_value(), c["valid"].get<bool>()) << text;
    if (!s) continue;
    EXPECT_EQ(s->str(), c["str"]) << text;
    for (const auto& row : c["contains"]) {
      const std::string v = row[0];
      // `v` is a string, so the text overload runs and gives nothing for a text that is no
      // version. Without the second argument the clauses decide about pre-releases; the next check
      // admits them outright.
      EXPECT_EQ(answer(s->contains(v)), row[1]) << text << " contains " << v;
      EXPECT_EQ(answer(s->contains(v, true)), row[2]) << text << " contains " << v << " (pre-releases)";
    }
  }
}

TEST(Packaging, Markers) {
  const Json& envs = cases()["environments"];
  for (const auto& c : cases()["markers"]) {
    const std::string text = c["text"];
    auto m = Marker::parse(text);
    ASSERT_EQ(m.has_value(), c["valid"].get<bool>()) << text;
    if (!m) continue;
    EXPECT_EQ(m->str(), c["str"]) << text;
    for (const char* name : {"env_a", "env_b"}) {
      MarkerEnvironment env;
      for (const auto& [k, v] : envs[name].items()) env[k] = v.get<std::string>();
      EXPECT_EQ(answer(m->evaluate(env)), c[name]) << text << " in " << name;
    }
  }
}

TEST(Packaging, Requirements) {
  for (const auto& c : cases()["requirements"]) {
    const std::string text = c["text"];
    auto r = Requirement::parse(text);
    ASSERT_EQ(r.has_value(), c["valid"].get<bool>()) << text;
    if (!r) continue;
    EXPECT_EQ(r->name, c["name"]) << text;
    EXPECT_EQ(r->url, c["url"]) << text;
    EXPECT_EQ(Json(r->extras), c["extras"]) << text;
    EXPECT_EQ(r->specifier.str(), c["specifier"]) << text;
    EXPECT_EQ(r->marker ? r->marker->str() : "", c["marker"]) << text;
    EXPECT_EQ(r->str(), c["str"]) << text;
  }
}

}  // namespace
