/*
 * Turns the font files under the machine's font folders into picker rows. A scan walks the folders
 * and has faces_in parse each new or changed file through the big-endian readers below; the result
 * replaces files_ and goes to the cache file. snapshot reads files_, starts a scan on a thread
 * when the last one is too old, and folds the faces into one row per family. mu_ guards files_,
 * the scan state and the thread handle, but is not held while folders are walked or fonts parsed.
 * The process-wide catalog sits in a slot with a mutex of its own.
 */
#include "quorvel/rendercore/text/fontcatalog.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>

#include <iconv.h>
#include <pthread.h>

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/mappedfile.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/rendercore/text/fonts.h"
#include "quorvel/rendercore/text/userfonts.h"

namespace quorvel::rendercore::fontcatalog {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Steady time, so a change of the wall clock cannot make a catalog look fresh or stale. The values
// mean something only within this process, which is why the cache file holds none of them.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Reads big-endian: the bytes 12 34 (hex) give 0x1234. A read past the end throws, and the parsers
// rely on this instead of checking each offset; faces_in turns the throw into a skipped face.
uint16_t u16(std::string_view d, size_t o) {
  if (o + 2 > d.size()) throw std::out_of_range("truncated");
  return static_cast<uint16_t>((static_cast<uint8_t>(d[o]) << 8) | static_cast<uint8_t>(d[o + 1]));
}
uint32_t u32(std::string_view d, size_t o) { return (uint32_t(u16(d, o)) << 16) | u16(d, o + 2); }

// Offsets and lengths of the tables of one face.
std::map<std::string, std::pair<size_t, size_t>> table_dir(std::string_view d, int64_t index) {
  size_t base = 0;
  // A collection lists one 32-bit offset per face from byte 12 on, so face 2 has its offset at
  // byte 20. Only the directory is found through base: the table offsets inside it count from the
  // start of the file.
  if (d.substr(0, 4) == "ttcf") base = u32(d, 12 + 4 * static_cast<size_t>(index));
  uint16_t n = u16(d, base + 4);
  std::map<std::string, std::pair<size_t, size_t>> out;
  for (uint16_t i = 0; i < n; ++i) {
    size_t rec = base + 12 + 16 * size_t(i);
    if (rec + 16 > d.size()) throw std::out_of_range("truncated");
    std::string tag(d.substr(rec, 4));
    size_t off = u32(d, rec + 8), len = u32(d, rec + 12);
    // A table that runs past the end of the file is left out, so callers see it as absent. A
    // listed table therefore lies wholly within the bytes, which generic_of needs for its
    // unchecked indexing.
    if (off + len > d.size()) continue;
    out[tag] = {off, len};
  }
  return out;
}

// The zero bytes go first, since one at either end would otherwise shield the spaces behind it
// from the trim.
std::string strip(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
  return core::trim(s);
}

// Decodes to UTF-8 and returns an empty string when iconv does not know the charset; chinese_name
// then passes that name over.
std::string convert(std::string_view bytes, const char* from) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return "";
  // Four output bytes for each input byte leave room for the worst case here, where each input
  // byte turns into a three-byte replacement character.
  std::string in(bytes), out(in.size() * 4 + 16, '\0');
  char* ip = in.data();
  size_t il = in.size();
  char* op = out.data();
  size_t ol = out.size();
  while (il > 0) {
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) {
      if (errno == E2BIG) break;
      // An undecodable byte becomes a replacement character.
      ++ip;
      --il;
      if (ol >= 3) {
        std::memcpy(op, "\xEF\xBF\xBD", 3);
        op += 3;
        ol -= 3;
      }
    }
  }
  iconv_close(cd);
  // ol is what remains unused of the buffer, so this cuts the text to the bytes written.
  out.resize(out.size() - ol);
  return out;
}

