/*
 * Rewrites the string constants of a Python script that name missing input paths, following one
 * remap rule, and can take those edits back later. plan decodes and parses the script, asks
 * InputOnly whether the way a constant is used allows a change, and records each accepted one as
 * an Edit with offsets in the original bytes. undo finds the recorded literals in the current
 * script and puts the old text back. Both build their result with apply and pass it through
 * check_changes, which parses old and new again and throws on a difference that was not listed.
 * The result is returned as bytes; writing it is left to the caller.
 */
#include "quorvel/inputs/pathrewrite.h"

#include "core/strutil.h"
#include "quorvel/inputs/inputremap.h"
#include "quorvel/inputs/scriptbackup.h"
#include "quorvel/pyast/decode.h"
#include "quorvel/pyast/dump.h"
#include "quorvel/pyast/parser.h"
#include "quorvel/pyast/tokenizer.h"
#include "quorvel/pyast/values.h"
#include "quorvel/pyast/walk.h"
#include "quorvel/workers/runs/databinding.h"
#include "quorvel/workers/runs/execsetup.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace quorvel::pathrewrite {

// The reasons plan can give for leaving a constant alone. plan spells them out as literals, so a
// reason added or renamed there has to be changed here as well.
const std::vector<std::string> SKIP_REASONS = {"fstring",       "concatenated",   "multiline",       "context",
                                               "rule_mismatch", "target_missing", "unrepresentable", "encoding"};
// Functions whose result still stands for the path given to them, so the proof goes on from the
// call to whatever uses its result. They are matched by the last part of the called name alone:
// os.path.join and a bare join both count.
const std::vector<std::string> PATH_PASSTHROUGH_FUNCS = {"str",      "join",     "fspath",     "abspath",
                                                         "normpath", "realpath", "expanduser", "expandvars"};
// The same for methods, but only where the path is the receiver, as in p.resolve(). A string
// passed as an argument, as in base.joinpath("x"), does not match this list and falls to the
// observed-entry rule.
const std::vector<std::string> PATH_PASSTHROUGH_METHODS = {"resolve",   "absolute",  "joinpath",   "with_name",
                                                           "with_stem", "expanduser", "with_suffix"};

