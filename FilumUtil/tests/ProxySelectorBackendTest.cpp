/*
 * Exercises the selector's second back-end with a selectable that has no wait of its own and only
 * lists others. Adding such a composite attaches each listed part under the composite's node, so a
 * signal on a part comes back as one result carrying the composite and its user data. The tests
 * follow this tree through add, select, modify and remove, and check that a failed add leaves
 * nothing attached.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Filum/Util/AsyncProxySelectorBackend.h"
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/EventHandle.h"
#include "Filum/Util/Selector.h"
#include "Filum/Util/ThreadError.h"
#include "Filum/Util/UDPSocket.h"

using namespace Filum::Util;

namespace {

Error LastError() { return Error::FromThreadError(); }

// A selectable made of other selectables, as the UDP socket is made of its sockets.
class Composite : public Selectable {
 public:
  SelectorBackend* ChooseBackend(Selector*, const std::vector<SelectorBackend*>& backends) override {
    // Index 1 is the proxy back-end, which WaitsOnNothing confirms with a cast; at() throws if the
    // list is shorter.
    return backends.at(1);
  }
  // Gives out the address of the vector, not a copy, so a later change to the list is seen by the
  // next call, as the Modify test relies on.
  void* GetNativeData() override { return &internals; }
  std::vector<Selectable*> internals;
};

}  // namespace

TEST(ProxySelectorBackend, ReadinessOfAnyInternalIsTheComposites) {
  Selector selector;
  EventHandle first, second;
  Composite composite;
  composite.internals = {&first, &second};
  ASSERT_TRUE(selector.Add(&composite, {SELECT_READ, 42, nullptr}));
  EXPECT_TRUE(first.HasOwner());
  EXPECT_TRUE(second.HasOwner());
  EXPECT_EQ(first.Node()->parent, composite.Node());

  ASSERT_TRUE(second.Set());
  SelectResults results;
  ASSERT_TRUE(selector.Select(results, 1000));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].selectable, &composite);
  EXPECT_EQ(results[0].ready, SELECT_READ);
  EXPECT_EQ(results[0].user_data, 42u);

  ASSERT_TRUE(selector.Remove(&composite));
  EXPECT_FALSE(first.HasOwner());
  EXPECT_FALSE(second.HasOwner());
}

TEST(ProxySelectorBackend, FailedInternalUndoesTheEarlierOnes) {
  Selector selector;
  EventHandle good;
  NativeHandle unusable;  // no handle: cannot be waited on for reading
  Composite composite;
  // The event comes first so that it is already attached when the handle fails, which makes the
  // rollback visible in HasOwner.
  composite.internals = {&good, &unusable};
  EXPECT_FALSE(selector.Add(&composite, {SELECT_READ, 0, nullptr}));
  EXPECT_EQ(LastError(), UtilError::UNDEFINED);
  EXPECT_FALSE(good.HasOwner());
  EXPECT_FALSE(composite.HasOwner());
  EXPECT_EQ(selector.Count(), 0u);
}

TEST(ProxySelectorBackend, ModifyOfCompositeThatLostItsInternals) {
  Selector selector;
  EventHandle event;
  Composite composite;
  composite.internals = {&event};
  ASSERT_TRUE(selector.Add(&composite, {SELECT_READ, 0, nullptr}));
  ASSERT_TRUE(selector.Modify(&composite, {SELECT_READ, 9, nullptr}));
  std::vector<Selectable*> kept = composite.internals;
  composite.internals.clear();
  EXPECT_FALSE(selector.Modify(&composite, {SELECT_READ, 1, nullptr}));
  EXPECT_EQ(LastError(), UtilError::UNDEFINED);
  // The list is put back before Remove, so that the composite leaves with the same parts it came
  // with.
  composite.internals = kept;
  ASSERT_TRUE(selector.Remove(&composite));
}

TEST(ProxySelectorBackend, WaitsOnNothing) {
  Selector selector;
  auto* proxy = dynamic_cast<AsyncProxySelectorBackend*>(selector.GetBackends().at(1));
  ASSERT_NE(proxy, nullptr);
  SelectResults results;
  // The proxy reports failure when waited on directly, yet collecting from it succeeds and adds no
  // entry.
  EXPECT_FALSE(proxy->Wait(results, 0, 1));
  EXPECT_TRUE(proxy->CollectResults(results, 1));
  EXPECT_TRUE(results.empty());

  UDPSocket udp;
  EXPECT_EQ(udp.ChooseBackend(&selector, selector.GetBackends()), proxy);
  EXPECT_FALSE(selector.Add(&udp, {SELECT_READ, 0, nullptr}));  // closed: nothing to wait on
  EXPECT_EQ(LastError(), UtilError::UNSUPPORTED);
}
