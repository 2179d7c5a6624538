/*
 * Recovers the written order of a TOML table's keys by sorting them on the line, then the column,
 * where each key starts. Keys are copied but the nodes are borrowed, so the table must outlive the
 * result.
 */
#include "quorvel/depanalysis/tomlorder.h"

#include <algorithm>
#include <tuple>

namespace quorvel::tomlorder {

std::vector<std::pair<std::string, const toml::node*>> in_file_order(const toml::table& t) {
  std::vector<std::tuple<toml::source_position, std::string, const toml::node*>> rows;
  for (const auto& [k, v] : t) rows.emplace_back(k.source().begin, std::string(k.str()), &v);
  // Being stable, the sort leaves keys with equal positions in the table's own order.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    const auto& pa = std::get<0>(a);
    const auto& pb = std::get<0>(b);
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  std::vector<std::pair<std::string, const toml::node*>> out;
  for (auto& r : rows) out.emplace_back(std::get<1>(r), std::get<2>(r));
  return out;
}

}  // namespace quorvel::tomlorder
