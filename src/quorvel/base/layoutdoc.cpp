/*
 * Decides whether stored text or a parsed value is a layout document that can be opened. Text goes
 * through loads_document and the resulting value through validate_document, which hands its schema
 * and a canvases flag to validate_document_head. A refusal is thrown as a DocumentError whose code
 * tells the cases apart. holds_non_finite_number stands apart and answers with a bool.
 */
#include "quorvel/base/layoutdoc.h"

#include <cmath>

namespace quorvel::layoutdoc {

namespace {

// The first NaN, Infinity or -Infinity outside string literals, if any.
const char* non_finite_literal(std::string_view text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so the quote in \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (text.substr(i, 3) == "NaN") return "NaN";
    // Tested at the minus sign, before the scan reaches the I, so the message names the literal
    // with its sign.
    if (text.substr(i, 9) == "-Infinity") return "-Infinity";
    if (text.substr(i, 8) == "Infinity") return "Infinity";
  }
  return nullptr;
}

}  // namespace

bool holds_non_finite_number(std::string_view text) {
  // The literals outside strings become 0; what is left must then read as
  // JSON, with numbers past a double read as infinities.
  std::string copy;
  copy.reserve(text.size());
  bool in_string = false, literal = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      copy += c;
      if (c == '\\' && i + 1 < text.size()) copy += text[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    size_t len = text.substr(i, 3) == "NaN" ? 3 : text.substr(i, 8) == "Infinity" ? 8 : 0;
    if (len) {
      // A minus before Infinity was already copied, so {"x": -Infinity} becomes {"x": -0}, which
      // is still JSON.
      copy += '0';
      literal = true;
      i += len - 1;
      continue;
    }
    copy += c;
  }
  try {
    const Json v = core::parse_json_overflow_inf(copy);
    // 1e400 leaves `literal` false and is found only as an infinity in the parsed value.
    return literal || core::contains_non_finite(v);
  } catch (const std::exception&) {
    return false;
  }
}

bool is_user_document_stem(const std::string& stem) { return stem != "_styles" && stem != "_script_inputs"; }

void require_user_document_stem(const std::string& stem) {
  if (!is_user_document_stem(stem)) throw DocumentError("reserved_name", "这个名称已被 Quorvel 占用", 409);
}

Json loads_document(std::string_view text) {
  try {
    return core::parse_json_overflow_inf(text);
  } catch (const core::JsonParseError&) {
    // Looked for only after the parse failed; 1e400 parses and so passes this gate.
    if (const char* lit = non_finite_literal(text))
      throw DocumentError("non_finite_on_disk", std::string("这份排版里含有 ") + lit +
                                                    "——它不是合法的 JSON，浏览器读不出来（Quorvel 没有改动这个文件）");
    throw DocumentError("invalid_document", "无效的排版（需要一个 JSON 对象）");
  }
}

void validate_document_head(const Json& schema, bool has_canvases) {
  int s = 0;
  if (schema.is_number_integer() || schema.is_number_unsigned()) {
    long long v = schema.get<long long>();
    // Compared before the narrowing to int: 4294967298 would become 2 as a 32-bit int and pass for
    // a known schema.
    if (v > SCHEMA_CURRENT)
      throw DocumentError("schema_too_new", "这份排版来自更新的 Quorvel（schema " + std::to_string(v) + "），请升级后再打开");
    s = static_cast<int>(v);
  } else if (schema.is_number_float()) {
    double d = schema.get<double>();
    // 3.0 counts as 3, while 2.5 leaves s at 0 and is refused below.
    if (d == 2.0 || d == 3.0) s = static_cast<int>(d);
  }
  if (s != SCHEMA_FIGURE && s != SCHEMA_PROJECT) throw DocumentError("invalid_document", "无效的排版（需要 schema 2 或 3）");
  if (s == SCHEMA_PROJECT && !has_canvases) throw DocumentError("invalid_document", "一份排版至少要有一张画布");
}

// Returns the reference it was given, so the caller's value has to outlive the result.
const Json& validate_document(const Json& value) {
  if (!value.is_object()) throw DocumentError("invalid_document", "无效的排版（需要一个 JSON 对象）");
  const auto canvases = value.find("canvases");
  validate_document_head(value.contains("schema") ? value["schema"] : Json(),
                         canvases != value.end() && canvases->is_array() && !canvases->empty());
  return value;
}

}  // namespace quorvel::layoutdoc
