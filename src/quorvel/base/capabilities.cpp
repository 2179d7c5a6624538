/*
 * Announces just the flags listed here; a constant added to the header alone stays unannounced.
 */
#include "quorvel/base/capabilities.h"

namespace quorvel::capabilities {

std::vector<std::string> features() {
  return {SCRIPT_ARGV, PREPARATION_SESSIONS, ENVIRONMENT_ADOPTION, WRITE_ROOT_TRIPWIRE};
}

}  // namespace quorvel::capabilities
