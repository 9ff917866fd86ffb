# The WebCodecs engine: its page script, the page's messages, the tab's
# set-up and its loop, on the shared page layer and the muxer.
add_library(webcodecs ${CMAKE_CURRENT_LIST_DIR}/page_script.cc
            ${CMAKE_CURRENT_LIST_DIR}/messages.cc
            ${CMAKE_CURRENT_LIST_DIR}/frame_store.cc
            ${CMAKE_CURRENT_LIST_DIR}/png_alpha.cc
            ${CMAKE_CURRENT_LIST_DIR}/encode_webcodecs.cc)
target_link_libraries(webcodecs PUBLIC page read_ahead log webm_muxer settings
                      nlohmann_json::nlohmann_json)

# Runs the built oxl-encoder with this engine against the real browser.
oxl_test(webcodecs_e2e_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/webcodecs_e2e_test.cc
         LIBS e2e_support webm_muxer LABELS e2e TIMEOUT 600)
if(TARGET webcodecs_e2e_test)
  add_dependencies(webcodecs_e2e_test oxl-encoder)
endif()

oxl_test(webcodecs_messages_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/messages_test.cc
         LIBS webcodecs LABELS unit)
oxl_test(frame_store_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_store_test.cc
         LIBS webcodecs LABELS unit)
oxl_test(png_alpha_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/png_alpha_test.cc
         LIBS webcodecs png_fixtures LABELS unit)
