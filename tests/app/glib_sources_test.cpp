// Sources end when they say: a timer that does not repeat and one removed from
// inside its own callback run once and are forgotten, and clear ends them all.
#include "app/desktop/glib_sources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

namespace bridge {
namespace {

TEST(GlibSourcesTest, EndedSourcesRunNoMoreAndAreForgotten) {
  struct Case {
    const char* name;
    // Adds the sources; `readable` has a byte waiting. Each call counts in `calls`.
    void (*add)(GlibSources& sources, int readable, int& calls);
    int calls;
  };
  const Case cases[] = {
      {"timer that does not repeat",
       [](GlibSources& s, int, int& calls) {
         s.addTimer(0, false, [&s, &calls] {
           ++calls;
           EXPECT_EQ(s.size(), 0u) << "still listed inside its call";
         });
       },
       1},
      {"repeating timer removing itself",
       [](GlibSources& s, int, int& calls) {
         auto id = std::make_shared<uint64_t>();
         *id = s.addTimer(0, true, [&s, &calls, id] { ++calls, s.remove(*id); });
       },
       1},
      {"watch removing itself",
       [](GlibSources& s, int readable, int& calls) {
         s.addFd(readable, G_IO_IN, [&s, &calls](uint64_t id, GIOCondition) { ++calls, s.remove(id); });
       },
       1},
      {"cleared before the loop ran",
       [](GlibSources& s, int readable, int& calls) {
         s.addTimer(0, true, [&calls] { ++calls; });
         s.addFd(readable, G_IO_IN, [&calls](uint64_t, GIOCondition) { ++calls; });
         s.clear();
       },
       0},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    int calls = 0;
    {
      GlibSources sources;
      c.add(sources, fds[0], calls);
      // Every source above is due on the first turn and on each after it.
      for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
      EXPECT_EQ(calls, c.calls) << c.name;
      EXPECT_EQ(sources.size(), 0u) << c.name;
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace bridge
