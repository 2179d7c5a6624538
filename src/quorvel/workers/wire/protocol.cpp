/*
 * Turns an engine command into the request envelope, with the command's arguments as payload and
 * its name and stem lifted to the top level.
 */
#include "quorvel/workers/wire/protocol.h"

#include "core/hashing.h"
#include "core/patchcanon.h"

#include <stdexcept>

namespace quorvel::pool {

std::string wire_name(const std::string& cmd) { return cmd == "override" ? "render" : cmd; }

Json build_envelope(const Json& command, long long generation, long long revision) {
  if (!command.is_object() || !command.contains("cmd") || !command["cmd"].is_string())
    throw std::invalid_argument("build_envelope: command object without cmd");
  Json payload = command;
  payload.erase("cmd");
  payload.erase("stem");
  Json env = Json::object();
  env["protocol_version"] = PROTOCOL_VERSION;
  std::string uuid = core::random_hex(16);
  uuid[12] = '4';
  // Index 16 holds the UUID variant: the random digit's low two bits pick one of 8, 9, a, b, so
  // "f" (15 & 3 = 3) becomes "b".
  uuid[16] = "89ab"[std::stoi(uuid.substr(16, 1), nullptr, 16) & 3];
  env["request_id"] = "r-" + uuid;
  env["worker_generation"] = generation;
  env["render_revision"] = revision;
  env["cmd"] = wire_name(command["cmd"].get<std::string>());
  env["payload"] = payload;
  if (command.contains("stem") && !command["stem"].is_null()) env["stem"] = command["stem"];
  // Hashes the same patches that travel in the payload; a command without patches carries no hash.
  if (payload.contains("patches")) env["canonical_patch_hash"] = patchspec::patch_hash(payload["patches"]);
  return env;
}

}  // namespace quorvel::pool
