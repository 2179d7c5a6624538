/*
 * Expands the node table a second time, into the run-time arrays that kind_info indexes and
 * kind_by_name searches. Kinds without data get one static node each from singleton(). Other nodes
 * come from Arena::node, which takes header and fields in one alloc() call, with grow() adding a
 * block when the current one is too short.
 */
#include "quorvel/pyast/ast.h"

#include <algorithm>
#include <new>
#include <unordered_map>

namespace quorvel::pyast {

namespace {

#define PYAST_FI_OLD(field, type) {#field, FieldType::type, false},
#define PYAST_FI_NEW(field, type) {#field, FieldType::type, true},
// The null-named last entry keeps the array non-empty for kinds such as Pass; count_ leaves it
// out.
#define PYAST_FIELDS_ARRAY(name, attrs, fields) \
  const FieldInfo name##_fields[] = {fields{nullptr, FieldType::Node, false}};
PYAST_NODE_KINDS(PYAST_FIELDS_ARRAY, PYAST_FI_OLD, PYAST_FI_NEW)
#undef PYAST_FIELDS_ARRAY

#define PYAST_KIND_INFO(name, attrs, fields) \
  {#name, Attrs::attrs, static_cast<uint8_t>(name##_f::count_), name##_fields},
const KindInfo kKinds[] = {PYAST_NODE_KINDS(PYAST_KIND_INFO, PYAST_FI_OLD, PYAST_FI_NEW)};
#undef PYAST_KIND_INFO
#undef PYAST_FI_OLD
#undef PYAST_FI_NEW

static_assert(sizeof(kKinds) / sizeof(kKinds[0]) == static_cast<size_t>(Kind::Count_));

struct Singletons {
  alignas(Node) unsigned char storage[static_cast<size_t>(Kind::Count_)][sizeof(Node)];
  Singletons() {
    for (size_t k = 0; k < static_cast<size_t>(Kind::Count_); ++k) {
      Node* n = new (storage[k]) Node();
      n->kind = static_cast<Kind>(k);
    }
  }
};

}  // namespace

const KindInfo& kind_info(Kind kind) { return kKinds[static_cast<size_t>(kind)]; }

Kind kind_by_name(std::string_view name) {
  static const std::unordered_map<std::string_view, Kind> map = [] {
    std::unordered_map<std::string_view, Kind> m;
    for (size_t k = 0; k < static_cast<size_t>(Kind::Count_); ++k)
      m.emplace(kKinds[k].name, static_cast<Kind>(k));
    return m;
  }();
  auto it = map.find(name);
  return it == map.end() ? Kind::Count_ : it->second;
}

// Relies on Load to NotIn standing together in the table.
bool is_singleton_kind(Kind kind) { return kind >= Kind::Load && kind <= Kind::NotIn; }

Node* singleton(Kind kind) {
  static Singletons s;
  return reinterpret_cast<Node*>(s.storage[static_cast<size_t>(kind)]);
}

Node* Arena::node(Kind kind) {
  const size_t n = kind_info(kind).field_count;
  // On a 64-bit build a Call takes 24 + 3 * 16 = 72 bytes.
  const size_t bytes = sizeof(Node) + n * sizeof(Field);
  void* p = alloc(bytes);
  std::memset(p, 0, bytes);
  Node* node = new (p) Node();
  node->kind = kind;
  return node;
}

void Arena::grow(size_t need) {
  // Small requests give blocks of 16384, 16384, 32768, 65536 and so on, up to 4 MiB.
  size_t size = std::max<size_t>(need, blocks_.empty() ? 16384 : std::min<size_t>(used_, 1 << 22));
  size = std::max<size_t>(size, 16384);
  blocks_.emplace_back(new char[size]);
  cur_ = blocks_.back().get();
  left_ = size;
  used_ += size;
}

}  // namespace quorvel::pyast
