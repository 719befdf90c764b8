/*
 * Builds and drives the desktop window with GTK 3 on X11. openDisplay picks the backend,
 * activateRunningCopy hands a second launch to the copy already running, and build assembles the
 * menus and a centred column of labels and buttons whose clicks and menu items go through perform
 * to the ShellActions, held only weakly. show applies each WindowView, changing only text and
 * visibility that differ, rebuilding the format check buttons when their names change, and holding
 * a suspend-and-idle inhibit while the dot is green. Alerts and folder choosers return at once and
 * answer through a callback from the main loop; saveSnapshot renders the window to a PNG written
 * through a temporary file.
 */
#include "app/desktop/gtk_ui.h"

#include <cairo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "util/once.h"

namespace bridge {

namespace {

// Sizes are the window's own design units, one pixel each, so the window looks
// the same at every font-scaling setting of the desktop.
const char* const kStyle = R"css(
.kb-state  { font-size: 12px; font-weight: 500; color: alpha(@theme_fg_color, 0.55); }
.kb-code   { font-size: 34px; font-weight: 300; font-feature-settings: "tnum"; }
.kb-name   { font-size: 22px; font-weight: 400; }
.kb-detail { font-size: 11px; font-weight: 400; color: alpha(@theme_fg_color, 0.55); }
.kb-footer { font-size: 10px; font-weight: 400; color: alpha(@theme_fg_color, 0.26); }
.kb-small  { font-size: 11px; min-height: 0; padding: 1px 8px; }
.kb-check  { font-size: 11px; }
.kb-link   { font-size: 11px; color: rgb(0, 104, 218); padding: 0; min-height: 0; }
)css";

// The column is this width less both side insets: 280 - 2 * 20 = 240 pixels.
constexpr int kWidth = 280;
constexpr int kInsetTop = 34, kInsetSide = 20, kInsetBottom = 16;
constexpr int kSpacing = 6;
constexpr int kTextWidth = 240;

void addClass(GtkWidget* w, const char* name) { gtk_style_context_add_class(gtk_widget_get_style_context(w), name); }

void setClass(GtkWidget* w, const char* name, bool on) {
  GtkStyleContext* c = gtk_widget_get_style_context(w);
  if (on)
    gtk_style_context_add_class(c, name);
  else
    gtk_style_context_remove_class(c, name);
}

// The one way labels are made: empty, wrapping, any number of lines.
GtkWidget* makeLabel(const char* styleClass) {
  // Starts empty; show fills every label through setText.
  GtkWidget* l = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
  // -1 sets no limit on the number of wrapped lines.
  gtk_label_set_lines(GTK_LABEL(l), -1);
  gtk_label_set_justify(GTK_LABEL(l), GTK_JUSTIFY_CENTER);
  // Wrapping labels ask for no more than the column gives them.
  gtk_label_set_max_width_chars(GTK_LABEL(l), 1);
  addClass(l, styleClass);
  return l;
}

GtkWidget* makeSmallButton(const char* title, const char* styleClass) {
  GtkWidget* b = gtk_button_new_with_label(title);
  addClass(b, styleClass);
  gtk_widget_set_halign(b, GTK_ALIGN_CENTER);
  gtk_widget_set_can_focus(b, FALSE);
  return b;
}

// Compares first, so a text that has not changed leaves the label untouched.
void setText(GtkWidget* label, const std::string& text) {
  if (std::strcmp(gtk_label_get_text(GTK_LABEL(label)), text.c_str()) != 0)
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
}

void setButtonTitle(GtkWidget* button, const std::string& text) {
  // The label can be null when the button has none yet, which counts as different from any text.
  const char* now = gtk_button_get_label(GTK_BUTTON(button));
  if (!now || text != now) gtk_button_set_label(GTK_BUTTON(button), text.c_str());
}

struct Rgba {
  double r, g, b, a;
};

// Each dot has a light and a dark shade; Tertiary, and any value the switch does not list, falls
// through to a translucent grey.
Rgba dotColour(Dot dot, bool dark) {
  switch (dot) {
    case Dot::Red:
      return dark ? Rgba{255 / 255.0, 69 / 255.0, 58 / 255.0, 1} : Rgba{255 / 255.0, 59 / 255.0, 48 / 255.0, 1};
    case Dot::Green:
      return dark ? Rgba{48 / 255.0, 209 / 255.0, 88 / 255.0, 1} : Rgba{52 / 255.0, 199 / 255.0, 89 / 255.0, 1};
    case Dot::Tertiary:
      break;
  }
  return dark ? Rgba{1, 1, 1, 0.25} : Rgba{0, 0, 0, 0.26};
}

bool darkAppearance() {
  gboolean dark = FALSE;
  // Reads the application's prefer-dark setting, the one setAppearance writes, at the moment the
  // dot is drawn.
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

// Accelerators are with Ctrl; a capital letter adds Shift.
void addAccelerator(GtkWidget* item, GtkAccelGroup* group, const std::string& key) {
  // Only single-character keys get an accelerator; an empty or longer key leaves the item without
  // one. Example: "Z" becomes Ctrl+Shift+z, "z" plain Ctrl+z.
  if (key.size() != 1) return;
  char c = key[0];
  GdkModifierType mods = GDK_CONTROL_MASK;
  if (c >= 'A' && c <= 'Z') {
    mods = static_cast<GdkModifierType>(mods | GDK_SHIFT_MASK);
    c = static_cast<char>(c - 'A' + 'a');
  }
  // The keyval comes from the lower-case letter, since Shift is carried in the modifiers.
  guint keyval = gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(c)));
  gtk_widget_add_accelerator(item, "activate", group, keyval, mods, GTK_ACCEL_VISIBLE);
}

