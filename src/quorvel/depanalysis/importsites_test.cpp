// The collector of the import scan against a reference written over
// Python's own `ast` (importsites_ref.py), over CPython 3.13's standard
// library: the same sites, contexts, guards and lines, and the same
// search-path changes, in the same order.
#include "quorvel/depanalysis/importscan.h"

#include "core/json.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/depanalysis/testtree.h"
#include "quorvel/project/common/scanbudget.h"
#include "quorvel/pyast/parser.h"
#include "testpaths.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace quorvel;
using core::Json;

namespace {

Json sites_of(const importscan::Collected& c) {
  // Sites in the order the collector met them: absolute and literal
  // dynamic ones, relative ones and non-literal dynamic ones interleave by
  // position, so each kind is compared in its own order.
  Json uses = Json::array(), rels = Json::array(), dyn = Json::array();
  for (const auto& u : c.uses)
    uses.push_back(Json::array({"use", u.module, u.full, 0, u.names, u.context, u.enclosing, u.lineno}));
  for (const auto& r : c.relatives)
    rels.push_back(Json::array({"rel", "", r.module, r.level, r.names, r.context, r.enclosing, r.lineno}));
  for (const auto& d : c.dynamic)
    dyn.push_back(Json::array({"dyn", "", d.full, 0, Json::array(), d.context, d.enclosing, d.lineno}));
  return Json{{"use", uses}, {"rel", rels}, {"dyn", dyn}, {"path_lines", c.path_lines}};
}

Json split_reference(const Json& record) {
  Json out = {{"use", Json::array()}, {"rel", Json::array()}, {"dyn", Json::array()}, {"path_lines", record["path_lines"]}};
  for (const auto& s : record["sites"]) out[s[0].get<std::string>()].push_back(s);
  return out;
}

TEST(ImportSites, TheStandardLibraryAgainstPythonsAst) {
  auto python = quorvel::testing::pyenv_python("3.13.");
  if (!python) GTEST_SKIP() << "no pyenv CPython 3.13 on this machine";
  const fs::path lib = python->parent_path().parent_path() / "lib" / "python3.13";
  core::SpawnOptions o;
  o.argv = {python->string(), "-I", "-B", std::string(QUORVEL_SOURCE_DIR) + "/src/quorvel/depanalysis/importsites_ref.py",
            lib.string()};
  o.stdin_mode = core::Stdio::Null;
  const core::RunResult r = core::run_process(o, std::chrono::seconds(600));
  ASSERT_EQ(r.status, 0) << r.err;
  const Json reference = Json::parse(r.out);
  ASSERT_GT(reference.size(), 500u);
  size_t sites = 0, dynamic = 0, differing = 0;
  for (const auto& [rel, record] : reference.items()) {
    scanbudget::ReadOptions ro;
    ro.max_bytes = std::nullopt;
    ro.python_source = true;
    const std::string text = scanbudget::read_regular_text(lib, core::split(rel, '/'), ro);
    auto parsed = pyast::parse_text(text);
    ASSERT_TRUE(parsed.ok()) << rel << ": " << parsed.refusal.message;
    const Json ours = sites_of(importscan::collect(parsed.tree->root));
    const Json want = split_reference(record);
    if (ours != want && ++differing <= 5) ADD_FAILURE() << rel << "\n ours: " << ours.dump() << "\n want: " << want.dump();
    sites += want["use"].size() + want["rel"].size() + want["dyn"].size();
    dynamic += want["dyn"].size();
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_GT(sites, 3000u);
  EXPECT_GT(dynamic, 10u);
}

}  // namespace