namespace {

using pyast::Kind;
using pyast::Node;
using scriptbackup::ScriptEditError;

bool in(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The three helpers separate the error codes: a script that cannot be read as source, a result
// that failed its own check, and a backup record that no longer fits the script. None of them
// returns, and the code after a call relies on that.
[[noreturn]] void unreadable(const std::string& message) { throw ScriptEditError("script_edit_unreadable", message); }
[[noreturn]] void self_check_failed(const std::string& message) {
  throw ScriptEditError("script_edit_self_check_failed", message);
}
[[noreturn]] void restore_conflict(const std::string& message, Json params = Json::object()) {
  throw ScriptEditError("script_restore_conflict", message, std::move(params));
}

// Python's name of a source encoding as `tokenize.detect_encoding` gives it.
std::string normal_name(const std::string& declared) {
  // Only the first twelve characters are compared, in lower case and with "-" for "_". So
  // "UTF_8_sig" becomes "utf-8-sig" and is reported as "utf-8", and "Latin_1" becomes
  // "iso-8859-1"; a name that matches neither family comes back exactly as declared.
  std::string e = core::to_lower_ascii(declared.substr(0, 12));
  std::replace(e.begin(), e.end(), '_', '-');
  if (e == "utf-8" || core::starts_with(e, "utf-8-")) return "utf-8";
  for (const char* latin : {"latin-1", "iso-8859-1", "iso-latin-1"})
    if (e == latin || core::starts_with(e, std::string(latin) + "-")) return "iso-8859-1";
  return declared;
}

// A script's bytes read as Python source: decoded as PEP 263 says,
// checked to encode back to exactly the same bytes, cut into lines with
// their byte offsets in the file.
struct Source {
  // A view and not a copy: the caller's bytes have to outlive the Source.
  std::string_view bytes;
  bool bom = false;
  std::string codec;     // what decodes and encodes
  std::string encoding;  // the name reported
  std::string text;      // UTF-8, without the mark
  struct Line {
    size_t text_off = 0, text_len = 0;  // in `text`, line end included
    size_t byte_off = 0, byte_len = 0;  // in the file
  };
  std::vector<Line> lines;
  bool utf8() const { return codec == "utf-8"; }

  std::string encode(std::string_view utf8_text) const {
    if (utf8()) return std::string(utf8_text);
    std::string out, err;
    if (!pyast::encode_text(utf8_text, codec, &out, &err)) throw std::invalid_argument(err);
    return out;
  }
  // For callers to whom an unencodable character is an ordinary outcome, such as a new path with a
  // character the script's codec lacks; encode throws in that case.
  std::optional<std::string> try_encode(std::string_view utf8_text) const {
    try {
      return encode(utf8_text);
    } catch (const std::invalid_argument&) {
      return std::nullopt;
    }
  }

  explicit Source(std::string_view data) : bytes(data) {
    pyast::SourceEncoding enc;
    pyast::Refusal refusal;
    if (!pyast::detect_encoding(data, &enc, &refusal)) unreadable("脚本的编码声明认不出：" + refusal.message);
    bom = enc.bom;
    codec = enc.codec;
    encoding = bom || enc.declared.empty() ? "utf-8" : normal_name(enc.declared);
    if (!pyast::decode_source(data, &text, &enc, &refusal)) {
      // Without a declaration, a first line (or a second after a blank or
      // comment one) that is not UTF-8 leaves the encoding unknown.
      if (enc.declared.empty() && refusal.lineno >= 1 && refusal.lineno <= 2)
        unreadable("脚本的编码声明认不出：" + refusal.message);
      unreadable("脚本按 " + encoding + " 解不开：" + refusal.message);
    }
    // Lines end after \r\n, \r and \n; the rest after the last one is one
    // more line, possibly empty.
    size_t i = 0, start = 0;
    // A text of "a\r\nb\n" gives the lines "a\r\n", "b\n" and "". Keeping the line ends inside the
    // lines lets the lengths add up to the whole text, which the byte offsets computed below
    // depend on.
    while (i < text.size()) {
      if (text[i] == '\r' || text[i] == '\n') {
        size_t end = i + 1;
        if (text[i] == '\r' && end < text.size() && text[end] == '\n') ++end;
        lines.push_back({start, end - start, 0, 0});
        start = i = end;
      } else {
        ++i;
      }
    }
    lines.push_back({start, text.size() - start, 0, 0});
    // The mark is three bytes in the file but is absent from `text`, so the first line starts at
    // byte 3 when there is one.
    size_t off = bom ? 3 : 0;
    std::string again;
    for (auto& l : lines) {
      l.byte_off = off;
      if (utf8()) {
        l.byte_len = l.text_len;
      } else {
        // In another codec a character can take a different number of bytes than in UTF-8, so each
        // line is encoded again to learn its length in the file. The encoded lines are also
        // collected for the comparison with the original bytes.
        auto b = try_encode(std::string_view(text).substr(l.text_off, l.text_len));
        if (!b) unreadable("脚本按 " + encoding + " 解码后回不到原字节");
        l.byte_len = b->size();
        again += *b;
      }
      off += l.byte_len;
    }
    const std::string_view body = data.substr(bom ? 3 : 0);
    // Offsets are worth something only if the text maps back to the same bytes. For UTF-8 the
    // lengths must add up to the file size; for other codecs the text encoded again must equal the
    // file after the mark. Otherwise an edit could land in the wrong place, so the script is
    // refused.
    if (utf8() ? off != data.size() : std::string_view(again) != body)
      unreadable("脚本按 " + encoding + " 解码后回不到原字节");
  }

  std::string_view line_text(size_t index) const {
    return std::string_view(text).substr(lines[index].text_off, lines[index].text_len);
  }
  // The line's text without its line end.
  std::string line_body(size_t index) const {
    std::string s(line_text(index));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  // Byte offset in the file of a UTF-8 byte column of a line.
  size_t byte_at(size_t index, size_t utf8_col) const {
    // Tree columns count UTF-8 bytes of `text`. With a Latin-1 file and the line é = "x", the
    // literal is at UTF-8 column 5 but only 4 bytes into the line in the file, because é is two
    // bytes in one and one in the other.
    const auto& l = lines[index];
    if (utf8()) return l.byte_off + utf8_col;
    return l.byte_off + encode(line_text(index).substr(0, utf8_col)).size();
  }
  // (start byte, end byte, character column) of a node on one line.
  struct Span {
    size_t start, end;
    int col;
    size_t text_start, text_end;  // in `text`
  };
  std::optional<Span> span(const Node* n) const {
    // A node that runs over several lines has no span, and plan reports it as "multiline". Lines
    // are counted from 1 in the tree and from 0 in `lines`. The resulting span carries three
    // measures: byte offsets in the file for the edit, a character column for the record, and
    // offsets in `text` for cutting out the literal.
    if (n->lineno != n->end_lineno || n->lineno < 1 || static_cast<size_t>(n->lineno) > lines.size()) return std::nullopt;
    const size_t index = static_cast<size_t>(n->lineno - 1);
    const size_t a = static_cast<size_t>(n->col_offset), b = static_cast<size_t>(n->end_col_offset);
    const std::string_view lt = line_text(index);
    if (b < a || b > lt.size()) return std::nullopt;
    const int col = static_cast<int>(core::utf8_code_points(lt.substr(0, a)));
    return Span{byte_at(index, a), byte_at(index, b), col, lines[index].text_off + a, lines[index].text_off + b};
  }
};

// `refuse` has to throw: if it returned, the caller would go on with the tree of a failed parse.
// The parser is given the decoded text, so node positions refer to `text` and not to the file.
std::unique_ptr<pyast::Tree> parse_or(const Source& src, const std::function<void(const std::string&)>& refuse) {
  auto r = pyast::parse_text(src.text);
  if (!r.ok()) {
    std::string exc = r.refusal.message;
    if (r.refusal.lineno > 0) exc += " (line " + std::to_string(r.refusal.lineno) + ")";
    refuse(exc);
  }
  return std::move(r.tree);
}

const Node* str_const(const Node* n) {
  if (!n || n->kind != Kind::Constant) return nullptr;
  const pyast::Value* v = n->value(pyast::Constant_f::value);
  return v && v->type == pyast::Value::Type::Str ? n : nullptr;
}
std::string str_value(const Node* n) { return std::string(n->value(pyast::Constant_f::value)->text.view()); }

// Collects in breadth-first order, which is not the order in the file. check_changes pairs the
// constants of two trees by their index in this list, so the order must depend on the shape of the
// tree alone.
std::vector<const Node*> string_constants(const Node* root) {
  std::vector<const Node*> out;
  pyast::walk_breadth_first(root, [&](const Node* n) {
    if (str_const(n)) out.push_back(n);
    return true;
  });
  return out;
}

// The last part of the called name: "join" for os.path.join(...), "open" for open(...). A call on
// anything else, such as a subscript or another call's result, gives an empty string, which none
// of the lists contains.
std::string call_name(const Node* call) {
  const Node* f = call->node(pyast::Call_f::func);
  if (f->kind == Kind::Attribute) return std::string(f->ident(pyast::Attribute_f::attr));
  if (f->kind == Kind::Name) return std::string(f->ident(pyast::Name_f::id));
  return "";
}

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// ---- the input-only proof ----------------------------------------------------

const std::vector<std::string> PROBE_METHODS = {"stat", "lstat", "exists", "is_dir", "is_file", "iterdir", "glob", "rglob"};
// Functions that only look at a path. Reaching one as an argument ends the proof with success,
// just as reaching a read call does; PROBE_METHODS above does the same for a path that is the
// receiver.
const std::vector<std::string> PROBE_FUNCS = {"stat",    "isdir",   "lstat",    "exists",      "isfile", "getsize",
                                              "lexists", "getmtime", "import_file", "walk", "listdir", "scandir"};

// Decides whether a string constant may be changed, by following its value upwards through the
// tree and through names it is assigned to. One instance serves a whole tree: the constructor
// indexes names, and proven uses that index. A use it does not recognise counts as no proof, so
// new syntax is refused until a case is added.
class InputOnly {
 public:
  InputOnly(const Node* root, std::string observed) : parents_(root), aliases_(root), observed_(std::move(observed)) {
    // The index covers the whole file without regard to scope. A name stored in two different
    // functions therefore counts as bound twice, and name_assignment_proven turns it down even
    // though Python would keep the two apart.
    pyast::walk_breadth_first(root, [&](const Node* n) {
      switch (n->kind) {
        case Kind::Name: {
          const std::string id(n->ident(pyast::Name_f::id));
          const Kind ctx = n->node(pyast::Name_f::ctx)->kind;
          if (ctx == Kind::Store) ++bound_[id];
          else if (ctx == Kind::Load) reads_[id].push_back(n);
          break;
        }
        case Kind::arg:
          ++bound_[std::string(n->ident(pyast::arg_f::arg))];
          break;
        case Kind::FunctionDef:
        case Kind::AsyncFunctionDef:
          defined_.insert(std::string(n->ident(pyast::FunctionDef_f::name)));
          break;
        case Kind::ClassDef:
          defined_.insert(std::string(n->ident(pyast::ClassDef_f::name)));
          break;
        case Kind::Import:
          for (const Node* a : n->list(pyast::Import_f::names)) {
            std::string name = a->has_ident(pyast::alias_f::asname) ? std::string(a->ident(pyast::alias_f::asname))
                                                                     : std::string(a->ident(pyast::alias_f::name));
            // "import os.path" binds the name "os", so only the part before the first dot is kept.
            // An alias has no dot and is kept whole.
            imported_.insert(name.substr(0, name.find('.')));
          }
          break;
        default:
          break;
      }
      return true;
    });
  }

  bool proven(const Node* node) {
    std::set<std::string> chain;
    return proven_from(node, chain);
  }

 private:
  // A name counts as a module only if it is imported and never stored to or used as a parameter
  // anywhere in the file, since such a binding could make it something else.
  bool module_name(const Node* n) const {
    if (!n || n->kind != Kind::Name) return false;
    const std::string id(n->ident(pyast::Name_f::id));
    return imported_.count(id) && !bound_.count(id);
  }
  bool path_class_call(const Node* call) const {
    const Node* f = call->node(pyast::Call_f::func);
    if (f->kind == Kind::Name) {
      const std::string id(f->ident(pyast::Name_f::id));
      return aliases_.path_constructors.count(id) && !aliases_.rebound.count(id);
    }
    return f->kind == Kind::Attribute && in(databinding::PATH_CONSTRUCTORS, f->ident(pyast::Attribute_f::attr));
  }
  bool glob_call(const Node* call) const {
    const Node* f = call->node(pyast::Call_f::func);
    if (f->kind == Kind::Name) {
      const std::string id(f->ident(pyast::Name_f::id));
      return aliases_.glob_functions.count(id) && !aliases_.rebound.count(id);
    }
    if (f->kind == Kind::Attribute) {
      const Node* v = f->node(pyast::Attribute_f::value);
      const std::string attr(f->ident(pyast::Attribute_f::attr));
      return v->kind == Kind::Name && (attr == "glob" || attr == "iglob") &&
             aliases_.glob_modules.count(std::string(v->ident(pyast::Name_f::id)));
    }
    return false;
  }
  // The observed-entry rule: the node is the string being fixed, passed
  // positionally to this call.
  bool observed_entry(const Node* node, const Node* call) const {
    // Compares the node itself, not just its text: the constant must stand directly among the
    // positional arguments. "x.csv" in load("x.csv") can qualify, while in load(Path("x.csv")) or
    // load(path="x.csv") the walk arrives with the call or the keyword node, which is not a string
    // constant.
    if (!str_const(node) || str_value(node) != observed_) return false;
    for (const Node* a : call->list(pyast::Call_f::args))
      if (a == node) return true;
    return false;
  }
  // Every read of a name (in `scope`, or anywhere) proven.
  bool reads_proven(const std::string& name, const Node* scope, std::set<std::string>& chain, const std::string& key) {
    // A key already on the chain means the name is being proven from itself, as with p = p / "a",
    // where the read of p leads back to the assignment of p. That counts as no proof and also ends
    // the recursion.
    if (chain.count(key)) return false;
    auto memo = memo_.find(key);
    if (memo != memo_.end()) return memo->second;
    std::vector<const Node*> reads;
    auto it = reads_.find(name);
    if (it != reads_.end()) {
      for (const Node* r : it->second)
        if (!scope || inside(r, scope)) reads.push_back(r);
    }
    return memo_[key] = all_proven(reads, chain, key);
  }
  // Every one of the reads proven, `key` on the chain meanwhile; none is
  // no proof.
  bool all_proven(const std::vector<const Node*>& reads, std::set<std::string>& chain, const std::string& key) {
    // A name that is never read gives no evidence about what the path is for, so it is not proven.
    if (reads.empty()) return false;
    chain.insert(key);
    bool ok = true;
    for (const Node* r : reads)
      if (!proven_from(r, chain)) {
        ok = false;
        break;
      }
    chain.erase(key);
    return ok;
  }
  bool inside(const Node* n, const Node* scope) const {
    for (const Node* p : parents_.chain(n))
      if (p == scope) return true;
    return false;
  }
  bool stored_in(const std::string& name, const Node* scope) const {
    bool found = false;
    pyast::walk_breadth_first(scope, [&](const Node* n) {
      if (n->kind == Kind::Name && n->node(pyast::Name_f::ctx)->kind == Kind::Store && n->ident(pyast::Name_f::id) == name)
        found = true;
      return !found;
    });
    return found;
  }

  // Handles a constant that is the default of a parameter: finds which parameter it belongs to,
  // then asks for every read of that parameter in the function's body to be proven.
  bool default_proven(const Node* node, const Node* args, std::set<std::string>& chain) {
    const Node* fn = parents_.parent(args);
    if (!fn) return false;
    std::string name;
    const auto& defaults = args->list(pyast::arguments_f::defaults);
    std::vector<const Node*> positional;
    for (const Node* a : args->list(pyast::arguments_f::posonlyargs)) positional.push_back(a);
    for (const Node* a : args->list(pyast::arguments_f::args)) positional.push_back(a);
    // Defaults belong to the last positional parameters. In def f(a, b, c="x") there are three
    // parameters and one default, so default 0 goes with index 3 - 1 + 0 = 2, which is c.
    // Keyword-only parameters have a list of defaults that runs in step with them and needs no
    // such shift.
    for (size_t i = 0; i < defaults.size; ++i)
      if (defaults[i] == node && positional.size() >= defaults.size)
        name = std::string(positional[positional.size() - defaults.size + i]->ident(pyast::arg_f::arg));
    const auto& kw_defaults = args->list(pyast::arguments_f::kw_defaults);
    const auto& kwonly = args->list(pyast::arguments_f::kwonlyargs);
    for (size_t i = 0; i < kw_defaults.size && i < kwonly.size; ++i)
      if (kw_defaults[i] == node) name = std::string(kwonly[i]->ident(pyast::arg_f::arg));
    if (name.empty()) return false;
    std::vector<const Node*> body;
    if (fn->kind == Kind::Lambda) body.push_back(fn->node(pyast::Lambda_f::body));
    else if (fn->kind == Kind::FunctionDef || fn->kind == Kind::AsyncFunctionDef)
      for (const Node* s : fn->list(pyast::FunctionDef_f::body)) body.push_back(s);
    else
      return false;
    // A parameter that the body stores to may hold another value by the time it is read, so one
    // store anywhere in the body, nested functions included, ends the proof.
    for (const Node* s : body)
      if (stored_in(name, s)) return false;
    // Reads in the function's body only.
    const std::string key = "param:" + std::to_string(reinterpret_cast<uintptr_t>(fn)) + ":" + name;
    // The key holds the function node's address, so equally named parameters of two functions are
    // not taken for the same one when cycles are looked for.
    if (chain.count(key)) return false;
    // A read can be a body element itself and not just lie inside one: in lambda p="x": p the body
    // is the bare name, and that is why the element is compared as well as its descendants.
    std::vector<const Node*> reads;
    auto it = reads_.find(name);
    if (it != reads_.end())
      for (const Node* r : it->second)
        for (const Node* s : body)
          if (r == s || inside(r, s)) {
            reads.push_back(r);
            break;
          }
    return all_proven(reads, chain, key);
  }

  bool name_assignment_proven(const std::string& name, std::set<std::string>& chain) {
    auto b = bound_.find(name);
    // Exactly one binding in the file is required. With a second one, a read could see either
    // value, and changing this constant would not settle what the read gets.
    if (b == bound_.end() || b->second != 1) return false;
    return reads_proven(name, nullptr, chain, "name:" + name);
  }

  // Climbs from a node to its parent for as long as the parent's result still carries the path.
  // For (base / "a.csv").exists() the walk from "a.csv" passes the division and the attribute and
  // reaches the call with the attribute as its function; "exists" is a probe, so the constant is
  // proven. Lists, returns, comparisons and other parents without a case end it with false.
  bool proven_from(const Node* start, std::set<std::string>& chain) {
    const Node* cur = start;
    for (;;) {
      const Node* p = parents_.parent(cur);
      if (!p) return false;
      switch (p->kind) {
        case Kind::Call: {
          // Tested before the read and probe rules, so that a call recognised as a write loses
          // even if its name also appears in one of the lists.
          if (inputremap::is_write_call(p)) return false;
          const Node* f = p->node(pyast::Call_f::func);
          const std::string name = call_name(p);
          if (f == cur) {
            // Method form: the value is the receiver.
            if (f->kind != Kind::Attribute) return false;
            if (inputremap::is_read_call(p) || in(PROBE_METHODS, name)) return true;
            if (in(PATH_PASSTHROUGH_METHODS, name)) {
              cur = p;
              continue;
            }
            return false;
          }
          // A function or class defined in the script may do anything under a familiar name, so
          // its name proves nothing and only the observed-entry rule is left.
          if (f->kind == Kind::Name && defined_.count(name)) return observed_entry(cur, p);
          // The same caution for a method that reads like a reader on something that is not an
          // imported module: the object's type is unknown here, so the string has to be the
          // observed one.
          if (f->kind == Kind::Attribute && inputremap::is_read_call(p) && !module_name(f->node(pyast::Attribute_f::value)))
            return observed_entry(cur, p);
          if (inputremap::is_read_call(p) || in(PROBE_FUNCS, name) || glob_call(p)) return true;
          if (path_class_call(p) || in(PATH_PASSTHROUGH_FUNCS, name)) {
            cur = p;
            continue;
          }
          return observed_entry(cur, p);
        }
        case Kind::BinOp: {
          const Kind op = p->node(pyast::BinOp_f::op)->kind;
          // Only "/" and "+" are taken to build a path from its parts; formatting with "%" and the
          // other operators end the proof.
          if (op != Kind::Div && op != Kind::Add) return false;
          cur = p;
          continue;
        }
        case Kind::Attribute:
          if (p->node(pyast::Attribute_f::value) != cur) return false;
          cur = p;
          continue;
        case Kind::keyword:
        case Kind::JoinedStr:
        case Kind::FormattedValue:
          cur = p;
          continue;
        case Kind::arguments:
          return default_proven(cur, p, chain);
        case Kind::Assign: {
          const auto& t = p->list(pyast::Assign_f::targets);
          // One plain name as the target is required. a = b = "x" has two targets and p, q = ...
          // has a tuple, and neither is followed.
          if (p->node(pyast::Assign_f::value) != cur || t.size != 1 || t[0]->kind != Kind::Name) return false;
          return name_assignment_proven(std::string(t[0]->ident(pyast::Name_f::id)), chain);
        }
        case Kind::AnnAssign: {
          const Node* t = p->node(pyast::AnnAssign_f::target);
          if (p->node(pyast::AnnAssign_f::value) != cur || t->kind != Kind::Name) return false;
          return name_assignment_proven(std::string(t->ident(pyast::Name_f::id)), chain);
        }
        default:
          return false;
      }
    }
  }

  pyast::Parents parents_;
  databinding::Aliases aliases_;
  std::string observed_;
  std::map<std::string, int> bound_;
  std::map<std::string, std::vector<const Node*>> reads_;
  std::set<std::string> defined_;
  std::set<std::string> imported_;
  std::map<std::string, bool> memo_;
};

// ---- literals ------------------------------------------------------------------

struct Literal {
  std::string prefix;
  char quote = '"';
};

// The literal form of a span's text: exactly one string token (prefix
// letters, then one quote, not three); nothing otherwise.
std::optional<Literal> literal_form(std::string_view text) {
  pyast::TokenError err;
  // Adjacent literals such as "a" "b" are one constant in the tree but two tokens in the text, so
  // the first token does not reach the end and the form is refused. Replacing such a span would
  // join pieces that were written apart.
  auto toks = pyast::tokenize(text, {}, &err);
  if (err.set || toks.empty() || toks[0].type != pyast::Tok::String || toks[0].start != 0 ||
      toks[0].end != text.size())
    return std::nullopt;
  for (size_t i = 1; i < toks.size(); ++i)
    if (toks[i].type != pyast::Tok::Newline && toks[i].type != pyast::Tok::NL && toks[i].type != pyast::Tok::EndMarker &&
        toks[i].type != pyast::Tok::Dedent)
      return std::nullopt;
  Literal l;
  size_t i = 0;
  while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) l.prefix.push_back(text[i++]);
  if (i >= text.size() || (text[i] != '\'' && text[i] != '"')) return std::nullopt;
  if (text.substr(i, 3) == "'''" || text.substr(i, 3) == "\"\"\"") return std::nullopt;
  l.quote = text[i];
  return l;
}

bool triple_quoted(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
  return text.substr(i, 3) == "'''" || text.substr(i, 3) == "\"\"\"";
}

// Writes the value with the prefix and quote of the literal it replaces, so the edit keeps the
// style of the script. Control characters are refused, which also keeps a new literal on one line.
std::optional<std::string> render(const std::string& value, const Literal& lit) {
  size_t i = 0;
  while (i < value.size()) {
    uint32_t cp = static_cast<unsigned char>(value[i]);
    if (cp < 32 || cp == 127) return std::nullopt;
    ++i;
  }
  // A raw literal has no escapes to fall back on: a value with its own quote, or one that ends in
  // a backslash, cannot be written and gives nothing. In an ordinary literal both characters are
  // escaped, so a"b in double quotes becomes "a\"b".
  const bool raw = lit.prefix.find_first_of("rR") != std::string::npos;
  std::string body;
  if (raw) {
    if (value.find(lit.quote) != std::string::npos || (!value.empty() && value.back() == '\\')) return std::nullopt;
    body = value;
  } else {
    for (char c : value) {
      if (c == '\\' || c == lit.quote) body.push_back('\\');
      body.push_back(c);
    }
  }
  return lit.prefix + lit.quote + body + lit.quote;
}

// The value of a literal's source text.
std::optional<std::string> literal_value(const std::string& text) {
  auto v = pyast::literal_eval_text(text);
  if (!v || v->type != pyast::PyObj::Type::Str) return std::nullopt;
  return v->text;
}

// One replacement as the self-check sees it.
struct Change {
  size_t start = 0, end = 0;  // in the old bytes
  size_t new_len = 0;         // encoded length of the new literal
  int line = 0;
  std::string value_old, value_new;
};

// Compares the two versions in three ways: the constants that differ must be listed pairs, the
// trees must be equal once those are set back, and the bytes between the changes must be the same.
// `changes` holds offsets in the old bytes, and its order does not matter because it is sorted
// here.
void check_changes(std::string_view old_bytes, std::string_view new_bytes, std::vector<Change> changes) {
  std::unique_ptr<Source> so, sn;
  try {
    so = std::make_unique<Source>(old_bytes);
    sn = std::make_unique<Source>(new_bytes);
  } catch (const ScriptEditError& e) {
    self_check_failed("改写后的脚本解析不了：" + e.message());
  }
  auto refuse = [](const std::string& exc) { self_check_failed("改写后的脚本解析不了：" + exc); };
  auto told = parse_or(*so, refuse);
  auto tnew = parse_or(*sn, refuse);
  auto co = string_constants(told->root);
  auto cn = string_constants(tnew->root);
  if (co.size() != cn.size()) self_check_failed("改写后字符串常量的个数变了");
  std::set<std::pair<std::string, std::string>> pairs;
  // Only the pair of values is checked at this point, not the place. A listed change made at a
  // wrong spot is caught further down, by the comparison of the bytes around the changes.
  for (const auto& c : changes) pairs.insert({c.value_old, c.value_new});
  size_t count = 0;
  for (size_t i = 0; i < co.size(); ++i) {
    const std::string a = str_value(co[i]), b = str_value(cn[i]);
    if (a == b) continue;
    if (!pairs.count({a, b})) self_check_failed("改到了不该改的常量：" + pyast::repr_str(a));
    // The new tree's constant gets its old value back.
    const_cast<Node*>(cn[i])->fields()[pyast::Constant_f::value].value = co[i]->value(pyast::Constant_f::value);
    ++count;
  }
  // The count has to match exactly. A listed change whose value stays the same is passed over in
  // the loop and leaves the count short, so it is refused as well.
  if (count != changes.size() || !pyast::equal_ignoring_positions(told->root, tnew->root))
    self_check_failed("改写后除了这几处路径还有别的变化");
  std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.start < b.start; });
  size_t op = 0, np = 0;
  for (const auto& c : changes) {
    // `op` and `np` run through the old and the new bytes. If a change covers old bytes 10 to 15
    // and its new literal has 8 bytes, the first gap is bytes 0 to 10 in both, and the next starts
    // at 15 in the old and 18 in the new.
    const std::string_view gap = old_bytes.substr(op, c.start - op);
    if (new_bytes.substr(np, gap.size()) != gap)
      self_check_failed("第 " + std::to_string(c.line) + " 行之前的字节变了");
    np += gap.size() + c.new_len;
    op = c.end;
  }
  if (old_bytes.substr(op) != new_bytes.substr(std::min(np, new_bytes.size())) || np > new_bytes.size())
    self_check_failed("最后一处改动之后的字节变了");
}