GtkWidget* addMenu(GtkWidget* bar, const char* title) {
  GtkWidget* top = gtk_menu_item_new_with_label(title);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

// The handler is a plain function whose signature must match the "activate" signal; G_CALLBACK
// erases its type.
template <class F>
GtkWidget* addItem(GtkWidget* menu, GtkAccelGroup* group, const char* title, const std::string& key, F* handler,
                   gpointer data) {
  GtkWidget* item = gtk_menu_item_new_with_label(title);
  addAccelerator(item, group, key);
  g_signal_connect(item, "activate", G_CALLBACK(handler), data);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

// The focused text, as the responder chain would find it.
GtkWidget* focusOf(GtkWidget* window) { return window ? gtk_window_get_focus(GTK_WINDOW(window)) : nullptr; }

// The edit commands look up the window's focus at the moment they run; cut and paste act only on
// editable widgets.
void editCut(GtkMenuItem*, gpointer window) {
  if (GtkWidget* f = focusOf(GTK_WIDGET(window)); f && GTK_IS_EDITABLE(f)) gtk_editable_cut_clipboard(GTK_EDITABLE(f));
}
void editCopy(GtkMenuItem*, gpointer window) {
  GtkWidget* f = focusOf(GTK_WIDGET(window));
  if (!f) return;
  if (GTK_IS_EDITABLE(f)) gtk_editable_copy_clipboard(GTK_EDITABLE(f));
  // A selectable label has no editable interface, so its own copy signal is emitted instead.
  if (GTK_IS_LABEL(f)) g_signal_emit_by_name(f, "copy-clipboard");
}
void editPaste(GtkMenuItem*, gpointer window) {
  if (GtkWidget* f = focusOf(GTK_WIDGET(window)); f && GTK_IS_EDITABLE(f))
    gtk_editable_paste_clipboard(GTK_EDITABLE(f));
}
void editSelectAll(GtkMenuItem*, gpointer window) {
  GtkWidget* f = focusOf(GTK_WIDGET(window));
  if (!f) return;
  if (GTK_IS_EDITABLE(f)) gtk_editable_select_region(GTK_EDITABLE(f), 0, -1);
  if (GTK_IS_LABEL(f)) gtk_label_select_region(GTK_LABEL(f), 0, -1);
}
void editNothing(GtkMenuItem*, gpointer) {}
void windowMinimize(GtkMenuItem*, gpointer window) { gtk_window_iconify(GTK_WINDOW(window)); }
// Close hides rather than destroys, like the delete event, so showWindow and another launch can
// bring the window back.
void windowClose(GtkMenuItem*, gpointer window) { gtk_widget_hide(GTK_WIDGET(window)); }

// Returning TRUE stops GTK's default handler, which would destroy the window.
gboolean hideOnDelete(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;
}

// A dialog's callback, freed with the dialog whether or not it answered.
template <class T>
struct Answer {
  // The callback is moved out before the dialog is destroyed, since destroying it frees this
  // record.
  Once<void(T)> done;
  size_t buttons = 0;
  // Used as the handler's closure notify: GLib calls it when the handler is disconnected, which
  // destroying the dialog does.
  static void free(gpointer data, GClosure*) { delete static_cast<Answer*>(data); }
};

// Loops over partial writes and retries on EINTR. A write of 0 bytes counts as failure, with errno
// left by the call. Example: 10 bytes written as 6 then 4 return true.
bool writeAllFd(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Where the PNG goes, and the errno of a write that failed.
struct PngOut {
  int fd;
  int error = 0;
};

cairo_status_t pngChunk(void* out, const unsigned char* data, unsigned int length) {
  auto* o = static_cast<PngOut*>(out);
  // Cleared first, so a failure that set no errno (a write that returned 0) is reported as EIO.
  errno = 0;
  if (writeAllFd(o->fd, data, length)) return CAIRO_STATUS_SUCCESS;
  o->error = errno != 0 ? errno : EIO;
  return CAIRO_STATUS_WRITE_ERROR;
}

// "`what`: the errno's text", as the reason of a snapshot that was not written.
std::string failedTo(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// The window's style sheet, for every window on the screen.
void loadStyle() {
  GtkCssProvider* css = gtk_css_provider_new();
  // A null error pointer: a parse failure of the style sheet goes unreported.
  gtk_css_provider_load_from_data(css, kStyle, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen keeps its own reference, so the provider stays in use after this unref.
  g_object_unref(css);
}

}  // namespace

bool openDisplay() {
  // GTK does not call setlocale here, so the process keeps the locale it already has.
  gtk_disable_setlocale();
  // Only X11 is allowed: without an X11 display gtk_init_check fails and the caller falls back to
  // the terminal.
  gdk_set_allowed_backends("x11");
  return gtk_init_check(nullptr, nullptr);
}

// The user data of one format button's toggled handler; owned through a unique_ptr in
// formatHandlers_ so its address stays fixed while the vector grows.
struct GtkUi::FormatHandler {
  GtkUi* ui;
  std::string name;
  gulong id = 0;
};

bool activateRunningCopy(GtkApplication*& app) {
  app = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  // is_remote is true when another process already owns the application id; activate then reaches
  // that copy's "activate" handler in joinApplication.
  if (g_application_register(G_APPLICATION(app), nullptr, nullptr) && g_application_get_is_remote(G_APPLICATION(app))) {
    g_application_activate(G_APPLICATION(app));
    // The request must leave before this copy ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app)))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(app);
    // Nulled so the caller holds no application; returning true makes the desktop run end with 0.
    app = nullptr;
    return true;
  }
  // This copy is the primary one: app stays set and GtkUi takes it over, unreferencing it in its
  // destructor.
  return false;
}

GtkUi::GtkUi(GtkApplication* app) : app_(app) {}

GtkUi::~GtkUi() {
  // The inhibit is lifted while app_ is still referenced, before the unref below.
  if (inhibitCookie_ && app_) gtk_application_uninhibit(app_, inhibitCookie_);
  if (window_) gtk_widget_destroy(window_);
  if (app_) g_object_unref(app_);
}

// Changes the same setting darkAppearance reads, so the dot's shade follows at its next draw.
void GtkUi::setAppearance(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

void GtkUi::build(std::weak_ptr<ShellActions> actions) {
  // Stored first: buildMenus reads the menu from these actions.
  actions_ = std::move(actions);
  // The application must exist before buildWindow adds the window to it, and the window before the
  // menus, whose items take window_ and accel_.
  joinApplication();
  loadStyle();
  buildWindow();

  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), outer);
  menuBar_ = gtk_menu_bar_new();
  gtk_box_pack_start(GTK_BOX(outer), menuBar_, FALSE, FALSE, 0);
  buildMenus();
  buildColumn(outer);

  gtk_widget_show_all(outer);
  // show_all makes every row visible; the optional rows are hidden again until a view asks for
  // them.
  for (GtkWidget* hidden : {copy_, safari_, skipped_, retry_}) gtk_widget_hide(hidden);
  gtk_window_present(GTK_WINDOW(window_));
  // Nothing starts focused: a focused code would show a caret and a selection.
  gtk_window_set_focus(GTK_WINDOW(window_), nullptr);
}

void GtkUi::joinApplication() {
  if (!app_) {
    // Only when no application came from activateRunningCopy (a snapshot run): a nameless,
    // non-unique one that never claims the id, so windows and inhibits still have an application.
    app_ = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_application_register(G_APPLICATION(app_), nullptr, nullptr);
  }
  // Another launch of the program in this session shows the window again.
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<GtkUi*>(self)->showWindow();
                   }),
                   this);
}

