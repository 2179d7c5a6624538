#include "quorvel/host/startup.h"

#include <cstdio>

namespace quorvel::startup {

int main(const std::vector<std::string>& args) {
  (void)args;
  std::fputs("quorvel: the server is not part of this build\n", stderr);
  return 2;
}

}  // namespace quorvel::startup
