#include "app/desktop/x11_embedder.h"

#include <gdk/gdkx.h>

namespace bridge {

namespace {

// The protocol's numbers (freedesktop.org's XEmbed specification).
constexpr long kEmbeddedNotify = 0;
constexpr long kWindowActivate = 1;
constexpr long kWindowDeactivate = 2;
constexpr unsigned long kMappedFlag = 1;  // XEMBED_MAPPED in _XEMBED_INFO's flags
// The version we speak; a client is told the lower of its own and this.
constexpr long kVersion = 0;

Display* xDisplay(GdkDisplay* display) { return gdk_x11_display_get_xdisplay(display); }

Atom atom(GdkDisplay* display, const char* name) { return gdk_x11_get_xatom_by_name_for_display(display, name); }

}  // namespace

X11Embedder::X11Embedder(GdkWindow* window)
    : window_(window),
      display_(gdk_window_get_display(window)),
      xid_(gdk_x11_window_get_xid(window)),
      xembed_(atom(display_, "_XEMBED")),
      info_(atom(display_, "_XEMBED_INFO")) {
  watchChildren();
  // Every event: the children's own property changes come for windows GDK
  // does not know.
  gdk_window_add_filter(nullptr, &X11Embedder::filter, this);
}

X11Embedder::~X11Embedder() { gdk_window_remove_filter(nullptr, &X11Embedder::filter, this); }

void X11Embedder::watchChildren() {
  // Children made in the window, reparented into it or taken from it are
  // reported as events on the window itself. GDK selects on its own only what
  // it handles, so the selection is ours, added to GDK's.
  Display* d = xDisplay(display_);
  XWindowAttributes now{};
  gdk_x11_display_error_trap_push(display_);
  if (XGetWindowAttributes(d, xid_, &now) && !(now.your_event_mask & SubstructureNotifyMask)) {
    XSelectInput(d, xid_, now.your_event_mask | SubstructureNotifyMask);
    // In force before the plug-in, on its own connection, makes its child.
    XSync(d, False);
  }
  gdk_x11_display_error_trap_pop_ignored(display_);
}

void X11Embedder::adoptChildren() {
  Display* d = xDisplay(display_);
  // GDK may have chosen its events anew since.
  watchChildren();
  ::Window root = 0, parent = 0, *kids = nullptr;
  unsigned count = 0;
  gdk_x11_display_error_trap_push(display_);
  const Status listed = XQueryTree(d, xid_, &root, &parent, &kids, &count);
  gdk_x11_display_error_trap_pop_ignored(display_);
  if (!listed) return;
  for (unsigned i = 0; i < count; ++i) embed(kids[i]);
  if (kids) XFree(kids);
}

void X11Embedder::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  for (const auto& entry : clients_) send(entry.first, active ? kWindowActivate : kWindowDeactivate, 0, 0, 0);
}

GdkFilterReturn X11Embedder::filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* self = static_cast<X11Embedder*>(data);
  const auto* e = static_cast<XEvent*>(xevent);
  switch (e->type) {
    case CreateNotify:
      if (e->xcreatewindow.parent == self->xid_) self->embed(e->xcreatewindow.window);
      break;
    case ReparentNotify:
      if (e->xreparent.event != self->xid_) break;
      if (e->xreparent.parent == self->xid_)
        self->embed(e->xreparent.window);
      else
        self->forget(e->xreparent.window);
      break;
    case DestroyNotify:
      if (e->xdestroywindow.event == self->xid_) self->forget(e->xdestroywindow.window);
      break;
    case PropertyNotify:
      if (e->xproperty.atom != self->info_) break;
      if (auto it = self->clients_.find(e->xproperty.window); it != self->clients_.end())
        self->followInfo(it->first, it->second);
      break;
    default:
      break;
  }
  return GDK_FILTER_CONTINUE;
}

void X11Embedder::embed(unsigned long child) {
  // The toolkit's own native windows, should it ever make any, are not clients.
  if (gdk_x11_window_lookup_for_display(display_, child)) return;
  auto [it, fresh] = clients_.try_emplace(child);
  if (!fresh) return;
  gdk_x11_display_error_trap_push(display_);
  // Our own interest in the child's properties; the client's stays its own.
  XSelectInput(xDisplay(display_), child, PropertyChangeMask);
  gdk_x11_display_error_trap_pop_ignored(display_);
  send(child, kEmbeddedNotify, 0, static_cast<long>(xid_), kVersion);
  if (active_) send(child, kWindowActivate, 0, 0, 0);
  followInfo(child, it->second);
}

void X11Embedder::forget(unsigned long child) { clients_.erase(child); }

void X11Embedder::followInfo(unsigned long child, Client& client) {
  Display* d = xDisplay(display_);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(display_);
  const int read = XGetWindowProperty(d, child, info_, 0, 2, False, info_, &type, &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(display_);
  // No property: not a client of the protocol, which maps itself.
  const bool present = read == Success && data && type == info_ && format == 32 && count >= 2;
  const bool wantsMapped = present && (reinterpret_cast<unsigned long*>(data)[1] & kMappedFlag);
  if (data) XFree(data);
  if (!present) return;
  // Only a flag that was set and is now cleared unmaps: a client that asks
  // nothing of the flag maps itself once told it is embedded.
  if (!wantsMapped && !client.mappedByInfo) return;
  gdk_x11_display_error_trap_push(display_);
  if (wantsMapped)
    XMapWindow(d, child);
  else
    XUnmapWindow(d, child);
  XFlush(d);
  gdk_x11_display_error_trap_pop_ignored(display_);
  client.mappedByInfo = wantsMapped;
}

void X11Embedder::send(unsigned long child, long message, long detail, long data1, long data2) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = child;
  e.xclient.message_type = xembed_;
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = message;
  e.xclient.data.l[2] = detail;
  e.xclient.data.l[3] = data1;
  e.xclient.data.l[4] = data2;
  gdk_x11_display_error_trap_push(display_);
  // No event mask: the message goes to the client that made the window.
  XSendEvent(xDisplay(display_), child, False, NoEventMask, &e);
  XFlush(xDisplay(display_));
  gdk_x11_display_error_trap_pop_ignored(display_);
}

}  // namespace bridge
