#include "quorvel/rendercore/pdfpagesize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/mappedfile.h"

namespace quorvel::rendercore::pdfpagesize {
namespace fs = std::filesystem;

namespace {

// Files up to this size are read whole; larger ones are mapped.
constexpr size_t READ_WHOLE_MAX_BYTES = 256u << 10;
// Limits past which a file is left to the render child.
constexpr int MAX_NESTING = 32;       // arrays and dictionaries within each other
constexpr int MAX_TREE_DEPTH = 32;    // page-tree levels, /Parent links
constexpr size_t MAX_OBJECTS = 1u << 22;
constexpr size_t STARTXREF_WINDOW = 1024;  // the tail in which `startxref` is looked for
constexpr size_t XREF_ENTRY_MIN_BYTES = 18;   // "0 0 n" entries are 20 bytes; a little slack

// One PDF object as far as page boxes need it: numbers keep their text, so
// that a box corner is read in single precision straight from it, as the
// rasteriser reads it.
struct Obj {
  enum Kind { Null, Bool, Number, Name, String, Array, Dict, Ref } kind = Null;
  std::string_view text;  // a number's or a name's text (a name without its slash)
  bool integer = false;
  long long num = 0, gen = 0;  // a reference
  std::vector<Obj> items;      // an array
  std::vector<std::pair<std::string_view, Obj>> entries;  // a dictionary

  const Obj* get(std::string_view key) const {
    for (const auto& [k, v] : entries)
      if (k == key) return &v;
    return nullptr;
  }
};

// Thrown where the file is not plain enough to read here.
struct NotPlain {};

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }
bool is_delim(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}

class Lexer {
 public:
  Lexer(std::string_view s, size_t pos) : s_(s), pos_(pos) {}
  size_t pos() const { return pos_; }

  void skip_space() {
    while (pos_ < s_.size()) {
      if (is_space(s_[pos_])) {
        ++pos_;
      } else if (s_[pos_] == '%') {
        while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
      } else {
        break;
      }
    }
  }
  // A run of regular characters (a keyword or a number), after white space.
  std::string_view word() {
    skip_space();
    const size_t start = pos_;
    while (pos_ < s_.size() && !is_space(s_[pos_]) && !is_delim(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  long long integer() {
    std::string_view w = word();
    long long v = 0;
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    if (w.empty() || ec != std::errc() || end != w.data() + w.size()) throw NotPlain{};
    return v;
  }
  void expect(std::string_view keyword) {
    if (word() != keyword) throw NotPlain{};
  }

  Obj object(int depth = 0) {
    if (depth > MAX_NESTING) throw NotPlain{};
    skip_space();
    if (pos_ >= s_.size()) throw NotPlain{};
    Obj o;
    const char c = s_[pos_];
    if (c == '<' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '<') {
      pos_ += 2;
      o.kind = Obj::Dict;
      for (;;) {
        skip_space();
        if (s_.compare(pos_, 2, ">>") == 0) {
          pos_ += 2;
          return o;
        }
        Obj key = object(depth + 1);
        if (key.kind != Obj::Name) throw NotPlain{};
        Obj value = object(depth + 1);
        o.entries.emplace_back(key.text, std::move(value));
      }
    }
    if (c == '<') {
      const size_t end = s_.find('>', pos_);
      if (end == std::string_view::npos) throw NotPlain{};
      pos_ = end + 1;
      o.kind = Obj::String;
      return o;
    }
    if (c == '(') {
      int open = 0;
      for (; pos_ < s_.size(); ++pos_) {
        if (s_[pos_] == '\\') ++pos_;
        else if (s_[pos_] == '(') ++open;
        else if (s_[pos_] == ')' && --open == 0) break;
      }
      if (pos_ >= s_.size()) throw NotPlain{};
      ++pos_;
      o.kind = Obj::String;
      return o;
    }
    if (c == '[') {
      ++pos_;
      o.kind = Obj::Array;
      for (;;) {
        skip_space();
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          return o;
        }
        o.items.push_back(object(depth + 1));
      }
    }
    if (c == '/') {
      ++pos_;
      const size_t start = pos_;
      while (pos_ < s_.size() && !is_space(s_[pos_]) && !is_delim(s_[pos_])) ++pos_;
      o.kind = Obj::Name;
      o.text = s_.substr(start, pos_ - start);
      // A name spelt with #xx escapes is compared by its raw text here.
      if (o.text.find('#') != std::string_view::npos) throw NotPlain{};
      return o;
    }
    const std::string_view w = word();
    if (w.empty()) throw NotPlain{};
    if (w == "true" || w == "false") {
      o.kind = Obj::Bool;
      return o;
    }
    if (w == "null") return o;
    const char first = w[0];
    if (!(first == '+' || first == '-' || first == '.' || (first >= '0' && first <= '9'))) throw NotPlain{};
    o.kind = Obj::Number;
    o.text = w;
    o.integer = w.find('.') == std::string_view::npos;
    if (o.integer && first != '+' && first != '-') {
      // `N G R` is a reference.
      const size_t back = pos_;
      const std::string_view g = word();
      const std::string_view r = word();
      long long n = 0, gen = 0;
      if (!g.empty() && r == "R" && std::from_chars(w.data(), w.data() + w.size(), n).ec == std::errc() &&
          std::from_chars(g.data(), g.data() + g.size(), gen).ec == std::errc()) {
        o.kind = Obj::Ref;
        o.num = n;
        o.gen = gen;
        o.text = {};
        return o;
      }
      pos_ = back;
    }
    return o;
  }

 private:
  std::string_view s_;
  size_t pos_;
};

// A number's value in single precision, as the rasteriser reads box corners.
float as_float(const Obj& o) {
  std::string_view t = o.text;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  float v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) throw NotPlain{};
  return v;
}
double as_double(const Obj& o) {
  std::string_view t = o.text;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) throw NotPlain{};
  return v;
}

// The file's objects through its one classic cross-reference table.
class Document {
 public:
  explicit Document(std::string_view bytes) : s_(bytes) {
    // Only the file's tail is searched: a large file without the keyword
    // there is not read backwards whole.
    const size_t tail = s_.size() > STARTXREF_WINDOW ? s_.size() - STARTXREF_WINDOW : 0;
    const size_t found = s_.substr(tail).rfind("startxref");
    if (found == std::string_view::npos) throw NotPlain{};
    Lexer lx(s_, tail + found + 9);
    const long long xref = lx.integer();
    if (xref <= 0 || static_cast<size_t>(xref) >= s_.size()) throw NotPlain{};
    Lexer x(s_, static_cast<size_t>(xref));
    x.expect("xref");
    for (;;) {
      x.skip_space();
      if (s_.compare(x.pos(), 7, "trailer") == 0) {
        x.expect("trailer");
        break;
      }
      const long long first = x.integer(), count = x.integer();
      // Each entry takes at least XREF_ENTRY_MIN_BYTES: a section cannot
      // claim more entries than the rest of the file holds.
      if (first < 0 || count < 0 || first > static_cast<long long>(MAX_OBJECTS) ||
          count > static_cast<long long>((s_.size() - x.pos()) / XREF_ENTRY_MIN_BYTES) ||
          static_cast<size_t>(first + count) > MAX_OBJECTS)
        throw NotPlain{};
      if (offsets_.size() < static_cast<size_t>(first + count)) offsets_.resize(first + count, {-1, 0});
      for (long long k = 0; k < count; ++k) {
        const long long offset = x.integer(), gen = x.integer();
        const std::string_view use = x.word();
        if (use == "n") offsets_[first + k] = {offset, gen};
        else if (use != "f") throw NotPlain{};
      }
    }
    trailer_ = x.object();
    // Updated, encrypted or hybrid files are the child's to read.
    if (trailer_.kind != Obj::Dict || trailer_.get("Prev") || trailer_.get("Encrypt") || trailer_.get("XRefStm"))
      throw NotPlain{};
  }

