// The file operations that the safe worker's guard intercepts, as its
// ledger of blocked operations names them (worker/blockedops.py, OPS): the
// receipt's fidelity rows name these, and static routing treats all but
// savefig as guarded operations.
#pragma once

#include <array>

namespace quorvel::blockedops {

inline constexpr std::array<const char*, 10> OPS = {"Path.unlink", "Path.write_text", "os.remove",     "os.unlink",
                                                    "os.rmdir",    "os.rename",       "os.replace",    "shutil.rmtree",
                                                    "shutil.move", "savefig"};

}  // namespace quorvel::blockedops
