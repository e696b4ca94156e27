/*
 * Exercises the selector as a whole: registration, waiting, dispatch, pending results and
 * back-ends added at run time. Events serve as plain selectables in most tests, and Recorder notes
 * the order in which handlers are called. ScriptedBackend and Scripted form a pair that lets a
 * test decide what is ready and how much time each pass takes. A select fills a result list, and
 * dispatch then walks that list from last to first, so handlers may remove entries while it runs.
 */
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "FakeClock.h"
#include "Filum/Util/AsyncProxySelectorBackend.h"
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/EventHandle.h"
#include "Filum/Util/Selector.h"
#include "Filum/Util/ThreadError.h"

using namespace Filum::Util;

namespace {

// Converts the tests' small ints to the type of user_data, so that comparisons are between equal
// types.
uintptr_t Tag(int n) { return static_cast<uintptr_t>(n); }

class Recorder : public SelectHandler {
 public:
  void OnSelect(Selector* selector, const SelectResult& result) override {
    // Recorded before the hook runs, so an entry that removes itself in the hook is still counted
    // as seen.
    seen.push_back(result.user_data);
    if (onSelect) onSelect(selector, result);
  }
  std::vector<uintptr_t> seen;
  std::function<void(Selector*, const SelectResult&)> onSelect;
};

// An asynchronous back-end whose single internal event wakes the wait; it reports whatever
// the test queued, and can move a fake clock on every pass.
class ScriptedBackend : public AsyncSelectorBackend {
 public:
  // Listing the event here is what makes AddBackend register it for reading; without it,
  // wake.Set() could not end a wait.
  ScriptedBackend() { internal_selectables.push_back(&wake); }
  bool Add(SelectorNode* node, const SelectParams& params) override {
    node->params = params;
    // Only the pointer is kept; this back-end neither frees the node nor copies it.
    nodes.push_back(node);
    return true;
  }
  bool Modify(SelectorNode* node, const SelectParams& params) override {
    node->params = params;
    return true;
  }
  bool Remove(SelectorNode* node) override {
    std::erase(nodes, node);
    return true;
  }
  // Nothing is waited for here, because the wait happens on the wake event in the HANDLE back-end.
  bool Wait(SelectResults&, int64_t, uint32_t) override { return true; }
  std::vector<SelectorNode*> GetNodes() override { return nodes; }
  bool ResetReady() override {
    // Called once in each pass of a select, which makes it the place to count passes and to move
    // the clock.
    ++passes;
    if (clock != nullptr) clock->AdvanceMs(msPerPass);
    return true;
  }
  bool CollectResults(SelectResults& results, uint32_t marker) override {
    // The kinds are passed on unfiltered, as MarkReady itself drops those a node did not ask for.
    // With no kinds the call must be skipped, because MarkReady appends an entry even when nothing
    // in it is ready.
    for (SelectorNode* node : nodes)
      if (readyKinds != 0) node->selectable->MarkReady(results, node, readyKinds, marker);
    return true;
  }
  void Start(Selector* selector) override { started = selector; }
  void Stop(Selector* selector) override { started = nullptr; }

  EventHandle wake;
  std::vector<SelectorNode*> nodes;
  uint32_t readyKinds = 0;
  int passes = 0;
  Testing::FakeClock* clock = nullptr;
  int64_t msPerPass = 0;
  Selector* started = nullptr;
};

// A selectable that the scripted back-end serves.
class Scripted : public Selectable {
 public:
  SelectorBackend* ChooseBackend(Selector*, const std::vector<SelectorBackend*>& backends) override {
    // Searches by type, not by index, because the position depends on when the test added the
    // back-end. Null means that no scripted back-end is present.
    for (SelectorBackend* backend : backends)
      if (dynamic_cast<ScriptedBackend*>(backend) != nullptr) return backend;
    return nullptr;
  }
  void* GetNativeData() override { return this; }
};

Error LastError() { return Error::FromThreadError(); }

}  // namespace