// The ranges refer to the original bytes and must not overlap. The output is built from front to
// back, so a replacement of another length does not move the ranges that follow it.
std::string apply(std::string_view bytes, std::vector<std::pair<std::pair<size_t, size_t>, std::string>> repl) {
  std::sort(repl.begin(), repl.end());
  std::string out;
  size_t pos = 0;
  for (const auto& [range, text] : repl) {
    out.append(bytes.substr(pos, range.first - pos));
    out += text;
    pos = range.second;
  }
  out.append(bytes.substr(pos));
  return out;
}

Json rows_of(const Source& old_src, std::string_view new_bytes) {
  Source ns(new_bytes);
  Json rows = Json::array();
  // Lines are paired by number. That works because an edit replaces a literal on one line with
  // another on one line, so the edits neither add nor remove lines.
  const size_t n = std::min(old_src.lines.size(), ns.lines.size());
  for (size_t i = 0; i < n; ++i) {
    std::string a = old_src.line_body(i), b = ns.line_body(i);
    if (a != b) rows.push_back(Json{{"line", i + 1}, {"before", a}, {"after", b}});
  }
  return rows;
}

}  // namespace

Json Edit::to_json() const {
  return Json{{"line", line},          {"col", col},   {"start", start},
              {"end", end},            {"before", before}, {"after", after},
              {"value_before", value_before}, {"value_after", value_after}};
}

