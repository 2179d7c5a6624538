// pyast-dump FILE: the file's tree in the text form of
// `ast.dump(ast.parse(open(FILE, "rb").read()), include_attributes=True)`,
// or the refusal as "SyntaxError: MESSAGE (line N)" with exit status 1.
#include "quorvel/pyast/decode.h"
#include "core/programoutput.h"
#include "quorvel/pyast/dump.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

// The exit status tells the cases apart: 2 for a wrong argument count or an unreadable file, 1 for
// refused source, 0 for a printed tree.
static int run_program(int argc, char** argv) {
  using namespace quorvel::pyast;
  if (argc != 2) {
    std::fprintf(stderr, "usage: pyast-dump FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "pyast-dump: cannot read %s\n", argv[1]);
    return 2;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  ParseResult r = parse_source(bytes);
  // A refusal goes to stdout like a tree would, so a reader of the output must look at the status
  // or the prefix. Only the SyntaxError form carries a line number.
  if (!r.ok()) {
    const Refusal& f = r.refusal;
    if (f.kind == RefusalKind::Value) std::printf("ValueError: %s\n", f.message.c_str());
    else if (f.kind == RefusalKind::Depth) std::printf("RecursionError: %s\n", f.message.c_str());
    else std::printf("SyntaxError: %s (line %d)\n", f.message.c_str(), f.lineno);
    return 1;
  }
  std::string out = dump(r.tree->root);
  out += '\n';
  // Written by length, so a NUL in the dump would not cut it short.
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int main(int argc, char** argv) {
  return quorvel::core::status_after_output(run_program(argc, argv), "pyast-dump");
}
