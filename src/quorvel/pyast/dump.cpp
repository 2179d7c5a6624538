/*
 * Prints a syntax tree in the format of Python's ast.dump, with names and constants spelled as
 * repr() would. One recursive walk appends to a single string, and it is driven by the field table
 * of each node's kind, so the format of a field depends on its type and seldom on the node.
 * Constants go through repr_value, which picks the function for their type. The masking of
 * f-string positions is decided anew for each child and is not inherited further down.
 */
#include "quorvel/pyast/dump.h"

#include "core/json.h"
#include "quorvel/pyast/unicode.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace quorvel::pyast {

namespace {

void append_int(std::string& out, int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars can't run out of
  // room. It writes no terminator, hence the append by end pointer.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

struct Dumper {
  const DumpOptions& opt;
  std::string out;

  // Puts ", " before all four entries, the first included, so a caller with nothing printed yet
  // must strip it.
  void positions(const Node* n, bool masked) {
    static const char* const names[] = {"lineno=", "col_offset=", "end_lineno=", "end_col_offset="};
    const int32_t vals[] = {n->lineno, n->col_offset, n->end_lineno, n->end_col_offset};
    for (int k = 0; k < 4; ++k) {
      out += ", ";
      out += names[k];
      append_int(out, masked ? -1 : vals[k]);
    }
  }

  // The masked flag covers the positions of this node only. A null node prints as None, which is
  // how an empty entry in a list of nodes appears.
  void node(const Node* n, bool masked) {
    if (!n) {
      out += "None";
      return;
    }
    const KindInfo& ki = n->info();
    out += ki.name;
    out += '(';
    bool first = true;
    // Runs parallel to ki.fields: the type in ki.fields[k] says which member of f[k] holds the
    // value.
    const Field* f = n->fields();
    for (int k = 0; k < ki.field_count; ++k) {
      const FieldInfo& fi = ki.fields[k];
      if (fi.since_312 && opt.layout == DumpOptions::Layout::Py311) continue;
      // Absent optional fields are left out with their names. Absence is a null pointer, so an
      // empty string that is present still prints as ''. Empty lists and optional integers are
      // printed.
      switch (fi.type) {
        case FieldType::OptNode: if (!f[k].node) continue; break;
        case FieldType::OptIdent: case FieldType::OptStr: if (!f[k].str.ptr) continue; break;
        default: break;
      }
      // Tested by flag and not by k == 0, because the fields before this one may have been
      // skipped.
      if (!first) out += ", ";
      first = false;
      out += fi.name;
      out += '=';
      switch (fi.type) {
        case FieldType::Node: case FieldType::OptNode: {
          // Only the format spec is masked here. The expression inside the braces keeps its real
          // positions.
          const bool spec = n->kind == Kind::FormattedValue && k == FormattedValue_f::format_spec;
          node(f[k].node, opt.mask_fstring_parts && spec);
          break;
        }
        case FieldType::Nodes: {
          const NodeList& l = f[k].list;
          const bool parts = opt.mask_fstring_parts && n->kind == Kind::JoinedStr;
          out += '[';
          for (uint32_t i = 0; i < l.size; ++i) {
            if (i) out += ", ";
            node(l.items[i], parts);
          }
          out += ']';
          break;
        }
        case FieldType::Ident: case FieldType::OptIdent: case FieldType::OptStr: case FieldType::Str:
          out += repr_str(f[k].str.view());
          break;
        case FieldType::Idents: {
          const IdentList& l = f[k].idents;
          out += '[';
          for (uint32_t i = 0; i < l.size; ++i) {
            if (i) out += ", ";
            out += repr_str(l.items[i].view());
          }
          out += ']';
          break;
        }
        case FieldType::Int: case FieldType::OptInt: append_int(out, f[k].num); break;
        case FieldType::Const: out += repr_value(*f[k].value); break;
      }
    }
    if (opt.include_attributes && ki.attrs != Attrs::None) {
      if (first) {
        // No fields printed: the attributes start the list.
        std::string tmp;
        // The text so far is set aside so that positions() writes into an empty string, whose
        // leading ", " can then be cut off. A node without fields comes out as "Pass(lineno=1,
        // ..." and not "Pass(, lineno=1, ...".
        tmp.swap(out);
        positions(n, masked);
        std::string pos = out.substr(2);
        out.swap(tmp);
        out += pos;
      } else {
        positions(n, masked);
      }
    }
    out += ')';
  }
};

}  // namespace

std::string dump(const Node* node, const DumpOptions& options) {
  Dumper d{options, {}};
  d.out.reserve(4096);
  d.node(node, false);
  // A member of a local is not moved implicitly on return, so without std::move the whole text
  // would be copied.
  return std::move(d.out);
}

std::string repr_str(std::string_view s) {
  bool sq = false, dq = false;
  for (char c : s) {
    if (c == '\'') sq = true;
    else if (c == '"') dq = true;
  }
  // Python's choice of quotes: double only if the text has a single quote and no double one. With
  // both present the quote stays single and the inner single quotes are escaped.
  const char q = (sq && !dq) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out += q;
  char buf[16];
  for (size_t k = 0; k < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c < 0x80) {
      ++k;
      if (c == static_cast<unsigned char>(q) || c == '\\') { out += '\\'; out += static_cast<char>(c); }
      else if (c == '\t') out += "\\t";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c < 0x20 || c == 0x7f) { std::snprintf(buf, sizeof buf, "\\x%02x", c); out += buf; }
      else out += static_cast<char>(c);
      continue;
    }
    uint32_t cp;
    size_t n = decode_utf8(s, k, &cp);
    if (is_printable(cp)) out.append(s.substr(k, n));
    else if (cp < 0x100) { std::snprintf(buf, sizeof buf, "\\x%02x", cp); out += buf; }
    else if (cp < 0x10000) { std::snprintf(buf, sizeof buf, "\\u%04x", cp); out += buf; }
    else { std::snprintf(buf, sizeof buf, "\\U%08x", cp); out += buf; }
    k += n;
  }
  out += q;
  return out;
}

