# Real-time audio: frames, spectrum, the real-time layer and chains. Chains run
# worker threads.
krevlo_test(engine_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/spectrum_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/realtime_thread_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chain_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chain_levels_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chain_late_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chain_bounds_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chain_quiet_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chain_failures_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chain_install_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chain_turns_test.cpp
  DEPS krevlo_engine
  LABELS threaded)

# RealtimeKit against a stand-in service (python3-dbus) on a private bus. Not
# "threaded": the only threads besides the caller are GDBus's own, and GLib's
# futex locks are invisible to ThreadSanitizer, which then reports GLib's
# internals. RealtimeThread's use of it is under ThreadSanitizer in
# engine_tests, with the recording fake.
krevlo_test(realtime_kit_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/realtime_kit_test.cpp
  DEPS krevlo_engine)
target_compile_definitions(realtime_kit_tests PRIVATE KREVLO_ENGINE_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}")

# Allocation counts need the counting operator new, which must stay out of every
# other binary. The server is there for the connection thread's count.
krevlo_test(engine_alloc_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/audio_alloc_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/counting_new.cpp
    ${PROJECT_SOURCE_DIR}/tests/server/ws_test_client.cpp
  DEPS krevlo_engine krevlo_server
  LABELS threaded)

# The kernel's real-time limit reached in child processes. Not "threaded": see
# the file's head.
krevlo_test(realtime_limit_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/realtime_limit_test.cpp
  DEPS krevlo_engine)