void GtkUi::buildWindow() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), kAppName);
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  g_signal_connect(window_, "delete-event", G_CALLBACK(hideOnDelete), nullptr);
  gtk_application_add_window(app_, GTK_WINDOW(window_));
  accel_ = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accel_);
  // The window holds its own reference, so accel_ stays valid for as long as the window lives.
  g_object_unref(accel_);
}

void GtkUi::buildColumn(GtkWidget* outer) {
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, kSpacing);
  // 280 - 2 * 20 = 240 pixels wide, height left to the contents.
  gtk_widget_set_size_request(column, kWidth - 2 * kInsetSide, -1);
  gtk_widget_set_margin_top(column, kInsetTop);
  gtk_widget_set_margin_start(column, kInsetSide);
  gtk_widget_set_margin_end(column, kInsetSide);
  gtk_widget_set_margin_bottom(column, kInsetBottom);
  gtk_box_pack_start(GTK_BOX(outer), column, TRUE, TRUE, 0);

  // 1: the status row.
  GtkWidget* status = buildStatusRow();
  // 2: the code, selectable so it can be copied by hand too.
  code_ = makeLabel("kb-code");
  gtk_label_set_selectable(GTK_LABEL(code_), TRUE);
  // 3..
  copy_ = makeSmallButton(kCopyTitle, "kb-small");
  g_signal_connect(copy_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     static_cast<GtkUi*>(self)->perform(Action::CopyCode);
                   }),
                   this);
  detail_ = makeLabel("kb-detail");
  // The box adds kSpacing between rows, so the gap under the detail totals 14: 8 of margin plus 6
  // of spacing.
  gtk_widget_set_margin_bottom(detail_, 14 - kSpacing);
  safari_ = makeSmallButton(kSafariTitle, "kb-link");
  gtk_button_set_relief(GTK_BUTTON(safari_), GTK_RELIEF_NONE);
  g_signal_connect(safari_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     static_cast<GtkUi*>(self)->perform(Action::Trust);
                   }),
                   this);
  formats_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  // Again the margin plus the box spacing: 4 + 6 = 10 pixels under the format switches.
  gtk_widget_set_margin_bottom(formats_, 10 - kSpacing);
  skipped_ = makeLabel("kb-detail");
  retry_ = makeSmallButton(kRetryTitle, "kb-small");
  g_signal_connect(retry_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     static_cast<GtkUi*>(self)->perform(Action::Rescan);
                   }),
                   this);
  footer_ = makeLabel("kb-footer");

  // Top to bottom, in the order they are packed.
  rows_ = {status, code_, copy_, detail_, safari_, formats_, skipped_, retry_, footer_};
  for (GtkWidget* row : rows_) {
    gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(column), row, FALSE, FALSE, 0);
  }
  // Wrapping labels take the column's whole width and centre their lines in it.
  for (GtkWidget* label : {code_, detail_, skipped_, footer_}) gtk_widget_set_halign(label, GTK_ALIGN_FILL);
}

