// The differential test: our trees against CPython's own `ast.parse` on the
// Python standard library of this machine. By default a fixed sample of the
// corpus; QUORVEL_PYAST_FULL=1 runs every file. Reports the first differing node.
#include "core/process.h"
#include "testpaths.h"
#include "quorvel/pyast/decode.h"
#include "core/json.h"
#include "quorvel/pyast/dump.h"
#include "quorvel/pyast/unparse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvel::pyast {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings and bytes as they are on disk, since decoding is part of what is
// compared.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The innermost node around the first difference, with both texts there.
std::string describe_difference(const std::string& ours, const std::string& theirs) {
  // Ends as the length of the common prefix. If one text is a prefix of the other, k is the
  // shorter length.
  size_t k = 0;
  while (k < ours.size() && k < theirs.size() && ours[k] == theirs[k]) ++k;
  int depth = 0;
  size_t open = 0;
  // Walks back from the difference to the parenthesis still open there: a ')' on the way means one
  // more '(' to pass over. In "A(x=B(), y=1" with the difference at the 1, the pair of B cancels
  // out and the '(' of A is found. With no open one, open stays 0 and the name is empty.
  for (size_t j = k; j-- > 0;) {
    if (ours[j] == ')') ++depth;
    else if (ours[j] == '(') {
      if (depth == 0) { open = j; break; }
      --depth;
    }
  }
  size_t name_start = open;
  while (name_start > 0 && (std::isalnum(static_cast<unsigned char>(ours[name_start - 1])) || ours[name_start - 1] == '_'))
    --name_start;
  const size_t from = name_start;
  // Both texts are cut at the same offset, which lies in their common prefix, so substr is in
  // range for either. The cut runs 160 characters past the difference, at most 600 in all.
  auto cut = [&](const std::string& s) { return s.substr(from, std::min<size_t>(k - from + 160, 600)); };
  return "first difference in " + ours.substr(name_start, open - name_start) + " node\n  ours:    " + cut(ours) +
         "\n  CPython: " + cut(theirs);
}

std::vector<std::string> corpus_files(bool* skip) {
  // QUORVEL_PYAST_CORPUS names another folder of Python files to compare on.
  const char* corpus = std::getenv("QUORVEL_PYAST_CORPUS");
  const fs::path root = corpus && *corpus ? corpus : "/usr/lib/python3.11";
  // The flag tells a missing corpus or interpreter apart from a folder that holds no Python files,
  // for which the list is empty too.
  if (!fs::exists(root) || !fs::exists(QUORVEL_TEST_PYTHON)) { *skip = true; return {}; }
  std::vector<std::string> files;
  for (auto& e : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
    if (e.is_regular_file() && e.path().extension() == ".py" && (corpus || e.path().string().find("site-packages") == std::string::npos))
      files.push_back(e.path().string());
  }
  // Directory iteration has no defined order. Sorting makes the sample, which goes by index, the
  // same on each run over the same files.
  std::sort(files.begin(), files.end());
  const char* full = std::getenv("QUORVEL_PYAST_FULL");
  if (!(full && std::string(full) == "1")) {
    // Every fifth file, plus the largest few (which hold the most syntax).
    std::vector<std::string> sample;
    for (size_t i = 0; i < files.size(); i += 5) sample.push_back(files[i]);
    std::vector<std::string> by_size = files;
    std::sort(by_size.begin(), by_size.end(),
              [](const std::string& a, const std::string& b) { return fs::file_size(a) > fs::file_size(b); });
    // A large file whose index is a multiple of five is now in the sample twice. The duplicate
    // stays, and it counts in files.size().
    for (size_t i = 0; i < 8 && i < by_size.size(); ++i) sample.push_back(by_size[i]);
    files.swap(sample);
  }
  return files;
}

core::RunResult run_reference(const std::vector<std::string>& files, bool unparse) {
  std::string list;
  // The paths travel as one text, each ended by a newline, and not as arguments, so a long corpus
  // can't exceed the limit on a command line.
  for (auto& f : files) list += f + "\n";
  core::SpawnOptions so;
  so.argv = {QUORVEL_TEST_PYTHON, std::string(QUORVEL_SOURCE_DIR) + "/src/quorvel/pyast/difftest_ref.py"};
  if (unparse) so.argv.push_back("--unparse");
  return core::run_process(so, std::chrono::minutes(10), list);
}