// Collects the family names (name ID 1) by language, then returns the first one that is not blank
// in a fixed order of languages. Of several records for one language the last one read wins,
// whichever platform it came from.
std::optional<std::string> chinese_name(std::string_view d, const std::pair<size_t, size_t>& name) {
  std::map<int, std::string> by_lang;
  size_t base = name.first;
  uint16_t count = u16(d, base + 2), storage = u16(d, base + 4);
  for (uint16_t i = 0; i < count; ++i) {
    size_t r = base + 6 + 12 * size_t(i);
    uint16_t platform = u16(d, r), encoding = u16(d, r + 2), lang = u16(d, r + 4), name_id = u16(d, r + 6);
    uint16_t len = u16(d, r + 8), off = u16(d, r + 10);
    if (name_id != 1) continue;
    // String offsets count from the storage area, itself given from the start of the name table. A
    // string that runs past the file is skipped, but a cut-off record makes u16 throw, and the
    // face is lost with it.
    size_t at = base + storage + off;
    if (at + len > d.size()) continue;
    std::string_view raw = d.substr(at, len);
    if (platform == 3 && (encoding == 0 || encoding == 1 || encoding == 10) &&
        (lang == 2052 || lang == 1028 || lang == 3076 || lang == 4100 || lang == 5124))
      by_lang[lang] = convert(raw, "UTF-16BE");
    else if (platform == 1 && lang == 33)
      by_lang[2052] = convert(raw, "GB18030");
    else if (platform == 1 && lang == 19)
      by_lang[1028] = convert(raw, "BIG5");
  }
  // The order of this list is the preference: with names under both 1028 and 2052, the one under
  // 2052 is returned. One that is blank after stripping gives way to the next.
  for (int lang : {2052, 1028, 3076, 4100, 5124}) {
    auto it = by_lang.find(lang);
    if (it != by_lang.end()) {
      std::string s = strip(it->second);
      if (!s.empty()) return s;
    }
  }
  return std::nullopt;
}

// Asks the most direct evidence first: the fixed-pitch field of post, then the PANOSE bytes of
// OS/2, then its family class. Nothing is returned when none of them decides.
std::optional<std::string> generic_of(std::string_view d, const std::map<std::string, std::pair<size_t, size_t>>& t) {
  auto post = t.find("post");
  if (post != t.end() && post->second.second >= 16 && u32(d, post->second.first + 12) != 0) return "monospace";
  auto os2 = t.find("OS/2");
  // The ten PANOSE bytes fill offsets 32 to 41, so a table of 42 bytes holds all that is read
  // below, the class byte at 30 included.
  if (os2 != t.end() && os2->second.second >= 42) {
    size_t p = os2->second.first + 32;
    uint8_t kind = static_cast<uint8_t>(d[p]), serif = static_cast<uint8_t>(d[p + 1]),
            proportion = static_cast<uint8_t>(d[p + 3]);
    // The proportion byte is tested before the serif style, so a monospaced face with serifs
    // counts as monospace. Serif style 11 gives sans-serif; 0 or 1 decides nothing and leaves the
    // choice to the family class.
    if (kind == 2) {
      if (proportion == 9) return "monospace";
      if (serif >= 2 && serif <= 10) return "serif";
      if (serif >= 11 && serif <= 15) return "sans-serif";
    }
    uint8_t cls = static_cast<uint8_t>(d[os2->second.first + 30]);
    if (cls == 1 || cls == 2 || cls == 3 || cls == 4 || cls == 5 || cls == 7) return "serif";
    if (cls == 8) return "sans-serif";
  }
  return std::nullopt;
}

// Reads one CFF INDEX at `p`; returns the offset after it and its first
// element's (start, end).
size_t cff_index(std::string_view d, size_t p, std::pair<size_t, size_t>* first) {
  uint16_t count = u16(d, p);
  // An empty INDEX is its count alone. `first` is left untouched, so the caller must have set it
  // beforehand.
  if (count == 0) return p + 2;
  uint8_t off_size = static_cast<uint8_t>(d.at(p + 2));
  if (off_size < 1 || off_size > 4) throw std::out_of_range("offSize");
  auto off = [&](size_t i) {
    size_t v = 0;
    for (uint8_t k = 0; k < off_size; ++k) v = (v << 8) | static_cast<uint8_t>(d.at(p + 3 + i * off_size + k));
    return v;
  };
  // Offsets in an INDEX start at 1, hence the final minus one. With p = 4, one element and
  // one-byte offsets, data is 4 + 3 + 2 - 1 = 8, and the first offset, 1, puts the element at byte
  // 9, right after the offset array.
  size_t data = p + 3 + (size_t(count) + 1) * off_size - 1;
  if (first) *first = {data + off(0), data + off(1)};
  return data + off(count);
}

