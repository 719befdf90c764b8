/*
 * Stands in for the editor windows of a test process: the constructor installs the object through
 * setEditorWindows and the destructor removes it again. Each opened window is a record owned by
 * windows_, and the handle given to the plug-in is that record's address, which find turns back
 * into the record by scanning the list. Calls from the plug-in check that the window is still open
 * and record what they ask, while userClose and userResize let the test act as the user. Timers
 * and fds are kept in sources under ids that only grow. Generic views share their record with the
 * test, so it outlives the view.
 */
#include "support/fake_editor_windows.h"

#include <gtest/gtest.h>

namespace bridge::test {

// The handles given out are our records, seen through the opaque type.
static ClapWindow* handleOf(FakeEditorWindows::Window* w) { return reinterpret_cast<ClapWindow*>(w); }

FakeEditorWindows::FakeEditorWindows() { setEditorWindows(this); }

FakeEditorWindows::~FakeEditorWindows() { setEditorWindows(nullptr); }

ClapWindow* FakeEditorWindows::clapOpen(const std::string& title, int width, int height, bool resizable,
                                        std::function<bool(void*)> attach, std::function<void()> onClose,
                                        WindowResized onResize) {
  // Fails before attach is called, so no parent value is used up and nothing is recorded.
  if (failOpen) return nullptr;
  auto w = std::make_unique<Window>();
  w->title = title;
  w->width = w->nowWidth = width;
  w->height = w->nowHeight = height;
  w->resizable = resizable;
  w->parent = nextParent_++;
  // If attach refuses, the record is dropped and onClose and onResize are never kept, although
  // nextParent_ has already moved on.
  if (!attach(reinterpret_cast<void*>(w->parent))) return nullptr;
  w->onClose = std::move(onClose);
  w->onResize = std::move(onResize);
  windows_.push_back(std::move(w));
  return handleOf(windows_.back().get());
}

FakeEditorWindows::Window* FakeEditorWindows::find(ClapWindow* window) const {
  for (const auto& w : windows_)
    if (handleOf(w.get()) == window) return w.get();
  return nullptr;
}

void FakeEditorWindows::clapResize(ClapWindow* window, int width, int height) {
  Window* w = find(window);
  // ASSERT_TRUE returns from this void function when it fails, so the lines below never touch a
  // null record.
  ASSERT_TRUE(w && w->open) << "resize of a window that is not open";
  w->resizes.emplace_back(width, height);
  w->nowWidth = width;
  w->nowHeight = height;
}

void FakeEditorWindows::clapFocus(ClapWindow* window) {
  Window* w = find(window);
  ASSERT_TRUE(w && w->open) << "focus of a window that is not open";
  ++w->focusCalls;
}

void FakeEditorWindows::clapClose(ClapWindow* window) {
  Window* w = find(window);
  ASSERT_TRUE(w && w->open) << "close of a window that is not open";
  w->open = false;
  // Only this path sets closedByCaller; userClose leaves it false and runs onClose instead.
  w->closedByCaller = true;
  w->onClose.reset();  // destroyed without being called
}

void FakeEditorWindows::userClose(ClapWindow* window) {
  Window* w = find(window);
  ASSERT_TRUE(w && w->open) << "user close of a window that is not open";
  w->open = false;
  w->onClose();
}

void FakeEditorWindows::userResize(ClapWindow* window, int width, int height) {
  Window* w = find(window);
  ASSERT_TRUE(w && w->open) << "user resize of a window that is not open";
  // A 400x300 window dragged to 400x300 reports nothing, and neither does a window that cannot be
  // resized. In both cases nowWidth and nowHeight keep their values.
  if (!w->resizable || (width == w->nowWidth && height == w->nowHeight)) return;
  w->nowWidth = width;
  w->nowHeight = height;
  if (w->onResize) w->onResize(width, height);
}

uint64_t FakeEditorWindows::addTimer(uint32_t periodMs, std::function<void()> fire) {
  Source s;
  s.periodMs = periodMs;
  s.fire = std::move(fire);
  // Ids start at 1 and are never handed out twice, so a removed id cannot match a newer source.
  sources[nextSource_] = std::move(s);
  return nextSource_++;
}

uint64_t FakeEditorWindows::addFd(int fd, uint32_t flags, std::function<void(uint32_t)> ready) {
  Source s;
  s.fd = fd;
  s.flags = flags;
  s.ready = std::move(ready);
  sources[nextSource_] = std::move(s);
  return nextSource_++;
}

void FakeEditorWindows::remove(uint64_t id) {
  // A second removal of the same id erases 0 entries and fails this expectation without stopping
  // the test.
  EXPECT_EQ(sources.erase(id), 1u) << "removal of a source that is not registered";
}

namespace {

class FakeGenericView final : public GenericView {
 public:
  explicit FakeGenericView(std::shared_ptr<FakeEditorWindows::Generic> record) : record_(std::move(record)) {}
  // The test holds the same record, so it can see the owner destroy the view.
  ~FakeGenericView() override { record_->gone = true; }
  bool attach(void* parent) override {
    record_->parent = reinterpret_cast<uintptr_t>(parent);
    return true;
  }
  void update(int row, float value, const std::string& text) override {
    record_->updates.push_back(row);
    // An out-of-range row is still logged in updates, but rows is left unchanged.
    if (row < 0 || static_cast<size_t>(row) >= record_->rows.size()) return;
    record_->rows[static_cast<size_t>(row)].value = value;
    record_->rows[static_cast<size_t>(row)].text = text;
  }

 private:
  std::shared_ptr<FakeEditorWindows::Generic> record_;
};

}  // namespace

std::unique_ptr<GenericView> FakeEditorWindows::genericView(std::vector<GenericViewRow> rows, GenericViewSet set) {
  // With genericViews off, nothing is recorded and the caller gets null.
  if (!genericViews) return nullptr;
  auto record = std::make_shared<Generic>();
  record->rows = std::move(rows);
  record->set = std::move(set);
  generics.push_back(record);
  return std::make_unique<FakeGenericView>(std::move(record));
}

// Counts only the windows that are still open, while opened() counts every window ever made.
size_t FakeEditorWindows::openNow() const {
  size_t n = 0;
  for (const auto& w : windows_) n += w->open ? 1 : 0;
  return n;
}

}  // namespace bridge::test
