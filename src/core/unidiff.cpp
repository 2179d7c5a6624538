/*
 * Splits texts into lines, aligns two of them by a longest common subsequence, and builds both the
 * diff and the merge on that alignment. The diff walks the edit script and cuts it into hunks
 * around the changed entries. The merge aligns the base with each side separately, then steps
 * through all three texts at once, copying what both sides keep and settling each gap between.
 * Lines are views into the caller's texts, so no text is copied until output is appended.
 */
#include "core/unidiff.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quorvel::core {

namespace {

// Each line keeps its line feed, so "c" and "c\n" compare as different lines. "a\nb" gives "a\n"
// and "b"; an empty text gives no lines, and a final line feed adds no empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// One line of the edit script: ' ' kept, '-' removed, '+' added, with its
// index in the old (a) and new (b) text.
struct Op {
  char kind;
  // Both are set for every kind: a '+' carries the old line it stands before, a '-' the new one,
  // which lets a hunk take its start from whichever entry comes first.
  size_t a, b;
};

std::vector<Op> edit_script(const std::vector<std::string_view>& x, const std::vector<std::string_view>& y) {
  // Equal lines at both ends are set aside first, because the table below needs (n + 1) * (m + 1)
  // cells for what remains.
  size_t pre = 0;
  while (pre < x.size() && pre < y.size() && x[pre] == y[pre]) ++pre;
  size_t suf = 0;
  while (suf < x.size() - pre && suf < y.size() - pre && x[x.size() - 1 - suf] == y[y.size() - 1 - suf]) ++suf;
  const size_t n = x.size() - pre - suf, m = y.size() - pre - suf;
  // Longest common subsequence of the changed middle.
  std::vector<uint32_t> len((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t j) -> uint32_t& { return len[i * (m + 1) + j]; };
  // Filled from the end backwards, since a cell needs those below and to the right; the extra last
  // row and column stay 0.
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      at(i, j) = x[pre + i] == y[pre + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
  std::vector<Op> ops;
  for (size_t i = 0; i < pre; ++i) ops.push_back({' ', i, i});
  size_t i = 0, j = 0;
  // Ties go to '-', so a replaced line shows its removal before its addition.
  while (i < n || j < m) {
    if (i < n && j < m && x[pre + i] == y[pre + j]) {
      ops.push_back({' ', pre + i, pre + j});
      ++i, ++j;
    } else if (j < m && (i == n || at(i, j + 1) > at(i + 1, j))) {
      ops.push_back({'+', pre + i, pre + j});
      ++j;
    } else {
      ops.push_back({'-', pre + i, pre + j});
      ++i;
    }
  }
  for (size_t k = 0; k < suf; ++k) ops.push_back({' ', pre + n + k, pre + m + k});
  return ops;
}

// For each line of `x`, the line of `y` it stays as, or -1 where it goes.
std::vector<long> kept_as(const std::vector<std::string_view>& x, const std::vector<std::string_view>& y) {
  std::vector<long> out(x.size(), -1);
  for (const auto& op : edit_script(x, y))
    if (op.kind == ' ') out[op.a] = static_cast<long>(op.b);
  return out;
}

// A single line is written without its count, and an empty range names the line before it: (0, 0)
// gives "0,0", (4, 1) gives "5".
std::string range(size_t start, size_t length) {
  size_t beginning = start + 1;
  if (length == 1) return std::to_string(beginning);
  if (length == 0) --beginning;
  return std::to_string(beginning) + "," + std::to_string(length);
}

}  // namespace

std::string unified_diff(std::string_view before, std::string_view after, const std::string& from_label,
                         const std::string& to_label, int context) {
  const auto x = lines_of(before), y = lines_of(after);
  const auto ops = edit_script(x, y);
  std::vector<size_t> changed;
  for (size_t k = 0; k < ops.size(); ++k)
    if (ops[k].kind != ' ') changed.push_back(k);
  if (changed.empty()) return "";
  const size_t ctx = static_cast<size_t>(std::max(context, 0));
  std::string out = "--- " + from_label + "\n+++ " + to_label + "\n";
  size_t g = 0;
  while (g < changed.size()) {
    // Changes share a hunk while their context would touch or overlap: with a context of 3, up to
    // 6 kept lines may lie between them.
    size_t last = g;
    while (last + 1 < changed.size() && changed[last + 1] - changed[last] <= 2 * ctx + 1) ++last;
    const size_t lo = changed[g] >= ctx ? changed[g] - ctx : 0;
    const size_t hi = std::min(ops.size(), changed[last] + ctx + 1);
    size_t a0 = ops[lo].a, b0 = ops[lo].b, na = 0, nb = 0;
    for (size_t k = lo; k < hi; ++k) {
      if (ops[k].kind != '+') ++na;
      if (ops[k].kind != '-') ++nb;
    }
    out += "@@ -" + range(a0, na) + " +" + range(b0, nb) + " @@\n";
    for (size_t k = lo; k < hi; ++k) {
      const std::string_view line = ops[k].kind == '+' ? y[ops[k].b] : x[ops[k].a];
      out += ops[k].kind;
      out.append(line);
      if (line.empty() || line.back() != '\n') out += '\n';
    }
    g = last + 1;
  }
  return out;
}

std::optional<std::string> merge_lines(std::string_view base, std::string_view ours, std::string_view theirs) {
  const auto o = lines_of(base), a = lines_of(ours), b = lines_of(theirs);
  const auto in_a = kept_as(o, a), in_b = kept_as(o, b);
  auto same = [](const auto& x, size_t x0, size_t x1, const auto& y, size_t y0, size_t y1) {
    return x1 - x0 == y1 - y0 && std::equal(x.begin() + x0, x.begin() + x1, y.begin() + y0);
  };
  std::string out;
  auto append = [&](const std::vector<std::string_view>& lines, size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) out.append(lines[k]);
  };
  size_t i = 0, ia = 0, ib = 0;
  while (i < o.size() || ia < a.size() || ib < b.size()) {
    // Lines that all three keep, one after another.
    size_t k = 0;
    while (i + k < o.size() && in_a[i + k] == static_cast<long>(ia + k) && in_b[i + k] == static_cast<long>(ib + k)) ++k;
    if (k > 0) {
      append(o, i, i + k);
      i += k, ia += k, ib += k;
      continue;
    }
    // Up to the next line both keep: one side's change, both sides' same
    // change, or a conflict.
    size_t j = i;
    while (j < o.size() && (in_a[j] < 0 || in_b[j] < 0)) ++j;
    const size_t ea = j < o.size() ? static_cast<size_t>(in_a[j]) : a.size();
    const size_t eb = j < o.size() ? static_cast<size_t>(in_b[j]) : b.size();
    if (same(a, ia, ea, o, i, j)) append(b, ib, eb);
    else if (same(b, ib, eb, o, i, j) || same(a, ia, ea, b, ib, eb)) append(a, ia, ea);
    else return std::nullopt;
    i = j, ia = ea, ib = eb;
  }
  return out;
}

}  // namespace quorvel::core
