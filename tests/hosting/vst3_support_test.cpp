// Our VST3 interface declarations (vtable slots; sizes and offsets are checked
// by static_asserts in the headers) and the host-side objects handed to
// plug-ins: memory streams, parameter change lists, the host application with
// its messages and attribute lists, the reference-counting bases, and the run
// loop's registrations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "hosting/vst3_host_context.h"
#include "hosting/vst3_loop_sources.h"
#include "hosting/vst3_plugin.h"
#include "platform/vst3/vst3_controller.h"
#include "platform/vst3/vst3_host.h"
#include "platform/vst3/vst3_host_application.h"
#include "platform/vst3/vst3_memory_stream.h"
#include "platform/vst3/vst3_message.h"
#include "platform/vst3/vst3_process_data.h"
#include "platform/vst3/vst3_view.h"
#include "support/fake_editor_windows.h"

namespace Steinberg {
namespace {

using namespace Steinberg::Vst;

// The vtable index of a virtual member function: the Itanium C++ ABI stores
// 1 + the byte offset in the vtable in a pointer to a virtual member.
template <class PMF>
long slotOf(PMF pmf) {
  // This struct mirrors a pointer to member function under the Itanium ABI: a word holding either
  // a function address or a vtable offset plus one, then a this-adjustment word. The bytes are
  // copied with memcpy because no cast converts between the two.
  struct {
    ptrdiff_t ptr;
    ptrdiff_t adj;
  } rep;
  // This requires PMF to be exactly two words wide, so a member pointer with another
  // representation fails to compile instead of being misread.
  static_assert(sizeof(pmf) == sizeof(rep));
  std::memcpy(&rep, &pmf, sizeof rep);
  // An odd first word marks a virtual function. An even one is the address of a non-virtual
  // function, and -1 can never equal a wanted slot.
  if ((rep.ptr & 1) == 0) return -1;  // not virtual
  // For example, on a 64-bit target slot 3 is stored as 3*8 + 1 = 25, and (25 - 1) / 8 gives 3
  // back.
  return static_cast<long>((rep.ptr - 1) / static_cast<ptrdiff_t>(sizeof(void*)));
}

// Slots 0 to 2 belong to FUnknown (queryInterface, addRef, release), so a derived interface's own
// methods start at 3. IComponent and IEditController continue after IPluginBase's initialize and
// terminate at 3 and 4, which puts their first method at 5.
TEST(Vst3Abi, VtableSlots) {
  struct Row {
    const char* name;
    long slot, want;
  };
  // Each row pairs the slot computed from our declaration with the slot the binary interface
  // expects. A reordered or inserted declaration therefore fails under its own name.
  const Row rows[] = {
      {"FUnknown::queryInterface", slotOf(&FUnknown::queryInterface), 0},
      {"FUnknown::release", slotOf(&FUnknown::release), 2},
      {"IPluginBase::initialize", slotOf(&IPluginBase::initialize), 3},
      {"IPluginBase::terminate", slotOf(&IPluginBase::terminate), 4},
      {"IComponent::getControllerClassId", slotOf(&IComponent::getControllerClassId), 5},
      {"IComponent::setIoMode", slotOf(&IComponent::setIoMode), 6},
      {"IComponent::getBusCount", slotOf(&IComponent::getBusCount), 7},
      {"IComponent::getBusInfo", slotOf(&IComponent::getBusInfo), 8},
      {"IComponent::getRoutingInfo", slotOf(&IComponent::getRoutingInfo), 9},
      {"IComponent::activateBus", slotOf(&IComponent::activateBus), 10},
      {"IComponent::setActive", slotOf(&IComponent::setActive), 11},
      {"IComponent::setState", slotOf(&IComponent::setState), 12},
      {"IComponent::getState", slotOf(&IComponent::getState), 13},
      {"IAudioProcessor::setBusArrangements", slotOf(&IAudioProcessor::setBusArrangements), 3},
      {"IAudioProcessor::getBusArrangement", slotOf(&IAudioProcessor::getBusArrangement), 4},
      {"IAudioProcessor::canProcessSampleSize", slotOf(&IAudioProcessor::canProcessSampleSize), 5},
      {"IAudioProcessor::getLatencySamples", slotOf(&IAudioProcessor::getLatencySamples), 6},
      {"IAudioProcessor::setupProcessing", slotOf(&IAudioProcessor::setupProcessing), 7},
      {"IAudioProcessor::setProcessing", slotOf(&IAudioProcessor::setProcessing), 8},
      {"IAudioProcessor::process", slotOf(&IAudioProcessor::process), 9},
      {"IAudioProcessor::getTailSamples", slotOf(&IAudioProcessor::getTailSamples), 10},
      {"IEditController::setComponentState", slotOf(&IEditController::setComponentState), 5},
      {"IEditController::setState", slotOf(&IEditController::setState), 6},
      {"IEditController::getState", slotOf(&IEditController::getState), 7},
      {"IEditController::getParameterCount", slotOf(&IEditController::getParameterCount), 8},
      {"IEditController::getParameterInfo", slotOf(&IEditController::getParameterInfo), 9},
      {"IEditController::getParamStringByValue", slotOf(&IEditController::getParamStringByValue), 10},
      {"IEditController::getParamValueByString", slotOf(&IEditController::getParamValueByString), 11},
      {"IEditController::normalizedParamToPlain", slotOf(&IEditController::normalizedParamToPlain), 12},
      {"IEditController::plainParamToNormalized", slotOf(&IEditController::plainParamToNormalized), 13},
      {"IEditController::getParamNormalized", slotOf(&IEditController::getParamNormalized), 14},
      {"IEditController::setParamNormalized", slotOf(&IEditController::setParamNormalized), 15},
      {"IEditController::setComponentHandler", slotOf(&IEditController::setComponentHandler), 16},
      {"IEditController::createView", slotOf(&IEditController::createView), 17},
      {"IComponentHandler::beginEdit", slotOf(&IComponentHandler::beginEdit), 3},
      {"IComponentHandler::performEdit", slotOf(&IComponentHandler::performEdit), 4},
      {"IComponentHandler::endEdit", slotOf(&IComponentHandler::endEdit), 5},
      {"IComponentHandler::restartComponent", slotOf(&IComponentHandler::restartComponent), 6},
      {"IConnectionPoint::connect", slotOf(&IConnectionPoint::connect), 3},
      {"IConnectionPoint::disconnect", slotOf(&IConnectionPoint::disconnect), 4},
      {"IConnectionPoint::notify", slotOf(&IConnectionPoint::notify), 5},
      {"IMessage::getMessageID", slotOf(&IMessage::getMessageID), 3},
      {"IMessage::setMessageID", slotOf(&IMessage::setMessageID), 4},
      {"IMessage::getAttributes", slotOf(&IMessage::getAttributes), 5},
      {"IAttributeList::setInt", slotOf(&IAttributeList::setInt), 3},
      {"IAttributeList::getInt", slotOf(&IAttributeList::getInt), 4},
      {"IAttributeList::setFloat", slotOf(&IAttributeList::setFloat), 5},
      {"IAttributeList::getFloat", slotOf(&IAttributeList::getFloat), 6},
      {"IAttributeList::setString", slotOf(&IAttributeList::setString), 7},
      {"IAttributeList::getString", slotOf(&IAttributeList::getString), 8},
      {"IAttributeList::setBinary", slotOf(&IAttributeList::setBinary), 9},
      {"IAttributeList::getBinary", slotOf(&IAttributeList::getBinary), 10},
      {"IHostApplication::getName", slotOf(&IHostApplication::getName), 3},
      {"IHostApplication::createInstance", slotOf(&IHostApplication::createInstance), 4},
      {"IBStream::read", slotOf(&IBStream::read), 3},
      {"IBStream::write", slotOf(&IBStream::write), 4},
      {"IBStream::seek", slotOf(&IBStream::seek), 5},
      {"IBStream::tell", slotOf(&IBStream::tell), 6},
      {"ISizeableStream::getStreamSize", slotOf(&ISizeableStream::getStreamSize), 3},
      {"ISizeableStream::setStreamSize", slotOf(&ISizeableStream::setStreamSize), 4},
      {"IParamValueQueue::getParameterId", slotOf(&IParamValueQueue::getParameterId), 3},
      {"IParamValueQueue::getPointCount", slotOf(&IParamValueQueue::getPointCount), 4},
      {"IParamValueQueue::getPoint", slotOf(&IParamValueQueue::getPoint), 5},
      {"IParamValueQueue::addPoint", slotOf(&IParamValueQueue::addPoint), 6},
      {"IParameterChanges::getParameterCount", slotOf(&IParameterChanges::getParameterCount), 3},
      {"IParameterChanges::getParameterData", slotOf(&IParameterChanges::getParameterData), 4},
      {"IParameterChanges::addParameterData", slotOf(&IParameterChanges::addParameterData), 5},
      {"IPlugView::isPlatformTypeSupported", slotOf(&IPlugView::isPlatformTypeSupported), 3},
      {"IPlugView::attached", slotOf(&IPlugView::attached), 4},
      {"IPlugView::removed", slotOf(&IPlugView::removed), 5},
      {"IPlugView::onWheel", slotOf(&IPlugView::onWheel), 6},
      {"IPlugView::onKeyDown", slotOf(&IPlugView::onKeyDown), 7},
      {"IPlugView::onKeyUp", slotOf(&IPlugView::onKeyUp), 8},
      {"IPlugView::getSize", slotOf(&IPlugView::getSize), 9},
      {"IPlugView::onSize", slotOf(&IPlugView::onSize), 10},
      {"IPlugView::onFocus", slotOf(&IPlugView::onFocus), 11},
      {"IPlugView::setFrame", slotOf(&IPlugView::setFrame), 12},
      {"IPlugView::canResize", slotOf(&IPlugView::canResize), 13},
      {"IPlugView::checkSizeConstraint", slotOf(&IPlugView::checkSizeConstraint), 14},
      {"IPlugFrame::resizeView", slotOf(&IPlugFrame::resizeView), 3},
      {"IPlugInterfaceSupport::isPlugInterfaceSupported", slotOf(&IPlugInterfaceSupport::isPlugInterfaceSupported), 3},
  };
  // The name is streamed into the failure message so that a wrong row can be identified without
  // counting.
  for (const Row& r : rows) EXPECT_EQ(r.slot, r.want) << r.name;
  // Nothing beyond the ABI's methods: no destructor slots.
  static_assert(sizeof(IComponent) == sizeof(void*) && sizeof(IEditController) == sizeof(void*));
}

TEST(Vst3MemoryStream, ReadsAndWritesWithinBounds) {
  // adopt takes over the reference that new starts with, without adding one, so the stream is
  // freed when s goes out of scope.
  auto s = IPtr<MemoryStream>::adopt(new MemoryStream);
  char data[] = "hello";
  int32 n = -1;
  EXPECT_EQ(s->write(data, 5, &n), kResultOk);
  EXPECT_EQ(n, 5);
  int64 pos = -1;
  EXPECT_EQ(s->tell(&pos), kResultOk);
  EXPECT_EQ(pos, 5);
  // Seeking to 2 in the five-byte stream leaves three bytes to read.
  EXPECT_EQ(s->seek(2, IBStream::kIBSeekSet, &pos), kResultOk);
  char out[16] = {};
  // Asking for 10 bytes at position 2 is cut to the 3 that remain. out was zeroed beforehand, so
  // the result is terminated for STREQ.
  EXPECT_EQ(s->read(out, 10, &n), kResultOk);
  EXPECT_EQ(n, 3);
  EXPECT_STREQ(out, "llo");
  // A read at the end succeeds and reports zero bytes instead of failing.
  EXPECT_EQ(s->read(out, 10, &n), kResultOk);
  EXPECT_EQ(n, 0) << "at the end";
  // kIBSeekEnd counts from the size: 5 + (-1) = 4.
  EXPECT_EQ(s->seek(-1, IBStream::kIBSeekEnd, &pos), kResultOk);
  EXPECT_EQ(pos, 4);
  // From position 4, an offset of -5 would land on -1.
  EXPECT_EQ(s->seek(-5, IBStream::kIBSeekCur, &pos), kInvalidArgument) << "before the start";
  // 7 is none of the three seek modes.
  EXPECT_EQ(s->seek(0, 7, &pos), kInvalidArgument);
  // Adding kMaxSize to the current position would pass the stream's size limit, so the seek is
  // refused.
  EXPECT_EQ(s->seek(MemoryStream::kMaxSize, IBStream::kIBSeekCur, &pos), kInvalidArgument);
  // A negative byte count is refused.
  EXPECT_EQ(s->read(out, -1, &n), kInvalidArgument);
  // A null source with a nonzero count is refused, while a zero-length write with no out-count
  // succeeds.
  EXPECT_EQ(s->write(nullptr, 3, &n), kInvalidArgument);
  EXPECT_EQ(s->write(data, 0, nullptr), kResultOk);

  // A write past the end fills the gap with zeros.
  EXPECT_EQ(s->seek(8, IBStream::kIBSeekSet, nullptr), kResultOk);
  // Writing one byte at offset 8 makes the size 9, with bytes 5 to 7 forming the zero-filled gap.
  // Index 6 is checked.
  EXPECT_EQ(s->write(data, 1, nullptr), kResultOk);
  int64 size = 0;
  EXPECT_EQ(s->getStreamSize(size), kResultOk);
  EXPECT_EQ(size, 9);
  EXPECT_EQ(s->bytes()[6], 0);
  // setStreamSize truncates, and bytes() shows the stored bytes directly.
  EXPECT_EQ(s->setStreamSize(2), kResultOk);
  EXPECT_EQ(s->bytes().size(), 2u);
  EXPECT_EQ(s->setStreamSize(-1), kInvalidArgument);
  // Reading from past the end after a shrink gives nothing.
  EXPECT_EQ(s->read(out, 4, &n), kResultOk);
  // The position is still 9 after the shrink to 2, so the read returns 0 bytes.
  EXPECT_EQ(n, 0);

  void* other = nullptr;
  // MemoryStream also answers ISizeableStream. queryInterface adds a reference, and the next line
  // gives it back so that the adopted reference stays the last one.
  EXPECT_EQ(s->queryInterface(ISizeableStream::iid.bytes, &other), kResultOk);
  static_cast<ISizeableStream*>(other)->release();
}

TEST(Vst3ParameterChanges, RoomIsFixedAndPointsStaySorted) {
  // This makes room for two queues of three points each. A third id and a fourth point are refused
  // below.
  ParameterChanges changes(2, 3);
  int32 index = -5;
  // index is an out-parameter, and seeding it with -5 shows that the call writes it.
  IParamValueQueue* a = changes.addParameterData(7, index);
  ASSERT_TRUE(a);
  EXPECT_EQ(index, 0);
  // Asking again for id 7 returns the same queue and takes no further room.
  EXPECT_EQ(changes.addParameterData(7, index), a) << "one queue per id";
  ASSERT_TRUE(changes.addParameterData(8, index));
  EXPECT_EQ(index, 1);
  // A third distinct id finds no room, so the call gives null and sets index to -1.
  EXPECT_EQ(changes.addParameterData(9, index), nullptr);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(changes.getParameterCount(), 2);
  // Indexes outside 0..count-1 give null on either side.
  EXPECT_EQ(changes.getParameterData(2), nullptr);
  EXPECT_EQ(changes.getParameterData(-1), nullptr);

  EXPECT_EQ(a->addPoint(10, 0.1, index), kResultOk);
  // A point at offset 0 is placed before the one at offset 10, at index 0, which keeps the points
  // sorted by offset.
  EXPECT_EQ(a->addPoint(0, 0.2, index), kResultOk);
  EXPECT_EQ(index, 0);
  // Offset 10 already exists, now at index 1. Its value is replaced with 0.3 and the count stays
  // at 2.
  EXPECT_EQ(a->addPoint(10, 0.3, index), kResultOk);
  EXPECT_EQ(index, 1) << "the same offset replaces";
  // Offset 5 goes between the other two, making three points and filling the queue. The fourth
  // point on the next line is refused.
  EXPECT_EQ(a->addPoint(5, 0.4, index), kResultOk);
  EXPECT_EQ(a->addPoint(6, 0.5, index), kResultFalse) << "full";
  EXPECT_EQ(index, -1);
  int32 offset = 0;
  ParamValue value = 0;
  // This is the order after the inserts and the replacement: offsets 0, 5 and 10 with values 0.2,
  // 0.4 and 0.3.
  const std::pair<int32, double> want[] = {{0, 0.2}, {5, 0.4}, {10, 0.3}};
  ASSERT_EQ(a->getPointCount(), 3);
  for (int32 i = 0; i < 3; ++i) {
    ASSERT_EQ(a->getPoint(i, offset, value), kResultOk);
    EXPECT_EQ(offset, want[i].first);
    EXPECT_EQ(value, want[i].second);
  }
  EXPECT_EQ(a->getPoint(3, offset, value), kInvalidArgument);
  // clear empties the list. The queue given out for id 9 below must have lost the three points it
  // held for id 7.
  changes.clear();
  EXPECT_EQ(changes.getParameterCount(), 0);
  IParamValueQueue* again = changes.addParameterData(9, index);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->getParameterId(), 9u);
  EXPECT_EQ(again->getPointCount(), 0) << "a reused queue starts empty";
}

TEST(Vst3HostApplication, MakesMessagesAndAttributeLists) {
  // Comparing two calls checks that vst3HostContext returns the same object each time.
  auto* context = bridge::vst3HostContext();
  EXPECT_EQ(context, bridge::vst3HostContext()) << "one per process";
  IHostApplication* app = nullptr;
  ASSERT_EQ(context->queryInterface(IHostApplication::iid.bytes, reinterpret_cast<void**>(&app)), kResultOk);
  // The reference taken by queryInterface is handed back at once while app is still used below.
  // The test relies on the fixed count that release reports.
  EXPECT_EQ(app->release(), 1000u) << "never destroyed";
  String128 name = {};
  ASSERT_EQ(app->getName(name), kResultOk);
  // getName fills a String128 of UTF-16 units, which is compared as a u16string up to its
  // terminator.
  EXPECT_EQ(std::u16string(name), u"Krevlo Bridge");

  TUID messageId, listId;
  std::memcpy(messageId, IMessage::iid.bytes, 16);
  std::memcpy(listId, IAttributeList::iid.bytes, 16);
  // obj is seeded non-null so that the failing call can be seen to clear it.
  void* obj = reinterpret_cast<void*>(1);
  // createInstance takes a class id and then an interface id. Asking for a message class as an
  // attribute list is a mismatch.
  EXPECT_EQ(app->createInstance(messageId, listId, &obj), kNoInterface);
  EXPECT_EQ(obj, nullptr);
  // With both ids set to IMessage, a new message comes back with one reference, which adopt takes
  // over.
  ASSERT_EQ(app->createInstance(messageId, messageId, &obj), kResultOk);
  auto message = IPtr<IMessage>::adopt(static_cast<IMessage*>(obj));
  // A fresh message has no id until one is set.
  EXPECT_EQ(message->getMessageID(), nullptr);
  message->setMessageID("hello");
  EXPECT_STREQ(message->getMessageID(), "hello");
  // Each message carries its own attribute list.
  ASSERT_TRUE(message->getAttributes());

  // An attribute list can also be created on its own.
  ASSERT_EQ(app->createInstance(listId, listId, &obj), kResultOk);
  auto list = IPtr<IAttributeList>::adopt(static_cast<IAttributeList*>(obj));
  EXPECT_EQ(list->setInt("i", -3), kResultOk);
  EXPECT_EQ(list->setFloat("f", 1.5), kResultOk);
  EXPECT_EQ(list->setString("s", u"hello"), kResultOk);
  const uint8 bytes[] = {9, 8, 7};
  EXPECT_EQ(list->setBinary("b", bytes, 3), kResultOk);
  int64 i = 0;
  double f = 0;
  EXPECT_EQ(list->getInt("i", i), kResultOk);
  EXPECT_EQ(i, -3);
  EXPECT_EQ(list->getFloat("f", f), kResultOk);
  EXPECT_EQ(f, 1.5);
  // Values are typed. "f" holds a float, so getInt on it fails, just as it does for an absent key.
  EXPECT_EQ(list->getInt("f", i), kResultFalse) << "another type";
  EXPECT_EQ(list->getInt("none", i), kResultFalse);
  // A null key is refused with kInvalidArgument rather than kResultFalse.
  EXPECT_EQ(list->setInt(nullptr, 1), kInvalidArgument);
  char16 small[4] = {u'x', u'x', u'x', u'x'};
  // The size is given in bytes: sizeof small is 8, which is four char16 units. Three characters
  // and the terminator fit, giving "hel".
  EXPECT_EQ(list->getString("s", small, sizeof small), kResultOk);
  EXPECT_EQ(std::u16string(small), u"hel") << "cut to the buffer, NUL included";
  // One byte does not hold a single char16, so the call fails.
  EXPECT_EQ(list->getString("s", small, 1), kResultFalse) << "room for no unit";
  const void* data = nullptr;
  uint32 size = 0;
  // getBinary hands back a pointer and the byte count of the stored value.
  EXPECT_EQ(list->getBinary("b", data, size), kResultOk);
  ASSERT_EQ(size, 3u);
  EXPECT_EQ(static_cast<const uint8*>(data)[2], 7);

  // The same context offers IPlugInterfaceSupport, which answers whether the host uses a given
  // plug-in interface.
  IPlugInterfaceSupport* support = nullptr;
  ASSERT_EQ(context->queryInterface(IPlugInterfaceSupport::iid.bytes, reinterpret_cast<void**>(&support)),
            kResultOk);
  EXPECT_EQ(support->isPlugInterfaceSupported(IComponent::iid.bytes), kResultTrue);
  EXPECT_EQ(support->isPlugInterfaceSupported(IEditController::iid.bytes), kResultTrue);
  // A factory interface is not among the interfaces reported as supported.
  EXPECT_EQ(support->isPlugInterfaceSupported(IPluginFactory::iid.bytes), kResultFalse);
  void* none = reinterpret_cast<void*>(1);
  // The context is not a component. The failed query also clears the out pointer.
  EXPECT_EQ(context->queryInterface(IComponent::iid.bytes, &none), kNoInterface);
  EXPECT_EQ(none, nullptr);
}

// Counted is an IBStream whose stream methods do nothing. It exists so the test can see when
// RefCounted deletes it.
class Counted final : public RefCounted<Counted, IBStream> {
 public:
  // gone_ refers to the test's flag, so the flag can still be read after the destructor has set it
  // and the object is gone.
  explicit Counted(bool& gone) : gone_(gone) {}
  ~Counted() { gone_ = true; }
  tresult read(void*, int32, int32*) override { return kNotImplemented; }
  tresult write(void*, int32, int32*) override { return kNotImplemented; }
  tresult seek(int64, int32, int64*) override { return kNotImplemented; }
  tresult tell(int64*) override { return kNotImplemented; }