TEST(PyastDifferential, StandardLibraryMatchesCPython) {
  bool skip = false;
  std::vector<std::string> files = corpus_files(&skip);
  if (skip) GTEST_SKIP() << "no Python 3.11 corpus here";
  core::RunResult rr = run_reference(files, false);
  ASSERT_TRUE(rr.started) << rr.start_error;
  ASSERT_EQ(rr.status, 0) << rr.err;

  std::istringstream in(rr.out);
  std::string line, path;
  int compared = 0, failures = 0;
  DumpOptions opt;
  opt.mask_fstring_parts = true;
  while (std::getline(in, line)) {
    // The output is read as pairs of lines: "=== " with a path, then the result for that path.
    // rfind with position 0 is a prefix test.
    if (line.rfind("=== ", 0) == 0) { path = line.substr(4); continue; }
    ParseResult r = parse_source(read_file(path));
    ++compared;
    if (line.rfind("OK ", 0) == 0) {
      if (!r.ok()) {
        ADD_FAILURE() << path << ": CPython parses it, we refuse: " << r.refusal.message << " (line " << r.refusal.lineno << ")";
        ++failures;
      } else {
        std::string ours = dump(r.tree->root, opt);
        // substr(3) drops the "OK " in front of the reference dump.
        if (ours != line.substr(3)) {
          ADD_FAILURE() << path << ": " << describe_difference(ours, line.substr(3));
          ++failures;
        }
      }
    } else if (r.ok()) {
      ADD_FAILURE() << path << ": CPython refuses it (" << line << "), we accept it";
      ++failures;
    }
    if (failures >= 10) break;
  }
  // Catches a reference run that printed fewer results than it was given files, which the loop
  // alone would take for success.
  EXPECT_EQ(compared, static_cast<int>(files.size()));
}

TEST(PyastDifferential, UnparseMatchesCPython) {
  bool skip = false;
  std::vector<std::string> files = corpus_files(&skip);
  if (skip) GTEST_SKIP() << "no Python 3.11 corpus here";
  core::RunResult rr = run_reference(files, true);
  ASSERT_TRUE(rr.started) << rr.start_error;
  ASSERT_EQ(rr.status, 0) << rr.err;
  std::istringstream in(rr.out);
  std::string line, path;
  int failures = 0;
  while (std::getline(in, line) && failures < 10) {
    if (line.rfind("=== ", 0) == 0) { path = line.substr(4); continue; }
    ParseResult r = parse_source(read_file(path));
    // Every file that gets a result line here must parse, even one that CPython can't unparse.
    ASSERT_TRUE(r.ok()) << path;
    std::string error;
    auto ours = unparse(r.tree->root, &error);
    if (line.rfind("OK ", 0) == 0) {
      // Unparsed source spans many lines, so it arrives as a JSON string, which keeps it on the
      // one line that getline reads.
      const std::string theirs = core::parse_json(line.substr(3)).get<std::string>();
      // An empty result means that unparse refused, with the reason in error.
      if (!ours) {
        ADD_FAILURE() << path << ": CPython unparses it, we refuse: " << error;
        ++failures;
      } else if (*ours != theirs) {
        size_t k = 0;
        while (k < ours->size() && k < theirs.size() && (*ours)[k] == theirs[k]) ++k;
        // Shows up to 200 characters before the difference: k = 1000 gives from = 800 and a window
        // up to 1100, while k = 50 starts at 0. As from never exceeds k, substr is in range for
        // both texts.
        const size_t from = k > 200 ? k - 200 : 0;
        ADD_FAILURE() << path << ": first difference at " << k << "\n  ours:    " << ours->substr(from, 300)
                      << "\n  CPython: " << theirs.substr(from, 300);
        ++failures;
      }
    } else if (ours) {
      ADD_FAILURE() << path << ": CPython refuses to unparse it (" << line << "), we do not";
      ++failures;
    }
  }
}

}  // namespace
}  // namespace quorvel::pyast
