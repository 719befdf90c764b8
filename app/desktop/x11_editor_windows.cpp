#include "app/desktop/x11_editor_windows.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <utility>

#include "app/desktop/gtk_generic_view.h"
#include "app/desktop/x11_embedder.h"
#include "util/once.h"

namespace bridge {

struct X11EditorWindows::Window {
  X11EditorWindows* owner = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* content = nullptr;  // holds the size of a window that cannot be resized
  bool resizable = false;
  unsigned long xid = 0;
  gulong deleteHandler = 0;
  gulong activeHandler = 0;
  std::unique_ptr<X11Embedder> embedder;  // the plug-in's child windows in ours
  bool watchingSize = false;  // its configures are filtered (configureFilter)
  // The size the window has or was last told to take. A configure at this size
  // is the echo of our own resize (or a move), not the user's.
  int width = 0, height = 0;
  // The first request serial after our last resize: a configure the server
  // made before it saw that resize reports a size already replaced.
  unsigned long resizeSerial = 0;
  Once<void()> onClose;
  WindowResized onResize;
};

namespace {

X11EditorWindows::Window* recordOf(ClapWindow* w) { return reinterpret_cast<X11EditorWindows::Window*>(w); }
ClapWindow* handleOf(X11EditorWindows::Window* w) { return reinterpret_cast<ClapWindow*>(w); }

// The window's data that names where views drawn by GTK go.
constexpr const char* kViewParentKey = "krevlo-editor-view-parent";

int clampSize(int v) { return std::clamp(v, 1, 16384); }

// A window that grows keeps its place unless that would take part of it off
// its monitor's work area: then it moves just enough to fit, its top left
// corner staying on the area when it is larger than the area.
void keepOnScreen(X11EditorWindows::Window& w, int width, int height) {
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  if (!gdk || !gtk_widget_get_visible(w.window)) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(w.window), gdk);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  // The frame the window manager adds around the content grows with it.
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  const int outerWidth = width + std::max(0, frame.width - gdk_window_get_width(gdk));
  const int outerHeight = height + std::max(0, frame.height - gdk_window_get_height(gdk));
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
  const int fitX = std::max(area.x, std::min(x, area.x + area.width - outerWidth));
  const int fitY = std::max(area.y, std::min(y, area.y + area.height - outerHeight));
  if (fitX != x || fitY != y) gtk_window_move(GTK_WINDOW(w.window), fitX, fitY);
}

void setSize(X11EditorWindows::Window& w, int width, int height) {
  width = clampSize(width);
  height = clampSize(height);
  keepOnScreen(w, width, height);
  w.width = width;
  w.height = height;
  if (w.resizable) {
    // GTK sends the request on a later turn, with a serial at least this one.
    w.resizeSerial = NextRequest(gdk_x11_display_get_xdisplay(gtk_widget_get_display(w.window)));
    gtk_window_resize(GTK_WINDOW(w.window), width, height);
  } else {
    // A window that cannot be resized is exactly as large as its content.
    gtk_widget_set_size_request(w.content, width, height);
  }
}

// Sees the window's configures as the server sent them, with the serial that
// tells a stale one from a new one; GTK still handles each after us.
GdkFilterReturn configureFilter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* e = static_cast<XEvent*>(xevent);
  auto* w = static_cast<X11EditorWindows::Window*>(data);
  if (e->type != ConfigureNotify || e->xconfigure.window != w->xid) return GDK_FILTER_CONTINUE;
  // The server counts device pixels; sizes here are GTK's, as in gtk_window_resize.
  const int scale = std::max(1, gdk_window_get_scale_factor(gtk_widget_get_window(w->window)));
  w->owner->configured(w, e->xconfigure.serial, e->xconfigure.width / scale, e->xconfigure.height / scale);
  return GDK_FILTER_CONTINUE;
}

uint32_t fdFlags(GIOCondition condition) {
  uint32_t flags = 0;
  if (condition & (G_IO_IN | G_IO_HUP | G_IO_PRI)) flags |= kFdRead;
  if (condition & G_IO_OUT) flags |= kFdWrite;
  if (condition & (G_IO_ERR | G_IO_NVAL)) flags |= kFdError;
  return flags;
}

}  // namespace

X11EditorWindows::~X11EditorWindows() {
  sources_.clear();
  for (Window* w : windows_) {
    if (w->window) gtk_widget_destroy(w->window);
    delete w;
  }
}

unsigned long X11EditorWindows::xid(ClapWindow* window) { return window ? recordOf(window)->xid : 0; }

