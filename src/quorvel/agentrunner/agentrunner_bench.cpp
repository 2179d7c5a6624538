// Benchmark program of bench/agent_runner.py: the two costs the executor
// pays on its hot road.
//   - estimate_tokens over a history of about 60,000 estimated tokens with
//     40 tool results (the loop runs it before every model request);
//   - the redaction of one 64 KiB event (a text event with its 64 KiB of
//     text, the key among it) with a key of 40 characters, and the event's
//     serialisation as the executor writes it (ASCII escapes, compact).
// Anchors from the same run: the request each estimate precedes (the wire's
// request built from the same history, its body written as JSON), and the
// redacted event written as its output line.
//   agentrunner-bench [ROUNDS]
// Prints one JSON object: median and 95th-percentile microseconds of each,
// and the sizes measured.
#include "core/json.h"
#include "quorvel/agentrunner/loop.h"
#include "quorvel/agentrunner/redact.h"
#include "quorvel/agentrunner/tools.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace quorvel;
using core::Json;

namespace {

std::string filler(size_t bytes, unsigned seed) {
  static const char* words[] = {"plt.plot(x, y, color='C0')\n", "ax.set_xlabel('时间 (s)')\n", "fig, ax = plt.subplots()\n",
                                "# a comment about the data\n", "ax.legend(loc='upper right')\n"};
  std::string s;
  while (s.size() < bytes) s += words[(seed++ * 7) % 5];
  s.resize(bytes);
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
  return s;
}

template <typename F>
std::pair<double, double> time_us(int rounds, F&& f) {
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 95 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;

  // The conversation of a long figure edit: the first message, then 40
  // rounds of one assistant turn with one call and one tool result.
  std::vector<wires::ToolSpec> specs;
  const std::string system = std::string(tools::FIGURE_EDIT_SYSTEM_PROMPT) + "\n\n" + loop::RECOVERY_GUIDANCE;
  for (const char* name : {"read_image", "read_file", "list_dir", "edit_file", "write_file", "check"})
    specs.push_back(wires::ToolSpec{name, std::string(400, 'd'),
                                    Json{{"type", "object"}, {"properties", Json{{"path", Json{{"type", "string"}}}}}}});
  std::vector<wires::Msg> history{wires::user_msg("Target script: fig.py\n\nInstruction:\nMake the title bold")};
  for (int i = 0; i < 40; ++i) {
    wires::Msg a;
    a.role = "assistant";
    wires::Turn t;
    t.text = "Reading the helper module next.";
    t.tool_calls.push_back(wires::ToolCall{"call_" + std::to_string(i), "read_file", Json{{"path", "fig.py"}}});
    t.native = Json::array({Json{{"type", "text"}, {"text", t.text}},
                            Json{{"type", "tool_use"}, {"id", "call_" + std::to_string(i)}, {"name", "read_file"},
                                 {"input", Json{{"path", "fig.py"}}}}});
    a.turn = t;
    history.push_back(a);
    wires::Msg r;
    r.role = "tool";
    wires::ToolResult res;
    res.call_id = "call_" + std::to_string(i);
    res.name = "read_file";
    res.content = filler(4170, static_cast<unsigned>(i));
    res.compact = "[already read fig.py (lines 1-120, sha 0123abcd); read it again if you need the text]";
    r.results.push_back(res);
    history.push_back(r);
  }
  const int64_t estimate = loop::estimate_tokens(system, specs, history);
  int64_t sink = 0;
  auto est = time_us(rounds, [&] { sink += loop::estimate_tokens(system, specs, history); });

  // The anchor of the estimate: what every request pays anyway, the wire's
  // request built from the same history and its body written as JSON.
  wires::BuildArgs args;
  args.base_url = "http://127.0.0.1:9";
  args.api_key = "k";
  args.model = "m";
  args.system = system;
  args.tools = &specs;
  args.history = &history;
  const auto& wire = *wires::WIRES().at("anthropic");
  auto body = time_us(rounds, [&] { sink += static_cast<int64_t>(wires::json_text(wire.build(args).body).size()); });

  const std::string key = "sk-ant-" + std::string(33, 'k');  // 40 characters
  redact::Redactor redactor({key});
  std::string text = filler(65536 - 200, 99);
  text.insert(text.size() / 2, key);
  text.insert(text.size() / 4, key);
  Json event{{"type", "text"}, {"text", text}};
  size_t event_bytes = core::dump_compact(event).size();
  auto red = time_us(rounds, [&] { sink += static_cast<int64_t>(redactor.redact_obj(event).size()); });
  core::DumpOptions o;
  o.separators = core::DumpOptions::Separators::Compact;
  o.ensure_ascii = true;
  auto line = time_us(rounds, [&] { sink += static_cast<int64_t>(core::dump_json(redactor.redact_obj(event), o).size()); });

  Json out{{"history_messages", history.size()},
           {"history_estimated_tokens", estimate},
           {"estimate_tokens_median_us", est.first},
           {"estimate_tokens_p95_us", est.second},
           {"anchor_request_body_median_us", body.first},
           {"event_bytes", event_bytes},
           {"key_chars", key.size()},
           {"redact_event_median_us", red.first},
           {"redact_event_p95_us", red.second},
           {"anchor_redact_and_write_line_median_us", line.first},
           {"rounds", rounds},
           {"checksum", sink % 1000}};
  std::printf("%s\n", core::dump_json(out).c_str());
  return 0;
}