// Whether the CFF table's Top DICT holds the ROS operator (a CID-keyed font).
bool cff_is_cid(std::string_view d, const std::pair<size_t, size_t>& cff) {
  // Truncated or malformed data ends in the handler below and counts as not CID-keyed, so faces_in
  // drops the face.
  try {
    std::string_view c = d.substr(cff.first, cff.second);
    // Byte 2 of the header gives the header's size, which is where the name INDEX begins; the Top
    // DICT INDEX follows directly after it.
    size_t p = static_cast<uint8_t>(c.at(2));
    p = cff_index(c, p, nullptr);  // names
    std::pair<size_t, size_t> top{0, 0};
    cff_index(c, p, &top);
    // Steps over each operand by its full length, because the bytes 12 30 inside a number would
    // otherwise pass for the ROS operator. If the Top DICT INDEX is empty, top stays {0, 0} and
    // the loop does not run.
    for (size_t i = top.first; i < top.second && i < c.size();) {
      uint8_t b = static_cast<uint8_t>(c[i]);
      if (b == 12) {
        if (i + 1 < c.size() && static_cast<uint8_t>(c[i + 1]) == 30) return true;
        i += 2;
      } else if (b <= 21) {
        ++i;
      } else if (b == 28) {
        i += 3;
      } else if (b == 29) {
        i += 5;
      } else if (b == 30) {
        ++i;
        // A real number is packed as half-bytes and ends at the first half-byte F: 1.5 is 1E 1A
        // 5F, so reading stops after 5F.
        while (i < c.size()) {
          uint8_t n = static_cast<uint8_t>(c[i++]);
          if ((n & 0x0F) == 0x0F || (n >> 4) == 0x0F) break;
        }
      } else if (b >= 32 && b <= 246) {
        ++i;
      } else if (b >= 247 && b <= 254) {
        i += 2;
      } else {
        ++i;
      }
    }
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace

// The position of each element is the format: from_json reads by index, and the cache file keeps
// these rows between runs. A change of order or length needs a new CATALOG_SCHEMA, or old rows
// would be misread or dropped.
Json Face::to_json() const {
  return Json::array({family, zh ? Json(*zh) : Json(nullptr), sha256, face, bold, italic, cjk,
                      generic ? Json(*generic) : Json(nullptr)});
}

std::optional<Face> Face::from_json(const Json& r) {
  // The required elements must have the right type or the row is refused. Elements 1 and 7 are
  // optional, and anything but a string there reads as absent.
  if (!r.is_array() || r.size() != 8 || !r[0].is_string() || !r[2].is_string() || !r[3].is_number_integer() ||
      !r[4].is_boolean() || !r[5].is_boolean() || !r[6].is_boolean())
    return std::nullopt;
  Face f;
  f.family = r[0].get<std::string>();
  if (r[1].is_string()) f.zh = r[1].get<std::string>();
  f.sha256 = r[2].get<std::string>();
  f.face = r[3].get<int64_t>();
  f.bold = r[4].get<bool>();
  f.italic = r[5].get<bool>();
  f.cjk = r[6].get<bool>();
  if (r[7].is_string()) f.generic = r[7].get<std::string>();
  return f;
}

std::vector<Face> faces_in(const fs::path& path, std::string_view bytes, const std::string& sha256) {
  std::vector<Face> out;
  uint32_t count = 1;
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "ttcf") count = u32(bytes, 8);
  // The face count comes from the file itself, so the cap bounds the work a damaged header can ask
  // for. The try is inside the loop so that one unreadable face does not cost the others in its
  // collection.
  for (uint32_t i = 0; i < count && i < 1024; ++i) {
    try {
      fonts::SfntInfo info = fonts::read_sfnt(path, i, bytes);
      auto kind = fonts::font_kind(info.tables);
      if (!kind || info.cmap.size() == 0 || userfonts::embedding_refusal(info.fs_type)) continue;
      auto tables = table_dir(bytes, i);
      if (*kind == "cff-cid") {
        auto cff = tables.find("CFF ");
        if (cff == tables.end() || !cff_is_cid(bytes, cff->second)) continue;
      }
      std::string family = strip(info.family_name);
      // Families without a name, or with one that begins with a dot, are not listed.
      if (family.empty() || family[0] == '.') continue;
      Face f;
      f.family = family;
      f.sha256 = sha256;
      f.face = i;
      // Either table may set a style: fs_selection 0x21 gives bold and italic at once, and so does
      // mac_style 0x03.
      f.bold = (info.fs_selection & 0x20) || (info.mac_style & 0x01);
      f.italic = (info.fs_selection & 0x01) || (info.mac_style & 0x02);
      // One missing probe character is enough to make this false.
      f.cjk = std::all_of(CJK_PROBE.begin(), CJK_PROBE.end(), [&](char32_t cp) { return info.cmap.covers(cp); });
      auto name = tables.find("name");
      if (name != tables.end()) f.zh = chinese_name(bytes, name->second);
      f.generic = generic_of(bytes, tables);
      out.push_back(std::move(f));
    } catch (const std::exception&) {
      // A face that cannot be read is simply not offered.
    }
  }
  return out;
}

Json builtin_rows() {
  static const std::map<std::string, std::string> NAMES = {
      {"serif", "Liberation Serif"}, {"sans-serif", "Liberation Sans"}, {"monospace", "Liberation Mono"}};
  fonts::Allowlist al = fonts::load_allowlist();
  Json rows = Json::object();
  for (const char* fam : {"serif", "sans-serif", "monospace"}) {
    Json faces = Json::array();
    for (const auto& f : al.faces)
      if (f.family == fam)
        faces.push_back(Json{{"sha256", f.sha256}, {"face", 0}, {"bold", f.bold}, {"italic", f.italic}});
    // A family without approved faces gets no row at all, so a reader must not count on all three
    // keys.
    if (!faces.empty()) rows[fam] = Json{{"name", NAMES.at(fam)}, {"faces", faces}};
  }
  return rows;
}

FontCatalog::FontCatalog(CatalogOptions options) : opt_(std::move(options)) {}

FontCatalog::~FontCatalog() {
  // Set before mu_ is taken: a snapshot that gets the lock after this block sees the flag and
  // starts no new thread, so the handle moved out here is the last one.
  stopping_ = true;
  std::thread scanner;
  {
    std::lock_guard<std::mutex> g(mu_);
    scanner = std::move(scanner_);
  }
  // The scan takes mu_ on its way out, so it is waited for without it.
  if (scanner.joinable()) {
    // A thread that joins itself fails with an exception, which must not leave a destructor.
    if (scanner.get_id() == std::this_thread::get_id()) scanner.detach();
    else scanner.join();
  }
}

bool FontCatalog::scanning() const {
  std::lock_guard<std::mutex> g(mu_);
  return scanning_;
}

void FontCatalog::load_cache_locked() {
  if (cache_read_) return;
  // Set before the read is tried, so a missing or bad file is not read again at each snapshot. It
  // also keeps the entries from being appended to files_ twice. The caller holds mu_.
  cache_read_ = true;
  if (!opt_.cache_file) return;
  auto text = atomicio::try_read_file(*opt_.cache_file);
  if (!text) return;
  auto doc = core::try_parse_json(*text);
  if (!doc || !doc->is_object() || !doc->contains("schema") || (*doc)["schema"] != CATALOG_SCHEMA ||
      !(*doc)["files"].is_object())
    return;
  for (auto& [path, v] : (*doc)["files"].items()) {
    if (!v.is_array() || v.size() != 3 || !v[0].is_number_integer() || !v[1].is_number_integer() || !v[2].is_array())
      continue;
    // last_scan_ stays unset here, so cached faces are shown at once while the first snapshot
    // still starts a scan.
    Entry e;
    e.size = v[0].template get<int64_t>();
    e.mtime_ns = v[1].template get<int64_t>();
    for (const auto& row : v[2])
      if (auto f = Face::from_json(row)) e.faces.push_back(*f);
    files_.emplace_back(path, std::move(e));
  }
}

void FontCatalog::write_cache_locked() {
  if (!opt_.cache_file) return;
  Json files = Json::object();
  for (const auto& [path, e] : files_) {
    Json faces = Json::array();
    for (const auto& f : e.faces) faces.push_back(f.to_json());
    // The same three elements, in the same order, that load_cache_locked checks for.
    files[path] = Json::array({e.size, e.mtime_ns, faces});
  }
  try {
    atomicio::write_json(*opt_.cache_file, Json{{"schema", CATALOG_SCHEMA}, {"files", files}});
  } catch (const std::exception&) {
    // The next scan writes again.
  }
}

void FontCatalog::scan() {
  std::map<std::string, Entry> previous;
  {
    std::lock_guard<std::mutex> g(mu_);
    load_cache_locked();
    // Works from a copy so that the walk below can run without mu_, leaving snapshots free to
    // answer meanwhile.
    for (const auto& [p, e] : files_) previous[p] = e;
  }
  std::vector<fs::path> roots = opt_.system_dirs ? opt_.system_dirs() : userfonts::system_font_dirs();
  if (opt_.hint_dirs)
    for (auto& h : opt_.hint_dirs()) roots.push_back(h);
  // A scan stopped before its end (the catalog is ending) keeps the map
  // and the cache file as they were: a part of the folders is no catalog.
  std::vector<std::pair<std::string, Entry>> found;
  std::set<std::string> seen;
  for (const auto& root : roots) {
    if (stopping_) return;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    for (const auto& file : userfonts::FontLocator::walk(root)) {
      if (stopping_) return;
      std::string key = file.string();
      // Paths are compared as text, so a folder reached through two roots is read once, while
      // links with different names each keep an entry; snapshot folds their faces together.
      if (!seen.insert(key).second) continue;
      struct stat st {};
      if (::stat(key.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      int64_t size = st.st_size;
      int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      if (static_cast<uint64_t>(size) > userfonts::MAX_FONT_BYTES) continue;
      auto prev = previous.find(key);
      // Same size and modification time: the old digest and faces are kept without opening the
      // file, and note_hash is not called. A file without usable faces has an entry too, so it is
      // not parsed again either.
      if (prev != previous.end() && prev->second.size == size && prev->second.mtime_ns == mtime) {
        found.emplace_back(key, prev->second);
        continue;
      }
      try {
        core::MappedFile mapped(file);
        std::string digest = core::sha256_hex(mapped.bytes());
        if (opt_.note_hash) opt_.note_hash(file, size, mtime, digest);
        // If mapping or parsing throws, no entry is stored, and the next scan tries the file
        // again.
        found.emplace_back(key, Entry{size, mtime, faces_in(file, mapped.bytes(), digest)});
      } catch (const std::exception&) {
      }
    }
  }
  if (stopping_) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The map, its time and the cache file change under one lock, so a snapshot sees either the
    // old catalog or the whole new one.
    files_ = std::move(found);
    last_scan_ = now_s();
    write_cache_locked();
  }
  if (opt_.note_hash) userfonts::default_locator().flush();
}

Json FontCatalog::snapshot() {
  std::vector<Face> faces;
  bool running;
  {
    std::lock_guard<std::mutex> g(mu_);
    load_cache_locked();
    bool stale = !last_scan_ || now_s() - *last_scan_ > RESCAN_AFTER_S;
    if (stale && !scanning_ && !stopping_) {
      // The last scan cleared scanning_ as its final step: what is left of
      // its thread is its return.
      if (scanner_.joinable()) scanner_.join();
      scanning_ = true;
      try {
        scanner_ = std::thread([this] {
          try {
            scan();
          } catch (...) {
          }
          // snapshot holds mu_ while it starts this thread, so this waits until scanning_ has been
          // set and the handle stored. The time is stamped even when the scan threw, so a failing
          // scan is retried after RESCAN_AFTER_S and not at every snapshot.
          std::lock_guard<std::mutex> g2(mu_);
          scanning_ = false;
          if (!last_scan_) last_scan_ = now_s();
          else last_scan_ = std::max(*last_scan_, now_s());
        });
        pthread_setname_np(scanner_.native_handle(), "font-catalog");
      } catch (const std::system_error&) {
        scanning_ = false;  // no thread to be had: the next snapshot tries again
      }
    }
    running = scanning_;
    // Copied under the lock; the rows are then built without it.
    for (const auto& [p, e] : files_)
      for (const auto& f : e.faces) faces.push_back(f);
  }
  fonts::Allowlist al = fonts::load_allowlist();
  std::set<std::string> approved;
  for (const auto& f : al.faces) approved.insert(f.sha256);
  std::vector<std::pair<std::string, Json>> rows;  // case-folded family → row
  std::set<std::string> keys;
  for (const auto& f : faces) {
    // Approved faces are left out here because builtin_rows lists them.
    if (approved.count(f.sha256)) continue;
    std::string folded = core::to_lower_ascii(f.family);
    // One face per family and style: a bold italic "DejaVu Sans" has the key "dejavu sans|bi". The
    // first in scan order wins, so system folders come before hint folders, and a later duplicate
    // adds nothing to the row, not even its hints.
    std::string key = folded + (f.bold ? "|b" : "|") + (f.italic ? "i" : "");
    if (!keys.insert(key).second) continue;
    auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == folded; });
    if (it == rows.end()) {
      rows.emplace_back(folded, Json{{"name", f.family}, {"zh", nullptr}, {"cjk", false}, {"generic", nullptr},
                                     {"faces", Json::array()}});
      it = rows.end() - 1;
    }
    Json& row = it->second;
    // The first listed face that has a Chinese name or a generic family supplies it for the whole
    // row, while a single face with cjk set is enough to mark the family.
    if (row["zh"].is_null() && f.zh && !f.zh->empty()) row["zh"] = *f.zh;
    if (f.cjk) row["cjk"] = true;
    if (row["generic"].is_null() && f.generic) row["generic"] = *f.generic;
    row["faces"].push_back(Json{{"sha256", f.sha256}, {"face", f.face}, {"bold", f.bold}, {"italic", f.italic}});
  }
  // Families with a Chinese name come first, and each group is ordered by its case-folded name.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    bool za = !a.second["zh"].is_null(), zb = !b.second["zh"].is_null();
    if (za != zb) return za;
    return a.first < b.first;
  });
  Json families = Json::array();
  for (auto& [k, r] : rows) families.push_back(std::move(r));
  return Json{{"state", running ? "scanning" : "ready"}, {"families", families}, {"builtin", builtin_rows()}};
}

