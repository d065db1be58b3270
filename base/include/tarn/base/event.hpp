// Wake-ups between coroutines that share a strand (an HTTP/2 connection's,
// the computer's tunnel link). Used only on that strand, so an Event
// itself needs no lock.
//
// An Event keeps its waiter's completion handler and, when notified, defers
// it to the waiter's executor (the strand): the waiter goes on with the
// strand's queued work once the notifying handler is done, normally on the
// same thread, and no other worker is woken for it. (A timer cancelled to
// wake a waiter hands its completion to the scheduler, which wakes another
// worker for it: a thread switch per DATA frame on a busy HTTP/2
// connection.)
//
// A waiter still parked when its execution context shuts down is destroyed
// with it, as a pending operation of the context would be, instead of being
// left to the object it waits on (which its coroutine may keep alive): every
// Event is known to a service of its context (EventService), whose shutdown
// takes the parked handlers away.
#pragma once

#include "tarn/base/runtime.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/query.hpp>

#include <mutex>
#include <utility>
#include <vector>

namespace tarn::rt {

class Event;

// A parked waiter: its completion handler and its executor, which counts
// the wait as outstanding work (as the timer's wait did) so that the
// context does not run out of work while a coroutine waits.
struct EventWaiter {
  Executor executor;
  asio::any_completion_handler<void()> handler;
};

// Knows every Event of an execution context, so that its shutdown destroys
// the waiters still parked.
class EventService : public asio::execution_context::service {
 public:
  using key_type = EventService;
  static inline asio::execution_context::id id;

  explicit EventService(asio::execution_context& owner) : service(owner) {}

  void link(Event& e);
  void unlink(Event& e);

 private:
  void shutdown() override;

  std::mutex mutex_;  // events of different connections come and go on different threads
  Event* head_ = nullptr;
};

// A level-triggered wake-up: notify() before wait() is not lost. Waiters
// re-check their condition after every wake-up; notify() wakes them all.
class Event {
 public:
  explicit Event(const Executor& ex)
      : service_(&asio::use_service<EventService>(asio::query(ex, asio::execution::context))) {
    service_->link(*this);
  }
  ~Event() {
    service_->unlink(*this);
    // Destroyed unresumed: nothing may run on after the object it waited
    // on is gone.
    waiters_.clear();
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  Task<void> wait() {
    if (!set_) {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](auto handler) {
            Executor ex = asio::prefer(asio::get_associated_executor(handler),
                                       asio::execution::outstanding_work.tracked);
            waiters_.push_back(EventWaiter{
                std::move(ex), asio::any_completion_handler<void()>(std::move(handler))});
          },
          asio::use_awaitable);
    }
    set_ = false;
  }

  // Deferred, never run inline: the notifier is often an nghttp2 callback.
  void notify() {
    set_ = true;
    for (auto& w : waiters_) {
      asio::defer(w.executor, [h = std::move(w.handler)]() mutable { std::move(h)(); });
    }
    waiters_.clear();  // keeps its room: one waiter parks here again and again
  }

 private:
  friend class EventService;

  EventService* service_;
  // The service's list (under its lock).
  Event* prev_ = nullptr;
  Event* next_ = nullptr;
  bool set_ = false;
  // Only touched on the strand, and by the service's shutdown once no
  // thread runs the context any more.
  std::vector<EventWaiter> waiters_;
};

inline void EventService::link(Event& e) {
  std::lock_guard lock(mutex_);
  e.next_ = head_;
  if (head_) head_->prev_ = &e;
  head_ = &e;
}

inline void EventService::unlink(Event& e) {
  std::lock_guard lock(mutex_);
  if (e.prev_)
    e.prev_->next_ = e.next_;
  else
    head_ = e.next_;
  if (e.next_) e.next_->prev_ = e.prev_;
  e.prev_ = e.next_ = nullptr;
}

inline void EventService::shutdown() {
  std::vector<EventWaiter> doomed;
  {
    std::lock_guard lock(mutex_);
    for (Event* e = head_; e; e = e->next_) {
      for (auto& w : e->waiters_) doomed.push_back(std::move(w));
      e->waiters_.clear();
    }
  }
  // Destroyed outside the lock: a coroutine's frames may own Events.
  doomed.clear();
}

}  // namespace tarn::rt
