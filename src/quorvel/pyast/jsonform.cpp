/*
 * Turns the JSON form of a Python syntax tree into a Tree. The text entry point bounds the nesting
 * and parses, then passes the JSON value to read_json_tree, where a Reader descends from the root
 * and fills each node by the field table of its kind. Nodes, lists and strings are made through
 * the arena of the new Tree. Any problem is thrown as Refused from whatever depth it occurs at,
 * and read_json_tree turns it into a null result with a message, so callers never get a partial
 * tree.
 */
#include "quorvel/pyast/jsonform.h"

#include "quorvel/pyast/strings.h"
#include "quorvel/pyast/unicode.h"

#include <cctype>
#include <cmath>
#include <limits>

namespace quorvel::pyast {

namespace {

// Not derived from std::exception, so it needs a catch clause of its own. Only read_json_tree has
// one, and Reader must be run from there.
struct Refused {
  std::string message;
};

class Reader {
 public:
  explicit Reader(Arena& a) : a_(a) {}

  Node* node(const core::Json& j, int depth) {
    // Tested before anything else because each level of the tree uses native stack. The root is at
    // depth 0, so depth 4000 still passes and 4001 is refused.
    if (depth > kMaxJsonDepth) throw Refused{"tree nested too deeply"};
    if (!j.is_object()) throw Refused{"a node must be a JSON object"};
    auto t = j.find("_type");
    if (t == j.end() || !t->is_string()) throw Refused{"a node without \"_type\""};
    const std::string type = t->get<std::string>();
    // Kinds of older versions.
    if (type == "Num" || type == "Str" || type == "Bytes" || type == "NameConstant" || type == "Ellipsis") {
      Node* n = a_.node(Kind::Constant);
      // The old classes keep their value under different names. The type of the constant follows
      // from the JSON value and not from the class: a "Bytes" node becomes bytes only if its value
      // is a tagged bytes object.
      const char* field = type == "Num" ? "n" : type == "NameConstant" ? "value" : "s";
      Value* v = a_.make<Value>();
      if (type == "Ellipsis") v->type = Value::Type::Ellipsis;
      else {
        auto f = j.find(field);
        // Accepts the newer field name too when the old one is absent.
        if (f == j.end()) f = j.find("value");
        if (f == j.end()) throw Refused{type + " without its value"};
        constant(*f, v);
      }
      n->fields()[Constant_f::value].value = v;
      positions(j, n);
      return n;
    }
    if (type == "Index") {
      auto f = j.find("value");
      if (f == j.end()) throw Refused{"Index without its value"};
      // The wrapper disappears and its value takes its place, but it still counts as a level of
      // depth.
      return node(*f, depth + 1);
    }
    if (type == "ExtSlice") {
      Node* n = a_.node(Kind::Tuple);
      auto f = j.find("dims");
      if (f != j.end()) n->fields()[Tuple_f::elts].list = list(*f, depth, false);
      // ExtSlice has no context of its own, while a Tuple needs one.
      n->fields()[Tuple_f::ctx].node = singleton(Kind::Load);
      positions(j, n);
      return n;
    }
    const Kind kind = kind_by_name(type);
    // Count_ is what kind_by_name gives for a name it does not know.
    if (kind == Kind::Count_) throw Refused{"unsupported node kind: " + type};
    // For these kinds everything in the object besides "_type" is ignored, positions included.
    if (is_singleton_kind(kind)) return singleton(kind);
    Node* n = a_.node(kind);
    const KindInfo& ki = kind_info(kind);
    Field* f = n->fields();
    for (int k = 0; k < ki.field_count; ++k) {
      const FieldInfo& fi = ki.fields[k];
      auto it = j.find(fi.name);
      // An absent key and an explicit null are treated alike, except by the Const case below,
      // which has to tell them apart.
      const bool missing = it == j.end() || it->is_null();
      switch (fi.type) {
        case FieldType::Node:
          if (missing) {
            // expr_context of old trees may be absent; other required children may not.
            if (std::string_view(fi.name) == "ctx") { f[k].node = singleton(Kind::Load); break; }
            throw Refused{type + "." + fi.name + " is missing"};
          }
          f[k].node = node(*it, depth + 1);
          break;
        case FieldType::OptNode: f[k].node = missing ? nullptr : node(*it, depth + 1); break;
        // Passes depth and not depth + 1, because list() adds the one for its items. A child in a
        // list thus gets the same depth as a single child.
        case FieldType::Nodes: f[k].list = missing ? NodeList{nullptr, 0} : list(*it, depth, allows_null(kind, k)); break;
        case FieldType::Ident: f[k].str = missing ? throw Refused{type + "." + fi.name + " is missing"} : text(*it); break;
        // Absence is a null pointer here, while the required Str below falls back to an empty text
        // with a non-null pointer. dump() relies on that to decide whether an optional field is
        // printed.
        case FieldType::OptIdent: case FieldType::OptStr: f[k].str = missing ? Str{nullptr, 0} : text(*it); break;
        case FieldType::Str: f[k].str = missing ? Str{"", 0} : text(*it); break;
        case FieldType::Idents: {
          std::vector<Str> names;
          if (!missing) {
            if (!it->is_array()) throw Refused{type + "." + fi.name + " must be a list"};
            for (const auto& x : *it) names.push_back(text(x));
          }
          f[k].idents = a_.list<Str>(names.data(), names.size());
          break;
        }
        case FieldType::Int: case FieldType::OptInt:
          if (missing) f[k].num = 0;
          else if (it->is_boolean()) f[k].num = it->get<bool>() ? 1 : 0;
          else if (it->is_number_integer()) f[k].num = it->get<int64_t>();
          else throw Refused{type + "." + fi.name + " must be an integer"};
          break;
        case FieldType::Const: {
          Value* v = a_.make<Value>();
          // Null is a real value for a constant, namely Python's None, so it goes to constant()
          // like the others. Only an absent key leaves the new Value as it was made.
          if (!missing || (it != j.end() && it->is_null())) {
            if (it != j.end()) constant(*it, v);
          }
          f[k].value = v;
          break;
        }
      }
    }
    positions(j, n);
    return n;
  }