TEST(Selector, PollOfEmptySetAndEventsReportedInOrder) {
  Selector selector;
  ASSERT_TRUE(selector.BackendsReady());
  EXPECT_EQ(selector.Count(), 0u);
  // Starts with a made-up entry, so the emptiness check below shows that Select clears the list
  // first.
  SelectResults results{{nullptr, 1, 0, nullptr}};
  EXPECT_TRUE(selector.Select(results, 0));
  EXPECT_TRUE(results.empty());

  EventHandle first, second, quiet;
  ASSERT_TRUE(selector.Add(&first, {SELECT_READ, Tag(1), nullptr}));
  ASSERT_TRUE(selector.Add(&second, {SELECT_READ, Tag(2), nullptr}));
  ASSERT_TRUE(selector.Add(&quiet, {SELECT_READ, Tag(3), nullptr}));
  EXPECT_EQ(selector.Count(), 3u);
  // Set in the opposite order to the adds, so that the results can only match registration order
  // if signalling order plays no part.
  second.Set();
  first.Set();
  ASSERT_TRUE(selector.Select(results, kTimeInfinite));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].user_data, Tag(1));  // registration order
  EXPECT_EQ(results[1].user_data, Tag(2));
  EXPECT_EQ(results[0].ready, SELECT_READ);

  // Manual-reset: still reported until reset.
  first.Reset();
  // Returns at once, because the second event is still signalled from before the previous select.
  ASSERT_TRUE(selector.SelectBlocking(results));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].selectable, &second);
  second.Reset();
  EXPECT_TRUE(selector.Select(results, 0));
  EXPECT_TRUE(results.empty());
}

TEST(Selector, AddRefusalsLeaveTheSetAsItWas) {
  Selector selector;
  EventHandle event;
  ASSERT_TRUE(selector.Add(&event, {SELECT_READ, Tag(1), nullptr}));
  EXPECT_FALSE(selector.Add(&event, {SELECT_READ, Tag(2), nullptr}));
  EXPECT_EQ(LastError(), UtilError::DUPLICATE_ENTRY);
  SelectParams params;
  // Reading back tag 1 shows that the refused duplicate did not overwrite the stored parameters
  // with tag 2.
  ASSERT_TRUE(selector.GetParams(&event, params));
  EXPECT_EQ(params.user_data, Tag(1));

  EventHandle writer;
  EXPECT_FALSE(selector.Add(&writer, {SELECT_WRITE, 0, nullptr}));
  EXPECT_EQ(LastError(), UtilError::UNSUPPORTED);
  EXPECT_FALSE(writer.HasOwner());
  // The rule that events serve reading only holds for Modify too, even when reading is among the
  // kinds asked for.
  EXPECT_FALSE(selector.Modify(&event, {SELECT_READ | SELECT_WRITE, 0, nullptr}));
  EXPECT_EQ(LastError(), UtilError::UNSUPPORTED);
  EXPECT_FALSE(selector.Remove(&writer));
  EXPECT_EQ(LastError(), UtilError::NO_ENTRY);
  EXPECT_FALSE(selector.GetParams(&writer, params));

  // A handle that is not there can be added for no kind, not for reading.
  NativeHandle none;
  EXPECT_FALSE(selector.Add(&none, {SELECT_READ, 0, nullptr}));
  EXPECT_EQ(LastError(), UtilError::UNDEFINED);
  EXPECT_FALSE(none.HasOwner());
  // With no kinds there is nothing to wait on, so the missing handle does not matter. The count of
  // 2 is the event plus this handle, and none of the refused adds.
  EXPECT_TRUE(selector.Add(&none, {0, 0, nullptr}));
  EXPECT_EQ(selector.Count(), 2u);
}

TEST(Selector, HandleBackendHoldsAtMost61Handles) {
  Selector selector;
  // The event back-end's internal events are not counted here: start from what is left.
  auto* handles = static_cast<HANDLESelectorBackend*>(selector.GetBackends()[0]);
  // The number still free depends on how many handles the selector's own back-ends already use.
  // With a limit of 61 and 1 in use, for example, 60 events can be added.
  int32_t room = HANDLESelectorBackend::kMaxHandles - handles->HandleCount();
  std::vector<std::unique_ptr<EventHandle>> events;
  for (int32_t i = 0; i < room; ++i) {
    events.push_back(std::make_unique<EventHandle>());
    ASSERT_TRUE(selector.Add(events.back().get(), {SELECT_READ, 0, nullptr})) << i;
  }
  EventHandle extra;
  EXPECT_FALSE(selector.Add(&extra, {SELECT_READ, 0, nullptr}));
  EXPECT_EQ(LastError(), UtilError::MAX_ENTRIES);
  ASSERT_TRUE(selector.Remove(events.front().get()));
  // The same event that was refused now fits, so the failed add left no trace and the removal
  // really freed a place.
  EXPECT_TRUE(selector.Add(&extra, {SELECT_READ, 0, nullptr}));

  // Removal in the middle keeps every later handle reporting for its own node.
  ASSERT_TRUE(selector.Remove(events[5].get()));
  // The last event sits behind the removed one, so its position has shifted; a stale index would
  // report a neighbour instead.
  events.back()->Set();
  SelectResults results;
  ASSERT_TRUE(selector.Select(results, 0));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].selectable, events.back().get());
}

