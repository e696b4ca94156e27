// Signals and slots. A signal calls the member functions connected to it; an object that
// receives signals derives from has_slots, which disconnects it from every signal when it is
// destroyed, and a signal disconnects from its receivers when it is destroyed.
//
//   class Listener : public sigslot::has_slots<> { public: void OnChange(bool layout, bool end); };
//   sigslot::signal2<bool, bool> SignalDesktopChanged;
//   SignalDesktopChanged.connect(&listener, &Listener::OnChange);
//   SignalDesktopChanged(true, false);
//
// The thread policy decides the locking: single_threaded takes no lock, multi_threaded_local
// gives each signal and receiver its own recursive lock.
#pragma once

#include <algorithm>
#include <functional>
#include <list>
#include <mutex>
#include <set>

namespace sigslot {

class single_threaded {
 public:
  void lock() {}
  void unlock() {}
};

class multi_threaded_local {
 public:
  multi_threaded_local() = default;
  multi_threaded_local(const multi_threaded_local&) {}
  multi_threaded_local& operator=(const multi_threaded_local&) { return *this; }
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

using default_mt_policy = multi_threaded_local;

template <class mt_policy>
class lock_block {
 public:
  explicit lock_block(mt_policy* m) : m_(m) { m_->lock(); }
  ~lock_block() { m_->unlock(); }
  lock_block(const lock_block&) = delete;
  lock_block& operator=(const lock_block&) = delete;

 private:
  mt_policy* m_;
};

class has_slots_interface;

class _signal_base_interface {
 public:
  virtual void slot_disconnect(has_slots_interface* pslot) = 0;
  virtual void slot_duplicate(const has_slots_interface* poldslot, has_slots_interface* pnewslot) = 0;

 protected:
  virtual ~_signal_base_interface() = default;
};

class has_slots_interface {
 public:
  virtual void signal_connect(_signal_base_interface* sender) = 0;
  virtual void signal_disconnect(_signal_base_interface* sender) = 0;
  virtual void disconnect_all() = 0;

 protected:
  virtual ~has_slots_interface() = default;
};

template <class mt_policy = default_mt_policy>
class has_slots : public has_slots_interface, public mt_policy {
 public:
  has_slots() = default;
  // A copy receives the same signals as the original.
  has_slots(const has_slots& other) : has_slots_interface(), mt_policy() {
    lock_block<mt_policy> lock(const_cast<has_slots*>(&other));
    for (auto* sender : other.senders_) {
      sender->slot_duplicate(&other, this);
      senders_.insert(sender);
    }
  }
  has_slots& operator=(const has_slots&) = delete;
  ~has_slots() override { disconnect_all(); }

  void signal_connect(_signal_base_interface* sender) override {
    lock_block<mt_policy> lock(this);
    senders_.insert(sender);
  }
  void signal_disconnect(_signal_base_interface* sender) override {
    lock_block<mt_policy> lock(this);
    senders_.erase(sender);
  }
  // The senders are told outside our own lock, so that a signal locking us while holding
  // its lock cannot deadlock with this.
  void disconnect_all() override {
    std::set<_signal_base_interface*> senders;
    {
      lock_block<mt_policy> lock(this);
      senders.swap(senders_);
    }
    for (auto* sender : senders) sender->slot_disconnect(this);
  }

 private:
  std::set<_signal_base_interface*> senders_;  // guarded by the policy lock
};

template <class mt_policy, class... Args>
class signal_with_thread_policy : public _signal_base_interface, public mt_policy {
 public:
  signal_with_thread_policy() = default;
  signal_with_thread_policy(const signal_with_thread_policy& other) : _signal_base_interface(), mt_policy() {
    lock_block<mt_policy> lock(const_cast<signal_with_thread_policy*>(&other));
    for (const auto& c : other.connections_) {
      c.dest->signal_connect(this);
      connections_.push_back(c);
    }
  }
  signal_with_thread_policy& operator=(const signal_with_thread_policy&) = delete;
  ~signal_with_thread_policy() override { disconnect_all(); }

  template <class desttype>
  void connect(desttype* pclass, void (desttype::*pmemfun)(Args...)) {
    lock_block<mt_policy> lock(this);
    connections_.push_back(connection{pclass, [pmemfun](has_slots_interface* dest, Args... args) {
                                        (static_cast<desttype*>(dest)->*pmemfun)(args...);
                                      }});
    pclass->signal_connect(this);
  }

  void disconnect(has_slots_interface* pclass) {
    lock_block<mt_policy> lock(this);
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [pclass](const connection& c) { return c.dest == pclass; });
    if (it == connections_.end()) return;
    connections_.erase(it);
    pclass->signal_disconnect(this);
  }

  void disconnect_all() {
    std::list<connection> connections;
    {
      lock_block<mt_policy> lock(this);
      connections.swap(connections_);
    }
    for (auto& c : connections) c.dest->signal_disconnect(this);
  }

  bool is_empty() {
    lock_block<mt_policy> lock(this);
    return connections_.empty();
  }

  // Calls every receiver in connection order. A receiver may disconnect itself while it runs.
  void emit(Args... args) {
    lock_block<mt_policy> lock(this);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      it->call(it->dest, args...);
      it = next;
    }
  }
  void operator()(Args... args) { emit(args...); }

  void slot_disconnect(has_slots_interface* pslot) override {
    lock_block<mt_policy> lock(this);
    connections_.remove_if([pslot](const connection& c) { return c.dest == pslot; });
  }
  void slot_duplicate(const has_slots_interface* oldslot, has_slots_interface* newslot) override {
    lock_block<mt_policy> lock(this);
    std::list<connection> added;
    for (const auto& c : connections_)
      if (c.dest == oldslot) added.push_back(connection{newslot, c.call});
    connections_.splice(connections_.end(), added);
  }

 private:
  struct connection {
    has_slots_interface* dest;
    // Calls the connected member function on dest, which it casts back to its class.
    std::function<void(has_slots_interface*, Args...)> call;
  };

  std::list<connection> connections_;  // guarded by the policy lock
};

template <class mt_policy = default_mt_policy>
using signal0 = signal_with_thread_policy<mt_policy>;
template <class A1, class mt_policy = default_mt_policy>
using signal1 = signal_with_thread_policy<mt_policy, A1>;
template <class A1, class A2, class mt_policy = default_mt_policy>
using signal2 = signal_with_thread_policy<mt_policy, A1, A2>;
template <class A1, class A2, class A3, class mt_policy = default_mt_policy>
using signal3 = signal_with_thread_policy<mt_policy, A1, A2, A3>;
template <class A1, class A2, class A3, class A4, class mt_policy = default_mt_policy>
using signal4 = signal_with_thread_policy<mt_policy, A1, A2, A3, A4>;
template <class A1, class A2, class A3, class A4, class A5, class mt_policy = default_mt_policy>
using signal5 = signal_with_thread_policy<mt_policy, A1, A2, A3, A4, A5>;

}  // namespace sigslot
