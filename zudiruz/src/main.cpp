#include "runloop.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
  int code = quorvel::zudiruz::zudiruz_main(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached session and pipe threads may still be winding down; end
  // without running static destructors under them.
  ::_exit(code);
}
