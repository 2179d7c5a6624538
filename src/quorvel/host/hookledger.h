// The ledger of every hook: each member of a `Services`, hooks or port
// struct, each installer of a single function, each observer list through
// which a lower folder reaches a higher one, and who fills it. Beside them
// the pieces that have no hook yet because their subsystem is not built:
// start-up steps, callbacks into other subsystems and the callers of
// modules that only tests call today. This is the one list of waiting
// hooks; `scripts/hook_ledger.py` checks that every hook the headers
// declare is in it.
//
// A waiting hook's default answers the missing piece: where a user asks
// the missing subsystem for something it throws `http::MissingPiece` with
// that subsystem's code; where the question has a true answer without the
// subsystem (no install can be running, no native session is live, nothing
// was captured into a cache that does not exist) it gives that answer; a
// recorder records nothing and says so to a caller that asks.
//
// The wiring takes the state of every hook before it installs anything
// and checks it after the assembly: a hook the ledger says the wiring
// fills that still holds its default, or a hook the ledger says waits or
// keeps its own default that something filled, fails the start.
#pragma once

#include "core/json.h"

#include <functional>
#include <string>
#include <vector>

namespace quorvel::hookledger {

enum class Fill {
  Wiring,    // installed during the assembly; the note begins with the wiring file (wiring_envs.cpp: install_...)
  Own,       // the module's own default is the behaviour the product needs
  Waiting,   // its subsystem is not built; the default answers the missing piece
  Unbuilt,   // no hook yet: a start-up step, a callback or a caller of a subsystem not built
  NotAHook,  // a per-call parameter or a test seam, named so that the survey stays complete
};

struct Entry {
  std::string name;      // "module::setter.member", "module::setter", or a description
  Fill fill;
  std::string waits_on;  // the subsystem and issue that fill it; empty when nothing waits
  std::string note;      // who installs it, or what its default answers
  // A text that changes when the hook is filled (the callable's type, a
  // count); empty for entries that are not probed.
  std::function<std::string()> state;
};

const std::vector<Entry>& entries();

// Records the state of every probed hook; called before the assembly
// installs anything.
void take_defaults();
// After the assembly: one line per hook whose state disagrees with the
// ledger. Empty when everything is as listed (or take_defaults never ran).
std::vector<std::string> faults();
// Throws std::logic_error naming every fault; logs them first.
void check();

// The waiting hooks and pieces: [{name, waits_on, note}].
core::Json waiting();

}  // namespace quorvel::hookledger
