// Fuzz target for what the coding-agent programs print on standard output:
// each line goes to every adapter's event classification and repair-event
// parser and to the run facts of the Codex stream. Nothing may crash; every
// event has a kind of the closed sets; the facts stay counts (never below
// zero, open commands never more than started ones) and hold no text.
#include "quorvel/ai/agents/agents.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace ag = quorvel::ai_agents;

template <class Set>
bool in(const Set& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  double now = 0;
  ag::CliRunFacts facts("/nonexistent-fuzz-workspace", "figure.py", [&] { return now += 0.001; });
  struct Agent {
    const ag::AgentDefinition* agent;
    quorvel::core::Json state = quorvel::core::Json::object();
    std::unique_ptr<ag::FixEventParser> parser;
  };
  Agent agents[] = {{ag::get_agent("codex")}, {ag::get_agent("claude")}, {ag::get_agent("builtin")}};
  for (auto& a : agents) a.parser = a.agent->fix_event_parser();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    facts.observe(line);
    for (auto& a : agents) {
      for (const auto& e : a.agent->classify_event(line, a.state))
        if (!in(ag::EVENT_KINDS, e.kind)) std::abort();
      if (a.parser)
        for (const auto& e : a.parser->parse(line))
          if (!in(ag::FIX_EVENT_KINDS, e.kind)) std::abort();
      if (a.state.contains("runner_error") && !a.state["runner_error"].is_string()) std::abort();
    }
    start = end + 1;
  }
  (void)facts.generating_silent(0);
  const quorvel::core::Json snap = facts.snapshot(false);
  for (const auto& [k, v] : snap.items())
    if (v.is_number_integer() && v.get<long long>() < 0) std::abort();
  if (snap["commands_open"].get<long long>() > snap["events"].get<long long>()) std::abort();
  if (!in(ag::CLI_EVENT_TYPES, snap["last_event"].get<std::string>()) ||
      !in(ag::CLI_ITEM_TYPES, snap["last_item"].get<std::string>()))
    std::abort();
  return 0;
}
