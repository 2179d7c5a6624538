/*
 * Turns source bytes into UTF-8 text and back, and reports what cannot be converted. parse_source
 * drives the reading side: decode_source calls detect_encoding to choose a codec, then either
 * checks the bytes as UTF-8 itself or hands them to decode_bytes, which runs iconv through
 * convert(). encode_text uses the same convert() in the other direction. Codec names are resolved
 * in one place, find_codec, whose static map is built on first use and only read after that.
 */
#include "quorvel/pyast/decode.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <string>
#include <unordered_map>

namespace quorvel::pyast {

namespace {

// Ties a lookup spelling to two names for the codec: `canonical` goes into results and messages,
// `iconv` is passed to iconv_open.
struct CodecRow {
  const char* alias;
  const char* canonical;
  const char* iconv;
};
// Aliases enter the map as written but are looked up after normalize(), so each must be listed in
// its normalized form to be found.
const CodecRow kCodecs[] = {
#include "quorvel/pyast/codec_names.inc"
};

// codecs.lookup's normalization: lower case, runs of other characters than
// letters, digits and '.' become one '_'.
std::string normalize(std::string_view name) {
  std::string out;
  bool punct = false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '.') {
      // The separator is written only when another kept character follows, so punctuation at
      // either end disappears: "-ISO--8859_1-" becomes "iso_8859_1".
      if (punct && !out.empty()) out += '_';
      punct = false;
      out += static_cast<char>(std::tolower(u));
    } else {
      punct = true;
    }
  }
  return out;
}

const CodecRow* find_codec(std::string_view name) {
  static const std::unordered_map<std::string, const CodecRow*> map = [] {
    std::unordered_map<std::string, const CodecRow*> m;
    for (const CodecRow& r : kCodecs) {
      m.emplace(r.alias, &r);
      // Canonical names are keys too, so the codec chosen by detect_encoding can be looked up
      // again by decode_bytes. emplace keeps the first row when a key repeats.
      m.emplace(normalize(r.canonical), &r);
    }
    return m;
  }();
  auto it = map.find(normalize(name));
  return it == map.end() ? nullptr : it->second;
}

// The tokenizer's get_normal_name: the spellings of utf-8 and latin-1 it
// recognizes itself.
std::string normal_name(std::string_view s) {
  std::string low;
  // Twelve characters are enough for the longest name tested below, "iso-latin-1", and the '-'
  // that may follow it.
  for (size_t k = 0; k < s.size() && k < 12; ++k) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[k])));
    low += c == '_' ? '-' : c;
  }
  auto is = [&](const char* n) {
    size_t len = std::strlen(n);
    // The name must end here or go on with '-', so "latin-1-unix" matches but "iso-8859-15" is not
    // taken for iso-8859-1: its next character is '5'.
    return low.compare(0, len, n) == 0 && (low.size() == len || low[len] == '-');
  };
  if (low == "utf-8" || low.compare(0, 6, "utf-8-") == 0) return "utf-8";
  if (is("latin-1") || is("iso-8859-1") || is("iso-latin-1")) return "iso-8859-1";
  // Other names come back in full and in their original case, so messages quote what the source
  // declares.
  return std::string(s);
}

// The declared name on one line, or "" (and whether the line holds code).
std::string coding_spec(std::string_view line, bool* has_code) {
  *has_code = false;
  size_t k = 0;
  while (k < line.size() && (line[k] == ' ' || line[k] == '\t' || line[k] == '\f')) ++k;
  if (k >= line.size() || line[k] != '#') {
    // A blank line or a comment leaves this false, which lets the caller go on to the second line.
    if (k < line.size() && line[k] != '\n' && line[k] != '\r') *has_code = true;
    return "";
  }
  // Keeps searching when a "coding" has no ':' or '=' right after it or no name behind that. In "#
  // -*- coding: gbk -*-" the name starts after the space and ends at the next one, giving "gbk".
  // The match may sit inside a longer word such as "fileencoding".
  for (size_t p = line.find("coding", k); p != std::string_view::npos; p = line.find("coding", p + 1)) {
    size_t q = p + 6;
    if (q >= line.size() || (line[q] != ':' && line[q] != '=')) continue;
    ++q;
    while (q < line.size() && (line[q] == ' ' || line[q] == '\t')) ++q;
    size_t b = q;
    while (q < line.size() && (std::isalnum(static_cast<unsigned char>(line[q])) || line[q] == '-' || line[q] == '_' ||
                               line[q] == '.'))
      ++q;
    if (q > b) return std::string(line.substr(b, q - b));
  }
  return "";
}

