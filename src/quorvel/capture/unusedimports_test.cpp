#include "quorvel/capture/unusedimports.h"

#include "core/json.h"
#include "core/process.h"
#include "quorvel/pyast/parser.h"
#include "testpaths.h"

#include <gtest/gtest.h>

namespace {

using quorvel::core::Json;

struct Case {
  const char* source;
  std::set<std::string> unused;
};

// Each condition of the judgement, one case at a time.
const std::vector<Case> UNUSED_CASES = {
    {"import sympy as sp\n", {"sympy"}},
    {"import sympy as sp\nimport yaml as y\nimport numpy as np\n", {"sympy", "yaml"}},
    {"import sympy\n", {}},
    {"import sympy as sp\nsp.symbols('x')\n", {}},
    {"import sympy as sp\nimport sympy\n", {}},
    {"import sympy as sp\nfrom sympy import x\n", {}},
    {"import sympy.abc as sp\n", {}},
    {"try:\n    import sympy as sp\nexcept ImportError:\n    pass\n", {}},
    {"with open('x'):\n    import sympy as sp\n", {}},
    {"import sympy as sp\ndef f(sp):\n    pass\n", {}},
    {"import sympy as sp\nf(sp=1)\n", {}},
    {"import sympy as sp\nx.sp\n", {}},
    {"import sympy as sp\ndef f():\n    global sp\n", {}},
    {"import sympy as sp\nclass sp:\n    pass\n", {}},
    {"import sympy as sp\ntry:\n    pass\nexcept E as sp:\n    pass\n", {}},
    {"import sympy as sp\nmatch x:\n    case [*sp]:\n        pass\n", {}},
    {"import sympy as sp\nmatch x:\n    case {**sp}:\n        pass\n", {}},
    {"import sympy as sp\nimport os as sp\n", {"sympy"}},
    {"import sympy as sp\nprint('sympy.core')\n", {}},
    {"import sympy as sp\nprint('sp')\n", {}},
    {"import sympy as sp\nprint('sympyx')\n", {"sympy"}},
    {"import sympy as sp\neval('1')\n", {}},
    {"import sympy as sp\nx.__dict__\n", {}},
    {"import pandas as pd\n", {}},
    {"from . import sympy\nimport sympy as sp\n", {"sympy"}},
};

const std::vector<std::pair<const char*, bool>> REACHES_CASES = {
    {"import os\n", false},
    {"import __main__\n", true},
    {"import plot\n", true},
    {"import plot.sub\n", true},
    {"from plot import x\n", true},
    {"from . import plot\n", false},
    {"from inspect import stack\n", true},
    {"import inspect\ninspect.stack()\n", true},
    {"if __name__ == '__main__':\n    pass\n", false},
    {"if '__main__' != __name__:\n    pass\n", false},
    {"x = '__main__'\n", true},
    {"x = 'plot'\n", true},
    {"sys._getframe(1)\n", true},
    {"f_back\n", true},
    {"frame.f_globals\n", true},
    {"__main__\n", true},
};

TEST(UnusedImports, EveryConditionAndTheWorkersCopyAgree) {
  Json sources = Json::array();
  for (const auto& c : UNUSED_CASES) {
    auto parsed = quorvel::pyast::parse_text(c.source);
    ASSERT_TRUE(parsed.ok()) << c.source;
    EXPECT_EQ(quorvel::unusedimports::unused_imports(parsed.tree->root), c.unused) << c.source;
    sources.push_back(c.source);
  }
  Json reach = Json::array();
  for (const auto& [source, want] : REACHES_CASES) {
    auto parsed = quorvel::pyast::parse_text(source);
    ASSERT_TRUE(parsed.ok()) << source;
    EXPECT_EQ(quorvel::unusedimports::reaches_main(parsed.tree->root, "plot"), want) << source;
    reach.push_back(source);
  }
  // The worker judges with its own copy; both must say the same.
  quorvel::core::SpawnOptions o;
  o.argv = {QUORVEL_TEST_PYTHON, "-I", "-B", "-c",
            "import ast, json, sys\n"
            "sys.path.insert(0, sys.argv[1])\n"
            "import unusedimports as u\n"
            "cases = json.loads(sys.stdin.read())\n"
            "print(json.dumps([[sorted(u.unused_imports(ast.parse(s))) for s in cases[0]],\n"
            "                  [u.reaches_main(ast.parse(s), 'plot') for s in cases[1]]]))\n",
            std::string(QUORVEL_SOURCE_DIR) + "/worker"};
  const auto r = quorvel::core::run_process(o, std::chrono::seconds(60), Json::array({sources, reach}).dump());
  ASSERT_EQ(r.status, 0) << r.err;
  const Json worker = Json::parse(r.out);
  for (size_t k = 0; k < UNUSED_CASES.size(); ++k) {
    const std::set<std::string> got(worker[0][k].begin(), worker[0][k].end());
    EXPECT_EQ(got, UNUSED_CASES[k].unused) << "worker: " << UNUSED_CASES[k].source;
  }
  for (size_t k = 0; k < REACHES_CASES.size(); ++k)
    EXPECT_EQ(worker[1][k].get<bool>(), REACHES_CASES[k].second) << "worker: " << REACHES_CASES[k].first;
}

}  // namespace
