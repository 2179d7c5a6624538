/*
 * Maps an exit kind to its lower-case word; a value outside the three cases reads "nonzero".
 */
#include "appstate.h"

namespace quorvel::shell::appstate {

std::string exit_kind_text(ExitKind kind) {
  switch (kind) {
    case ExitKind::Zero: return "zero";
    case ExitKind::NonZero: return "nonzero";
    case ExitKind::Signal: return "signal";
  }
  return "nonzero";
}

}  // namespace quorvel::shell::appstate