GtkWidget* GtkUi::buildStatusRow() {
  GtkWidget* status = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  dot_ = gtk_drawing_area_new();
  // A 7 by 7 area, filled by the arc of radius 3.5 centred at (3.5, 3.5) in the draw handler.
  gtk_widget_set_size_request(dot_, 7, 7);
  gtk_widget_set_valign(dot_, GTK_ALIGN_CENTER);
  g_signal_connect(dot_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) -> gboolean {
                     // The colour is read at draw time, so show only needs to queue a redraw when
                     // the dot changes.
                     Rgba c = dotColour(static_cast<GtkUi*>(self)->dotColour_, darkAppearance());
                     cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
                     cairo_arc(cr, 3.5, 3.5, 3.5, 0, 2 * G_PI);
                     cairo_fill(cr);
                     return FALSE;
                   }),
                   this);
  state_ = makeLabel("kb-state");
  // The state stays on one line at its natural width, undoing makeLabel's wrapping.
  gtk_label_set_max_width_chars(GTK_LABEL(state_), -1);
  gtk_label_set_line_wrap(GTK_LABEL(state_), FALSE);
  gtk_box_pack_start(GTK_BOX(status), dot_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(status), state_, FALSE, FALSE, 0);
  gtk_widget_set_valign(status, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_bottom(status, 14 - kSpacing);
  return status;
}

