# Sound beside the video (OXL_AUDIO): the built oxl-encoder with the real
# browser, its files read by ffprobe, ffmpeg, mkvinfo, mpv, GStreamer and
# the browser's <video>.
find_package(nlohmann_json 3 REQUIRED)
oxl_test(sound_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sound_test.cc
         LIBS e2e_support page nlohmann_json::nlohmann_json
         LABELS e2e TIMEOUT 900)
if(TARGET sound_test)
  add_dependencies(sound_test oxl-encoder)
endif()
