#include "quorvel/rendercore/eps/epsfile.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace quorvel::rendercore::epsfile {

namespace {

constexpr std::streamoff CHUNK = 8192;

bool read_ends(const std::filesystem::path& path, std::string& head, std::string& tail) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  head.assign(CHUNK, '\0');
  in.read(head.data(), CHUNK);
  head.resize(static_cast<size_t>(in.gcount()));
  in.clear();
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size > CHUNK) {
    std::streamoff start = std::max(CHUNK, size - CHUNK);
    in.seekg(start);
    tail.assign(static_cast<size_t>(size - start), '\0');
    in.read(tail.data(), size - start);
    tail.resize(static_cast<size_t>(in.gcount()));
  }
  return true;
}

}  // namespace

bool is_eps(const std::filesystem::path& path) {
  std::string head, tail;
  return read_ends(path, head, tail) && head.rfind("%!PS-Adobe", 0) == 0;
}

std::optional<std::pair<double, double>> bounding_box_pt(const std::filesystem::path& path) {
  std::string head, tail;
  if (!read_ends(path, head, tail) || head.rfind("%!PS-Adobe", 0) != 0) return std::nullopt;
  static const std::regex re(R"(^%%(HiResBoundingBox|BoundingBox):\s*(-?[\d.]+)\s+(-?[\d.]+)\s+(-?[\d.]+)\s+(-?[\d.]+))");
  std::optional<std::pair<double, double>> plain;
  for (const std::string* part : {&head, &tail}) {
    std::istringstream lines(*part);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::smatch m;
      if (!std::regex_search(line, m, re)) continue;
      double v[4];
      try {
        for (int i = 0; i < 4; ++i) v[i] = std::stod(m[i + 2]);
      } catch (const std::exception&) {
        continue;
      }
      double w = v[2] - v[0], h = v[3] - v[1];
      if (!(w > 0) || !(h > 0)) continue;
      if (m[1] == "HiResBoundingBox") return std::make_pair(w, h);
      if (!plain) plain = std::make_pair(w, h);
    }
  }
  return plain;
}

}  // namespace quorvel::rendercore::epsfile
