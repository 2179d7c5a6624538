// The syntax-tree model: CPython's `ast` node kinds, fields in CPython's
// order, and CPython's positions (lines from 1, columns in UTF-8 bytes from
// 0). Nodes live in the arena of their Tree and are never freed one by one.
//
// Every kind is described once in PYAST_NODE_KINDS; the enum Kind, the field
// index constants (`Call_f::func`) and the run-time table (kind_info) come
// from it, so dumps, walks, equality and the JSON reader are table-driven.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::pyast {

// Field types of the node table.
enum class FieldType : uint8_t {
  Node,      // expr, stmt, ...: a child, never null
  OptNode,   // expr? : a child or null
  Nodes,     // expr* : a list of children (Dict keys and kw_defaults may hold null)
  Ident,     // identifier
  OptIdent,  // identifier?
  Idents,    // identifier*
  Int,       // int
  // The slot is a plain integer with no null state, so a node whose level was not set reads as 0,
  // the same as a level of 0.
  OptInt,    // int? (always set by the parser)
  Const,     // constant
  OptStr,    // string? (type comments, Constant.kind)
  Str,       // string
};

// Which attributes a kind has: none; lineno/col_offset with optional ends
// (stmt, expr, ...); all four required (pattern, type_param).
enum class Attrs : uint8_t { None, Optional, Required };