// Leaves out the columns and byte offsets. undo needs the column, so a backup record has to be
// filled from edits_json and not from this view.
Json Plan::public_view() const {
  Json e = Json::array();
  for (const auto& x : edits)
    e.push_back(Json{{"line", x.line},
                     {"before", x.before},
                     {"after", x.after},
                     {"value_before", x.value_before},
                     {"value_after", x.value_after}});
  return Json{{"edits", e}, {"skipped", skipped}, {"rows", rows}, {"encoding", encoding}};
}

Json Plan::edits_json() const {
  Json e = Json::array();
  for (const auto& x : edits) e.push_back(x.to_json());
  return e;
}

void self_check(std::string_view old_bytes, std::string_view new_bytes, const std::vector<Edit>& edits) {
  // The encoded length of each new literal, in the old file's encoding.
  std::unique_ptr<Source> so;
  try {
    so = std::make_unique<Source>(old_bytes);
  } catch (const ScriptEditError& e) {
    self_check_failed("改写后的脚本解析不了：" + e.message());
  }
  std::vector<Change> changes;
  for (const auto& e : edits) {
    // Offsets and lengths are compared in bytes of the file, so the new literal is measured in the
    // script's own codec and not in UTF-8.
    auto enc = so->try_encode(e.after);
    if (!enc) self_check_failed("改写后除了这几处路径还有别的变化");
    changes.push_back({e.start, e.end, enc->size(), e.line, e.value_before, e.value_after});
  }
  check_changes(old_bytes, new_bytes, changes);
}

