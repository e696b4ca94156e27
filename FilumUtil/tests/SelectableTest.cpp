/*
 * Checks how a selectable is bound to one selector service, how readiness is gathered into
 * results, and how a native handle waits. FakeService stands in for a selector: it creates a node,
 * attaches it, and deletes it again on removal. The ownership tests go through that service, while
 * the MarkReady test builds its nodes by hand and calls the method directly.
 */
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Lock.h"
#include "Filum/Util/Selectable.h"
#include "Filum/Util/ThreadError.h"

using namespace Filum::Util;

namespace {

// A selector service that only attaches and detaches, as a selector's Add and Remove do.
class FakeService : public SelectorService {
 public:
  bool Add(Selectable* selectable, const SelectParams& params) override {
    auto* node = new SelectorNode(nullptr, selectable, nullptr, selectable, nullptr, nullptr);
    node->params = params;
    // On success the selectable holds the node until it is detached. A null return means the
    // attach was refused, so the node still belongs to this method and must be deleted here.
    if (selectable->AttachToSelector(this, node) == nullptr) {
      delete node;
      return false;
    }
    return true;
  }
  bool Modify(Selectable*, const SelectParams&) override { return true; }
  bool Remove(Selectable* selectable) override {
    ++removals;
    // Detaching hands the node back to the service, which frees it; deleting null is harmless if
    // nothing was attached.
    delete selectable->DetachFromSelector(this);
    return true;
  }
  int removals = 0;
};

class Plain : public Selectable {
 public:
  void* GetNativeData() override { return native; }
  void* native = this;
};

}  // namespace

TEST(Selectable, AttachDetachOwnership) {
  FakeService first, second;
  Plain plain;
  ASSERT_TRUE(first.Add(&plain, {SELECT_READ, 1, nullptr}));
  SelectorNode* node = plain.Node();
  // Clears the thread's error so that RESOURCE_IN_USE below can only come from the second Add.
  SetThreadError(kNoError);
  EXPECT_FALSE(first.Add(&plain, {SELECT_READ, 1, nullptr}));
  EXPECT_EQ(Error::FromThreadError(), UtilError::RESOURCE_IN_USE);
  EXPECT_EQ(plain.Node(), node);
  EXPECT_EQ(plain.GetSelectorData(&second), nullptr);
  EXPECT_EQ(Error::FromThreadError(), UtilError::NO_ENTRY);
  EXPECT_EQ(plain.GetSelectorData(&first), node);
  EXPECT_EQ(plain.DetachFromSelector(&second), nullptr);
  EXPECT_TRUE(plain.RemoveFromSelector());
  EXPECT_FALSE(plain.HasOwner());
  EXPECT_TRUE(plain.RemoveFromSelector());  // free: nothing to do

  Plain empty;
  empty.native = nullptr;
  EXPECT_FALSE(first.Add(&empty, {}));
  EXPECT_EQ(Error::FromThreadError(), UtilError::UNSUPPORTED);
  EXPECT_FALSE(empty.HasOwner());
}

TEST(Selectable, MarkReadyOneEntryPerRoot) {
  Plain root;
  SelectorNode rootNode(nullptr, &root, nullptr, &root, nullptr, nullptr);
  rootNode.params = {SELECT_READ | SELECT_WRITE, 42, nullptr};
  SelectorNode child(nullptr, &root, nullptr, nullptr, &rootNode, nullptr);
  child.params = {SELECT_READ | SELECT_WRITE, 0, nullptr};
  SelectResults results;
  root.MarkReady(results, &rootNode, SELECT_READ, 7);
  // The child's parent is rootNode and the marker is again 7, so this call folds into the entry
  // made above. SELECT_CONNECT was not asked for and is dropped, leaving read from the first call
  // plus write from this one.
  root.MarkReady(results, &child, SELECT_WRITE | SELECT_CONNECT, 7);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].ready, SELECT_READ | SELECT_WRITE);
  EXPECT_EQ(results[0].user_data, 42u);
  EXPECT_EQ(results[0].selectable, &root);

  // A new wait (marker) appends again, even when nothing asked-for is ready.
  root.MarkReady(results, &rootNode, SELECT_CONNECT, 8);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].ready, 0u);
}

TEST(NativeHandle, WaitsAndOwnership) {
  int fd = eventfd(0, EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  NativeHandle handle(fd);
  EXPECT_EQ(handle.Wait(0), 0);
  // A negative time that is not the infinite one behaves as a poll: 0 means not signalled.
  EXPECT_EQ(handle.Wait(-5), 0);
  uint64_t one = 1;
  ASSERT_EQ(write(fd, &one, sizeof one), 8);
  EXPECT_EQ(handle.Wait(kTimeInfinite), 2);
  EXPECT_EQ(handle.Wait(0), 2);  // stays signalled until read

  FakeService service;
  {
    NativeHandle attached(fd);
    ASSERT_TRUE(service.Add(&attached, {SELECT_READ, 0, nullptr}));
    // While attached, the handle refuses to change or drop its descriptor, since the service is
    // registered for the old one.
    EXPECT_FALSE(attached.SetHandle(5));
    EXPECT_FALSE(attached.Reset());
    EXPECT_EQ(attached.Handle(), fd);
  }
  EXPECT_EQ(service.removals, 1);  // destruction removed it first
  close(fd);

  NativeHandle closed(1 << 20);  // no such descriptor
  testing::internal::CaptureStderr();
  // A failed wait gives 1, apart from 0 for time run out and 2 for signalled, and it also logs to
  // stderr, hence the capture.
  EXPECT_EQ(closed.Wait(0), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("WaitForSingleObject"), std::string::npos);
  EXPECT_TRUE(closed.Reset());
  EXPECT_EQ(closed.Handle(), NativeHandle::kInvalid);
}