 private:
  static bool allows_null(Kind kind, int k) {
    // A null key in a Dict marks a ** entry, as in {**r}. A null in kw_defaults marks a
    // keyword-only argument without default: "*, d, e=2" gives [null, 2].
    return (kind == Kind::Dict && k == Dict_f::keys) || (kind == Kind::arguments && k == arguments_f::kw_defaults);
  }

  NodeList list(const core::Json& j, int depth, bool nulls) {
    if (!j.is_array()) throw Refused{"a list of nodes must be a JSON array"};
    std::vector<Node*> items;
    items.reserve(j.size());
    for (const auto& x : j) {
      if (x.is_null()) {
        // Lists other than those two never hold null, so code that walks the tree may follow their
        // items without a test.
        if (!nulls) throw Refused{"a missing node in a list that cannot hold one"};
        items.push_back(nullptr);
      } else {
        items.push_back(node(x, depth + 1));
      }
    }
    return a_.list<Node*>(items.data(), items.size());
  }

  Str text(const core::Json& j) {
    if (!j.is_string()) throw Refused{"an identifier or string must be a JSON string"};
    return a_.copy(j.get_ref<const std::string&>());
  }

  void positions(const core::Json& j, Node* n) {
    if (n->info().attrs == Attrs::None) return;
    auto get = [&](const char* name) -> int32_t {
      auto it = j.find(name);
      // A missing position is no error: trees of older versions lack the end positions, which then
      // read as 0.
      if (it == j.end() || !it->is_number_integer()) return 0;
      return static_cast<int32_t>(it->get<int64_t>());
    };
    n->lineno = get("lineno");
    n->col_offset = get("col_offset");
    n->end_lineno = get("end_lineno");
    n->end_col_offset = get("end_col_offset");
  }