bool convert(std::string_view in, const char* from, const char* to, std::string* out, size_t* bad_pos) {
  // iconv_open takes the target first, the reverse of this function's parameters.
  iconv_t cd = iconv_open(to, from);
  // npos tells the caller that iconv has no such converter, as opposed to an offset of bad input.
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    *bad_pos = std::string::npos;
    return false;
  }
  out->clear();
  out->resize(in.size() * 4 + 16);
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  char* dst = out->data();
  size_t room = out->size();
  bool ok = true;
  while (left > 0) {
    size_t r = iconv(cd, &src, &left, &dst, &room);
    if (r == static_cast<size_t>(-1)) {
      // A full buffer is not a failure: iconv has already moved src and left past what it
      // converted. Resizing may move the buffer, so dst is rebuilt from the saved offset before
      // the loop goes on.
      if (errno == E2BIG) {
        size_t used = dst - out->data();
        out->resize(out->size() * 2);
        dst = out->data() + used;
        room = out->size() - used;
        continue;
      }
      *bad_pos = static_cast<size_t>(src - in.data());
      ok = false;
      break;
    }
  }
  if (ok) {
    // A null input asks iconv for the closing shift sequence that stateful encodings need.
    size_t r = iconv(cd, nullptr, nullptr, &dst, &room);
    (void)r;
  }
  // Also runs after a failure, so *out then holds the part converted before the bad input.
  out->resize(dst - out->data());
  iconv_close(cd);
  return ok;
}

// Index of the first invalid UTF-8 sequence (surrogates are invalid), or npos.
size_t invalid_utf8(std::string_view s, const char** reason) {
  size_t k = 0;
  const size_t n = s.size();
  while (k < n) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c < 0x80) { ++k; continue; }
    int len;
    uint32_t min;
    // C0 and C1 could only start overlong forms, and bytes above F4 would pass U+10FFFF, so none
    // of them is a start byte.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; min = 0x10000; }
    else { *reason = "invalid start byte"; return k; }
    // The mask keeps the payload bits of the first byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
    // 4. E4 B8 AD gives 4, then 0x138, then 0x4E2D.
    uint32_t cp = c & (0x3F >> (len - 1));
    for (int j = 1; j < len; ++j) {
      if (k + j >= n) { *reason = "unexpected end of data"; return k; }
      unsigned char d = static_cast<unsigned char>(s[k + j]);
      if ((d & 0xC0) != 0x80) { *reason = "invalid continuation byte"; return k; }
      cp = (cp << 6) | (d & 0x3F);
    }
    // `min` rejects overlong forms: E0 80 80 yields 0, below 0x800. ED A0 80 yields 0xD800, a
    // surrogate.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { *reason = "invalid continuation byte"; return k; }
    k += len;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> canonical_codec(std::string_view name) {
  const CodecRow* r = find_codec(name);
  if (!r) return std::nullopt;
  return std::string(r->canonical);
}

