#include "quorvel/native/nativerelay.h"

#include "quorvel/native/runcodes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace relay_ns = quorvel::nativerelay;
using quorvel::core::Json;
using quorvel::runcodes::RunError;

namespace {

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Everything a peer reads until the end of the stream.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string line_of(int fd) {
  auto l = relay_ns::read_line_bytewise(fd, 10);
  return l ? l->text : "<none>";
}

TEST(NativeRelay, RefusesWrongTokensThenJoinsBothSidesByteForByte) {
  relay_ns::NativeRelay relay;
  std::thread desktop_side([&] {
    int wrong = connect_to(relay.attach_port());
    relay_ns::send_all(wrong, R"({"native_attach": 1, "token": ")" + relay.child_token() + "\"}\n");
    EXPECT_EQ(read_all(wrong), "{\"ok\": false, \"code\": \"native_auth_failed\"}\n");
    ::close(wrong);
  });
  std::thread engine;
  int engine_fd = -1;
  engine = std::thread([&] {
    // Waits for the refusal of the first connection, then attaches.
    desktop_side.join();
    engine_fd = relay_ns::attach("127.0.0.1", relay.attach_port(), relay.attach_token());
  });
  relay.wait_for_desktop(20);
  engine.join();
  EXPECT_EQ(relay.state()["rejected"], (Json{{"desktop", 1}, {"child", 0}}));

  // The runner's hello and its first frame in one packet; the frame
  // belongs to the protocol stream and must survive the handshake.
  int child = connect_to(relay.child_port());
  relay_ns::send_all(child, R"({"bridge_hello": 1, "token": ")" + relay.child_token() +
                          "\", \"pid\": 77, \"protocol_version\": 1}\n{\"bridge_event\": \"execution_started\"}\n");
  Json hello = relay.wait_for_child(20);
  EXPECT_EQ(hello, (Json{{"bridge_hello", 1}, {"pid", 77}, {"protocol_version", 1}}));
  EXPECT_EQ(line_of(child), R"({"bridge_hello": 1, "ok": true})");
  relay.start_pump();
  EXPECT_EQ(line_of(engine_fd), R"({"bridge_hello": 1, "pid": 77, "protocol_version": 1})");
  EXPECT_EQ(line_of(engine_fd), R"({"bridge_event": "execution_started"})");
  relay_ns::send_all(engine_fd, "not json at all \x01\n");
  EXPECT_EQ(line_of(child), "not json at all \x01");

  // Both pumps block in a receive; close wakes them and each peer sees the
  // end of its stream.
  relay.close();
  relay.close();
  EXPECT_EQ(read_all(engine_fd), "");
  EXPECT_EQ(read_all(child), "");
  Json state = relay.state();
  EXPECT_EQ(state["closed"], true);
  EXPECT_EQ(state.dump().find(relay.attach_token()), std::string::npos);
  EXPECT_EQ(state.dump().find(relay.child_token()), std::string::npos);
  ::close(engine_fd);
  ::close(child);
}

