#include "quorvel/inputs/inputbroker.h"

#include "core/atomicio.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/workers/worker_session.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace quorvel::inputbroker {

const std::vector<std::string> REASONS = {REASON_NO_CLIENT, REASON_REPLAY_MISSING, REASON_MASKED_INPUT_REQUIRED,
                                          REASON_TRANSCRIPT_MISMATCH};
const std::vector<std::string> KINDS = {"input", "readline", "read", "getpass"};

namespace {

constexpr const char* LOGGER = "quorvel.inputbroker";

std::mutex& hooks_mu() {
  static std::mutex m;
  return m;
}
Hooks& current_hooks() {
  static Hooks h;
  return h;
}
Hooks hooks() {
  std::lock_guard<std::mutex> g(hooks_mu());
  return current_hooks();
}

const Json* field(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}
std::optional<std::string> opt_text(const Json& j, const char* key) {
  const Json* v = field(j, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
bool flag(const Json& j, const char* key) {
  const Json* v = field(j, key);
  return v && v->is_boolean() && v->get<bool>();
}

// The last `n` code points of a UTF-8 text.
std::string utf8_suffix(const std::string& s, size_t n) {
  size_t total = core::utf8_code_points(s);
  if (total <= n) return s;
  size_t skip = total - n, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (skip == 0) break;
    --skip;
  }
  return s.substr(i);
}

// One served build: its policy, the questions handled and the facts.
struct Served {
  pool::WorkerSession& session;
  fs::path folder;
  std::optional<ReplayAnswers> policy;
  bool private_run = false;
  std::optional<std::string> run_config;
  std::mutex mu;
  Json facts = empty_facts();
  std::set<long long> handled;

  explicit Served(pool::WorkerSession& s) : session(s) {}

  void count(const char* key) {
    std::lock_guard<std::mutex> g(mu);
    facts[key] = facts[key].get<long long>() + 1;
  }

  void no_answer(long long n, const std::string& reason) {
    write_reply(folder, n, Json{{"no_answer", true}, {"reason", reason}}, false);
    std::lock_guard<std::mutex> g(mu);
    facts["no_answer"] = reason;
  }

  void decide(const Json& req) {
    const Json* index = field(req, "index");
    if (!index || !index->is_number_integer()) return;  // dropped: the worker waits out its time
    Question q;
    q.index = index->get<long long>();
    q.prompt = core::utf8_prefix(opt_text(req, "prompt").value_or(""), PROMPT_CHARS);
    std::string kind = opt_text(req, "kind").value_or("");
    q.kind = core::contains(KINDS, kind) ? kind : "input";
    q.context = opt_text(req, "context");
    q.prompt_id = opt_text(req, "prompt_id");
    q.stdout_tail = utf8_suffix(opt_text(req, "stdout_tail").value_or(""), TAIL_CHARS);
    q.private_run = private_run;
    q.project = session.figures_dir;
    q.script = session.script_name;
    q.run_config = run_config;
    q.folder = folder;
    count("asked");
    const bool secret = q.kind == "getpass";
    if (secret) count("secret");
    std::string reason = REASON_NO_CLIENT;
    std::optional<std::string> suggestion;
    if (policy) {
      ReplayAnswers::Match m = policy->match(q);
      if (m.verdict == "answer" || m.verdict == "eof") {
        Json reply = m.verdict == "answer" ? Json{{"answer", m.entry["answer"]}} : Json{{"eof", true}};
        write_reply(folder, q.index, reply, private_run || secret);
        count("replayed");
        return;
      }
      if (m.verdict == "secret") {
        reason = REASON_MASKED_INPUT_REQUIRED;
      } else if (!policy->ask_on_mismatch()) {
        no_answer(q.index, REASON_REPLAY_MISSING);
        return;
      } else {
        reason = REASON_TRANSCRIPT_MISMATCH;
        const Json& e = m.entry;
        if (e.is_object() && !private_run && !flag(e, "secret") && opt_text(e, "prompt") == q.prompt &&
            opt_text(e, "answer"))
          suggestion = opt_text(e, "answer");
      }
    }
    Hooks h = hooks();
    if (h.offer && h.offer(q, reason, suggestion)) {
      count("shown");
      return;
    }
    no_answer(q.index, reason);
  }

  // One polling round over the rendezvous folder.
  void round() {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      auto n = index_of(name);
      if (!n || handled.count(*n)) continue;
      handled.insert(*n);
      auto text = atomicio::try_read_file(folder / name);
      std::optional<Json> req = text ? core::try_parse_json(*text) : std::nullopt;
      if (!req) {
        handled.erase(*n);  // half written or unreadable: the next round tries again
        continue;
      }
      if (!req->is_object()) continue;
      try {
        decide(*req);
      } catch (const std::exception& e) {
        log::warning(LOGGER, "脚本输入第 %s 问处理失败: %s", std::to_string(*n), e.what());
      }
    }
  }

  static std::optional<long long> index_of(const std::string& name) {
    const std::string head = "req-", tail = ".json";
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
      return std::nullopt;
    std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::stoll(digits);
  }
};

void remove_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) log::warning(LOGGER, "脚本输入会合目录删除失败: %s", ec.message());
}

}  // namespace