  const Obj& trailer() const { return trailer_; }

  // The object itself, references followed.
  const Obj& resolve(const Obj& o) {
    const Obj* at = &o;
    for (int hops = 0; at->kind == Obj::Ref; ++hops) {
      if (hops > MAX_TREE_DEPTH) throw NotPlain{};
      at = &load(at->num, at->gen);
    }
    return *at;
  }

 private:
  const Obj& load(long long num, long long gen) {
    if (num <= 0 || static_cast<size_t>(num) >= offsets_.size()) throw NotPlain{};
    const auto [offset, want_gen] = offsets_[num];
    if (offset < 0 || want_gen != gen || static_cast<size_t>(offset) >= s_.size()) throw NotPlain{};
    for (const auto& [n, obj] : loaded_)
      if (n == num) return *obj;
    Lexer lx(s_, static_cast<size_t>(offset));
    if (lx.integer() != num || lx.integer() != gen) throw NotPlain{};
    lx.expect("obj");
    auto obj = std::make_unique<Obj>(lx.object());
    loaded_.emplace_back(num, std::move(obj));
    return *loaded_.back().second;
  }

  std::string_view s_;
  std::vector<std::pair<long long, long long>> offsets_;  // (offset, generation); offset -1 when not in use
  Obj trailer_;
  std::vector<std::pair<long long, std::unique_ptr<Obj>>> loaded_;
};

// A rectangle as the rasteriser holds one: single-precision corners,
// normalised so that x0 <= x1 and y0 <= y1.
struct Rect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

Rect rect_of(Document& doc, const Obj& box) {
  const Obj& a = doc.resolve(box);
  if (a.kind != Obj::Array || a.items.size() != 4) throw NotPlain{};
  float v[4];
  for (int i = 0; i < 4; ++i) {
    const Obj& n = doc.resolve(a.items[i]);
    if (n.kind != Obj::Number) throw NotPlain{};
    v[i] = as_float(n);
  }
  return Rect{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]), std::max(v[1], v[3])};
}

