#pragma once
// The embedder's side of the XEmbed protocol for one editor window. A plug-in
// makes its child window in ours on an X connection of its own; toolkits that
// follow XEmbed keep that child unmapped until the embedder tells them they are
// embedded (XEMBED_EMBEDDED_NOTIFY), and some ask the embedder, through the
// XEMBED_MAPPED flag of their _XEMBED_INFO, to map or unmap them. Toolkits that
// map themselves ignore all of it.
//
// Every window that becomes a child of ours, made there or reparented into it,
// is told once that it is embedded; its _XEMBED_INFO is read then and whenever
// it changes. A window that is not a client of XEmbed is never mapped or
// unmapped by us. Focus of the toplevel reaches each child as
// XEMBED_WINDOW_ACTIVATE / XEMBED_WINDOW_DEACTIVATE.
//
// Threads: main thread only, on GDK's X11 display. The object must be destroyed
// before the GTK window whose X window it serves.
#include <gdk/gdk.h>

#include <map>

namespace bridge {

class X11Embedder {
 public:
  // Serves the X window of `window` (realized, on an X11 display).
  explicit X11Embedder(GdkWindow* window);
  ~X11Embedder();
  X11Embedder(const X11Embedder&) = delete;
  X11Embedder& operator=(const X11Embedder&) = delete;

  // Embeds the children the window already has: those made before the
  // server reported them to us (inside the plug-in's attach, say).
  void adoptChildren();
  // The toplevel gained or lost the focus.
  void setActive(bool active);

  // For tests: how many children are served.
  size_t clients() const { return clients_.size(); }

 private:
  struct Client {
    bool mappedByInfo = false;  // its _XEMBED_INFO last asked to be mapped
  };
  void watchChildren();
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent* event, gpointer self);
  void embed(unsigned long child);
  void forget(unsigned long child);
  // Reads the child's _XEMBED_INFO and maps or unmaps it as its flag asks.
  void followInfo(unsigned long child, Client& client);
  void send(unsigned long child, long message, long detail, long data1, long data2);

  GdkWindow* window_;
  GdkDisplay* display_;
  unsigned long xid_;
  const unsigned long xembed_, info_;  // the protocol's atoms: its message type, and its property
  bool active_ = false;
  std::map<unsigned long, Client> clients_;
};

}  // namespace bridge