TEST(Selector, DispatchAndFindResult) {
  Selector selector;
  Recorder recorder;
  EventHandle a, b, c;
  for (auto [event, tag] : {std::pair{&a, 1}, {&b, 2}, {&c, 3}}) {
    // Tag 2 is registered without a handler, which gives the dispatch below an entry that it has
    // to skip.
    ASSERT_TRUE(selector.Add(event, {SELECT_READ, Tag(tag), tag == 2 ? nullptr : &recorder}));
    event->Set();
  }
  SelectResults results;
  ASSERT_TRUE(selector.Select(results, 0));
  ASSERT_EQ(results.size(), 3u);
  // With false the list is left whole, so the same results can be dispatched a second time.
  selector.DispatchResults(results, false);
  EXPECT_EQ(recorder.seen, (std::vector<uintptr_t>{3, 1}));  // last to first, none for b
  EXPECT_EQ(results.size(), 3u);
  recorder.seen.clear();
  selector.DispatchResults(results, true);
  EXPECT_EQ(recorder.seen, (std::vector<uintptr_t>{3, 1}));
  ASSERT_EQ(results.size(), 1u);  // only the entry without handler stays
  EXPECT_EQ(results[0].selectable, &b);

  // The list is written by hand, as FindResult looks only at the entries given to it and not at
  // what is signalled.
  results = {{&a, SELECT_WRITE, 0, nullptr}, {&b, SELECT_READ | SELECT_WRITE, 0, nullptr}, {&c, SELECT_READ, 0, nullptr}};
  EXPECT_TRUE(selector.FindResult(results, &a, 1, false));  // 1 is readable or writable
  EXPECT_FALSE(selector.FindResult(results, &a, SELECT_CONNECT, true));
  // The flag takes the found kind out of the entry: read and write minus read leaves write, so the
  // entry itself stays.
  EXPECT_TRUE(selector.FindResult(results, &b, SELECT_READ, true));
  EXPECT_EQ(results[1].ready, SELECT_WRITE);
  EXPECT_TRUE(selector.FindResult(results, &a, 1, true));  // emptied: swapped with the last and dropped
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].selectable, &c);
  EXPECT_EQ(results[1].selectable, &b);
}

TEST(Selector, RemoveDuringDispatchOfPendingResults) {
  SelectResults pending;
  // Giving the list to the constructor ties it to the selector, so that Remove and Modify can also
  // drop entries from it.
  Selector selector(&pending);
  Recorder recorder;
  std::vector<std::unique_ptr<EventHandle>> events;
  for (int i = 0; i < 5; ++i) {
    // Created signalled, so all five events are ready for the first select without a call to Set.
    events.push_back(std::make_unique<EventHandle>(true));
    ASSERT_TRUE(selector.Add(events.back().get(), {SELECT_READ, Tag(i), &recorder}));
  }
  // Entry 3 removes itself and entry 4 (already dispatched) and entry 1 (still to come).
  recorder.onSelect = [&](Selector* s, const SelectResult& result) {
    if (result.user_data == 3) {
      EXPECT_TRUE(s->Remove(events[3].get()));
      EXPECT_TRUE(s->Remove(events[4].get()));
      EXPECT_TRUE(s->Remove(events[1].get()));
    }
  };
  ASSERT_TRUE(selector.Select(pending, 0));
  ASSERT_EQ(pending.size(), 5u);
  selector.DispatchResults(pending, false);
  // Dispatch runs 4, 3, then skips the removed 1, giving 4, 3, 2, 0. Of five entries three were
  // removed, so those for 0 and 2 remain. No entry may be called twice or missed when the list
  // shrinks under the loop.
  EXPECT_EQ(recorder.seen, (std::vector<uintptr_t>{4, 3, 2, 0}));
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(selector.Count(), 2u);

  // Modify drops pending entries that no longer share a kind with the new events.
  ASSERT_TRUE(selector.Select(pending, 0));
  // The new events are empty, so they share nothing with the pending read and the entry for event
  // 0 goes. Only the one for event 2 is left.
  ASSERT_TRUE(selector.Modify(events[0].get(), {0, Tag(0), &recorder}));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].selectable, events[2].get());
}

