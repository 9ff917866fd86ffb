# Files from the recorder's mode seek: the built oxl-encoder with the real
# browser, its files read by ffprobe, mkvinfo, mkvmerge, mpv, GStreamer and
# the browser's <video>.
find_package(nlohmann_json 3 REQUIRED)
oxl_test(seekable_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/seekable_test.cc
         LIBS e2e_support nlohmann_json::nlohmann_json
         LABELS e2e TIMEOUT 600)
if(TARGET seekable_test)
  add_dependencies(seekable_test oxl-encoder)
endif()
