// Drives a fuzz target's entry without libFuzzer: every seed of its corpus,
// then inputs mutated from the seeds by a fixed pseudo-random sequence, so
// that an ordinary build and the test suite run the same entry on the same
// inputs every time. A crash, an abort or an exception that escapes the
// entry fails the run; the input is written to a file first so that it can
// be replayed by hand.
//   <target>_replay CORPUS_DIR [ROUNDS] [SEED]
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

const char* const TOKENS[] = {"[", "]", "{", "}", "\"", "\\u", "\\ud800", ",", ":", "null", "true", "-0", "1e999",
                              "18446744073709551616", "NaN", "\xff", "\xc3", "\x00", "<", "&", "%", "../", "$", "\\"};

std::string mutate(const std::vector<std::string>& seeds, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  std::string s = seeds[pick(seeds.size())];
  const int edits = 1 + static_cast<int>(pick(8));
  for (int e = 0; e < edits; ++e) {
    const size_t at = pick(s.size() + 1);
    switch (pick(7)) {
      case 0:  // flip bits of one byte
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:  // drop a range
        s.erase(at, pick(std::min<size_t>(s.size() - at + 1, 64)));
        break;
      case 2:  // insert a token
        s.insert(at, TOKENS[pick(std::size(TOKENS))]);
        break;
      case 3: {  // repeat a range
        const size_t len = pick(std::min<size_t>(s.size() - at + 1, 32));
        const std::string chunk = s.substr(at, len);
        for (size_t r = pick(16); r > 0; --r) s.insert(at, chunk);
        break;
      }
      case 4: {  // splice the tail of another seed
        const std::string& other = seeds[pick(seeds.size())];
        s = s.substr(0, at) + other.substr(pick(other.size() + 1));
        break;
      }
      case 5:  // cut short
        s.resize(at);
        break;
      default:  // random bytes
        for (size_t r = 1 + pick(8); r > 0; --r) s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)), static_cast<char>(rng()));
        break;
    }
    if (s.size() > (1u << 20)) s.resize(1u << 20);
  }
  return s;
}

int run_one(const std::string& input, const std::filesystem::path& last) {
  std::ofstream(last, std::ios::binary | std::ios::trunc) << input;
  try {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  } catch (const std::exception& e) {
    std::cerr << "an exception escaped the entry: " << e.what() << "\n(input kept in " << last << ")\n";
    return 1;
  } catch (...) {
    std::cerr << "an exception escaped the entry\n(input kept in " << last << ")\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " CORPUS_DIR [ROUNDS] [SEED]\n";
    return 2;
  }
  namespace fs = std::filesystem;
  const long rounds = argc > 2 ? std::stol(argv[2]) : 2000;
  std::mt19937_64 rng(argc > 3 ? std::stoull(argv[3]) : 20261217u);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(argv[1]))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> seeds;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (seeds.empty()) {
    std::cerr << "no seeds in " << argv[1] << "\n";
    return 2;
  }
  // Named by the process, so that two runs side by side keep their own.
  const fs::path last = fs::temp_directory_path() /
                        (fs::path(argv[0]).filename().string() + "." + std::to_string(::getpid()) + ".last-input");
  for (const auto& s : seeds)
    if (run_one(s, last)) return 1;
  for (long i = 0; i < rounds; ++i)
    if (run_one(mutate(seeds, rng), last)) return 1;
  fs::remove(last);
  std::cout << seeds.size() << " seeds and " << rounds << " mutated inputs passed\n";
  return 0;
}