namespace {

// Guards the slot, not the catalog in it, which has its own lock.
std::mutex g_default_mu;

// The process-wide catalog's slot, made after the process-wide locator its
// scan reports to. Statics end in the reverse order of their making, so at
// exit this slot ends first: its catalog's scan has stopped before the
// locator goes.
std::unique_ptr<FontCatalog>& default_slot() {
  static std::unique_ptr<FontCatalog> slot = [] {
    userfonts::default_locator();
    return std::unique_ptr<FontCatalog>();
  }();
  return slot;
}

}  // namespace

FontCatalog& default_catalog() {
  std::lock_guard<std::mutex> g(g_default_mu);
  auto& slot = default_slot();
  if (!slot) {
    CatalogOptions o;
    // Without a data folder the catalog still works, only with no cache file.
    try {
      o.cache_file = config::data_dir() / CATALOG_FILE;
    } catch (const std::exception&) {
    }
    o.hint_dirs = [] { return userfonts::default_locator().hint_dirs(); };
    o.note_hash = [](const fs::path& path, int64_t size, int64_t mtime, const std::string& digest) {
      userfonts::default_locator().note_hash(path, size, mtime, digest);
    };
    slot = std::make_unique<FontCatalog>(std::move(o));
  }
  return *slot;
}

void reset() {
  std::unique_ptr<FontCatalog> old;
  {
    std::lock_guard<std::mutex> g(g_default_mu);
    // Leaves the slot empty, so the next default_catalog call makes a new catalog. References
    // handed out earlier become invalid, so no caller may still be using one.
    old = std::move(default_slot());
  }
  // Its end waits for a scan it runs, outside the lock so that a snapshot
  // of the next catalog need not wait for it.
  old.reset();
}

}  // namespace quorvel::rendercore::fontcatalog
