# The WebCodecs engine: the page (its scripts embedded from page/), the
# page's messages, the frame store and server, the muxing task, the page
# session, the quiet-page watch and the run, on the shared page layer and
# the muxer.
set(page_dir ${CMAKE_CURRENT_LIST_DIR}/page)
file(STRINGS ${page_dir}/files.txt page_lines REGEX "^[^#].*\\.js$")
set(page_scripts "")
foreach(f ${page_lines})
  list(APPEND page_scripts ${page_dir}/${f})
endforeach()
set(page_files_cc ${CMAKE_CURRENT_BINARY_DIR}/webcodecs_page_files.cc)
add_custom_command(
  OUTPUT ${page_files_cc}
  COMMAND ${CMAKE_COMMAND} -DLIST=${page_dir}/files.txt -DOUT=${page_files_cc}
          -P ${CMAKE_SOURCE_DIR}/scripts/embed_page.cmake
  DEPENDS ${page_dir}/files.txt ${page_scripts}
          ${CMAKE_SOURCE_DIR}/scripts/embed_page.cmake
  COMMENT "Embedding the WebCodecs page's scripts")

add_library(webcodecs ${CMAKE_CURRENT_LIST_DIR}/page_script.cc ${page_files_cc}
            ${CMAKE_CURRENT_LIST_DIR}/messages.cc
            ${CMAKE_CURRENT_LIST_DIR}/frame_store.cc
            ${CMAKE_CURRENT_LIST_DIR}/frame_server.cc
            ${CMAKE_CURRENT_LIST_DIR}/audio_feed.cc
            ${CMAKE_CURRENT_LIST_DIR}/outputs.cc
            ${CMAKE_CURRENT_LIST_DIR}/failure.cc
            ${CMAKE_CURRENT_LIST_DIR}/mux_task.cc
            ${CMAKE_CURRENT_LIST_DIR}/member.cc
            ${CMAKE_CURRENT_LIST_DIR}/page_session.cc
            ${CMAKE_CURRENT_LIST_DIR}/quiet_watch.cc
            ${CMAKE_CURRENT_LIST_DIR}/png_alpha.cc
            ${CMAKE_CURRENT_LIST_DIR}/pool.cc
            ${CMAKE_CURRENT_LIST_DIR}/engine.cc
            ${CMAKE_CURRENT_LIST_DIR}/encode_webcodecs.cc)
target_link_libraries(webcodecs PUBLIC page read_ahead log webm_muxer settings
                      audio_source
                      nlohmann_json::nlohmann_json)

# Runs the built oxl-encoder with this engine against the real browser.
oxl_test(webcodecs_e2e_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/webcodecs_e2e_test.cc
         LIBS e2e_support webm_muxer png_fixtures brp_standin
         LABELS e2e TIMEOUT 900)
if(TARGET webcodecs_e2e_test)
  add_dependencies(webcodecs_e2e_test oxl-encoder)
endif()

oxl_test(webcodecs_messages_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/messages_test.cc
         LIBS webcodecs LABELS unit)
oxl_test(frame_store_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_store_test.cc
         LIBS webcodecs LABELS unit)
oxl_test(frame_server_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_server_test.cc
         LIBS webcodecs LABELS unit)
oxl_test(audio_feed_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_feed_test.cc
         LIBS webcodecs LABELS unit)
oxl_test(mux_task_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/mux_task_test.cc
         LIBS webcodecs LABELS unit)
oxl_test(member_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/member_test.cc
         LIBS webcodecs LABELS unit)
oxl_test(png_alpha_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/png_alpha_test.cc
         LIBS webcodecs png_fixtures LABELS unit)

# The page's scripts with Node's own test runner, on small fakes of the
# browser: the same files the build embeds.
if(OXL_BUILD_TESTS)
  find_program(OXL_NODE NAMES node nodejs REQUIRED)
  file(GLOB page_tests CONFIGURE_DEPENDS ${page_dir}/*_test.js)
  add_test(NAME webcodecs_page_js COMMAND ${OXL_NODE} --test ${page_tests})
  set_tests_properties(webcodecs_page_js PROPERTIES LABELS unit TIMEOUT 120)
endif()
