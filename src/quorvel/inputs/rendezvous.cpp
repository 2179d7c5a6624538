/*
 * Builds and parses the numbered file names of a question and settles who may answer it through
 * the file system alone. The claim file is the only lock: claim creates it, claimed_by reads who
 * won, and release removes it so that the number can be claimed again. write_reply does not look
 * at the claim, so its caller must have won it first. No state is held in memory here.
 */
#include "quorvel/inputs/rendezvous.h"

#include "core/atomicio.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace quorvel::rendezvous {

const std::vector<std::string> KINDS = {"input", "readline", "read", "getpass"};

std::string request_name(long long n) { return "req-" + std::to_string(n) + ".json"; }
std::string reply_name(long long n) { return "reply-" + std::to_string(n) + ".json"; }
std::string claim_name(long long n) { return "claim-" + std::to_string(n) + ".json"; }

std::optional<long long> index_of(const std::string& name, const std::string& prefix) {
  const std::string head = prefix + "-", tail = ".json";
  if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
      name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
    return std::nullopt;
  const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  // "req-12.json" with prefix "req" leaves "12" and gives 12; "req-.json" fails the length test
  // above. At most 18 digits pass, which always fit a long long, so stoll cannot overflow. Leading
  // zeros pass too: "req-007.json" gives 7, whose request_name is "req-7.json".
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoll(digits);
}

bool claim(const fs::path& folder, long long n, const std::string& claimant) {
  const fs::path path = folder / claim_name(n);
  // O_CREAT with O_EXCL makes the existence test and the creation one step, so of two racing
  // claimants only one gets a descriptor. A separate exists check would let both win.
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "claim " + path.string());
  }
  size_t done = 0;
  while (done < claimant.size()) {
    ssize_t w = ::write(fd, claimant.data() + done, claimant.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;  // the claim is made; its content is only read for the time-out
    }
    // A write may take only part of the text, so the loop goes on from the bytes already written.
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  return true;
}

std::optional<std::string> claimed_by(const fs::path& folder, long long n) {
  auto text = atomicio::try_read_file(folder / claim_name(n));
  // The claim file exists before its text is written, so an empty one may be a claim just made.
  // Nothing returned here does not prove that the question is free; only claim decides that.
  if (!text || text->empty()) return std::nullopt;
  return text;
}

void release(const fs::path& folder, long long n) {
  std::error_code ec;
  fs::remove(folder / claim_name(n), ec);
}

void write_reply(const fs::path& folder, long long n, const Json& reply, bool private_write) {
  atomicio::write_bytes(folder / reply_name(n), atomicio::dumps_json(reply),
                        private_write ? std::optional<unsigned>(0600) : std::nullopt);
}

}  // namespace quorvel::rendezvous