ReplayAnswers ReplayAnswers::of(const Json& records) {
  ReplayAnswers p;
  if (records.is_array())
    for (const auto& r : records)
      if (r.is_object()) p.answers_.push_back(r);
  return p;
}

ReplayAnswers ReplayAnswers::transcript(const Json& entries, const std::string& transcript_id) {
  ReplayAnswers p = of(entries);
  p.ask_on_mismatch_ = true;
  p.transcript_id_ = transcript_id;
  return p;
}

ReplayAnswers::Match ReplayAnswers::match(const Question& q) const {
  for (const auto& e : answers_) {
    const Json* index = field(e, "index");
    if (!index || !index->is_number_integer() || index->get<long long>() != q.index) continue;
    const auto kind = opt_text(e, "kind");
    const auto context = opt_text(e, "context");
    const bool same = opt_text(e, "prompt") == std::optional<std::string>(q.prompt) &&
                      opt_text(e, "prompt_id") == q.prompt_id && (!field(e, "kind") || kind == q.kind) &&
                      context && !context->empty() && context == q.context;
    if (!same) return {"mismatch", e};
    if (flag(e, "secret")) return {"secret", e};
    if (opt_text(e, "answer")) return {"answer", e};
    return {"eof", e};
  }
  return {"mismatch", nullptr};
}

std::optional<ReplayAnswers> policy_of(const Json& stored) {
  if (!stored.is_object() || !stored.contains("replay")) return std::nullopt;
  return ReplayAnswers::of(stored["replay"]);
}

void set_hooks(Hooks h) {
  std::lock_guard<std::mutex> g(hooks_mu());
  current_hooks() = std::move(h);
}

void write_reply(const fs::path& folder, long long index, const Json& reply, bool private_write) {
  atomicio::write_bytes(folder / ("reply-" + std::to_string(index) + ".json"), atomicio::dumps_json(reply),
                        private_write ? std::optional<unsigned>(0600) : std::nullopt);
}

Json empty_facts() {
  Json f = Json::object();
  for (const char* k : {"asked", "shown", "answered", "eof", "autofilled", "replayed", "timed_out", "stopped", "secret"})
    f[k] = 0;
  f["no_answer"] = nullptr;
  f["transcript"] = nullptr;
  return f;
}

void serving(pool::WorkerSession& session, const std::function<void()>& build) {
  if (session.out_dir.empty()) {
    build();
    return;
  }
  Served s(session);
  s.folder = session.out_dir / DIRNAME;
  s.private_run = session.run && session.run->sensitive();
  if (session.run && !session.run->config_id().empty()) s.run_config = session.run->config_id();
  // Questions left by a worker of this folder that was killed mid-build
  // would take the numbers of this build's questions.
  remove_folder(s.folder);
  s.policy = policy_of(session.script_input_policy);
  if (!s.policy && !s.private_run) {
    Hooks h = hooks();
    if (h.cold_policy) s.policy = h.cold_policy(session);
  }
  if (s.policy && s.policy->transcript_id()) s.facts["transcript"] = *s.policy->transcript_id();

  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stop = false;
  std::thread poller([&] {
    std::unique_lock<std::mutex> lk(stop_mu);
    while (!stop) {
      lk.unlock();
      s.round();
      lk.lock();
      stop_cv.wait_for(lk, std::chrono::duration<double>(BROKER_POLL_S), [&] { return stop; });
    }
  });
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> g(stop_mu);
      stop = true;
    }
    stop_cv.notify_all();
    poller.join();
    {
      std::lock_guard<std::mutex> g(s.mu);
      session.last_input_facts = s.facts;
    }
    remove_folder(s.folder);
  };
  try {
    build();
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace quorvel::inputbroker