// K(name, attrs, fields); F(field, type) is a field of every Python version
// since 3.8, N(field, type) one that 3.11 does not have (its dump omits it).
#define PYAST_NODE_KINDS(K, F, N)                                                         \
  K(Module, None, F(body, Nodes) F(type_ignores, Nodes))                                  \
  K(Interactive, None, F(body, Nodes))                                                    \
  K(Expression, None, F(body, Node))                                                      \
  K(FunctionType, None, F(argtypes, Nodes) F(returns, Node))                              \
  K(FunctionDef, Optional,                                                                \
    F(name, Ident) F(args, Node) F(body, Nodes) F(decorator_list, Nodes) F(returns, OptNode) \
        F(type_comment, OptStr) N(type_params, Nodes))                                    \
  K(AsyncFunctionDef, Optional,                                                           \
    F(name, Ident) F(args, Node) F(body, Nodes) F(decorator_list, Nodes) F(returns, OptNode) \
        F(type_comment, OptStr) N(type_params, Nodes))                                    \
  K(ClassDef, Optional,                                                                   \
    F(name, Ident) F(bases, Nodes) F(keywords, Nodes) F(body, Nodes)                      \
        F(decorator_list, Nodes) N(type_params, Nodes))                                   \
  K(Return, Optional, F(value, OptNode))                                                  \
  K(Delete, Optional, F(targets, Nodes))                                                  \
  K(Assign, Optional, F(targets, Nodes) F(value, Node) F(type_comment, OptStr))           \
  K(TypeAlias, Optional, F(name, Node) F(type_params, Nodes) F(value, Node))              \
  K(AugAssign, Optional, F(target, Node) F(op, Node) F(value, Node))                      \
  K(AnnAssign, Optional, F(target, Node) F(annotation, Node) F(value, OptNode) F(simple, Int)) \
  K(For, Optional,                                                                        \
    F(target, Node) F(iter, Node) F(body, Nodes) F(orelse, Nodes) F(type_comment, OptStr)) \
  K(AsyncFor, Optional,                                                                   \
    F(target, Node) F(iter, Node) F(body, Nodes) F(orelse, Nodes) F(type_comment, OptStr)) \
  K(While, Optional, F(test, Node) F(body, Nodes) F(orelse, Nodes))                       \
  K(If, Optional, F(test, Node) F(body, Nodes) F(orelse, Nodes))                          \
  K(With, Optional, F(items, Nodes) F(body, Nodes) F(type_comment, OptStr))               \
  K(AsyncWith, Optional, F(items, Nodes) F(body, Nodes) F(type_comment, OptStr))          \
  K(Match, Optional, F(subject, Node) F(cases, Nodes))                                    \
  K(Raise, Optional, F(exc, OptNode) F(cause, OptNode))                                   \
  K(Try, Optional, F(body, Nodes) F(handlers, Nodes) F(orelse, Nodes) F(finalbody, Nodes)) \
  K(TryStar, Optional, F(body, Nodes) F(handlers, Nodes) F(orelse, Nodes) F(finalbody, Nodes)) \
  K(Assert, Optional, F(test, Node) F(msg, OptNode))                                      \
  K(Import, Optional, F(names, Nodes))                                                    \
  K(ImportFrom, Optional, F(module, OptIdent) F(names, Nodes) F(level, OptInt))           \
  K(Global, Optional, F(names, Idents))                                                   \
  K(Nonlocal, Optional, F(names, Idents))                                                 \
  K(Expr, Optional, F(value, Node))                                                       \
  K(Pass, Optional, )                                                                     \
  K(Break, Optional, )                                                                    \
  K(Continue, Optional, )                                                                 \
  K(BoolOp, Optional, F(op, Node) F(values, Nodes))                                       \
  K(NamedExpr, Optional, F(target, Node) F(value, Node))                                  \
  K(BinOp, Optional, F(left, Node) F(op, Node) F(right, Node))                            \
  K(UnaryOp, Optional, F(op, Node) F(operand, Node))                                      \
  K(Lambda, Optional, F(args, Node) F(body, Node))                                        \
  K(IfExp, Optional, F(test, Node) F(body, Node) F(orelse, Node))                         \
  K(Dict, Optional, F(keys, Nodes) F(values, Nodes))                                      \
  K(Set, Optional, F(elts, Nodes))                                                        \
  K(ListComp, Optional, F(elt, Node) F(generators, Nodes))                                \
  K(SetComp, Optional, F(elt, Node) F(generators, Nodes))                                 \
  K(DictComp, Optional, F(key, Node) F(value, Node) F(generators, Nodes))                 \
  K(GeneratorExp, Optional, F(elt, Node) F(generators, Nodes))                            \
  K(Await, Optional, F(value, Node))                                                      \
  K(Yield, Optional, F(value, OptNode))                                                   \
  K(YieldFrom, Optional, F(value, Node))                                                  \
  K(Compare, Optional, F(left, Node) F(ops, Nodes) F(comparators, Nodes))                 \
  K(Call, Optional, F(func, Node) F(args, Nodes) F(keywords, Nodes))                      \
  K(FormattedValue, Optional, F(value, Node) F(conversion, Int) F(format_spec, OptNode))  \
  K(JoinedStr, Optional, F(values, Nodes))                                                \
  K(Constant, Optional, F(value, Const) F(kind, OptStr))                                  \
  K(Attribute, Optional, F(value, Node) F(attr, Ident) F(ctx, Node))                      \
  K(Subscript, Optional, F(value, Node) F(slice, Node) F(ctx, Node))                      \
  K(Starred, Optional, F(value, Node) F(ctx, Node))                                       \
  K(Name, Optional, F(id, Ident) F(ctx, Node))                                            \
  K(List, Optional, F(elts, Nodes) F(ctx, Node))                                          \
  K(Tuple, Optional, F(elts, Nodes) F(ctx, Node))                                         \
  K(Slice, Optional, F(lower, OptNode) F(upper, OptNode) F(step, OptNode))                \
  K(Load, None, )                                                                         \
  K(Store, None, )                                                                        \
  K(Del, None, )                                                                          \
  K(And, None, )                                                                          \
  K(Or, None, )                                                                           \
  K(Add, None, )                                                                          \
  K(Sub, None, )                                                                          \
  K(Mult, None, )                                                                         \
  K(MatMult, None, )                                                                      \
  K(Div, None, )                                                                          \
  K(Mod, None, )                                                                          \
  K(Pow, None, )                                                                          \
  K(LShift, None, )                                                                       \
  K(RShift, None, )                                                                       \
  K(BitOr, None, )                                                                        \
  K(BitXor, None, )                                                                       \
  K(BitAnd, None, )                                                                       \
  K(FloorDiv, None, )                                                                     \
  K(Invert, None, )                                                                       \
  K(Not, None, )                                                                          \
  K(UAdd, None, )                                                                         \
  K(USub, None, )                                                                         \
  K(Eq, None, )                                                                           \
  K(NotEq, None, )                                                                        \
  K(Lt, None, )                                                                           \
  K(LtE, None, )                                                                          \
  K(Gt, None, )                                                                           \
  K(GtE, None, )                                                                          \
  K(Is, None, )                                                                           \
  K(IsNot, None, )                                                                        \
  K(In, None, )                                                                           \
  K(NotIn, None, )                                                                        \
  K(comprehension, None, F(target, Node) F(iter, Node) F(ifs, Nodes) F(is_async, Int))    \
  K(ExceptHandler, Optional, F(type, OptNode) F(name, OptIdent) F(body, Nodes))           \
  K(arguments, None,                                                                      \
    F(posonlyargs, Nodes) F(args, Nodes) F(vararg, OptNode) F(kwonlyargs, Nodes)          \
        F(kw_defaults, Nodes) F(kwarg, OptNode) F(defaults, Nodes))                       \
  K(arg, Optional, F(arg, Ident) F(annotation, OptNode) F(type_comment, OptStr))          \
  K(keyword, Optional, F(arg, OptIdent) F(value, Node))                                   \
  K(alias, Optional, F(name, Ident) F(asname, OptIdent))                                  \
  K(withitem, None, F(context_expr, Node) F(optional_vars, OptNode))                      \
  K(match_case, None, F(pattern, Node) F(guard, OptNode) F(body, Nodes))                  \
  K(MatchValue, Required, F(value, Node))                                                 \
  K(MatchSingleton, Required, F(value, Const))                                            \
  K(MatchSequence, Required, F(patterns, Nodes))                                          \
  K(MatchMapping, Required, F(keys, Nodes) F(patterns, Nodes) F(rest, OptIdent))          \
  K(MatchClass, Required,                                                                 \
    F(cls, Node) F(patterns, Nodes) F(kwd_attrs, Idents) F(kwd_patterns, Nodes))          \
  K(MatchStar, Required, F(name, OptIdent))                                               \
  K(MatchAs, Required, F(pattern, OptNode) F(name, OptIdent))                             \
  K(MatchOr, Required, F(patterns, Nodes))                                                \
  K(TypeIgnore, None, F(lineno, Int) F(tag, Str))                                         \
  K(TypeVar, Required, F(name, Ident) F(bound, OptNode) N(default_value, OptNode))        \
  K(ParamSpec, Required, F(name, Ident) N(default_value, OptNode))                        \
  K(TypeVarTuple, Required, F(name, Ident) N(default_value, OptNode))

