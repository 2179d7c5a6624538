/*
 * Gives every function of the conversion interface a body that calls one shared helper, which
 * throws std::logic_error. Callers therefore compile and link against the full interface, and a
 * call ends in an exception instead of a result. No function reads its arguments or touches a file
 * first, so a call leaves nothing behind.
 */
#include "quorvel/ai/ai_convert.h"

#include <stdexcept>

namespace quorvel::ai_convert {

namespace {
// Marked noreturn so that functions with a result type can end in this call without a return
// statement. It must keep throwing: returning from a noreturn function is undefined behaviour, and
// the callers have no value to hand back.
[[noreturn]] void not_built() { throw std::logic_error("the convert-to-editable run is not built yet"); }
}  // namespace

bool enabled() { not_built(); }
std::optional<fs::path> sibling_original(const fs::path&) { not_built(); }
CandidatePtr create_candidate(const std::string&, const fs::path&, const fs::path&, const std::string&,
                              const CreateArgs&) {
  not_built();
}
std::string prompt_for(const ConvertCandidate&) { not_built(); }
std::pair<bool, std::string> agent_check(ConvertCandidate&, std::vector<media::Image>*) { not_built(); }
Json comparison_of(const ConvertCandidate&, const Json&) { not_built(); }
bool write_denied(const ConvertCandidate&) { not_built(); }
std::vector<std::string> validation_roots(const fs::path&, const fs::path&) { not_built(); }
std::vector<std::string> validation_roots(const ConvertCandidate&) { not_built(); }
std::vector<std::string> validation_roots(const ai_figure_edit::FigureCandidate&) { not_built(); }
std::optional<Json> normalize_outputs(ConvertCandidate&) { not_built(); }
bool clear_redirect_area(const fs::path&) { not_built(); }
Json run_validation(ConvertCandidate&, const convertrunner::Runner&, std::vector<media::Image>*) { not_built(); }
Json run_validation(ai_figure_edit::FigureCandidate&, const convertrunner::Runner&, std::vector<media::Image>*) {
  not_built();
}
ai_tasks::CheckResult failure_check(const Json&, const std::string&) { not_built(); }
ai_tasks::CheckResult make_check(const std::string&, const std::string&, const std::string&, const std::string&,
                                 std::optional<std::string>, Json) {
  not_built();
}
bool static_uses_matplotlib(const pyast::Node*) { not_built(); }

}  // namespace quorvel::ai_convert