void GtkUi::buildMenus() {
  GtkWidget* appMenu = addMenu(menuBar_, kAppName);
  // The enablement is looked up again whenever the menu opens.
  g_signal_connect(appMenu, "show", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkUi*>(self)->updateMenu();
                   }),
                   this);
  // The titles and order are read once, here; only enablement is refreshed afterwards, by
  // updateMenu.
  auto a = actions_.lock();
  std::vector<MenuItem> items = a ? a->menu() : std::vector<MenuItem>{};
  for (const MenuItem& item : items) {
    GtkWidget* w;
    if (item.separator()) {
      w = gtk_separator_menu_item_new();
      gtk_menu_shell_append(GTK_MENU_SHELL(appMenu), w);
    } else {
      w = gtk_menu_item_new_with_label(item.title.c_str());
      addAccelerator(w, accel_, item.key);
      // The action rides on the widget as an int, so one handler serves every item and reads it
      // back on activation.
      g_object_set_data(G_OBJECT(w), "kb-action", GINT_TO_POINTER(static_cast<int>(item.action)));
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                         auto action = static_cast<Action>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "kb-action")));
                         static_cast<GtkUi*>(self)->perform(action);
                       }),
                       this);
      gtk_widget_set_sensitive(w, item.enabled);
      gtk_menu_shell_append(GTK_MENU_SHELL(appMenu), w);
    }
    // appItems_ and appActions_ stay parallel, separators included, so updateMenu can index both
    // by the same i.
    appItems_.push_back(w);
    appActions_.push_back(item.action);
  }

  GtkWidget* edit = addMenu(menuBar_, "Edit");
  // Nothing in the window can be undone.
  gtk_widget_set_sensitive(addItem(edit, accel_, "Undo", "z", editNothing, nullptr), FALSE);
  gtk_widget_set_sensitive(addItem(edit, accel_, "Redo", "Z", editNothing, nullptr), FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(edit), gtk_separator_menu_item_new());
  // The window is the data; the focus is looked up only when the command runs.
  addItem(edit, accel_, "Cut", "x", editCut, window_);
  addItem(edit, accel_, "Copy", "c", editCopy, window_);
  addItem(edit, accel_, "Paste", "v", editPaste, window_);
  addItem(edit, accel_, "Select All", "a", editSelectAll, window_);

  GtkWidget* windows = addMenu(menuBar_, "Window");
  addItem(windows, accel_, "Minimize", "m", windowMinimize, window_);
  addItem(windows, accel_, "Close", "w", windowClose, window_);
}

