/*
 * Runs poll on a thread of its own, so that a selector can wait for many sockets through one
 * event, done_event, which the constructor lists as an internal selectable. One cycle goes from
 * ResetReady, which releases the thread, to Run, which polls a snapshot of the interest counts and
 * publishes the outcome, to CollectResults, which cuts the poll short and passes that outcome to
 * ReadOutcome. Wait does the polling on the caller's thread instead. Add, Modify and Remove keep
 * the counts under sets_lock_, because the select thread copies them at its own pace.
 */
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "Filum/Util/AsyncSOCKETSelectorBackend.h"
#include "Filum/Util/AsyncThreadedSOCKETSelectorBackend.h"
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Impl/Posix/ErrnoMapping.h"
#include "Filum/Util/Impl/Posix/PollWait.h"
#include "Filum/Util/Selector.h"
#include "Filum/Util/ThreadError.h"

namespace Filum::Util {
namespace {

const char kSource[] = "FilumUtil/src/Posix/AsyncThreadedSOCKETSelectorBackend_Posix";
// poll sets these bits whether or not they were asked for. ReadOutcome counts them as both
// readable and writable, so that a node learns of a broken socket whichever it waits for.
constexpr short kFailed = POLLERR | POLLHUP | POLLNVAL;

void SetUtilError(const Error& constant, uint32_t line) {
  SetThreadError(Error(constant.Category(), constant.Code(), Any(), nullptr, kSource, line));
}

int SocketOf(SelectorNode* node) {
  return node->internal_handle != nullptr ? *static_cast<const int*>(node->internal_handle) : -1;
}

void ReportCall(const char* call) { ReportUnexpectedError(Error::FromThreadError(), kSource, 0, call); }

}  // namespace

AsyncThreadedSOCKETSelectorBackend::AsyncThreadedSOCKETSelectorBackend() : signal_(new SelectSignal) {
  internal_selectables.push_back(&signal_->done_event);
}

AsyncThreadedSOCKETSelectorBackend::~AsyncThreadedSOCKETSelectorBackend() { delete signal_; }

// Takes back what the node counted before, then adds what it asks for now, so node->params must
// still hold the old events on entry. Nodes may share a socket: with two readers reads is 2, and
// when one leaves it drops to 1 and the socket is still polled for POLLIN. Write and connect count
// once together, as poll has one bit for both.
void AsyncThreadedSOCKETSelectorBackend::UpdateSets(int socket, SelectorNode* node, const SelectParams& params) {
  ScopedLock hold(&sets_lock_);
  Interest& interest = interest_[socket];
  uint32_t before = node->params.events;
  if ((before & SELECT_READ) != 0) --interest.reads;
  if ((before & (SELECT_WRITE | SELECT_CONNECT)) != 0) --interest.writes;
  if ((params.events & SELECT_READ) != 0) ++interest.reads;
  if ((params.events & (SELECT_WRITE | SELECT_CONNECT)) != 0) ++interest.writes;
  if (interest.reads <= 0 && interest.writes <= 0) interest_.erase(socket);
  node->params = params;
}

// No limit on the number of sockets: poll has no set size.
std::vector<pollfd> AsyncThreadedSOCKETSelectorBackend::CopySets() {
  // The lock covers only the copying, not the poll. A change made while the thread is polling
  // takes effect with the next copy.
  ScopedLock hold(&sets_lock_);
  std::vector<pollfd> sets;
  sets.reserve(interest_.size() + 1);
  // The cancel socket must stay first: Run clears the front entry and Wait erases it.
  sets.push_back({signal_->thread_cancel_select_event.GetWaitSocket().GetSocket(), POLLIN, 0});
  for (auto& [socket, interest] : interest_) {
    short events = 0;
    if (interest.reads > 0) events |= POLLIN;
    if (interest.writes > 0) events |= POLLOUT;
    sets.push_back({socket, events, 0});
  }
  return sets;
}

bool AsyncThreadedSOCKETSelectorBackend::Add(SelectorNode* node, const SelectParams& params) {
  int socket = SocketOf(node);
  if (socket < 0) {
    SetUtilError(UtilError::UNDEFINED, __LINE__);
    return false;
  }
  // Clears events left from earlier use, which UpdateSets would otherwise subtract although they
  // were never counted for this registration.
  node->params = {};
  UpdateSets(socket, node, params);
  nodes_.insert(node);
  return true;
}

bool AsyncThreadedSOCKETSelectorBackend::Modify(SelectorNode* node, const SelectParams& params) {
  // The socket is read from the node again, so its handle must stay the same from Add to Remove,
  // or the counts of another socket would change.
  UpdateSets(SocketOf(node), node, params);
  return true;
}

bool AsyncThreadedSOCKETSelectorBackend::Remove(SelectorNode* node) {
  // Zero events makes UpdateSets give back the node's counts and drop the socket's entry if no
  // other node uses it.
  UpdateSets(SocketOf(node), node, {0, node->params.user_data, node->params.handler});
  nodes_.erase(node);
  return true;
}

void AsyncThreadedSOCKETSelectorBackend::Start(Selector* selector) {
  // Set before the thread starts, because Run reads it at once.
  selector_ = selector;
  if (!Thread::Start()) ReportCall("Thread::Start()");
}

void AsyncThreadedSOCKETSelectorBackend::Stop(Selector* selector) {
  if (IsStarted()) {
    // The stop request comes before the two events. Whether the thread is waiting to start or sits
    // in poll, it then wakes, finishes its pass and sees the request at the end of the loop.
    RequestStop();
    if (!signal_->thread_start_wait_event.Set()) ReportCall("thread_start_wait_event.Set()");
    if (!signal_->thread_cancel_select_event.Set()) ReportCall("thread_cancel_select_event.Set()");
    if (!Join()) ReportCall("Thread::Join()");
  }
  selector_ = nullptr;
}

void AsyncThreadedSOCKETSelectorBackend::Run() {
  // Run keeps a pointer to the flag, not its value, so a later change counts at the next
  // interruption.
  const bool* ignoreEintr = selector_ != nullptr ? selector_->GetIgnoreEintrRef() : nullptr;
  do {
    signal_->thread_start_wait_event.Wait(kTimeInfinite);
    signal_->thread_start_wait_event.Reset();
    std::vector<pollfd> sets = CopySets();
    int result;
    for (;;) {
      result = poll(sets.data(), sets.size(), -1);
      if (result >= 0 || errno != EINTR || ignoreEintr == nullptr || !*ignoreEintr) break;
      // An ignored interruption starts again with a fresh snapshot, which takes in changes made
      // since the last one.
      sets = CopySets();
    }
    // Published before done_event; the selector's thread reads them only after it.
    select_result_ = result;
    signal_->select_error = result < 0 ? SocketError::Make(Posix::SocketCodeFromErrno(errno), kSource, __LINE__)
                                       : Error();
    // The cancel socket has no node and is never reported.
    sets.front().revents = 0;
    result_sets_ = std::move(sets);
    signal_->done_event.Set();
  } while (!StopRequested());
}

bool AsyncThreadedSOCKETSelectorBackend::ResetReady() {
  // Both resets must precede the start event. Once released, the thread may finish its poll
  // immediately, and a later reset would wipe out its done_event; a cancel event still set would
  // end the new poll at once.
  signal_->done_event.Reset();
  signal_->thread_cancel_select_event.Reset();
  signal_->thread_start_wait_event.Set();
  return true;
}

bool AsyncThreadedSOCKETSelectorBackend::CollectResults(SelectResults& results, uint32_t marker) {
  if (!IsStarted()) return true;
  // Forces a poll that is still blocked to return. If only the cancel socket was ready, result is
  // 1 but its revents are cleared, so ReadOutcome succeeds and marks nothing.
  signal_->thread_cancel_select_event.Set();
  signal_->done_event.Wait(kTimeInfinite);
  return ReadOutcome(results, marker, select_result_, signal_->select_error, result_sets_);
}

bool AsyncThreadedSOCKETSelectorBackend::Wait(SelectResults& results, int64_t timeoutMs, uint32_t marker) {
  std::vector<pollfd> sets = CopySets();
  sets.erase(sets.begin());  // the cancel socket belongs to the select thread
  int result;
  for (;;) {
    // poll takes a signed int, so longer time-outs are cut to 2147483647 ms, about 24.8 days. For
    // an infinite wait, reaching that limit just starts another poll.
    result = poll(sets.data(), sets.size(), static_cast<int>(std::min<uint32_t>(ToWin32Timeout(timeoutMs), INT32_MAX)));
    if (timeoutMs == kTimeInfinite && result == 0) continue;
    if (result >= 0 || errno != EINTR || selector_ == nullptr || !selector_->GetIgnoreEintr()) break;
  }
  Error failure;
  if (result < 0) failure = SocketError::Make(Posix::SocketCodeFromErrno(errno), kSource, __LINE__);
  return ReadOutcome(results, marker, result, failure, sets);
}

bool AsyncThreadedSOCKETSelectorBackend::ReadOutcome(SelectResults& results, uint32_t marker, int result,
                                                     const Error& failure, const std::vector<pollfd>& polled) {
  if (result == 0) return true;
  if (result < 0) {
    // An interruption is an expected outcome: it is passed on as INTERRUPTED with its cause, and
    // not reported as unexpected.
    if (failure.Category() == SocketError::GetCategory() && failure.Code() == SocketError::INTR.Code()) {
      SetThreadError(UtilError::WithCause(UtilError::INTERRUPTED, failure));
      return false;
    }
    SetThreadError(failure);
    ReportUnexpectedError(failure, kSource, __LINE__, "");
    return false;
  }
  std::unordered_map<int, short> ready;
  for (const pollfd& entry : polled)
    if (entry.revents != 0) ready[entry.fd] |= entry.revents;
  // Results are matched by socket number, so every node sharing a ready socket is considered, each
  // against the events it asked for itself.
  for (SelectorNode* node : nodes_) {
    auto found = ready.find(SocketOf(node));
    if (found == ready.end()) continue;
    short revents = found->second;
    uint32_t asked = node->params.events;
    if ((asked & SELECT_READ) != 0 && (revents & (POLLIN | kFailed)) != 0)
      node->selectable->MarkReady(results, node, SELECT_READ, marker);
    if ((asked & (SELECT_WRITE | SELECT_CONNECT)) != 0 && (revents & (POLLOUT | kFailed)) != 0)
      node->selectable->MarkReady(results, node, SELECT_WRITE | SELECT_CONNECT, marker);
  }
  return true;
}

bool UseThreadedSocketBackend(Selector* selector) {
  const Selector::BackendList& backends = selector->GetBackends();
  // The pointer argument serves only to name the type sought; its value is not used.
  auto find = [&]<typename T>(T*) -> T* {
    for (SelectorBackend* backend : backends)
      if (auto* typed = dynamic_cast<T*>(backend)) return typed;
    return nullptr;
  };
  AsyncThreadedSOCKETSelectorBackend* threaded = find(static_cast<AsyncThreadedSOCKETSelectorBackend*>(nullptr));
  bool created = false;
  if (threaded == nullptr) {
    threaded = new AsyncThreadedSOCKETSelectorBackend;
    // If adding fails, the selector has not taken the back-end and it is deleted here.
    if (!selector->AddBackend(threaded)) {
      delete threaded;
      return false;
    }
    created = true;
  }
  AsyncSOCKETSelectorBackend* events = find(static_cast<AsyncSOCKETSelectorBackend*>(nullptr));
  if (events == nullptr) return true;
  if (selector->RemoveBackend(events)) {
    // Nothing else holds the removed back-end.
    delete events;
    return true;
  }
  // Undoing the add may change the thread's error, so the reason for the failure is saved first
  // and put back at the end. Only a back-end created by this call is taken out again.
  Error saved = Error::FromThreadError();
  if (created) {
    if (selector->RemoveBackend(threaded))
      delete threaded;
    else
      ReportUnexpectedError(Error::FromThreadError(), kSource, __LINE__,
                            "Failed undo add of threaded async backend on error");
  }
  SetThreadError(saved);
  return false;
}

}  // namespace Filum::Util
