// An unbounded first-in, first-out channel with any number of senders and
// one receiver. Sending never blocks; it fails once the receiver is gone.
// The receiver sees the channel closed when every sender is gone and the
// queue is empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvel::zudiruz {

template <class T>
class ChannelState {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> st) : st_(std::move(st)) { attach(); }
  Sender(const Sender& o) : st_(o.st_) { attach(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!st_) return false;
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      if (!st_->receiver_alive) return false;
      st_->queue.push_back(std::move(value));
    }
    st_->cv.notify_one();
    return true;
  }
  void reset() {
    if (!st_) return;
    bool last;
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      last = --st_->senders == 0;
    }
    if (last) st_->cv.notify_all();
    st_.reset();
  }
  explicit operator bool() const { return static_cast<bool>(st_); }

 private:
  void attach() {
    if (!st_) return;
    std::lock_guard<std::mutex> lock(st_->mu);
    ++st_->senders;
  }
  std::shared_ptr<ChannelState<T>> st_;
};

enum class RecvStatus { Value, Timeout, Closed };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    st_ = std::move(o.st_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits as long as needed; nothing once the channel is closed and empty.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> lock(st_->mu);
    st_->cv.wait(lock, [&] { return !st_->queue.empty() || st_->senders == 0; });
    return take(lock);
  }
  // Waits at most `timeout`.
  RecvStatus recv_for(std::chrono::steady_clock::duration timeout, T& out) {
    std::unique_lock<std::mutex> lock(st_->mu);
    bool ready = st_->cv.wait_for(lock, timeout, [&] { return !st_->queue.empty() || st_->senders == 0; });
    if (!ready) return RecvStatus::Timeout;
    auto v = take(lock);
    if (!v) return RecvStatus::Closed;
    out = std::move(*v);
    return RecvStatus::Value;
  }
  // Does not wait.
  std::optional<T> try_recv() {
    std::unique_lock<std::mutex> lock(st_->mu);
    return take(lock);
  }
  void close() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      st_->receiver_alive = false;
      dropped.swap(st_->queue);
    }
    st_.reset();
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (st_->queue.empty()) return std::nullopt;
    T v = std::move(st_->queue.front());
    st_->queue.pop_front();
    return v;
  }
  std::shared_ptr<ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto st = std::make_shared<ChannelState<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace quorvel::zudiruz