void GtkUi::updateMenu() {
  auto a = actions_.lock();
  if (!a) return;
  std::vector<MenuItem> items = a->menu();
  for (size_t i = 0; i < appItems_.size(); ++i)
    if (const MenuItem* item = menuItem(items, appActions_[i])) gtk_widget_set_sensitive(appItems_[i], item->enabled);
}

void GtkUi::perform(Action action) {
  // Disabled items are never offered, accelerators included.
  if (auto a = actions_.lock()) {
    // A fresh menu is read on each call, since an accelerator can fire when the menu was never
    // opened and updateMenu never ran.
    const std::vector<MenuItem> items = a->menu();
    const MenuItem* item = menuItem(items, action);
    if (item && !item->enabled) return;
    a->perform(action);
  }
}

void GtkUi::buildFormats(const std::vector<FormatSwitch>& formats) {
  // The old buttons are destroyed before their handler records are freed, so no toggled handler is
  // left holding a freed record.
  for (GtkWidget* b : formatButtons_) gtk_widget_destroy(b);
  formatButtons_.clear();
  formatHandlers_.clear();
  formatNames_.clear();
  for (const FormatSwitch& f : formats) {
    GtkWidget* b = gtk_check_button_new_with_label(f.name.c_str());
    gtk_widget_set_name(b, f.name.c_str());
    gtk_widget_set_tooltip_text(b, f.toolTip.c_str());
    gtk_widget_set_can_focus(b, FALSE);
    addClass(b, "kb-check");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(b), f.on);
    // The id is kept so show can block this handler while it sets the state itself.
    auto handler = std::make_unique<FormatHandler>(FormatHandler{this, f.name, 0});
    handler->id = g_signal_connect(b, "toggled", G_CALLBACK(+[](GtkToggleButton* t, gpointer data) {
                                     auto* h = static_cast<FormatHandler*>(data);
                                     if (auto a = h->ui->actions_.lock())
                                       a->formatToggled(h->name, gtk_toggle_button_get_active(t));
                                   }),
                                   handler.get());
    gtk_box_pack_start(GTK_BOX(formats_), b, FALSE, FALSE, 0);
    gtk_widget_show(b);
    formatButtons_.push_back(b);
    formatHandlers_.push_back(std::move(handler));
    formatNames_.push_back(f.name);
  }
}

void GtkUi::show(const WindowView& view) {
  // A view that arrives before build has nothing to draw into and is dropped.
  if (!window_) return;
  // Menu enablement and the activity inhibit follow every call, even when the view equals the last
  // one.
  updateMenu();
  updateActivity(view);
  // An equal view changes nothing further; the first view is always applied.
  if (haveView_ && view == view_) return;
  haveView_ = true;
  view_ = view;

  if (dotColour_ != view.dot) {
    dotColour_ = view.dot;
    gtk_widget_queue_draw(dot_);
  }
  setText(state_, view.state);
  setText(code_, view.code);
  // Code sets kb-code and Name sets kb-name; any other style leaves the label with neither class.
  setClass(code_, "kb-code", view.codeStyle == CodeStyle::Code);
  setClass(code_, "kb-name", view.codeStyle == CodeStyle::Name);
  setButtonTitle(copy_, view.copyTitle);
  gtk_widget_set_visible(copy_, !view.copyHidden);
  setText(detail_, view.detail);
  gtk_widget_set_visible(safari_, !view.safariHidden);

  std::vector<std::string> names;
  for (const FormatSwitch& f : view.formats) names.push_back(f.name);
  // Rebuilt only when the names differ; the same names in the same order keep the buttons and only
  // their states are set.
  if (names != formatNames_) buildFormats(view.formats);
  for (size_t i = 0; i < view.formats.size(); ++i) {
    // After the check above, formatButtons_ and formatHandlers_ have one entry for each format in
    // the view, in the same order.
    auto* b = GTK_TOGGLE_BUTTON(formatButtons_[i]);
    // Setting the state is not the user's switch: nothing may reach the Bridge.
    g_signal_handler_block(b, formatHandlers_[i]->id);
    gtk_toggle_button_set_active(b, view.formats[i].on);
    g_signal_handler_unblock(b, formatHandlers_[i]->id);
  }

  setText(skipped_, view.skipped);
  gtk_widget_set_visible(skipped_, !view.skippedHidden);
  gtk_widget_set_visible(retry_, !view.skippedHidden);
  setText(footer_, view.footer);
}