std::string repr_bytes(std::string_view s) {
  bool sq = false, dq = false;
  for (char c : s) {
    if (c == '\'') sq = true;
    else if (c == '"') dq = true;
  }
  const char q = (sq && !dq) ? '"' : '\'';
  std::string out = "b";
  out += q;
  char buf[8];
  // Goes byte by byte without decoding, so the two bytes c3 a9 print as \xc3\xa9. The unsigned
  // type matters: a negative char would pass the c < 0x20 test and print as more than two digits.
  for (unsigned char c : s) {
    if (c == static_cast<unsigned char>(q) || c == '\\') { out += '\\'; out += static_cast<char>(c); }
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || c >= 0x7f) { std::snprintf(buf, sizeof buf, "\\x%02x", c); out += buf; }
    else out += static_cast<char>(c);
  }
  out += q;
  return out;
}

std::string repr_float(double d) { return core::python_float_repr_any(d); }

std::string repr_complex(double real, double imag) {
  // Python drops the ".0" inside a complex: 2.0 is written as 2.
  auto part = [](double x) {
    std::string s = core::python_float_repr_any(x);
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    return s;
  };
  // Zero compares equal to -0.0, so the sign bit has to be asked for: 0+2j prints as "2j", but a
  // real part of -0.0 must stay visible, as in "(-0+2j)".
  if (real == 0 && !std::signbit(real)) return part(imag) + "j";
  std::string im = part(imag);
  // A negative part brings its own minus, so 1-2j gets an empty sign and prints "(1-2j)". NaN is
  // joined with a plus whatever its sign bit.
  std::string sign = (std::signbit(imag) || std::isnan(imag)) && im[0] == '-' ? "" : "+";
  if (std::isnan(imag)) sign = "+";
  return "(" + part(real) + sign + im + "j)";
}

std::string repr_value(const Value& v) {
  switch (v.type) {
    case Value::Type::None: return "None";
    case Value::Type::True: return "True";
    case Value::Type::False: return "False";
    case Value::Type::Ellipsis: return "Ellipsis";
    // An integer marked big has its digits in text, and then v.i does not hold the number.
    case Value::Type::Int: return v.big ? std::string(v.text.view()) : std::to_string(v.i);
    case Value::Type::Float: return repr_float(v.real);
    case Value::Type::Complex: return repr_complex(v.real, v.imag);
    case Value::Type::Str: return repr_str(v.text.view());
    case Value::Type::Bytes: return repr_bytes(v.text.view());
  }
  return "None";
}

}  // namespace quorvel::pyast