 private:
  bool& gone_;
};

TEST(Vst3RefCounted, LastReleaseDeletes) {
  bool gone = false;
  // new starts the count at 1.
  auto* c = new Counted(gone);
  void* other = nullptr;
  // The FUnknown query adds a reference, making the count 2, and returns the IBStream base
  // pointer.
  ASSERT_EQ(c->queryInterface(FUnknown::iid.bytes, &other), kResultOk);
  EXPECT_EQ(other, static_cast<IBStream*>(c));
  // release returns the count that is left: 2 becomes 1 and the object lives, then 1 becomes 0 and
  // the object is deleted.
  EXPECT_EQ(c->release(), 1u);
  EXPECT_FALSE(gone);
  EXPECT_EQ(c->release(), 0u);
  EXPECT_TRUE(gone);
}

// FdHandler records each descriptor it is called for, in order, in calls.
class FdHandler final : public RefCounted<FdHandler, Linux::IEventHandler> {
 public:
  void onFDIsSet(Linux::FileDescriptor fd) override { calls.push_back(fd); }
  std::vector<int> calls;
};

TEST(Vst3LoopSources, ADescriptorClosedBehindTheLoopEndsOnlyItsOwnWatch) {
  // One handler watches two descriptors (numbers only: the test plays the loop);
  // either may be the one that goes.
  const Linux::FileDescriptor fds[] = {10, 11};
  // The test runs both ways so that the result does not depend on which registration came first.
  for (const Linux::FileDescriptor goneFd : fds) {
    SCOPED_TRACE(goneFd);
    // windows records, in sources, each watch that the loop sets up. The test fires those watches
    // by hand.
    bridge::test::FakeEditorWindows windows;
    bridge::Vst3LoopSources loop;
    FdHandler handler;
    // The same handler is registered for two descriptors, and each gets its own entry in
    // windows.sources.
    for (const Linux::FileDescriptor fd : fds) ASSERT_EQ(loop.registerEventHandler(&handler, fd), kResultTrue);
    // The loop ends the watch of the closed descriptor and says so in its last call.
    auto gone = std::find_if(windows.sources.begin(), windows.sources.end(),
                             [&](const auto& s) { return s.second.fd == goneFd; });
    ASSERT_NE(gone, windows.sources.end());
    // ready is copied before erase, because erasing the entry destroys the stored callback.
    const auto ready = gone->second.ready;
    // Removing the entry before calling ready plays the loop ending the watch itself. The callback
    // must then manage without its entry.
    windows.sources.erase(gone);
    // The closed descriptor calls the handler once with that descriptor and drops only that
    // registration.
    ready(bridge::kFdError | bridge::kFdGone);
    EXPECT_EQ(handler.calls, std::vector<int>{goneFd});
    EXPECT_EQ(loop.size(), 1u);
    // The other watch still serves the handler, and ends when it is unregistered.
    ASSERT_EQ(windows.sources.size(), 1u);
    EXPECT_NE(windows.sources.begin()->second.fd, goneFd);
    // Unregistering by handler ends every remaining watch of that handler, leaving no sources.
    EXPECT_EQ(loop.unregisterEventHandler(&handler), kResultTrue);
    EXPECT_TRUE(windows.sources.empty());
  }
}

// The context a module's factory gets outlives any one instance. What an
// instance registers while it opens goes with it; what is registered at other
// times (a framework moving its handlers while an instance is torn down) stays
// until the module's last instance is gone, and the context serves the next.
TEST(Vst3ModuleContext, RegistrationsGoWithTheInstanceThatMadeThemOrWithTheLast) {
  bridge::test::FakeEditorWindows windows;
  // This builds a module context from the process-wide one, and adopt takes its first reference.
  auto context = IPtr<bridge::Vst3HostContext>::adopt(new bridge::Vst3HostContext(bridge::vst3HostContext()));
  FdHandler first, second, moved;
  // Only the addresses of a and b matter: they name two instances.
  const int a = 1, b = 2;  // the instances, by address
  // instanceCame counts a live instance before it opens, so the context can tell when the last one
  // goes.
  context->instanceCame();
  {
    // While opening lives, registrations are filed under instance &a. Leaving the block ends that
    // span.
    bridge::Vst3HostContext::Opening opening(*context.get(), &a);
    ASSERT_EQ(context->registerEventHandler(&first, 10), kResultTrue);
  }
  context->instanceCame();
  {
    bridge::Vst3HostContext::Opening opening(*context.get(), &b);
    ASSERT_EQ(context->registerEventHandler(&second, 11), kResultTrue);
  }
  // Outside any opening: the module's.
  ASSERT_EQ(context->registerEventHandler(&moved, 12), kResultTrue);
  EXPECT_EQ(context->registrations(), 3u);

  // Removing a ends only its watch on fd 10, so b's watch and the module's remain.
  context->instanceGone(&a);
  EXPECT_EQ(context->registrations(), 2u) << "the first instance's handler went with it";
  ASSERT_EQ(windows.sources.size(), 2u);
  for (const auto& [id, source] : windows.sources) EXPECT_NE(source.fd, 10);

  // b is the last instance, so both its own watch and the module's watch on fd 12 go.
  context->instanceGone(&b);
  EXPECT_EQ(context->registrations(), 0u) << "the last instance took the module's too";
  EXPECT_TRUE(windows.sources.empty());

  // Still served for the module's next instance.
  context->instanceCame();
  // With no instance left, the context still accepts registrations for a new instance.
  EXPECT_EQ(context->registerEventHandler(&first, 10), kResultTrue);
  EXPECT_EQ(context->registrations(), 1u);
  void* loop = nullptr;
  // The context also answers IRunLoop, and the reference taken is released straight away.
  EXPECT_EQ(context->queryInterface(Linux::IRunLoop::iid.bytes, &loop), kResultOk);
  if (loop) static_cast<Linux::IRunLoop*>(loop)->release();
}

}  // namespace
}  // namespace Steinberg
