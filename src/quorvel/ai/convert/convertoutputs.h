// Gives a converted script's outputs names of their own. Every savefig call
// and every PdfPages construction of the new script is rewritten to pass
// through a small wrapper inserted at the top of the script, which appends
// `_matplotlib_<session id>` to the file name at run time when the callable
// really is matplotlib's, so that the candidate never takes (nor, once
// adopted, overwrites) the original script's outputs. Only the byte ranges
// of those calls change; the rewrite is idempotent and the wrappers need
// nothing of this system at run time.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::convertoutputs {

// A refused rewrite: `code` is invalid_output_identity,
// output_helper_changed, overlapping_savefig_calls, not_utf8 or
// syntax_error.
class OutputIdentityError : public std::invalid_argument {
 public:
  OutputIdentityError(std::string code, const std::string& message)
      : std::invalid_argument(message), code(std::move(code)) {}
  std::string code;
};

// `_matplotlib_` and the session id.
std::string name_suffix(const std::string& session_id);
std::string savefig_helper_name(const std::string& session_id);
std::string pdfpages_helper_name(const std::string& session_id);

// The wrappers' source texts (a comment line, then the function).
std::string helper_source(const std::string& name, const std::string& suffix);
std::string pdf_helper_source(const std::string& name, const std::string& suffix);

// The rewritten script (the same bytes when nothing was to change). A
// leading byte-order mark is dropped once anything is rewritten. Throws
// OutputIdentityError.
std::string normalize(std::string_view script, const std::string& session_id);

}  // namespace quorvel::convertoutputs
