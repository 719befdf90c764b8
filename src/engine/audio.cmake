# Real-time audio: binary frames, chains and slots, the real-time worker layer,
# the spectrum analyser.
list(APPEND KREVLO_ENGINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime_scheduler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime_kit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chain.cpp)
# RealtimeKit is reached over D-Bus with GLib's GDBus (gio), which the desktop
# front end's GTK brings in anyway.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KREVLO_GIO REQUIRED IMPORTED_TARGET gio-2.0)
list(APPEND KREVLO_ENGINE_DEPS krevlo_util Threads::Threads PkgConfig::KREVLO_GIO)