  // Takes either a plain number or an object, since JSON has no literal for infinity or NaN. It
  // looks only at "value" and not at the tag, so it serves tagged floats and both parts of a
  // complex.
  double float_of(const core::Json& j) {
    if (j.is_number()) return j.get<double>();
    if (j.is_object()) {
      auto v = j.find("value");
      if (v != j.end() && v->is_string()) {
        const std::string& s = v->get_ref<const std::string&>();
        if (s == "inf") return std::numeric_limits<double>::infinity();
        if (s == "-inf") return -std::numeric_limits<double>::infinity();
        if (s == "nan") return std::numeric_limits<double>::quiet_NaN();
        if (s == "-nan") return -std::numeric_limits<double>::quiet_NaN();
      }
    }
    throw Refused{"a float must be a JSON number or a tagged float"};
  }

  void constant(const core::Json& j, Value* v) {
    if (j.is_null()) { v->type = Value::Type::None; return; }
    if (j.is_boolean()) { v->type = j.get<bool>() ? Value::Type::True : Value::Type::False; return; }
    if (j.is_number_integer()) {
      v->type = Value::Type::Int;
      // Values from 9223372036854775808 up to the unsigned 64-bit maximum are still JSON integers
      // but don't fit in v->i, so they are kept as decimal text.
      if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        v->big = true;
        v->text = a_.copy(std::to_string(j.get<uint64_t>()));
      } else {
        v->i = j.get<int64_t>();
      }
      return;
    }
    if (j.is_number_float()) { v->type = Value::Type::Float; v->real = j.get<double>(); return; }
    if (j.is_string()) { v->type = Value::Type::Str; v->text = a_.copy(j.get_ref<const std::string&>()); return; }
    if (!j.is_object()) throw Refused{"unsupported constant"};
    auto tag = j.find("_const");
    if (tag == j.end() || !tag->is_string()) throw Refused{"unsupported constant"};
    const std::string& t = tag->get_ref<const std::string&>();
    if (t == "Ellipsis") { v->type = Value::Type::Ellipsis; return; }
    if (t == "int") {
      v->type = Value::Type::Int;
      std::string digits;
      bool neg = false;
      if (auto d = j.find("value"); d != j.end() && d->is_string()) {
        digits = d->get<std::string>();
        if (!digits.empty() && digits[0] == '-') { neg = true; digits.erase(0, 1); }
        for (char c : digits) if (c < '0' || c > '9') throw Refused{"a tagged int must hold decimal digits"};
      } else if (auto h = j.find("hex"); h != j.end() && h->is_string()) {
        std::string hx = h->get<std::string>();
        // The sign stands before the prefix, so it has to go first: "-0x1f" leaves neg set and
        // "1f", which becomes "31".
        if (!hx.empty() && hx[0] == '-') { neg = true; hx.erase(0, 1); }
        if (hx.rfind("0x", 0) == 0) hx.erase(0, 2);
        for (char c : hx) if (!std::isxdigit(static_cast<unsigned char>(c))) throw Refused{"a tagged int must hold hex digits"};
        digits = to_decimal(hx, 16);
      } else {
        throw Refused{"a tagged int without its digits"};
      }
      // The digit checks above pass on an empty string, so a lone "-" gets this far and is caught
      // here.
      if (digits.empty()) throw Refused{"a tagged int without its digits"};
      while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
      // Leading zeros are gone, so length measures size. Eighteen digits reach at most
      // 999999999999999999, well within int64_t, so stoll can't overflow. From 19 digits on, the
      // number is kept as text with its sign.
      if (digits.size() < 19) {
        v->i = std::stoll(digits) * (neg ? -1 : 1);
      } else {
        v->big = true;
        v->text = a_.copy((neg ? "-" : "") + digits);
      }
      return;
    }
    if (t == "float") { v->type = Value::Type::Float; v->real = float_of(j); return; }
    if (t == "complex") {
      auto r = j.find("real"), i = j.find("imag");
      if (r == j.end() || i == j.end()) throw Refused{"a tagged complex needs real and imag"};
      v->type = Value::Type::Complex;
      v->real = float_of(*r);
      v->imag = float_of(*i);
      return;
    }
    if (t == "str") {
      auto cps = j.find("code_points");
      if (cps == j.end() || !cps->is_array()) throw Refused{"a tagged str needs code_points"};
      std::string s;
      for (const auto& c : *cps) {
        // Surrogates, 0xD800 to 0xDFFF, pass on purpose, because strings that hold a lone one are
        // what this form exists for. Negative values are refused before the cast to unsigned would
        // turn them into large ones.
        if (!c.is_number_integer() || c.get<int64_t>() < 0 || c.get<int64_t>() > 0x10FFFF)
          throw Refused{"a code point out of range"};
        append_utf8(s, static_cast<uint32_t>(c.get<int64_t>()));
      }
      v->type = Value::Type::Str;
      v->text = a_.copy(s);
      return;
    }
    if (t == "bytes") {
      auto h = j.find("hex");
      // The even length is what makes hx[k + 1] valid in the loop below.
      if (h == j.end() || !h->is_string() || h->get_ref<const std::string&>().size() % 2)
        throw Refused{"a tagged bytes needs hex"};
      const std::string& hx = h->get_ref<const std::string&>();
      std::string s;
      for (size_t k = 0; k < hx.size(); k += 2) {
        // Must come before stoi, which would take "+1" as a number and throws
        // std::invalid_argument on "zz", a type that read_json_tree does not catch.
        if (!std::isxdigit(static_cast<unsigned char>(hx[k])) || !std::isxdigit(static_cast<unsigned char>(hx[k + 1])))
          throw Refused{"a tagged bytes needs hex"};
        s += static_cast<char>(std::stoi(hx.substr(k, 2), nullptr, 16));
      }
      v->type = Value::Type::Bytes;
      v->text = a_.copy(s);
      return;
    }
    throw Refused{"unsupported constant: " + t};
  }