TEST(Selector, MarkerWrapResetsNodeMarkers) {
  struct Wrapping : Selector {
    // Puts the marker at its largest value, so that the next select overflows it.
    void NearWrap() { select_marker = UINT32_MAX; }
  } selector;
  EventHandle first(true), second(true);
  ASSERT_TRUE(selector.Add(&first, {SELECT_READ, Tag(1), nullptr}));
  ASSERT_TRUE(selector.Add(&second, {SELECT_READ, Tag(2), nullptr}));
  selector.NearWrap();
  // As if an old wait with marker 1 had left the second event at index 0.
  SelectorNode* node = second.GetSelectorData(&selector);
  // The next select also uses marker 1, so this old value would look current. The second event
  // would then be merged into index 0, the first event's entry, and the list would hold one result
  // instead of two.
  node->result_marker = 1;
  node->result_index = 0;
  SelectResults results;
  ASSERT_TRUE(selector.Select(results, 0));
  // UINT32_MAX plus one is 0, but the marker goes on to 1, so 0 is not used for a wait.
  EXPECT_EQ(selector.SelectMarker(), 1u);
  ASSERT_EQ(results.size(), 2u);  // not folded into the first event's entry
  EXPECT_EQ(results[1].user_data, Tag(2));
}

TEST(Selector, AsyncBackendsThroughTheProxy) {
  Selector selector;
  auto* scripted = new ScriptedBackend;
  ASSERT_TRUE(selector.AddBackend(scripted));
  EXPECT_EQ(scripted->started, &selector);
  // Its internal event sits in the HANDLE back-end, for reading, under a child node.
  SelectorNode* child = scripted->wake.GetSelectorData(&selector);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->backend, selector.GetBackends()[0]);
  EXPECT_EQ(child->params.events, SELECT_READ);
  // The back-end is itself a selectable with a node in the selector, and that node is the parent
  // of its internal event's node.
  EXPECT_EQ(child->parent, static_cast<Selectable*>(scripted)->GetSelectorData(&selector));

  Scripted member;
  ASSERT_TRUE(selector.Add(&member, {SELECT_READ | SELECT_WRITE, Tag(9), nullptr}));
  // Write and connect are reported while read and write were asked for, so only write, the kind
  // they share, reaches the result.
  scripted->readyKinds = SELECT_WRITE | SELECT_CONNECT;
  SelectResults results;
  ASSERT_TRUE(selector.Select(results, 0));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].ready, SELECT_WRITE);
  EXPECT_EQ(results[0].user_data, Tag(9));

  // The signalled internal event is never an entry of its own.
  scripted->readyKinds = 0;
  scripted->wake.Set();
  ASSERT_TRUE(selector.Select(results, 0));
  EXPECT_TRUE(results.empty());

  EXPECT_FALSE(selector.RemoveBackend(reinterpret_cast<AsyncSelectorBackend*>(selector.GetBackends()[1])));
  EXPECT_EQ(LastError(), UtilError::NO_ENTRY);
  // The member leaves before its back-end does, so no node still refers to a back-end that is
  // gone.
  ASSERT_TRUE(selector.Remove(&member));
  ASSERT_TRUE(selector.RemoveBackend(scripted));
  EXPECT_EQ(scripted->started, nullptr);
  EXPECT_FALSE(scripted->wake.HasOwner());
  EXPECT_FALSE(selector.RemoveBackend(scripted));
  EXPECT_EQ(LastError(), UtilError::NO_ENTRY);
  // RemoveBackend gives the back-end back without deleting it, so from there on it belongs to the
  // test.
  delete scripted;
}

TEST(Selector, EmptyPassesWaitOutTheRestOfTheTime) {
  Testing::FakeClock clock;
  Selector selector;
  auto* scripted = new ScriptedBackend;
  ASSERT_TRUE(selector.AddBackend(scripted));
  scripted->wake.Set();  // every pass returns at once with nothing to report
  scripted->clock = &clock;
  scripted->msPerPass = 20;
  SelectResults results;
  ASSERT_TRUE(selector.Select(results, 50));
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(scripted->passes, 3);  // 0, 20, 40 ms: the third pass reaches 60 >= 50

  scripted->passes = 0;
  // A time of 0 allows exactly one pass even though the event stays signalled, and a negative time
  // does the same, which takes the count from 1 to 2.
  ASSERT_TRUE(selector.Select(results, 0));
  EXPECT_EQ(scripted->passes, 1);
  ASSERT_TRUE(selector.Select(results, -5));
  EXPECT_EQ(scripted->passes, 2);
}