// The enum passes empty F and N, so a field entry shrinks to a parenthesized pair such as (body,
// Nodes). The parentheses hide the comma, the whole list arrives as the one argument `fields`, and
// this macro drops it.
#define PYAST_ENUM_KIND(name, attrs, fields) name,
// Values follow the table order from Module = 0, and they index both the kind table and the
// singleton storage. Count_ comes last, so it is the number of kinds and also serves as the "no
// such kind" result. Moving a row is harmless to the generated tables but can break
// is_singleton_kind, which tests a range.
enum class Kind : uint8_t { PYAST_NODE_KINDS(PYAST_ENUM_KIND, , ) Count_ };
#undef PYAST_ENUM_KIND

// Field indexes: Call_f::func == 0, Call_f::args == 1, ...
#define PYAST_FIELD_NAME(field, type) field,
// Each kind gets its own struct because field names repeat at different places: body is 0 in
// Module, 1 in While and 2 in FunctionDef. The enum is unscoped, so its names convert to the int
// that Node's accessors take. count_ ends up as the number of fields, 3 for Call.
#define PYAST_FIELD_STRUCT(name, attrs, fields) \
  struct name##_f {                             \
    enum : uint8_t { fields count_ };           \
  };
// F and N map to the same macro here, so a field that 3.11 lacks still has an index and a slot.
// FunctionDef_f::type_params is 6 whichever version a dump is written for.
PYAST_NODE_KINDS(PYAST_FIELD_STRUCT, PYAST_FIELD_NAME, PYAST_FIELD_NAME)
#undef PYAST_FIELD_STRUCT
#undef PYAST_FIELD_NAME

struct FieldInfo {
  // Null in the entry that closes each kind's array.
  const char* name;
  FieldType type;
  // Set per field and not per kind: it is true for FunctionDef.type_params, but false for
  // TypeAlias.type_params, which the table lists with F.
  bool since_312;  // absent from 3.11's tree
};

// One row of the run-time table. `fields` points at field_count entries in slot order, followed by
// the null-named one, so entry k describes slot k of a node of this kind.
struct KindInfo {
  const char* name;
  Attrs attrs;
  // Arena::node reserves exactly this many slots, so a walk bounded by it stays inside the node.
  uint8_t field_count;
  const FieldInfo* fields;
};

