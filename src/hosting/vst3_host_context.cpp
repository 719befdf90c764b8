/*
 * Forwards the host-application and interface-support calls to interfaces queried from a shared
 * object, with fallback answers when either is missing, and keeps Linux event handlers and timers
 * in sources_.
 */
#include "hosting/vst3_host_context.h"

namespace bridge {

using namespace Steinberg;

Vst3HostContext::Vst3HostContext(FUnknown* shared) {
  void* obj = nullptr;
  if (shared && shared->queryInterface(Vst::IHostApplication::iid.bytes, &obj) == kResultOk)
    app_ = static_cast<Vst::IHostApplication*>(obj);
  // Reset so that a failed second query leaves support_ unset instead of reading the first
  // interface's pointer.
  obj = nullptr;
  if (shared && shared->queryInterface(Vst::IPlugInterfaceSupport::iid.bytes, &obj) == kResultOk)
    support_ = static_cast<Vst::IPlugInterfaceSupport*>(obj);
}

tresult Vst3HostContext::getName(String128 name) { return app_ ? app_->getName(name) : kNotImplemented; }

tresult Vst3HostContext::createInstance(TUID cid, TUID iid, void** obj) {
  if (app_) return app_->createInstance(cid, iid, obj);
  // Without an application, the out-pointer is cleared so the caller never reads a stale value.
  if (obj) *obj = nullptr;
  return kNoInterface;
}

tresult Vst3HostContext::isPlugInterfaceSupported(const TUID iid) {
  return support_ ? support_->isPlugInterfaceSupported(iid) : kResultFalse;
}

tresult Vst3HostContext::registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd) {
  return sources_.registerEventHandler(handler, fd);
}

tresult Vst3HostContext::unregisterEventHandler(Linux::IEventHandler* handler) {
  return sources_.unregisterEventHandler(handler);
}

tresult Vst3HostContext::registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval ms) {
  return sources_.registerTimer(handler, ms);
}

void Vst3HostContext::instanceGone(const void* instance) {
  sources_.dropOwned(instance);
  // The guard keeps the count from going below zero; the last counted instance also drops what
  // sources_ holds under a null owner.
  if (instances_ > 0 && --instances_ == 0) sources_.dropOwned(nullptr);
}

tresult Vst3HostContext::unregisterTimer(Linux::ITimerHandler* handler) { return sources_.unregisterTimer(handler); }

}  // namespace bridge