const Obj& dict_of(Document& doc, const Obj& o) {
  const Obj& d = doc.resolve(o);
  if (d.kind != Obj::Dict) throw NotPlain{};
  return d;
}

bool is_name(Document& doc, const Obj* o, std::string_view name) {
  if (!o) return false;
  const Obj& r = doc.resolve(*o);
  return r.kind == Obj::Name && r.text == name;
}

long long count_of(Document& doc, const Obj& node) {
  const Obj* c = node.get("Count");
  if (!c) throw NotPlain{};
  const Obj& n = doc.resolve(*c);
  if (n.kind != Obj::Number || !n.integer) throw NotPlain{};
  long long v = 0;
  std::string_view t = n.text;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (std::from_chars(t.data(), t.data() + t.size(), v).ec != std::errc()) throw NotPlain{};
  return v;
}

// An inheritable attribute: the page's own, else the nearest parent's.
const Obj* inherited(Document& doc, const Obj& page, std::string_view key) {
  const Obj* node = &page;
  for (int depth = 0; depth <= MAX_TREE_DEPTH; ++depth) {
    if (const Obj* v = node->get(key)) {
      const Obj& r = doc.resolve(*v);
      return r.kind == Obj::Null ? nullptr : &r;
    }
    const Obj* parent = node->get("Parent");
    if (!parent) return nullptr;
    node = &dict_of(doc, *parent);
  }
  throw NotPlain{};
}

PageSize read_size(Document& doc) {
  const Obj* root = doc.trailer().get("Root");
  if (!root) throw NotPlain{};
  const Obj* pages = dict_of(doc, *root).get("Pages");
  if (!pages) throw NotPlain{};
  const Obj* node = &dict_of(doc, *pages);
  if (count_of(doc, *node) < 1) throw NotPlain{};
  // Down the first branch to the first page.
  for (int depth = 0;; ++depth) {
    if (depth > MAX_TREE_DEPTH) throw NotPlain{};
    if (is_name(doc, node->get("Type"), "Page")) break;
    if (!is_name(doc, node->get("Type"), "Pages")) throw NotPlain{};
    const Obj* kids = node->get("Kids");
    if (!kids) throw NotPlain{};
    const Obj& list = doc.resolve(*kids);
    if (list.kind != Obj::Array || list.items.empty()) throw NotPlain{};
    const Obj& first = dict_of(doc, list.items[0]);
    if (is_name(doc, first.get("Type"), "Pages") && count_of(doc, first) < 1) throw NotPlain{};
    node = &first;
  }
  const Obj& page = *node;
  const Obj* media_box = inherited(doc, page, "MediaBox");
  if (!media_box) throw NotPlain{};
  Rect media = rect_of(doc, *media_box);
  if (media.empty()) media = Rect{0, 0, 612, 792};
  Rect visible = media;
  if (const Obj* crop_box = inherited(doc, page, "CropBox")) {
    const Rect crop = rect_of(doc, *crop_box);
    const Rect both{std::max(crop.x0, media.x0), std::max(crop.y0, media.y0), std::min(crop.x1, media.x1),
                    std::min(crop.y1, media.y1)};
    if (!both.empty()) visible = both;
  }
  long long quarter = 0;
  if (const Obj* rotate = inherited(doc, page, "Rotate")) {
    if (rotate->kind != Obj::Number || !rotate->integer) throw NotPlain{};
    const double turn = as_double(*rotate);
    if (std::fabs(turn) > 1e9) throw NotPlain{};
    quarter = ((static_cast<long long>(turn) / 90) % 4 + 4) % 4;
  }
  double unit = 1.0;
  if (const Obj* uu = page.get("UserUnit")) {
    const Obj& v = doc.resolve(*uu);
    if (v.kind != Obj::Number) throw NotPlain{};
    const double d = as_double(v);
    if (d > 0) unit = d;
  }
  double w = visible.x1 - visible.x0, h = visible.y1 - visible.y0;
  if (quarter % 2) std::swap(w, h);
  return PageSize{w * unit, h * unit};
}

std::optional<PageSize> size_of(std::string_view bytes) {
  try {
    Document doc(bytes);
    return read_size(doc);
  } catch (const NotPlain&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<PageSize> first_page(const fs::path& pdf) {
  try {
    const int fd = ::open(pdf.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    if (size > READ_WHOLE_MAX_BYTES) {
      ::close(fd);
      core::MappedFile mapped(pdf);
      return size_of(mapped.bytes());
    }
    std::string bytes(size, '\0');
    size_t have = 0;
    while (have < size) {
      const ssize_t n = ::read(fd, bytes.data() + have, size - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    ::close(fd);
    if (have != size) return std::nullopt;
    return size_of(bytes);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace quorvel::rendercore::pdfpagesize
