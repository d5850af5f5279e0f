// Unbounded multi-producer channels between threads, and one-shot channels for worker results.
//
// The UI thread only ever calls try_recv (never blocks); workers block in recv. Dropping every
// Sender closes the channel for the receiver once it is drained; dropping the Receiver makes
// send() report false, so a worker can tell that nobody wants its late result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vemo {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  int senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

enum class RecvStatus { value, empty, closed };

template <class T>
struct TryRecv {
  RecvStatus status;
  std::optional<T> value;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->items.push_back(std::move(value));
    }
    core_->ready.notify_one();
    return true;
  }

  bool receiver_alive() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return core_->receiver_alive;
  }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      --core_->senders;
    }
    core_->ready.notify_all();
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    reset();
    core_ = std::move(other.core_);
    return *this;
  }
  ~Receiver() { reset(); }

  TryRecv<T> try_recv() {
    if (!core_) return {RecvStatus::closed, std::nullopt};
    std::lock_guard lock(core_->mutex);
    if (!core_->items.empty()) {
      TryRecv<T> r{RecvStatus::value, std::move(core_->items.front())};
      core_->items.pop_front();
      return r;
    }
    return {core_->senders == 0 ? RecvStatus::closed : RecvStatus::empty, std::nullopt};
  }

  // Blocks until a value arrives; nullopt once every sender is gone and the queue is drained.
  std::optional<T> recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    if (core_->items.empty()) return std::nullopt;
    T value = std::move(core_->items.front());
    core_->items.pop_front();
    return value;
  }

  template <class Rep, class Period>
  TryRecv<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return {RecvStatus::closed, std::nullopt};
    std::unique_lock lock(core_->mutex);
    core_->ready.wait_for(lock, timeout, [&] { return !core_->items.empty() || core_->senders == 0; });
    if (!core_->items.empty()) {
      TryRecv<T> r{RecvStatus::value, std::move(core_->items.front())};
      core_->items.pop_front();
      return r;
    }
    return {core_->senders == 0 ? RecvStatus::closed : RecvStatus::empty, std::nullopt};
  }

  bool valid() const { return static_cast<bool>(core_); }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      core_->items.clear();
    }
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

// A one-shot channel is a channel that carries at most one value by convention.
template <class T>
std::pair<Sender<T>, Receiver<T>> oneshot() {
  return channel<T>();
}

}  // namespace vemo
