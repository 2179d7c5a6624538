// Benchmark of bench/problemreport.sh: the detail scrubber over 16 MiB of
// engine log text and over 1 MiB of hostile text (unclosed quotes, long
// base64 runs, many keys on one line, armour markers without an end), and
// the fit of a send bundle whose detail starts near 70 MiB, each printed as
// a rate and as ratios to the plain log's rate in one run.
#include "quorvel/diag/diagdetail.h"
#include "quorvel/diag/diagnostics.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

using namespace quorvel;

namespace {

// The steady clock is used because it never jumps when the system time is changed.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Repeats the five sample entries until the size is reached, then cuts to exactly that many bytes,
// so the text can end in the middle of a line or of a UTF-8 character.
std::string log_text(size_t bytes) {
  std::string out;
  const char* lines[] = {
      "2026-01-02 03:04:05,678 INFO quorvel.access: GET /api/engine/render?pj=7f67fac3f5d9 200\n",
      "2026-01-02 03:04:05,679 ERROR quorvel.render: 渲染失败（script_error）: fig: RuntimeError: cannot read "
      "/home/alice/lab/rows.csv api_key=sk-live-TESTKEY123456789\n",
      "Traceback (most recent call last):\n  File \"/home/alice/p/fig.py\", line 3, in <module>\n    main()\n",
      "2026-01-02 03:04:06,000 WARNING quorvel.pool: worker 退出 (code 1) Authorization: Bearer abcdefghijklmnop\n",
      "2026-01-02 03:04:06,100 INFO quorvel.pool: token_count=40 max_tokens=4096 https://bob:pw@host.example/x\n",
  };
  for (size_t i = 0; out.size() < bytes; ++i) out += lines[i % 5];
  out.resize(bytes);
  return out;
}

// The six patterns take turns, and one full turn adds 114044 bytes, so 1 MiB holds a little over
// nine turns. The fixed seed gives the same text on every run, which keeps rates comparable
// between runs.
std::string hostile_text(size_t bytes) {
  std::string out;
  std::mt19937 rng(7);
  const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int part = 0;
  while (out.size() < bytes) {
    switch (part++ % 6) {
      case 0:
        for (int k = 0; k < 2000; ++k) out += "token=null ";
        break;
      case 1:
        for (int k = 0; k < 20000; ++k) out += b64[rng() % 64];
        out += "\n";
        break;
      case 2:
        for (int k = 0; k < 5000; ++k) out += "eyJ";
        out += "\n";
        break;
      case 3:
        for (int k = 0; k < 3000; ++k) out += "a://b ";
        out += "\n-----BEGIN X-----\n";
        break;
      case 4:
        for (int k = 0; k < 3000; ++k) out += "x = \"' ( [ { ";
        out += "\n";
        break;
      case 5:
        // No newline follows, so the open quote runs straight into the keys of the next turn.
        out += "secret: \"never closed ";
        break;
    }
  }
  out.resize(bytes);
  return out;
}

// The rate counts input bytes, not output: 16 MiB over 3 rounds in 2 seconds gives 24 MiB/s.
// Summing the result sizes and testing the sum keeps the scrubbing from being removed as unused
// work.
double scrub_rate(const diagdetail::Scrubber& s, const std::string& text, int rounds) {
  auto t0 = std::chrono::steady_clock::now();
  size_t sink = 0;
  for (int r = 0; r < rounds; ++r) sink += s.text(diagdetail::strip_source_lines(text)).size();
  const double secs = seconds_since(t0);
  if (sink == 0) std::printf("(empty)\n");
  return static_cast<double>(text.size()) * rounds / 1048576.0 / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  diagdetail::Scrubber::Identity id;
  // These match the home path in the sample log lines, so the identity rules have something to
  // find.
  id.homes = {"/home/alice"};
  id.users = {"alice"};
  const diagdetail::Scrubber scrubber(id, false);

  const std::string log = log_text(16u << 20);
  const std::string hostile = hostile_text(1u << 20);
  const double log_rate = scrub_rate(scrubber, log, rounds);
  // The hostile text is a sixteenth of the log's size, so it gets more rounds to give a time long
  // enough to measure.
  const double hostile_rate = scrub_rate(scrubber, hostile, rounds * 4);
  std::printf("scrub 16 MiB log:        %8.1f MiB/s\n", log_rate);
  std::printf("scrub 1 MiB hostile:     %8.1f MiB/s  (%.2f of the log's rate per byte)\n", hostile_rate,
              hostile_rate / log_rate);

  // A detail near 70 MiB of hardly compressible bytes over every category.
  std::mt19937 rng(11);
  // Random bytes barely deflate, so the bundle stays about as large as its input and the fit has
  // real cutting to do.
  auto noise = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  std::vector<diagdetail::Item> items;
  size_t total = 0;
  for (const auto& cat : diagdetail::CATEGORIES) {
    diagdetail::Item i;
    i.kind = cat.kind;
    i.path = cat.container ? "member.bin" : cat.entry;
    // The 12 MiB cap lowers only the two kinds with a 16 MiB quota. With their second members
    // added below, the total comes to about 67.2 MiB.
    const size_t n = std::min<size_t>(cat.quota, 12u << 20);
    i.data = noise(n);
    total += n;
    // The shrinker owns a copy of the data, because it is called from inside the fit. The 64 bytes
    // held back leave room for the marker that tail_cut puts in front.
    i.shrink = [data = i.data](size_t cap) -> std::optional<std::string> {
      return diagdetail::tail_cut(data, cap > 64 ? cap - 64 : cap);
    };
    items.push_back(i);
    if (cat.kind == "source" || cat.kind == "crash_reports") {
      // The same bytes under a second name still do not compress away, since deflate looks back
      // only 32 KiB.
      i.path = "member-2.bin";
      items.push_back(i);
      total += n;
    }
  }
  diagnostics::BundleArgs args;
  int builds = 0;
  double build_secs = 0;
  // Runs the whole path from kept items to finished bundle on each call and times it, so the share
  // of the fit spent outside of builds can be told apart.
  const diagdetail::BuildFn build = [&](const std::vector<diagdetail::Item>& kept, const core::Json& truncated) {
    auto t = std::chrono::steady_clock::now();
    args.detail = diagnostics::DetailPayload{diagdetail::entries(kept), diagdetail::options_of(kept), truncated};
    std::string b = diagdetail::ratio_safe(diagnostics::build_bundle(args));
    build_secs += seconds_since(t);
    ++builds;
    return b;
  };
  auto t0 = std::chrono::steady_clock::now();
  auto fitted = diagdetail::fit(items, build);
  const double fit_secs = seconds_since(t0);
  std::printf("fit from %.1f MiB:  %d builds, %.2f s, bundle %.1f MiB (limit %.1f MiB), %.2f of the time in builds\n",
              total / 1048576.0, builds, fit_secs, fitted.bundle.size() / 1048576.0,
              (diagdetail::SEND_LIMIT - diagdetail::FIT_SLACK) / 1048576.0, build_secs / fit_secs);
  // Fit always builds at least once, so the division is defined. With a log rate of 40 MiB/s the
  // 16 MiB scrub takes 0.4 s; a fit of 2 s in 4 builds then prints 1.25.
  std::printf("fit per build vs scrub of 16 MiB: %.2f\n", (fit_secs / builds) / (16.0 / log_rate));
  return 0;
}
