// Walks, parent chains, tree equality, and bounded stack use.
#include "core/process.h"
#include "testpaths.h"
#include "quorvel/pyast/decode.h"
#include "quorvel/pyast/jsonform.h"
#include "quorvel/pyast/parser.h"
#include "quorvel/pyast/unparse.h"
#include "quorvel/pyast/walk.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>

namespace quorvel::pyast {
namespace {

// Gives a form like Name@2:4 for a node with a position and the bare kind name otherwise. The
// Python script below prints the same form, and the two have to stay alike.
std::string label(const Node* n) {
  std::string s = n->name();
  if (n->info().attrs != Attrs::None) s += "@" + std::to_string(n->lineno) + ":" + std::to_string(n->col_offset);
  return s;
}

TEST(PyastWalk, BreadthFirstIsAstWalkOrder) {
  if (!std::filesystem::exists(QUORVEL_TEST_PYTHON)) GTEST_SKIP();
  const std::string file = "/usr/lib/python3.11/argparse.py";
  if (!std::filesystem::exists(file)) GTEST_SKIP();
  core::SpawnOptions so;
  // The script's first pass collects the ids of f-string parts, which stay valid because t keeps
  // the nodes alive; the second prints one line per node. Its test for 'lineno' in n._attributes
  // is the counterpart of the attrs check in label.
  so.argv = {QUORVEL_TEST_PYTHON, "-c",
             "import ast,sys\n"
             "t = ast.parse(open(sys.argv[1],'rb').read())\n"
             "parts = set()\n"
             "for n in ast.walk(t):\n"
             "  if isinstance(n, ast.JoinedStr): parts.update(id(v) for v in n.values)\n"
             "  if isinstance(n, ast.FormattedValue) and n.format_spec: parts.add(id(n.format_spec))\n"
             "for n in ast.walk(t):\n"
             "  pos = 'lineno' in n._attributes and id(n) not in parts\n"
             "  print(type(n).__name__ + ('@%d:%d' % (n.lineno, n.col_offset) if pos else ''))\n",
             file};
  core::RunResult rr = core::run_process(so, std::chrono::minutes(1));
  ASSERT_EQ(rr.status, 0) << rr.err;
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  ParseResult r = parse_source(ss.str());
  ASSERT_TRUE(r.ok());
  // f-string parts have other positions in 3.11: left out on both sides.
  std::set<const Node*> parts;
  walk_breadth_first(r.tree->root, [&](const Node* n) {
    if (n->kind == Kind::JoinedStr) for (const Node* v : n->list(JoinedStr_f::values)) parts.insert(v);
    if (n->kind == Kind::FormattedValue && n->node(FormattedValue_f::format_spec))
      parts.insert(n->node(FormattedValue_f::format_spec));
    return true;
  });
  std::vector<std::string> ours, theirs;
  walk_breadth_first(r.tree->root, [&](const Node* n) {
    // F-string parts are still compared by kind and by place in the walk; just their position is
    // dropped.
    ours.push_back(parts.count(n) ? n->name() : label(n));
    return true;
  });
  std::istringstream lines(rr.out);
  for (std::string line; std::getline(lines, line);) theirs.push_back(line);
  ASSERT_EQ(ours.size(), theirs.size());
  for (size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], theirs[i]) << "node " << i << " of the walk";
}

std::vector<std::string> source_order(const std::string& src, bool names_only = true) {
  ParseResult r = parse_text(src);
  EXPECT_TRUE(r.ok()) << src;
  std::vector<std::string> out;
  walk_source_order(r.tree->root, [&](const Node* n) {
    // The name is copied into a string of its own, as the tree is held by r, which ends with this
    // function.
    if (n->kind == Kind::Name) out.push_back(std::string(n->ident(Name_f::id)));
    else if (!names_only) out.push_back(n->name());
    return true;
  });
  return out;
}

TEST(PyastWalk, SourceOrderFollowsTheText) {
  using V = std::vector<std::string>;
  EXPECT_EQ(source_order("{a: b, **c, d: e}"), (V{"a", "b", "c", "d", "e"}));
  // Field order would give t, x, y here, as the test is the first field of a conditional
  // expression.
  EXPECT_EQ(source_order("x if t else y"), (V{"x", "t", "y"}));
  // A Call lists args before keywords, so field order would give f, b, a; in the text k=a starts
  // at column 2 and *b at column 7.
  EXPECT_EQ(source_order("f(k=a, *b)"), (V{"f", "a", "b"}));
  // p is an argument and not a Name, so just its default q shows up. In field order the decorators
  // come after the body.
  EXPECT_EQ(source_order("@d\ndef f(p=q) -> r: s"), (V{"d", "q", "r", "s"}));
  // The comprehension has no position of its own; it sorts by its earliest descendant, t, and so
  // lands after e.
  EXPECT_EQ(source_order("[e for t in i if c]"), (V{"e", "t", "i", "c"}));
  EXPECT_EQ(source_order("class C(B, metaclass=M): x"), (V{"B", "M", "x"}));
  // Context and operator nodes are left out; a stop ends the walk.
  EXPECT_EQ(source_order("a + b", false), (V{"Module", "Expr", "BinOp", "a", "b"}));
  ParseResult r = parse_text("a; b; c");
  int seen = 0;
  // Nodes other than a Name go on without being counted. a makes seen 1 and the walk goes on; b
  // makes it 2, and 2 < 2 is false, so the walk stops before c.
  walk_source_order(r.tree->root, [&](const Node* n) { return n->kind != Kind::Name || ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

TEST(PyastWalk, ChainOfEnclosingNodesAndEquality) {
  ParseResult r = parse_text("def f():\n    return g(x)\n");
  const Node* target = nullptr;
  walk_breadth_first(r.tree->root, [&](const Node* n) {
    if (n->kind == Kind::Name && n->ident(Name_f::id) == "x") target = n;
    return true;
  });
  ASSERT_TRUE(target);
  Parents parents(r.tree->root);
  std::vector<std::string> kinds;
  for (const Node* p : parents.chain(target)) kinds.push_back(p->name());
  EXPECT_EQ(kinds, (std::vector<std::string>{"Call", "Return", "FunctionDef", "Module"}));

  // Positions do not count; anything else does.
  EXPECT_TRUE(equal_ignoring_positions(parse_text("f(x,  1)").tree->root, parse_text("f(x,\n 1)").tree->root));
  EXPECT_FALSE(equal_ignoring_positions(parse_text("f(x, 1)").tree->root, parse_text("f(x, 1.0)").tree->root));
  // The second call has one positional argument and one keyword, so the args lists already differ
  // in size.
  EXPECT_FALSE(equal_ignoring_positions(parse_text("f(x, 1)").tree->root, parse_text("f(x, y=1)").tree->root));
  // The u prefix is kept in the constant's kind field, which is absent for a plain string.
  EXPECT_FALSE(equal_ignoring_positions(parse_text("u'a'").tree->root, parse_text("'a'").tree->root));
  // The unparsed text reads back into an equal tree.
  ParseResult src = parse_text("async def f(a, /, *b, c=1, **d):\n    return [x async for x in y if await z]\n");
  EXPECT_TRUE(equal_ignoring_positions(parse_text(*unparse(src.tree->root)).tree->root, src.tree->root));
}

// The worst nesting the parser accepts, parsed on a thread with a 1 MiB
// stack: bounded depth means no overflow there either. (The address
// sanitizer's unoptimised frames are many times larger: 64 MiB there.)
TEST(PyastWalk, DeepNestingFitsASmallThreadStack) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t STACK = 64 << 20;
#else
  constexpr size_t STACK = 1 << 20;
#endif
  // pthread_create takes a plain function pointer, so the lambda cannot capture; its input and
  // results are static instead.
  static std::string deep;
  deep = std::string(190, '(') + "f'{" + std::string(2000, '-') + "x}'" + std::string(190, ')') + "\n";
  // The if at step i is indented by i spaces, so each one opens a block inside the one before; the
  // assignment at 90 spaces is the body of the last.
  for (int i = 0; i < 90; ++i) deep += std::string(i, ' ') + "if x:\n";
  deep += std::string(90, ' ') + "y = [" + std::string(100, '~') + "1]\n";
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, STACK);
  pthread_t th;
  static bool ok = false;
  static bool equal = false;
  ASSERT_EQ(pthread_create(&th, &attr, [](void*) -> void* {
              ParseResult r = parse_text(deep);
              ok = r.ok();
              if (ok) {
                std::string text = *unparse(r.tree->root);
                equal = equal_ignoring_positions(parse_text(text).tree->root, r.tree->root);
                std::string err;
                (void)err;
              }
              // 100000 signs have to be refused for their depth on this same small stack, and not
              // overflow it.
              ParseResult over = parse_text(std::string(100000, '-') + "x");
              ok = ok && over.refusal.kind == RefusalKind::Depth;
              return nullptr;
            }, nullptr), 0);
  // ok and equal are written by the thread, so they are read only after the join.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(equal);
}

}  // namespace
}  // namespace quorvel::pyast
