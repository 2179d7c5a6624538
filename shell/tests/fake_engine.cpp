// A stand-in for the engine in its desktop-sidecar mode, for the shell's
// tests. It records what it was given (arguments, the hello line, the two
// link variables, the end of its input) and plays one handshake case.
//
// FAKE_ENGINE_DIR   folder of the records: launch-<n>.json, one per start,
//                   and launch-<n>.eof once its input has ended
// FAKE_ENGINE_PLAN  cases by launch, comma-separated (the last repeats):
//   exit3           writes a phase marker and some output, exits 3
//   ready           serves on 127.0.0.1 until its input ends, exits 0
//   ready-die:MS    serves, exits 7 after MS milliseconds
//   ready-close     serves a page that closes its window once it has reported
//   ready-guard     serves a page that arms the close guard, closes its window,
//                   cancels the first close request and leaves the second
//                   unanswered
//   handshake-exit  writes a ready handshake and exits 0 at once
//   forged          first a ready handshake naming another process, then ready
//   refuse          a handshake with ready false and an error text
//   noport          a handshake with ready true and no port
//   silent          marks phases and never answers
//   deaf            serves and ignores the end of its input
// FAKE_ENGINE_REPORT  address the served page posts its findings to
// FAKE_ENGINE_CALLS   JSON array of [command, args] the page also calls, in
//                     order, after its own; an argument "$channel" stands for
//                     a function. The answers go with the ready report as `calls`.
//
// A serving engine binds the hello line's preferred port when it is free,
// else any port, as the engine does.
//
// GET / serves a page that calls the shell bridge, listens for quorvel:open and
// quorvel:engine-exited (the latter restarts the engine) and reports, posts
// files dropped on it to the shell, and then takes the steps the collector
// hands it (GET <report>next?port=<its port>: invoke a command, start one
// without waiting for its answer, listen, post, go; an argument "$channel"
// is a message channel whose messages it reports); GET /api/version answers as
// an engine that offers the remote window; GET /die?code=N ends the engine
// with that code.
#include "core/atomicio.h"
#include "core/json.h"

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using quorvel::core::Json;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int next_launch(const fs::path& dir) {
  int n = 1;
  while (fs::exists(dir / ("launch-" + std::to_string(n) + ".json"))) ++n;
  return n;
}

std::string plan_for(int launch) {
  std::vector<std::string> cases;
  std::string plan = env("FAKE_ENGINE_PLAN");
  size_t start = 0;
  while (start <= plan.size()) {
    size_t comma = plan.find(',', start);
    if (comma == std::string::npos) comma = plan.size();
    cases.push_back(plan.substr(start, comma - start));
    start = comma + 1;
  }
  if (cases.empty()) return "ready";
  return cases[std::min<size_t>(launch - 1, cases.size() - 1)];
}

void write_handshake(const std::string& path, const Json& j) {
  quorvel::atomicio::replace_private_file(path, quorvel::core::dump_compact(j), 0600);
}

void mark(const char* phase) { std::fprintf(stderr, "\nQUORVEL_STARTUP_PHASE=%s\n", phase); }