TEST(NativeRelay, TimeoutsWatchesAndAdoption) {
  relay_ns::NativeRelay relay;
  try {
    relay.wait_for_desktop(0.5);
    FAIL();
  } catch (const quorvel::runcodes::RunError& e) {
    EXPECT_EQ(e.code(), "native_attach_timeout");
    EXPECT_EQ(e.fields(), (Json{{"seconds", 0}, {"rejected", 0}}));
  }
  // The desktop's token on the child side is refused, and the wait goes on
  // until the caller's watch ends it.
  std::string refused;
  std::thread intruder([&] {
    try {
      relay_ns::attach("127.0.0.1", relay.child_port(), relay.attach_token());
    } catch (const quorvel::runcodes::RunError& e) {
      refused = e.code();
    }
  });
  try {
    relay.wait_for_child(30, [&] {
      if (relay.state()["rejected"]["child"] == 1) throw quorvel::runcodes::RunError("bridge_child_exited", {{"code", 1}});
    });
    FAIL();
  } catch (const quorvel::runcodes::RunError& e) {
    EXPECT_EQ(e.code(), "bridge_child_exited");
  }
  intruder.join();
  EXPECT_EQ(refused, "native_auth_failed");
  EXPECT_THROW(relay.start_pump(), relay_ns::RelayClosed);

  std::thread runner([&] {
    int fd = connect_to(relay.child_port());
    relay_ns::send_all(fd, R"({"bridge_hello": 1, "token": ")" + relay.child_token() + "\"}\n");
    line_of(fd);
    relay_ns::send_all(fd, "after adoption\n");
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_all(fd), "still ours\n");
    ::close(fd);
  });
  auto [fd, hs] = relay.adopt_child(20, nullptr, "desktop_run_connect_timeout");
  relay.close();
  // The adopted connection is the caller's: closing the relay left it open.
  EXPECT_EQ(line_of(fd), "after adoption");
  relay_ns::send_all(fd, "still ours\n");
  ::shutdown(fd, SHUT_WR);
  runner.join();
  ::close(fd);

  relay_ns::NativeRelay cancelled;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelled.cancel();
  });
  EXPECT_THROW(cancelled.wait_for_desktop(30), relay_ns::RelayClosed);
  canceller.join();
}

TEST(NativeRelay, AttachingSideReadsOnlyItsAnswerLine) {
  // A relay that answers the attach and sends the runner's hello in the
  // same write: the hello belongs to the protocol stream, so the attaching
  // side must leave it on the connection.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::string handshake;
  std::thread relay_side([&] {
    int conn = ::accept(listener, nullptr, nullptr);
    handshake = line_of(conn);
    relay_ns::send_all(conn, "{\"native_attach\": 1, \"ok\": true}\n{\"bridge_hello\": 1, \"pid\": 5}\n");
    ::shutdown(conn, SHUT_WR);
    read_all(conn);
    ::close(conn);
  });
  int fd = relay_ns::attach("127.0.0.1", ntohs(a.sin_port), "tok");
  EXPECT_EQ(read_all(fd), "{\"bridge_hello\": 1, \"pid\": 5}\n");
  ::shutdown(fd, SHUT_WR);
  relay_side.join();
  EXPECT_EQ(handshake, R"({"native_attach": 1, "token": "tok"})");
  ::close(fd);
  ::close(listener);
}

}  // namespace

TEST(NativeRelay, SilentConnectionsDelayNoOtherHandshake) {
  relay_ns::NativeRelay relay;
  // Three local clients that connect to the attach port and say nothing,
  // and one that sends half a line: each is read on its own.
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(connect_to(relay.attach_port()));
  int half = connect_to(relay.attach_port());
  relay_ns::send_all(half, R"({"native_attach": 1, "tok)");
  int engine_fd = -1;
  std::string attach_error;
  std::thread engine([&] {
    try {
      engine_fd = relay_ns::attach("127.0.0.1", relay.attach_port(), relay.attach_token());
    } catch (const quorvel::runcodes::RunError& e) {
      attach_error = e.code();
    }
  });
  Json hs;
  std::string relay_error;
  try {
    hs = relay.wait_for_desktop(60);
  } catch (const quorvel::runcodes::RunError& e) {
    relay_error = e.code();
  }
  engine.join();
  EXPECT_EQ(relay_error, "");
  EXPECT_EQ(attach_error, "");
  EXPECT_GE(engine_fd, 0);
  EXPECT_EQ(hs, (Json{{"native_attach", 1}}));
  // The silent ones were let go when the desktop side was had.
  for (int fd : silent) {
    EXPECT_EQ(read_all(fd), "");
    ::close(fd);
  }
  EXPECT_EQ(read_all(half), "");
  ::close(half);
  relay.close();
  if (engine_fd >= 0) ::close(engine_fd);
}
