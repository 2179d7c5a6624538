#include "workerproc.h"
#include "testpaths.h"

#include "core/hashing.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace quorvel::zudiruz;

namespace {

Value parse_value(const std::string& text) {
  auto r = quorvel::rawjson::parse(text);
  EXPECT_TRUE(r.value) << text << ": " << r.error;
  return r.value ? *r.value : Value();
}

WorkerSpawnSpec python(const std::string& code) {
  WorkerSpawnSpec spec;
  spec.argv = {QUORVEL_TEST_PYTHON, "-c", code};
  return spec;
}

std::vector<WorkerEvent> events_until_end(EventReceiver& rx) {
  std::vector<WorkerEvent> got;
  while (true) {
    WorkerEvent ev;
    if (rx.recv_for(std::chrono::seconds(60), ev) != RecvStatus::Value) break;
    got.push_back(ev);
    if (ev.kind == WorkerEvent::Kind::End) break;
  }
  return got;
}

}  // namespace

TEST(WorkerProc, SpawnSpecReading) {
  const std::pair<const char*, const char*> refused[] = {
      {"{}", "payload.argv 必须是非空的字符串数组"},
      {"{\"argv\":[1,2]}", "payload.argv 必须是非空的字符串数组"},
      {"{\"argv\":\"python\"}", "payload.argv 必须是非空的字符串数组"},
      {"{\"argv\":[]}", "payload.argv 必须是非空的字符串数组"},
      {"{\"argv\":[\"p\"],\"env\":{\"A\":\"x\",\"B\":2,\"C\":3}}", "payload.env[B] 必须是字符串"},
  };
  for (const auto& [text, message] : refused) {
    auto r = parse_spawn_spec(parse_value(text));
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << text;
    EXPECT_EQ(std::get<std::string>(r), message) << text;
  }
  auto ok = parse_spawn_spec(parse_value("{\"argv\":[1,\"python\",null,\"-u\"],\"env\":\"x\",\"cwd\":5,\"label\":\"L\"}"));
  ASSERT_TRUE(std::holds_alternative<WorkerSpawnSpec>(ok));
  const auto& spec = std::get<WorkerSpawnSpec>(ok);
  EXPECT_EQ(spec.argv, (std::vector<std::string>{"python", "-u"}));
  EXPECT_TRUE(spec.env.empty());
  EXPECT_FALSE(spec.cwd);
  EXPECT_EQ(spec.label, "L");
  for (const char* hs : {"0", "-5", "2.5", "\"100\""}) {
    auto s = parse_spawn_spec(parse_value(std::string("{\"argv\":[\"p\"],\"handshake_timeout_ms\":") + hs + "}"));
    EXPECT_EQ(std::get<WorkerSpawnSpec>(s).handshake_timeout_ms, 60000u) << hs;
  }
  auto s = parse_spawn_spec(parse_value("{\"argv\":[\"p\"],\"handshake_timeout_ms\":1500}"));
  EXPECT_EQ(std::get<WorkerSpawnSpec>(s).handshake_timeout_ms, 1500u);
}

TEST(WorkerProc, SpecHashCoversArgvEnvAndCwdOnly) {
  auto hash = [](const std::string& text) { return spawn_spec_hash(std::get<WorkerSpawnSpec>(parse_spawn_spec(parse_value(text)))); };
  std::string base = hash("{\"argv\":[\"p\",\"-u\"],\"env\":{\"A\":\"1\"}}");
  EXPECT_EQ(base.size(), 71u);
  EXPECT_EQ(base.rfind("sha256:", 0), 0u);
  EXPECT_EQ(base, hash("{\"argv\":[\"p\",\"-u\"],\"env\":{\"A\":\"1\"},\"label\":\"x\",\"log_path\":\"/l\",\"handshake_timeout_ms\":5}"));
  EXPECT_EQ(base, hash("{\"argv\":[\"p\",\"-u\"],\"env\":{\"A\":\"1\"},\"cwd\":null}"));
  EXPECT_NE(base, hash("{\"argv\":[\"p\",\"-u\"],\"env\":{\"A\":\"1\"},\"cwd\":\"\"}"));
  EXPECT_NE(base, hash("{\"argv\":[\"p\",\"-u\"],\"env\":{\"A\":\"2\"}}"));
  // The hashed text is the compact, sorted object.
  WorkerSpawnSpec spec;
  spec.argv = {"p"};
  EXPECT_EQ(spawn_spec_hash(spec), "sha256:" + quorvel::core::sha256_hex("{\"argv\":[\"p\"],\"cwd\":null,\"env\":{}}"));
}

