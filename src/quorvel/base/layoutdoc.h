// The gate of layout documents: which bytes or values are a layout
// document this build can read (schemas 2 and 3), the refusal of NaN and
// the infinities on the read side, and the reserved file names of the
// layout folder.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <string>
#include <string_view>

namespace quorvel::layoutdoc {

using core::Json;

constexpr int SCHEMA_FIGURE = 2;
constexpr int SCHEMA_PROJECT = 3;
constexpr int SCHEMA_CURRENT = 3;
constexpr const char* STYLES_FILENAME = "_styles.json";
constexpr const char* SCRIPT_INPUTS_FILENAME = "_script_inputs.json";
constexpr const char* AUTOSAVE_DIRNAME = "_autosave";
constexpr const char* VERSIONS_DIRNAME = "_versions";

class DocumentError : public Error {
 public:
  DocumentError(const std::string& code, const std::string& message, int status = 400)
      : Error(code, message, status) {}
};

bool is_user_document_stem(const std::string& stem);
// Throws DocumentError reserved_name (409).
void require_user_document_stem(const std::string& stem);
// Parses stored text; NaN, Infinity and -Infinity raise non_finite_on_disk.
// Other parse errors raise DocumentError invalid_document.
Json loads_document(std::string_view text);
// Whether text that strict JSON refuses is JSON once NaN, Infinity,
// -Infinity and numbers past a double are allowed, and holds one of them:
// the text a client meant as numbers that no file can store.
bool holds_non_finite_number(std::string_view text);
// Gives the value when it is an acceptable document; else throws.
const Json& validate_document(const Json& value);
// The same checks on a document object known only by its `schema` (null
// when absent) and whether its `canvases` is a non-empty array.
void validate_document_head(const Json& schema, bool has_canvases);

}  // namespace quorvel::layoutdoc
