// A PDF that qpdf writes into a file, with every write checked: qpdf's own
// file output lets the error of its last flush pass, so that a full disk
// left a short file behind a write that reported success.
#pragma once

#include <filesystem>

class QPDFWriter;

namespace quorvel::rendercore::qpdffile {

// Runs `writer` (made without an output) into `path`, created or truncated.
// Throws std::system_error with the errno of the step that failed; the
// writer's own errors pass as they are.
void write(QPDFWriter& writer, const std::filesystem::path& path);

}  // namespace quorvel::rendercore::qpdffile
