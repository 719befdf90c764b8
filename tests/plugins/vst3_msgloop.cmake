# A VST3 test effect whose messages run on its factory's host run loop, or on
# an open view's (see vst3_msgloop.cpp).
krevlo_vst3_plugin(vst3_msgloop SOURCES ${CMAKE_CURRENT_LIST_DIR}/vst3_msgloop.cpp KIT)
target_include_directories(vst3_msgloop_vst3 PRIVATE ${PROJECT_SOURCE_DIR}/tests)
find_package(Threads REQUIRED)
target_link_libraries(vst3_msgloop_vst3 PRIVATE Threads::Threads)