  Arena& a_;
};

}  // namespace

std::unique_ptr<Tree> read_json_tree(const core::Json& form, std::string* error) {
  auto tree = std::make_unique<Tree>();
  Reader r(tree->arena);
  try {
    tree->root = r.node(form, 0);
  } catch (const Refused& e) {
    if (error) *error = e.message;
    // Covers errors raised by the JSON library itself during the walk, so that they too end as
    // null with a message. On both paths the partly built tree is released with the unique_ptr.
    return nullptr;
  } catch (const core::Json::exception& e) {
    if (error) *error = e.what();
    return nullptr;
  }
  return tree;
}

std::unique_ptr<Tree> read_json_tree_text(std::string_view text, std::string* error) {
  // The tree form nests up to three JSON levels per node level; deeper text
  // is refused as the node walk would refuse it, before any value is built.
  constexpr size_t JSON_DEPTH = 3 * kMaxJsonDepth + 16;
  // The limit works out at 3 * 4000 + 16 = 12016 levels. Checking before the parse also keeps the
  // message right, since any failure of the parser is reported as "not JSON".
  if (core::json_nesting_depth(text, JSON_DEPTH + 1) > JSON_DEPTH) {
    if (error) *error = "tree nested too deeply";
    return nullptr;
  }
  std::optional<core::Json> j;
  try {
    // An exception leaves j empty, and that is the sign of failure tested below. The parser's own
    // reason is dropped.
    j = core::parse_json(text, JSON_DEPTH);
  } catch (const std::exception&) {
  }
  if (!j) {
    if (error) *error = "not JSON";
    return nullptr;
  }
  return read_json_tree(*j, error);
}

}  // namespace quorvel::pyast