ClapWindow* X11EditorWindows::clapOpen(const std::string& title, int width, int height, bool resizable,
                                       std::function<bool(void*)> attach, std::function<void()> onClose,
                                       WindowResized onResize) {
  auto* w = new Window;
  w->owner = this;
  w->resizable = resizable;
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(w->window), resizable);
  gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
  w->content = gtk_drawing_area_new();
  // Views drawn by GTK itself lie over the content, which keeps the size.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), w->content);
  gtk_container_add(GTK_CONTAINER(w->window), overlay);
  g_object_set_data(G_OBJECT(w->window), kViewParentKey, overlay);
  if (resizable) {
    gtk_widget_set_size_request(w->content, 1, 1);
    w->width = clampSize(width);
    w->height = clampSize(height);
    gtk_window_set_default_size(GTK_WINDOW(w->window), w->width, w->height);
  } else {
    setSize(*w, width, height);
  }
  gtk_widget_realize(w->window);
  w->xid = gdk_x11_window_get_xid(gtk_widget_get_window(w->window));
  // The plug-in's child window is made on its own connection: the server must
  // know our window before the plug-in names it as parent.
  gdk_display_sync(gtk_widget_get_display(w->window));
  // Watching for that child before it exists: toolkits that follow XEmbed
  // show it only once told it is embedded.
  w->embedder = std::make_unique<X11Embedder>(gtk_widget_get_window(w->window));

  if (!attach(reinterpret_cast<void*>(static_cast<uintptr_t>(w->xid)))) {
    // The plug-in may have made its child in our window before failing, and
    // destroys it when it lets go: the window goes as after a close.
    retire(w);
    return nullptr;
  }
  w->embedder->adoptChildren();
  w->activeHandler = g_signal_connect(w->window, "notify::is-active", G_CALLBACK(+[](GObject* window, GParamSpec*, gpointer data) {
                                        static_cast<Window*>(data)->embedder->setActive(
                                            gtk_window_is_active(GTK_WINDOW(window)));
                                      }),
                                      w);
  w->onClose = std::move(onClose);
  w->deleteHandler = g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                                        auto* rec = static_cast<Window*>(data);
                                        rec->owner->userClosed(rec);
                                        return TRUE;
                                      }),
                                      w);
  // Only a window the user can resize reports sizes; one that cannot keeps its
  // fixed hints and the plug-in's size.
  if (resizable && onResize) {
    w->onResize = std::move(onResize);
    gdk_window_add_filter(gtk_widget_get_window(w->window), configureFilter, w);
    w->watchingSize = true;
  }
  windows_.insert(w);
  gtk_widget_show_all(w->window);
  clapFocus(handleOf(w));
  return handleOf(w);
}

void X11EditorWindows::clapResize(ClapWindow* window, int width, int height) {
  Window* w = recordOf(window);
  if (!w || !windows_.count(w)) return;
  setSize(*w, width, height);
}

void X11EditorWindows::clapFocus(ClapWindow* window) {
  Window* w = recordOf(window);
  if (!w || !windows_.count(w)) return;
  // Restored when minimised, raised whatever the application's state, focused.
  gtk_window_deiconify(GTK_WINDOW(w->window));
  gtk_window_present_with_time(GTK_WINDOW(w->window), GDK_CURRENT_TIME);
}

void X11EditorWindows::clapClose(ClapWindow* window) {
  Window* w = recordOf(window);
  if (!w || !windows_.count(w)) return;
  w->onClose.reset();  // destroyed without being called
  retire(w);
}

void X11EditorWindows::configured(Window* w, unsigned long serial, int width, int height) {
  if (!windows_.count(w) || serial < w->resizeSerial || (width == w->width && height == w->height)) return;
  w->width = width;
  w->height = height;
  // The callback may resize the window again (to a size the plug-in adjusted
  // this one to); that size is recorded before its configure comes back.
  if (w->onResize) w->onResize(width, height);
}

void X11EditorWindows::userClosed(Window* w) {
  Once<void()> call = std::move(w->onClose);
  // Hidden first; the plug-in lets go inside onClose; the window goes after.
  retire(w);
  call();
}

void X11EditorWindows::retire(Window* w) {
  windows_.erase(w);
  if (w->deleteHandler) g_signal_handler_disconnect(w->window, w->deleteHandler);
  w->deleteHandler = 0;
  if (w->activeHandler) g_signal_handler_disconnect(w->window, w->activeHandler);
  w->activeHandler = 0;
  w->embedder.reset();
  if (w->watchingSize) gdk_window_remove_filter(gtk_widget_get_window(w->window), configureFilter, w);
  w->watchingSize = false;
  w->onResize = nullptr;
  gtk_widget_hide(w->window);
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer data) -> gboolean {
        auto* rec = static_cast<Window*>(data);
        gtk_widget_destroy(rec->window);
        delete rec;
        return G_SOURCE_REMOVE;
      },
      w, nullptr);
}

std::unique_ptr<GenericView> X11EditorWindows::genericView(std::vector<GenericViewRow> rows, GenericViewSet set) {
  return std::make_unique<GtkGenericView>(std::move(rows), std::move(set), &X11EditorWindows::placeView);
}

bool X11EditorWindows::placeView(void* parent, GtkWidget* view) {
  GdkWindow* gdk = gdk_x11_window_lookup_for_display(gdk_display_get_default(),
                                                     static_cast<::Window>(reinterpret_cast<uintptr_t>(parent)));
  gpointer widget = nullptr;
  if (gdk) gdk_window_get_user_data(gdk, &widget);
  if (!widget || !GTK_IS_WINDOW(widget)) return false;
  auto* overlay = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(widget), kViewParentKey));
  if (!overlay) return false;
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), view);
  return true;
}

uint64_t X11EditorWindows::addTimer(uint32_t periodMs, std::function<void()> fire) {
  return sources_.addTimer(std::max<uint32_t>(1, periodMs), true, std::move(fire));
}

uint64_t X11EditorWindows::addFd(int fd, uint32_t flags, std::function<void(uint32_t)> ready) {
  int condition = G_IO_ERR | G_IO_HUP;
  if (flags & kFdRead) condition |= G_IO_IN;
  if (flags & kFdWrite) condition |= G_IO_OUT;
  return sources_.addFd(fd, static_cast<GIOCondition>(condition),
                        [this, ready = std::move(ready)](uint64_t id, GIOCondition met) mutable {
                          // A descriptor closed behind the loop's back would be
                          // reported forever: the watch ends, and its owner
                          // hears so in this last call.
                          if (met & G_IO_NVAL) {
                            auto last = std::move(ready);
                            remove(id);
                            last(fdFlags(met) | kFdGone);
                            return;
                          }
                          ready(fdFlags(met));
                        });
}

void X11EditorWindows::remove(uint64_t id) { sources_.remove(id); }

}  // namespace bridge