const char* PAGE = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>fake engine</title></head>
<body style="margin:0;background:#2b4a6f;color:#fff;font:28px sans-serif">
<h1 id="t" style="padding:40px">fake engine page</h1>
<script>
(function () {
  var REPORT = %REPORT%;
  var CLOSE = %CLOSE%;
  var GUARD = %GUARD%;
  var SCRIPT = %CALLS%;
  function report(kind, data) {
    return fetch(REPORT, {method: 'POST', mode: 'no-cors', body: JSON.stringify({kind: kind, data: data, url: location.href})});
  }
  function settle(p) {
    return p.then(function (v) { return {ok: true, value: v}; }, function (e) { return {ok: false, value: e}; });
  }
  var shell = window.__QUORVEL_SHELL__;
  if (!shell) { report('no-bridge', null); return; }
  // Files dropped on the page: reported, and the shell asked for their verdict.
  document.addEventListener('dragover', function (e) { e.preventDefault(); });
  document.addEventListener('drop', function (e) {
    e.preventDefault();
    var names = Array.prototype.map.call(e.dataTransfer.files, function (f) { return f.name; });
    report('dom-drop', {files: names, types: Array.prototype.slice.call(e.dataTransfer.types)}).then(function () {
      shell.postMessage('{"quorvel":"file-drop"}', e.dataTransfer.files);
    });
  });
  var heard = 0;
  // The steps the test queues for this page, one at a time: invoke a
  // command, listen for an event, post a message, go to an address.
  function poll() {
    fetch(REPORT + 'next?port=' + location.port, {cache: 'no-store'}).then(function (r) {
      return r.status === 200 ? r.json() : null;
    }).then(function (step) {
      if (!step) { setTimeout(poll, 100); return; }
      var done;
      // An argument "$channel" stands for a message channel whose messages are reported.
      var args = step.args;
      if (args && typeof args === 'object' && !Array.isArray(args)) {
        args = Object.assign({}, args);
        Object.keys(args).forEach(function (k) {
          if (args[k] === '$channel') args[k] = function (m) { report('channel', {id: step.id, n: ++heard, message: m}); };
        });
      }
      if (step.op === 'invoke') done = settle(shell.invoke(step.cmd, args));
      else if (step.op === 'start') {
        // Invoked without waiting: its answer is reported later as `late`.
        settle(shell.invoke(step.cmd, args)).then(function (r) { report('late', {id: step.id, result: r}); });
        done = Promise.resolve({ok: true, value: null});
      }
      else if (step.op === 'listen') done = settle(shell.listen(step.event, function (e) { report('event', e); }).then(function () { return null; }));
      else if (step.op === 'post') { shell.postMessage(step.message); done = Promise.resolve({ok: true, value: null}); }
      else if (step.op === 'go') { setTimeout(function () { location.href = step.url; }, 0); done = Promise.resolve({ok: true, value: null}); }
      else done = Promise.resolve({ok: false, value: 'unknown step'});
      done.then(function (result) { return report('answer', {id: step.id, result: result}); }).then(poll, poll);
    }, function () { setTimeout(poll, 100); });
  }
  var calls = ['rescue_status', 'connect_remote', 'current_engine_exit', 'screen_ppi', 'current_fullscreen',
               'restart_engine', 'plugin:window|is_maximized', 'plugin:window|set_title', 'no_such_command',
               'reveal_export', 'RESTART_ENGINE'];
  var results = {};
  var chain = Promise.resolve();
  calls.forEach(function (c) {
    chain = chain.then(function () { return settle(shell.invoke(c, {})).then(function (r) { results[c] = r; }); });
  });
  var scripted = [];
  SCRIPT.forEach(function (step) {
    var args = step[1];
    if (args && typeof args === 'object' && !Array.isArray(args)) {
      args = Object.assign({}, args);
      Object.keys(args).forEach(function (k) { if (args[k] === '$channel') args[k] = function () {}; });
    }
    chain = chain.then(function () {
      return settle(shell.invoke(step[0], args)).then(function (r) { scripted.push(r); });
    });
  });
  chain.then(function () {
    return shell.listen('quorvel:open', function (e) { report('open', e); });
  }).then(function () {
    return shell.listen('quorvel:engine-exited', function (e) {
      // The restart waits for the report to go out, but not on its fate: a
      // report lost or held up under load must not leave the page without
      // its restart.
      settle(shell.invoke('current_engine_exit', {})).then(function (exit) {
        var sent = settle(report('engine-exited', {event: e, exit: exit}));
        return Promise.race([sent, new Promise(function (done) { setTimeout(done, 5000); })]);
      }).then(function () {
        return settle(shell.invoke('restart_engine', {}));
      }).then(function (restart) { report('restarted', restart); });
    });
  }).then(function () {
    return report('ready', {results: results, calls: scripted, chrome: window.__QUORVEL_WINDOW_CHROME__ || null, hash: location.hash,
                            search: location.search, remote: window.__QUORVEL_REMOTE_ENGINE__ === true});
  }).then(function () {
    poll();
    if (CLOSE) return shell.invoke('plugin:window|close', {});
    if (!GUARD) return;
    var requests = 0;
    return shell.listen('quorvel:close-requested', function (e) {
      requests += 1;
      if (requests > 1) { report('close-requested', {n: requests, event: e}); return; }
      settle(shell.invoke('resolve_close_request', {decision: 'HOLD'})).then(function (odd) {
        return settle(shell.invoke('resolve_close_request', {decision: 'cancel'})).then(function (cancel) {
          return report('close-requested', {n: requests, event: e, odd: odd, cancel: cancel});
        });
      }).then(function () { return shell.invoke('plugin:window|close', {}); });
    }).then(function () {
      return settle(shell.invoke('arm_close_guard', {}));
    }).then(function (armed) {
      return report('armed', armed);
    }).then(function () { return shell.invoke('plugin:window|close', {}); });
  });
})();
</script></body></html>)HTML";

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = env("FAKE_ENGINE_DIR");
  if (dir.empty()) return 90;
  const int launch = next_launch(dir);
  const std::string plan = plan_for(launch);
  const std::string handshake = env("QUORVEL_DESKTOP_HANDSHAKE");

  std::string hello;
  char c;
  while (::read(0, &c, 1) == 1) {
    hello += c;
    if (c == '\n') break;
  }
  Json record = Json::object();
  record["argv"] = Json::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["hello"] = hello;
  record["handshake"] = handshake;
  record["region"] = env("QUORVEL_NETWORK_REGION");
  record["pid"] = static_cast<long>(::getpid());
  record["plan"] = plan;
  const fs::path record_path = dir / ("launch-" + std::to_string(launch) + ".json");
  quorvel::atomicio::replace_private_file(record_path, quorvel::core::dump_compact(record), 0600);
  const fs::path eof_path = dir / ("launch-" + std::to_string(launch) + ".eof");

  mark("interpreter");
  mark("imports_done");
  if (plan == "exit3") {
    std::fprintf(stderr, "fake engine: giving up early\n");
    return 3;
  }
  if (plan == "silent") {
    mark("housekeeping");
    std::fprintf(stderr, "QUORVEL_STARTUP_PHASE=bogus\n  QUORVEL_STARTUP_PHASE=serving\n");
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (plan == "refuse") {
    write_handshake(handshake, Json{{"ready", false}, {"pid", ::getpid()}, {"error", "engine said no"}});
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  if (plan == "noport") {
    write_handshake(handshake, Json{{"ready", true}, {"pid", ::getpid()}});
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  mark("serving");

  httplib::Server server;
  std::string page = PAGE;
  std::string report = quorvel::core::json_quote(env("FAKE_ENGINE_REPORT"));
  page.replace(page.find("%REPORT%"), 8, report);
  page.replace(page.find("%CLOSE%"), 7, plan == "ready-close" ? "true" : "false");
  page.replace(page.find("%GUARD%"), 7, plan == "ready-guard" ? "true" : "false");
  std::string calls = env("FAKE_ENGINE_CALLS");
  page.replace(page.find("%CALLS%"), 7, calls.empty() ? "[]" : calls);
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
  server.Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"0.21.1","features":["desktop-remote-window"]})", "application/json");
  });
  server.Get("/die", [&](const httplib::Request& req, httplib::Response& res) {
    int code = req.has_param("code") ? std::atoi(req.get_param_value("code").c_str()) : 7;
    res.set_content("bye", "text/plain");
    std::thread([code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::_Exit(code);
    }).detach();
  });
  int preferred = 0;
  if (auto h = quorvel::core::try_parse_json(hello); h && h->is_object() && h->contains("preferred_port") &&
                                                     (*h)["preferred_port"].is_number_integer())
    preferred = (*h)["preferred_port"].get<int>();
  int port = preferred > 0 && server.bind_to_port("127.0.0.1", preferred) ? preferred : 0;
  if (port == 0) port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 91;

  if (plan == "forged") {
    // Someone else's answer first: another pid, a port that is not ours.
    write_handshake(handshake, Json{{"ready", true}, {"pid", ::getpid() + 100000}, {"port", 1}});
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  write_handshake(handshake, Json{{"ready", true}, {"pid", ::getpid()}, {"port", port}});
  if (plan == "handshake-exit") return 0;

  if (plan.rfind("ready-die:", 0) == 0) {
    int ms = std::atoi(plan.c_str() + 10);
    std::thread([ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::_Exit(7);
    }).detach();
  }
  if (plan != "deaf") {
    std::thread([&server, eof_path] {
      char buf[256];
      while (::read(0, buf, sizeof buf) > 0) {
      }
      quorvel::atomicio::replace_private_file(eof_path, "eof", 0600);
      server.stop();
    }).detach();
  }
  server.listen_after_bind();
  return 0;
}