void GtkUi::updateActivity(const WindowView& view) {
  // A connected browser is streaming or about to: keep the desktop from
  // suspending or idling the machine meanwhile.
  bool want = view.dot == Dot::Green;
  // Asked once per green stretch; a cookie of 0 means the inhibit was refused, and then there is
  // nothing to lift later.
  if (want && !inhibitRequested_) {
    inhibitRequested_ = true;
    inhibitCookie_ = gtk_application_inhibit(
        app_, GTK_WINDOW(window_),
        static_cast<GtkApplicationInhibitFlags>(GTK_APPLICATION_INHIBIT_SUSPEND | GTK_APPLICATION_INHIBIT_IDLE),
        activityReason_.c_str());
  } else if (!want && inhibitRequested_) {
    inhibitRequested_ = false;
    if (inhibitCookie_) gtk_application_uninhibit(app_, inhibitCookie_);
    inhibitCookie_ = 0;
  }
}

// Only the next inhibit uses the reason; one already held keeps its own.
void GtkUi::beginActivity(const std::string& reason) { activityReason_ = reason; }

void GtkUi::showWindow() {
  if (window_) gtk_window_present(GTK_WINDOW(window_));
}

void GtkUi::hide() {
  if (window_) gtk_widget_hide(window_);
}

void GtkUi::copyToClipboard(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  // Asks a clipboard manager to keep the text, so it outlives this program.
  gtk_clipboard_store(clipboard);
}

void GtkUi::alert(const Alert& alert, std::function<void(size_t button)> done) {
  // "%s" passes the message through as it is, so a "%" in it is not read as a format.
  GtkWidget* d = gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                        GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s", alert.message.c_str());
  if (!alert.informative.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", alert.informative.c_str());
  // An alert with no buttons gets a single "OK".
  std::vector<std::string> buttons = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
  for (size_t i = 0; i < buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(d), buttons[i].c_str(), static_cast<gint>(i));
  gtk_dialog_set_default_response(GTK_DIALOG(d), 0);
  // Modal to the window, but shown and answered from the main loop: the caller
  // returns at once.
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  // Freed by the closure notify when the dialog is destroyed, whether it was answered or not.
  auto* answer = new Answer<size_t>{std::move(done), buttons.size()};
  g_signal_connect_data(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                          auto* a = static_cast<Answer<size_t>*>(data);
                          // Dismissed without a button: the last one, the way
                          // Escape picks "Cancel".
                          size_t button = response >= 0 && static_cast<size_t>(response) < a->buttons
                                              ? static_cast<size_t>(response)
                                              : a->buttons - 1;
                          // Moved out before the destroy, which frees the record and the callback
                          // in it.
                          Once<void(size_t)> call = std::move(a->done);
                          gtk_widget_destroy(GTK_WIDGET(dialog));
                          call(button);
                        }),
                        answer, &Answer<size_t>::free, static_cast<GConnectFlags>(0));
  gtk_widget_show_all(d);
  gtk_window_present(GTK_WINDOW(d));
}