Plan plan(std::string_view bytes, const Json& rule, const std::vector<std::string>& missing, const fs::path& script_dir,
          const fs::path& root) {
  Source src(bytes);
  auto tree = parse_or(src, [](const std::string& exc) { unreadable("脚本有语法错误，不改：" + exc); });
  // The missing paths that split into parts.
  std::vector<execsetup::RemapParts> kept;
  for (const auto& m : missing) {
    auto p = execsetup::remap_parts(m);
    // A path without any parts would be covered by no constant, so it is dropped here along with
    // those that cannot be split.
    if (p && !p->second.empty()) kept.push_back(*p);
  }
  const std::string from = core::json_str(rule, "from");
  const std::string to = core::json_str(rule, "to");
  // An absolute rule touches only absolute constants and a relative rule only relative ones. An
  // empty or unsplittable "from" counts as relative.
  const bool rule_absolute = !from.empty() && execsetup::remap_parts(from) && execsetup::remap_parts(from)->first;
  const Json rules = Json::array({Json{{"kind", core::json_str(rule, "kind")}, {"from", from}, {"to", to}}});
  // Only the first missing path counts as the observed one; it alone can be proven through a call
  // that the proof does not recognise.
  const std::string observed = missing.empty() ? "" : missing[0];
  const std::set<std::string> missing_set(missing.begin(), missing.end());

  Plan out;
  out.encoding = src.encoding;
  pyast::Parents parents(tree->root);
  std::unique_ptr<InputOnly> proof;
  auto skip = [&](const Node* n, const std::string& value, const char* reason) {
    // Keeps the list of skipped constants readable: a plain word such as "data" is reported only
    // if it is itself a missing path, while anything with a slash or backslash is reported.
    if (missing_set.count(value) || slashes(value).find('/') != std::string::npos)
      out.skipped.push_back(Json{{"line", n->lineno}, {"value", value}, {"reason", reason}});
  };
  auto exists_as_written = [&](const std::string& value, bool absolute) {
    if (absolute) return inputremap::location_exists(value);
    // A relative path is looked for from the script's folder and from the root, and found in
    // either place it counts as existing.
    return inputremap::location_exists((script_dir / value).string()) || inputremap::location_exists((root / value).string());
  };
  for (const Node* n : string_constants(tree->root)) {
    const std::string value = str_value(n);
    auto vp = execsetup::remap_parts(value);
    if (!vp || vp->second.empty()) continue;
    // A constant covers a missing path when its parts are the leading parts of that path. "data"
    // covers "data/a.csv", because [data] starts [data, a.csv]; "dat" does not, since whole parts
    // are compared and not characters.
    std::vector<const execsetup::RemapParts*> covered;
    for (const auto& m : kept)
      if (m.first == vp->first && m.second.size() >= vp->second.size() &&
          std::equal(vp->second.begin(), vp->second.end(), m.second.begin()))
        covered.push_back(&m);
    if (covered.empty() || vp->first != rule_absolute) continue;
    // A constant that still leads somewhere is left alone without a report, even if a missing path
    // lies below it.
    if (exists_as_written(value, vp->first)) continue;
    const Node* parent = parents.parent(n);
    // The text part of an f-string is also a string constant in the tree, but has no quotes of its
    // own to replace. It is turned down before the proof is asked.
    if (parent && parent->kind == Kind::JoinedStr) {
      skip(n, value, "fstring");
      continue;
    }
    // Built for the first constant that needs it and then shared, so its index and remembered
    // results serve the rest of the loop.
    if (!proof) proof = std::make_unique<InputOnly>(tree->root, observed);
    if (!proof->proven(n)) {
      skip(n, value, "context");
      continue;
    }
    auto span = src.span(n);
    if (!span) {
      skip(n, value, "multiline");
      continue;
    }
    const std::string text = src.text.substr(span->text_start, span->text_end - span->text_start);
    auto lit = literal_form(text);
    if (!lit) {
      skip(n, value, triple_quoted(text) ? "multiline" : "concatenated");
      continue;
    }
    auto mapped = execsetup::remap_target(rules, value, true);
    if (!mapped) {
      skip(n, value, "rule_mismatch");
      continue;
    }
    const std::string new_value = slashes(*mapped);
    // Changing a folder constant moves every missing path below it. If "data" covers data/a.csv
    // and data/b.csv but the mapped b.csv is not found, the constant is skipped as
    // "target_missing" although a.csv would have worked.
    bool all_map = true, all_there = true;
    for (const auto* m : covered) {
      auto t = execsetup::remap_target(rules, execsetup::join_parts(m->second), true);
      if (!t) {
        all_map = false;
        break;
      }
      if (!inputremap::location_exists(slashes(*t), fs::path(to))) all_there = false;
    }
    if (!all_map) {
      skip(n, value, "rule_mismatch");
      continue;
    }
    if (!all_there) {
      skip(n, value, "target_missing");
      continue;
    }
    auto rendered = render(new_value, *lit);
    if (!rendered) {
      skip(n, value, "unrepresentable");
      continue;
    }
    // The new path may hold characters that the script's codec cannot write. Such a constant is
    // skipped, so the encode call that prepares the replacements below does not throw for it.
    if (!src.try_encode(*rendered)) {
      skip(n, value, "encoding");
      continue;
    }
    Edit e;
    e.line = n->lineno;
    e.col = span->col;
    e.start = span->start;
    e.end = span->end;
    e.before = text;
    e.after = *rendered;
    e.value_before = value;
    e.value_after = new_value;
    out.edits.push_back(std::move(e));
  }
  if (out.edits.empty())
    throw ScriptEditError("script_edit_nothing_to_change", "脚本里没有能安全改写的路径常量", Json{{"skipped", out.skipped}});
  // The constants came in tree order, so the edits are put in file order before they are returned
  // and recorded.
  std::sort(out.edits.begin(), out.edits.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
  std::vector<std::pair<std::pair<size_t, size_t>, std::string>> repl;
  for (const auto& e : out.edits) repl.push_back({{e.start, e.end}, src.encode(e.after)});
  out.new_bytes = apply(bytes, repl);
  // Throws if the result differs in more than the listed edits, so a Plan that is returned has
  // passed the check.
  self_check(bytes, out.new_bytes, out.edits);
  out.before_sha = scriptbackup::sha256(bytes);
  out.after_sha = scriptbackup::sha256(out.new_bytes);
  out.rows = rows_of(src, out.new_bytes);
  return out;
}

std::string undo(std::string_view current, const Json& edits) {
  // Comes before the test for an empty list, so a script that cannot be decoded is refused even
  // when there is nothing to undo.
  Source src(current);
  if (!edits.is_array() || edits.empty()) return std::string(current);
  // One recorded edit found again: `start` and `len` are bytes in the current script, and
  // `before_text` is already in the script's codec.
  struct Hit {
    size_t start, len;
    std::string before_text;
    int line;
    std::string value_old, value_new;
  };
  std::vector<Hit> hits;
  // All entries are checked before the main loop, because the shift computed there reads "before"
  // and "after" of the other entries without testing them again.
  for (const auto& e : edits) {
    if (!e.is_object() || !e.contains("before") || !e["before"].is_string() || !e.contains("after") ||
        !e["after"].is_string())
      restore_conflict("备份记录里缺改动明细");
  }
  for (const auto& e : edits) {
    const std::string before = e["before"].get<std::string>(), after = e["after"].get<std::string>();
    const Json line_v = e.value("line", Json(nullptr)), col_v = e.value("col", Json(nullptr));
    std::optional<size_t> text_pos;
    if (line_v.is_number_integer() && col_v.is_number_integer() && !line_v.is_boolean()) {
      const long long line = line_v.get<long long>(), col = col_v.get<long long>();
      if (line >= 1 && static_cast<size_t>(line) <= src.lines.size() && col >= 0) {
        // The recorded column belongs to the script before any edit, so earlier edits on the same
        // line have moved this one. With a first literal that grew from 8 to 12 characters at
        // column 5, a second one recorded at column 20 is now at 20 + 12 - 8 = 24.
        long long shifted = col;
        for (const auto& o : edits) {
          if (&o == &e || o.value("line", Json(nullptr)) != line_v) continue;
          const Json oc = o.value("col", Json(nullptr));
          if (!oc.is_number_integer() || oc.get<long long>() >= col) continue;
          shifted += static_cast<long long>(core::utf8_code_points(o["after"].get<std::string>())) -
                     static_cast<long long>(core::utf8_code_points(o["before"].get<std::string>()));
        }
        const std::string_view lt = src.line_text(static_cast<size_t>(line - 1));
        // The character column as a UTF-8 offset.
        size_t off = 0;
        // Columns count characters while `lt` is UTF-8, so the loop steps over whole characters by
        // skipping continuation bytes. A line that ends too early leaves `chars` below `shifted`,
        // and the position is not accepted.
        long long chars = 0;
        while (off < lt.size() && chars < shifted) {
          size_t step = 1;
          while (off + step < lt.size() && (static_cast<unsigned char>(lt[off + step]) & 0xC0) == 0x80) ++step;
          off += step;
          ++chars;
        }
        if (shifted >= 0 && chars == shifted && lt.substr(off).substr(0, after.size()) == after)
          text_pos = src.lines[static_cast<size_t>(line - 1)].text_off + off;
      }
    }
    // Lines may have been added or removed since the edit, so the literal is then searched for in
    // the whole script. It is taken only if it occurs exactly once; with two matches there is no
    // telling which one was edited.
    if (!text_pos) {
      const size_t first = src.text.find(after);
      if (first != std::string::npos && src.text.find(after, first + 1) == std::string::npos) text_pos = first;
    }
    const Json shown_line = line_v.is_number_integer() ? line_v : Json(nullptr);
    if (!text_pos)
      restore_conflict("第 " + (line_v.is_number_integer() ? std::to_string(line_v.get<long long>()) : std::string("?")) +
                           " 行那处路径已经被改过，没法只撤销它",
                       Json{{"line", shown_line}});
    // The line of the hit, and its byte offset in the file.
    size_t index = 0;
    while (index + 1 < src.lines.size() && src.lines[index + 1].text_off <= *text_pos) ++index;
    const size_t col = *text_pos - src.lines[index].text_off;
    const size_t start = src.byte_at(index, col);
    const auto after_bytes = src.try_encode(after);
    const auto before_bytes = src.try_encode(before);
    if (!after_bytes || !before_bytes) self_check_failed("改写后除了这几处路径还有别的变化");
    // A record without the values takes them from the literals themselves; if a literal does not
    // evaluate to a string either, the record is refused.
    auto vb = e.contains("value_before") && e["value_before"].is_string()
                  ? std::optional<std::string>(e["value_before"].get<std::string>())
                  : literal_value(before);
    auto va = e.contains("value_after") && e["value_after"].is_string()
                  ? std::optional<std::string>(e["value_after"].get<std::string>())
                  : literal_value(after);
    if (!vb || !va) restore_conflict("备份记录里缺改动明细");
    // The values go in swapped: for this direction the value after the edit is the old one and the
    // value before it is the new one, as check_changes sees the current script as the starting
    // point.
    hits.push_back({start, after_bytes->size(), *before_bytes, static_cast<int>(index + 1), *va, *vb});
  }
  // Two records can be found at the same place, for instance when both fall back to the one
  // remaining match. Equal starts are caught here and partial overlaps after the sort below; apply
  // requires ranges that do not overlap.
  std::set<size_t> starts;
  for (const auto& h : hits)
    if (!starts.insert(h.start).second) restore_conflict("几处改动落到了同一个位置");
  std::vector<std::pair<std::pair<size_t, size_t>, std::string>> repl;
  std::vector<Change> changes;
  for (const auto& h : hits) {
    repl.push_back({{h.start, h.start + h.len}, h.before_text});
    changes.push_back({h.start, h.start + h.len, h.before_text.size(), h.line, h.value_old, h.value_new});
  }
  std::sort(repl.begin(), repl.end());
  for (size_t i = 1; i < repl.size(); ++i)
    if (repl[i].first.first < repl[i - 1].first.second) restore_conflict("几处改动落到了同一个位置");
  std::string out = apply(current, repl);
  check_changes(current, out, changes);
  return out;
}

std::string undo_edits_of(std::string_view current, const Json& record) {
  // A record without edits, or with null for them, is treated as an empty list, and undo then
  // returns the script unchanged.
  const Json edits = record.is_object() && record.contains("edits") ? record["edits"] : Json::array();
  return undo(current, edits.is_null() ? Json::array() : edits);
}

// Carries out the whole undo and throws the result away, so the answer follows the same rules as
// the real one. It holds only for the bytes given, and a record without edits counts as undoable
// as long as the script can be decoded.
bool undoable(std::string_view current, const Json& record) {
  try {
    undo_edits_of(current, record);
    return true;
  } catch (const ScriptEditError&) {
    return false;
  }
}

}  // namespace quorvel::pathrewrite
