#include "quorvel/rendercore/render_child.h"

#include <cstdio>

namespace quorvel::rendercore {

int render_child_main(const std::vector<std::string>& args) {
  (void)args;
  // The rasterising back end is not built into this engine yet.
  std::fputs("{\"ok\": false, \"error\": \"startup_error\", \"message\": \"PDF back end not available\"}\n", stdout);
  std::fflush(stdout);
  return 3;
}

}  // namespace quorvel::rendercore