TEST(WorkerProc, OutputLinesBecomeEvents) {
  auto [tx, rx] = make_channel<WorkerEvent>();
  std::string error;
  auto worker = spawn_worker(
      python("import sys\nsys.stdout.buffer.write(b'{}\\r\\n   \\nabc\\n{\"a\": NaN}\\n\\xff\\n[1,\\n')\n"), 4, tx, error);
  ASSERT_TRUE(worker) << error;
  auto got = events_until_end(rx);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].kind, WorkerEvent::Kind::Reply);
  EXPECT_TRUE(got[0].value.is_object());
  EXPECT_EQ(got[1].kind, WorkerEvent::Kind::Unreadable);
  EXPECT_EQ(got[1].text, "abc");
  EXPECT_EQ(got[2].text, "{\"a\": NaN}");
  EXPECT_EQ(got[3].kind, WorkerEvent::Kind::Unreadable);
  EXPECT_EQ(got[3].text, "\xEF\xBF\xBD");
  EXPECT_EQ(got[4].text, "[1,");
  EXPECT_EQ(got[5].kind, WorkerEvent::Kind::End);
  for (const auto& ev : got) EXPECT_EQ(ev.generation, 4u);
}

TEST(WorkerProc, LinesEnvironmentWorkingFolderAndLog) {
  char dir_template[] = "/tmp/zudiruz-test-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir_template));
  std::string dir = dir_template;
  auto [tx, rx] = make_channel<WorkerEvent>();
  WorkerSpawnSpec spec = python(
      "import os, sys, json\n"
      "sys.stderr.write('to the log\\n'); sys.stderr.flush()\n"
      "for line in sys.stdin:\n"
      "    print(json.dumps({'got': line.rstrip('\\n'), 'env': os.environ.get('ZZ_ADDED'), 'cwd': os.getcwd(),\n"
      "                      'path': bool(os.environ.get('PATH'))}), flush=True)\n");
  spec.env["ZZ_ADDED"] = "yes";
  spec.cwd = dir;
  spec.log_path = dir + "/worker.log";
  {
    std::ofstream(*spec.log_path) << "earlier\n";
  }
  std::string error;
  auto worker = spawn_worker(spec, 1, tx, error);
  ASSERT_TRUE(worker) << error;
  send_line(*worker, "hello é");
  WorkerEvent ev;
  ASSERT_EQ(rx.recv_for(std::chrono::seconds(60), ev), RecvStatus::Value);
  ASSERT_EQ(ev.kind, WorkerEvent::Kind::Reply);
  EXPECT_EQ(ev.value.find("got")->text(), "hello é");
  EXPECT_EQ(ev.value.find("env")->text(), "yes");
  EXPECT_EQ(ev.value.find("cwd")->text(), dir);
  EXPECT_TRUE(ev.value.find("path")->as_bool());
  EXPECT_TRUE(worker->written());
  EXPECT_TRUE(is_running(*worker));
  kill_and_reap_worker(*worker);
  EXPECT_FALSE(is_running(*worker));
  std::ifstream in(*spec.log_path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "earlier\nto the log\n");
  worker.reset();
  std::system(("rm -rf " + dir).c_str());
}

TEST(WorkerProc, StartFailureAndExitDescriptions) {
  auto [tx, rx] = make_channel<WorkerEvent>();
  std::string error;
  WorkerSpawnSpec missing;
  missing.argv = {"/nonexistent/zudiruz-no-such-program"};
  EXPECT_FALSE(spawn_worker(missing, 1, tx, error));
  EXPECT_FALSE(error.empty());

  auto sleeper = spawn_worker(python("import time\ntime.sleep(3600)\n"), 1, tx, error);
  ASSERT_TRUE(sleeper) << error;
  ExitDescription killed = wait_exit_deadline(*sleeper, std::chrono::milliseconds(0));
  EXPECT_TRUE(killed.lingered);
  EXPECT_EQ(exit_status_text(killed), "关掉了协议管道但没有退出，已被终止");

  auto exiter = spawn_worker(python("import sys\nsys.exit(5)\n"), 1, tx, error);
  ASSERT_TRUE(exiter) << error;
  ExitDescription exited = wait_exit_deadline(*exiter, std::chrono::seconds(60));
  EXPECT_FALSE(exited.lingered);
  EXPECT_EQ(exited.code, 5);
  std::string info;
  quorvel::rawjson::write_compact(exit_info(exited), info);
  EXPECT_EQ(info, "{\"code\":5,\"lingered\":false,\"signal\":null}");

  const std::pair<ExitDescription, const char*> texts[] = {
      {{-1073741819, std::nullopt, false}, "退出码 -1073741819"},
      {{std::nullopt, 11, false}, "被信号 11 终止"},
      {{std::nullopt, std::nullopt, false}, "退出状态未知"},
  };
  for (const auto& [exit, text] : texts) EXPECT_EQ(exit_status_text(exit), text);
}

// A worker dies with its supervisor: its parent-death signal fires when the
// thread that started it ends.
TEST(WorkerProc, WorkerDiesWithTheSpawningThread) {
  auto [tx, rx] = make_channel<WorkerEvent>();
  std::unique_ptr<WorkerProcess> worker;
  std::thread([&] {
    std::string error;
    worker = spawn_worker(python("import time\ntime.sleep(3600)\n"), 1, tx, error);
  }).join();
  ASSERT_TRUE(worker);
  ExitDescription exit = wait_exit_deadline(*worker, std::chrono::seconds(60));
  EXPECT_FALSE(exit.lingered);
  EXPECT_EQ(exit.signal, 9);
}
