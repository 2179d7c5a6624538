#include "quorvel/workers/runs/syncnoise.h"

#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/sysprobe.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <system_error>

namespace quorvel::syncnoise {

const std::vector<std::string> EXACT_NAMES = {
    "icon\r",          ".apdisk",           ".dropbox",          ".trashes",
    ".ds_store",       ".stfolder",         ".stignore",         "thumbs.db",
    ".fseventsd",      ".localized",        ".stversions",       "desktop.ini",
    ".dropbox.attr",   ".dropbox.cache",    ".dropbox.device",   ".spotlight-v100",
    ".temporaryitems", ".tmp.driveupload",  ".tmp.drivedownload", ".documentrevisions-v100",
    ".849c9593-d756-4e56-8d6e-42412f2a707b",
};

const std::vector<std::string> PATTERNS = {
    "._*",         "~$*",           ".~lock.*#",     "~*.tmp",
    "*.icloud",    ".icloud",       ".syncthing.*.tmp", ".nutstore*",
    "*-nsconflict*", "*-冲突*",     "* (conflicted copy*)*", "* (case conflict*)*",
    "*.sb-????????-??????",
};

const std::vector<std::string> SYNC_FOLDER_NAMES = {
    "dropbox", "nutstore", "onedrive", "clouddocs", "坚果云", "icloud drive", "nutstore files", "mobile documents",
};

std::string fold(std::string_view name) {
  icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  s.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  s.toUTF8String(out);
  return out;
}

namespace {

std::u32string code_points(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    long cp = core::decode_utf8(s, i, true);
    if (cp < 0) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(static_cast<char32_t>(cp));
    }
  }
  return out;
}

// A bracket set starting at p[i] == '['; sets `end` past the closing
// bracket. Without one the bracket is an ordinary character (end = 0).
bool set_matches(const std::u32string& p, size_t i, char32_t c, size_t& end) {
  size_t j = i + 1;
  bool negate = false;
  if (j < p.size() && (p[j] == U'!' || p[j] == U'^')) {
    negate = true;
    ++j;
  }
  bool hit = false;
  bool first = true;
  while (j < p.size() && (first || p[j] != U']')) {
    first = false;
    char32_t lo = p[j];
    if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
      if (lo <= c && c <= p[j + 2]) hit = true;
      j += 3;
    } else {
      if (c == lo) hit = true;
      ++j;
    }
  }
  if (j >= p.size()) {
    end = 0;
    return false;
  }
  end = j + 1;
  return hit != negate;
}

bool match_from(const std::u32string& p, size_t pi, const std::u32string& t, size_t ti) {
  while (pi < p.size()) {
    char32_t c = p[pi];
    if (c == U'*') {
      while (pi < p.size() && p[pi] == U'*') ++pi;
      if (pi == p.size()) return true;
      for (size_t k = ti; k <= t.size(); ++k)
        if (match_from(p, pi, t, k)) return true;
      return false;
    }
    if (ti >= t.size()) return false;
    if (c == U'?') {
      ++pi;
      ++ti;
      continue;
    }
    if (c == U'[') {
      size_t end = 0;
      bool ok = set_matches(p, pi, t[ti], end);
      if (end != 0) {
        if (!ok) return false;
        pi = end;
        ++ti;
        continue;
      }
    }
    if (c != t[ti]) return false;
    ++pi;
    ++ti;
  }
  return ti == t.size();
}

std::string home() {
  if (auto h = core::env_nonempty("HOME")) return *h;
  return "/";
}

bool is_macos() { return sysprobe::host_os() == "macos"; }
bool is_windows() { return sysprobe::host_os() == "windows"; }

// Case-normalised for the platform: folded where names fold.
std::string case_normal(const std::string& p) { return (is_windows() || is_macos()) ? fold(p) : p; }

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text) {
  return match_from(code_points(pattern), 0, code_points(text), 0);
}

bool is_sync_noise(std::string_view name) {
  std::string f = fold(name);
  if (core::contains(EXACT_NAMES, f)) return true;
  for (const auto& p : PATTERNS)
    if (wildcard_match(p, f)) return true;
  return false;
}

std::vector<fs::path> sync_roots() {
  std::vector<fs::path> out;
  fs::path h = home();
  auto add_existing = [&](const fs::path& p) {
    std::error_code ec;
    if (fs::exists(p, ec)) out.push_back(p);
  };
  for (const char* name : {"Nutstore Files", "Nutstore", "坚果云", "Dropbox", "OneDrive", "iCloudDrive"})
    add_existing(h / name);
  add_existing(h / "Library" / "Mobile Documents");
  for (const char* name : {"Google Drive", "My Drive", "Box", "Box Sync", "Sync", "Syncthing"}) add_existing(h / name);
  std::error_code ec;
  std::vector<fs::path> clouds;
  for (fs::directory_iterator it(h / "Library" / "CloudStorage", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) clouds.push_back(it->path());
  }
  std::sort(clouds.begin(), clouds.end());
  out.insert(out.end(), clouds.begin(), clouds.end());
  for (const char* var : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"})
    if (auto v = core::env_nonempty(var)) out.emplace_back(*v);
  return out;
}

bool in_sync_folder(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  const std::string rp = case_normal(real.string());
  for (const auto& root : sync_roots()) {
    std::error_code e2;
    fs::path rr = fs::canonical(root, e2);
    if (e2) continue;
    std::string r = case_normal(rr.string());
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    if (rp == r || (rp.size() > r.size() && rp.compare(0, r.size(), r) == 0 && rp[r.size()] == '/')) return true;
  }
  const bool mac = is_macos();
  for (const auto& part : real) {
    std::string c = fold(part.string());
    if (core::contains(SYNC_FOLDER_NAMES, c) || core::starts_with(c, "onedrive -")) return true;
    if (mac && c == "cloudstorage") return true;
  }
  return false;
}

}  // namespace quorvel::syncnoise
