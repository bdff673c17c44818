// event_queue.h: a bounded queue between one or more producers that must never wait and one
// consumer that waits with a time-out. Sending into a full queue fails at once ("full"); sending
// after the receiver is gone fails ("disconnected"); the receiver sees "disconnected" once every
// sender is gone and the queue is drained. The only waiting is the receiver's; a sender holds
// the queue's mutex for the few instructions of a push.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zorvid::serve {

enum class SendResult { Sent, Full, Disconnected };
enum class ReceiveStatus { Received, TimedOut, Disconnected };

template <typename T>
class BoundedQueue {
  struct Shared {
    explicit Shared(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->mutex);
        --shared_->senders;
      }
      shared_->ready.notify_all();
    }

    SendResult try_send(T&& item) {
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->receiver_gone) return SendResult::Disconnected;
        if (shared_->items.size() >= shared_->capacity) return SendResult::Full;
        shared_->items.push_back(std::move(item));
      }
      shared_->ready.notify_one();
      return SendResult::Sent;
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_gone = true;
      shared_->items.clear();
    }

    // Waits up to `timeout` for an item; items still queued are delivered before the end of
    // every sender is reported.
    ReceiveStatus receive_for(std::chrono::nanoseconds timeout, std::optional<T>& out) {
      std::unique_lock lock(shared_->mutex);
      shared_->ready.wait_for(lock, timeout,
                              [&] { return !shared_->items.empty() || shared_->senders == 0; });
      if (!shared_->items.empty()) {
        out.emplace(std::move(shared_->items.front()));
        shared_->items.pop_front();
        return ReceiveStatus::Received;
      }
      return shared_->senders == 0 ? ReceiveStatus::Disconnected : ReceiveStatus::TimedOut;
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto shared = std::make_shared<Shared>(capacity == 0 ? 1 : capacity);
    return {Sender(shared), Receiver(shared)};
  }
};

}  // namespace zorvid::serve