// Indexes a static table with no range check, so a Kind::Count_ returned by kind_by_name has to be
// ruled out before calling this. The reference stays valid for the whole run.
const KindInfo& kind_info(Kind kind);
// The kind with that CPython class name, or Kind::Count_.
Kind kind_by_name(std::string_view name);

// Expression-context, operator and comparison kinds carry no data: one shared
// node per kind (singleton(Kind::Load)).
bool is_singleton_kind(Kind kind);
struct Node;
// Returns the same pointer on each call. The node belongs to no arena and is shared by every tree
// that uses it, so nothing may be written to it, positions included. It has a header but no field
// slots behind it, which is why only kinds without fields may be asked for.
Node* singleton(Kind kind);

// A view of bytes in the arena (or of static text).
struct Str {
  // Not NUL-terminated when it comes from Arena::copy, so it must be used together with len and
  // not handed to C string functions.
  const char* ptr;
  uint32_t len;
  std::string_view view() const { return {ptr, len}; }
  // Compares bytes. A missing optional string (null, length 0) equals "" here, so Node::has_ident
  // is the way to tell absent from empty.
  bool operator==(std::string_view other) const { return view() == other; }
};

// A constant: CPython's None, True, False, Ellipsis, int, float, complex, str
// or bytes. Text of a str is UTF-8, with lone surrogates written as their
// 3-byte forms (as Python's "surrogatepass" does); an int that does not fit
// in 64 bits keeps its decimal digits in `text` (with a leading '-' when
// negative) and `big` set. A complex constant is the imaginary literal: `real`
// holds 0 unless a tree reader supplied it.
struct Value {
  // Tells which of the members below count. None, True, False and Ellipsis are complete with the
  // tag alone.
  enum class Type : uint8_t { None, True, False, Ellipsis, Int, Float, Complex, Str, Bytes };
  Type type = Type::None;
  bool big = false;
  // Holds the number only for an Int with `big` false. 9223372036854775807 still fits here;
  // 9223372036854775808 does not, and is kept as those digits in `text`.
  int64_t i = 0;
  double real = 0;
  double imag = 0;
  // Starts at static empty text, not null, so view() on a constant without text gives "".
  Str text{"", 0};
};

// A pointer and a count that own nothing: copying a list copies the view, and both copies see the
// same elements. It has no constructor or initializers, which lets it sit in the union Field and
// be valid as zeroed memory.
template <class T>
struct ListOf {
  // Null for an empty list made by Arena::list. Loops still work, since begin() and end() are then
  // equal.
  T* items;
  uint32_t size;
  T* begin() const { return items; }
  T* end() const { return items + size; }
  // No bounds check. It returns a copy of the element, so replacing an entry has to go through
  // items[k].
  T operator[](size_t k) const { return items[k]; }
  bool empty() const { return size == 0; }
};
using NodeList = ListOf<Node*>;
using IdentList = ListOf<Str>;

// One slot of a node. Nothing in it says which member is in use; that follows from the FieldType
// at the same index in the kind's table: node for Node and OptNode, list for Nodes, str for
// identifiers and strings, num for integers. Arena::node only zeroes slots and runs no
// constructor, so zero bytes must stay a valid empty state for each member added here.
union Field {
  Node* node;
  NodeList list;
  Str str;  // identifiers and strings; ptr == nullptr for a missing optional one
  int64_t num;
  // Kept behind a pointer because a Value is much larger than the other members, and every slot is
  // as big as the largest one. It is null in a fresh node until a constant is attached.
  const Value* value;
  IdentList idents;
};

// A header whose Field slots follow it directly in memory. Only Arena::node reserves that space,
// so a Node declared as a variable or copied by value has no fields, and reading them would run
// past its end. The alignment pads the 20 bytes of members to 24, so the first slot starts on an
// 8-byte boundary.
struct alignas(8) Node {
  // Has no default: whoever constructs the node must set it at once, because the accessors and
  // table walks depend on it.
  Kind kind;
  // Stays 0 until set, a number no real line has. TypeIgnore has no attributes and keeps its line
  // in its own first field slot, not here.
  int32_t lineno = 0;
  int32_t col_offset = 0;
  int32_t end_lineno = 0;
  int32_t end_col_offset = 0;