void GtkUi::chooseFolder(const FolderPrompt& prompt, std::function<void(std::string)> done) {
  // The window is shown first, so the chooser has a visible parent to sit over.
  showWindow();
  GtkWidget* d = gtk_file_chooser_dialog_new(kAppName, window_ ? GTK_WINDOW(window_) : nullptr,
                                             GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Cancel", GTK_RESPONSE_CANCEL,
                                             prompt.prompt.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), FALSE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(d), TRUE);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(d), FALSE);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  GtkWidget* message = gtk_label_new(prompt.message.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
  gtk_file_chooser_set_extra_widget(GTK_FILE_CHOOSER(d), message);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  auto* answer = new Answer<std::string>{std::move(done), 0};
  g_signal_connect_data(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                          auto* a = static_cast<Answer<std::string>*>(data);
                          // Cancel, a dismissed dialog or no filename all report an empty path.
                          std::string path;
                          if (response == GTK_RESPONSE_ACCEPT) {
                            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                              path = name;
                              g_free(name);
                            }
                          }
                          Once<void(std::string)> call = std::move(a->done);
                          gtk_widget_destroy(GTK_WIDGET(dialog));
                          call(std::move(path));
                        }),
                        answer, &Answer<std::string>::free, static_cast<GConnectFlags>(0));
  gtk_widget_show_all(d);
  gtk_window_present(GTK_WINDOW(d));
}

bool GtkUi::saveSnapshot(const std::string& path, std::string& error) {
  if (!window_) {
    error = "there is no window";
    return false;
  }
  if (path.empty()) {
    error = "the path is empty";
    return false;
  }
  // The contents may have changed in this very turn: lay the window out now
  // for its natural size rather than wait for the next frame.
  GtkRequisition natural;
  // The window is laid out at its natural size right now, so the picture matches the contents set
  // in this turn.
  gtk_widget_get_preferred_size(window_, nullptr, &natural);
  GtkAllocation box{0, 0, natural.width, natural.height};
  gtk_widget_size_allocate(window_, &box);

  // An ARGB surface starts transparent; painting the style background first gives the picture the
  // window's own backdrop.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, box.width, box.height);
  cairo_t* cr = cairo_create(surface);
  gtk_render_background(gtk_widget_get_style_context(window_), cr, 0, 0, box.width, box.height);
  gtk_widget_draw(window_, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);

  // Written beside the target and renamed over it, so a reader sees either no
  // picture or a whole one.
  std::string temp = path + ".XXXXXX";
  // mkostemp replaces the Xs with a unique name and opens the file; O_CLOEXEC keeps the descriptor
  // out of child processes.
  PngOut out{::mkostemp(temp.data(), O_CLOEXEC)};
  bool ok = out.fd >= 0;
  if (!ok) {
    error = failedTo("cannot create a file beside it", errno);
  } else {
    // The first step that fails gives the reason (its errno, read once the
    // call passed in has returned); the descriptor is closed and the
    // temporary file removed whatever happened.
    auto step = [&](bool done, const char* what) {
      if (!done && ok) {
        ok = false;
        error = failedTo(what, errno);
      }
    };
    // mkostemp creates the file readable only by its owner; 0644 makes the renamed picture
    // readable like an ordinary file.
    step(::fchmod(out.fd, 0644) == 0, "cannot set its permissions");
    if (ok) {
      const cairo_status_t written = cairo_surface_write_to_png_stream(surface, pngChunk, &out);
      if (written != CAIRO_STATUS_SUCCESS) {
        ok = false;
        // out.error is the errno of a write that failed in pngChunk; any other failure is cairo's
        // own, given by its status text.
        error = out.error != 0 ? failedTo("cannot write the picture", out.error)
                               : std::string("cannot make the picture: ") + cairo_status_to_string(written);
      }
    }
    // fsync and close run even after an earlier failure; step records only the first reason. Data
    // is on disk before the rename makes the name point at it.
    step(::fsync(out.fd) == 0, "cannot write the picture");
    step(::close(out.fd) == 0, "cannot write the picture");
    // The rename happens only after every earlier step succeeded, so a failed picture never
    // replaces the target.
    if (ok) step(::rename(temp.c_str(), path.c_str()) == 0, "cannot put the picture in place");
    // On any failure the temporary file is removed; the target keeps whatever it held before.
    if (!ok) ::unlink(temp.c_str());
  }
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace bridge
