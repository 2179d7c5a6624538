// Entry of every test program of the engine. Started with --render-child it
// is a render child itself, so the render host's default command (the
// running executable and --render-child) works inside the tests; started
// with the sandbox's relay flag it is that relay, as the engine is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/portrelay.h"
#include "quorvel/rendercore/child/child_main.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == quorvel::core::portrelay::FLAG)
    return quorvel::core::portrelay::relay_main(std::vector<std::string>(argv + 2, argv + argc));
  if (argc > 1 && std::string(argv[1]) == "--render-child") {
    std::vector<std::string> rest(argv + 2, argv + argc);
    return quorvel::rendercore::render_child_main(rest);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