  // `this + 1` is the first byte after the header, where slot 0 begins.
  Field* fields() { return reinterpret_cast<Field*>(this + 1); }
  const Field* fields() const { return reinterpret_cast<const Field*>(this + 1); }
  // k must come from the index struct of this node's own kind, and nothing checks it: index 1 is
  // ctx in a Name but the argument list in a Call, so a wrong struct reads another union member.
  // The same holds for the accessors below. An absent OptNode gives null.
  Node* node(int k) const { return fields()[k].node; }
  const NodeList& list(int k) const { return fields()[k].list; }
  // Gives an empty view both for an empty string and for a missing optional one.
  std::string_view ident(int k) const { return fields()[k].str.view(); }
  // Tells a missing name from an empty one. It works because zeroed slots hold a null pointer,
  // while Arena::copy returns a non-null pointer even for empty text.
  bool has_ident(int k) const { return fields()[k].str.ptr != nullptr; }
  const IdentList& idents(int k) const { return fields()[k].idents; }
  int64_t num(int k) const { return fields()[k].num; }
  const Value* value(int k) const { return fields()[k].value; }
  const KindInfo& info() const { return kind_info(kind); }
  const char* name() const { return kind_info(kind).name; }
};
// fields() casts the address just past the header to Field*, so a header size that is no multiple
// of Field's alignment would misalign every slot.
static_assert(sizeof(Node) % alignof(Field) == 0);

// Bump allocator: blocks that grow, freed together.
class Arena {
 public:
  Arena() = default;
  // Declaring the copy operations also suppresses the implicit moves, so an Arena, and a Tree that
  // holds one, stays where it was built. To hand a tree over, pass a pointer to it.
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  // Returns uninitialized memory that lives as long as the arena. There is no way to give back a
  // single piece.
  void* alloc(size_t bytes) {
    // Rounds up to a multiple of 8: 13 becomes 20 and then 16, while 16 stays 16. This keeps cur_
    // aligned for whatever is allocated next.
    bytes = (bytes + 7) & ~size_t(7);
    // Has to run before p is taken, because grow() points cur_ at a new block. What was left of
    // the old block is not used again.
    if (bytes > left_) grow(bytes);
    void* p = cur_;
    cur_ += bytes;
    left_ -= bytes;
    return p;
  }
  // Builds a T that is never destroyed: freeing the blocks runs no destructors, so T must not own
  // heap memory such as a std::string. T may need at most 8-byte alignment, which is all that
  // alloc() keeps up.
  template <class T>
  T* make() { return new (alloc(sizeof(T))) T(); }
  // The result has its own bytes, so the source may go away afterwards. No terminating NUL is
  // added.
  Str copy(std::string_view s) {
    // A non-null pointer marks the string as present, so has_ident is true for it.
    if (s.empty()) return Str{"", 0};
    char* p = static_cast<char*>(alloc(s.size()));
    std::memcpy(p, s.data(), s.size());
    return Str{p, static_cast<uint32_t>(s.size())};
  }
  // A node of `kind` with zeroed fields.
  Node* node(Kind kind);
  // Copies the elements byte for byte, so T must be trivially copyable. For a list of nodes only
  // the pointers are copied, and the source array can be reused for the next list.
  template <class T>
  ListOf<T> list(const T* items, size_t n) {
    // Leaves before memcpy, so `items` may be null when n is 0.
    if (n == 0) return ListOf<T>{nullptr, 0};
    T* p = static_cast<T*>(alloc(n * sizeof(T)));
    std::memcpy(static_cast<void*>(p), items, n * sizeof(T));
    return ListOf<T>{p, static_cast<uint32_t>(n)};
  }
  // Counts whole blocks and not the bytes handed out: after one small allocation it is already
  // 16384.
  size_t bytes_used() const { return used_; }

 private:
  void grow(size_t need);
  // Each buffer is a separate heap array, so node addresses stay valid when the vector itself
  // reallocates.
  std::vector<std::unique_ptr<char[]>> blocks_;
  // Next free byte of the newest block, with left_ bytes after it. Both start out empty, so the
  // first request of any size goes through grow().
  char* cur_ = nullptr;
  size_t left_ = 0;
  // Total size of the blocks; grow() also takes the size of the next block from it.
  size_t used_ = 0;
};

// A parsed tree with the arena that owns its nodes.
struct Tree {
  Arena arena;
  // Points into `arena` or at a shared node, so it must not be used after the Tree is gone.
  Node* root = nullptr;
};

}  // namespace quorvel::pyast
