/*
 * Serves the skill's Markdown text, read from disk on each call. read_guide finds the folder
 * through skill_dir, lists its sections, then loads SKILL.md or one listed section; failures come
 * back as an object with ok false and a code, not as exceptions.
 */
#include "quorvel_mcp/guide.h"

#include "core/atomicio.h"
#include "core/json.h"
#include "quorvel/base/locate.h"

#include <algorithm>
#include <filesystem>

namespace quorvel::mcp::guide {

namespace fs = std::filesystem;

std::optional<std::string> skill_dir() {
  // resources/skills/<SKILL_NAME>/SKILL.md
  static const char* const rel = "skills/quorvel-figure/SKILL.md";
  fs::path skill = locate::shipped_resource(rel);
  std::error_code ec;
  if (fs::is_regular_file(skill, ec)) return skill.parent_path().string();
  return std::nullopt;
}

// A missing or unreadable references folder gives an empty list. Sorting matters because directory
// order is unspecified.
std::vector<std::string> sections(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(fs::path(folder) / "references", ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code fe;
    std::string name = it->path().filename().string();
    // A name must be longer than its suffix, so a file called just ".md" is skipped.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0 && it->is_regular_file(fe))
      out.push_back(name.substr(0, name.size() - 3));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Json read_guide(const Json& section) {
  auto dir = skill_dir();
  if (!dir) return Json{{"ok", false}, {"code", ERR_UNAVAILABLE}, {"error", "这份 Quorvel 里没有技能文件。"}};
  auto names = sections(*dir);
  // A section that is not a string counts as empty and selects SKILL.md.
  std::string want = section.is_string() ? section.get<std::string>() : std::string();
  fs::path file;
  std::string shown;
  if (want.empty()) {
    file = fs::path(*dir) / "SKILL.md";
    shown = "SKILL";
  } else {
    // "layout.md" and "layout" ask for the same section.
    if (want.size() > 3 && want.compare(want.size() - 3, 3, ".md") == 0) want.resize(want.size() - 3);
    // Only a listed name selects a file: no path is ever built from the argument.
    if (std::find(names.begin(), names.end(), want) == names.end()) {
      std::string joined;
      for (size_t i = 0; i < names.size(); ++i) joined += (i ? "、" : "") + names[i];
      return Json{{"ok", false}, {"code", ERR_SECTION}, {"error", "没有这一节。可选：" + joined}, {"sections", names}};
    }
    file = fs::path(*dir) / "references" / (want + ".md");
    shown = want;
  }
  // Text that is not valid UTF-8 is refused like an unreadable file, since it could not be
  // serialized as JSON.
  auto text = atomicio::try_read_file(file);
  if (!text || !core::is_valid_utf8(*text))
    return Json{{"ok", false}, {"code", ERR_UNAVAILABLE}, {"error", "技能文件读不出来。"}};
  return Json{{"ok", true}, {"section", shown}, {"text", *text}, {"sections", names}};
}

}  // namespace quorvel::mcp::guide