bool detect_encoding(std::string_view bytes, SourceEncoding* out, Refusal* refusal) {
  *out = SourceEncoding{};
  out->codec = "utf-8";
  std::string_view rest = bytes;
  if (rest.size() >= 3 && static_cast<unsigned char>(rest[0]) == 0xEF && static_cast<unsigned char>(rest[1]) == 0xBB &&
      static_cast<unsigned char>(rest[2]) == 0xBF) {
    out->bom = true;
    // Without this the mark would hide a '#' at the start of the first line.
    rest.remove_prefix(3);
  }
  for (int line = 1; line <= 2; ++line) {
    size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    bool has_code = false;
    std::string spec = coding_spec(l, &has_code);
    if (!spec.empty()) {
      out->declared = spec;
      out->declaration_line = line;
      const std::string normal = normal_name(spec);
      if (out->bom && normal != "utf-8") {
        refusal->kind = RefusalKind::Syntax;
        refusal->message = "encoding problem: " + normal + " with BOM";
        refusal->lineno = 0;
        return false;
      }
      const CodecRow* r = find_codec(normal);
      if (!r) {
        refusal->kind = RefusalKind::Syntax;
        refusal->message = "unknown encoding: " + normal;
        refusal->lineno = 0;
        return false;
      }
      out->codec = r->canonical;
      return true;
    }
    // The second line counts only when the first holds no code: "x = 1" followed by a gbk
    // declaration stays utf-8.
    if (has_code || nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return true;
}

bool decode_source(std::string_view bytes, std::string* text, SourceEncoding* enc, Refusal* refusal) {
  if (!detect_encoding(bytes, enc, refusal)) return false;
  std::string_view body = enc->bom ? bytes.substr(3) : bytes;
  if (enc->codec == "utf-8") {
    const char* reason = "";
    // Valid UTF-8 is copied as it is; iconv is not involved.
    size_t bad = invalid_utf8(body, &reason);
    if (bad != std::string_view::npos) {
      int line = 1;
      size_t line_start = 0;
      for (size_t k = 0; k < bad; ++k)
        if (body[k] == '\n') { ++line; line_start = k + 1; }
      char buf[200];
      std::snprintf(buf, sizeof buf, "(unicode error) 'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                    static_cast<unsigned char>(body[bad]), bad - line_start, reason);
      refusal->kind = RefusalKind::Syntax;
      refusal->message = buf;
      refusal->lineno = line;
      refusal->offset = 0;
      return false;
    }
    text->assign(body);
    return true;
  }
  std::string error;
  if (!decode_bytes(body, enc->codec, text, &error)) {
    refusal->kind = RefusalKind::Syntax;
    refusal->message = error;
    refusal->lineno = 0;
    return false;
  }
  return true;
}

bool decode_bytes(std::string_view bytes, std::string_view codec, std::string* out, std::string* error) {
  const CodecRow* r = find_codec(codec);
  if (!r) {
    *error = "unknown encoding: " + std::string(codec);
    return false;
  }
  size_t bad = 0;
  if (convert(bytes, r->iconv, "UTF-8", out, &bad)) return true;
  char buf[200];
  // Must be tested first, since npos would also pass the size comparison that follows.
  if (bad == std::string::npos) std::snprintf(buf, sizeof buf, "unknown encoding: %s", r->canonical);
  else if (bad >= bytes.size())
    std::snprintf(buf, sizeof buf, "'%s' codec can't decode bytes in position %zu-%zu: incomplete multibyte sequence",
                  r->canonical, bad, bytes.size() - 1);
  else
    std::snprintf(buf, sizeof buf, "'%s' codec can't decode byte 0x%02x in position %zu: illegal multibyte sequence",
                  r->canonical, static_cast<unsigned char>(bytes[bad]), bad);
  *error = buf;
  return false;
}

bool encode_text(std::string_view utf8, std::string_view codec, std::string* out, std::string* error) {
  const CodecRow* r = find_codec(codec);
  if (!r) {
    *error = "unknown encoding: " + std::string(codec);
    return false;
  }
  // UTF-8 is returned byte for byte, so the 3-byte surrogate forms a str constant may hold pass
  // through.
  if (std::strcmp(r->canonical, "utf-8") == 0) {
    out->assign(utf8);
    return true;
  }
  size_t bad = 0;
  if (convert(utf8, "UTF-8", r->iconv, out, &bad)) return true;
  // Report the character position as Python does (in characters).
  size_t chars = 0;
  // Counts the bytes that are not continuation bytes: after two 3-byte characters, byte offset 6
  // is character 2.
  for (size_t k = 0; k < bad && k < utf8.size(); ++k)
    if ((static_cast<unsigned char>(utf8[k]) & 0xC0) != 0x80) ++chars;
  *error = "'" + std::string(r->canonical) + "' codec can't encode character in position " + std::to_string(chars) +
           ": illegal multibyte sequence";
  return false;
}

ParseResult parse_source(std::string_view bytes, ParseMode mode) {
  std::string text;
  SourceEncoding enc;
  ParseResult result;
  // Tested on the raw bytes before decoding, so a NUL takes precedence over a refusal about the
  // encoding.
  if (bytes.find('\0') != std::string_view::npos) return parse_text(bytes, mode);  // the NUL refusal
  if (!decode_source(bytes, &text, &enc, &result.refusal)) return result;
  return parse_text(text, mode);
}

}  // namespace quorvel::pyast
