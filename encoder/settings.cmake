# OXL_FRAME_RATE and OXL_BITRATE.
add_library(settings ${CMAKE_CURRENT_LIST_DIR}/settings.cc)
target_link_libraries(settings PUBLIC task strings)
oxl_test(settings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cc
         LIBS settings LABELS unit)
