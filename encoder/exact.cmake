# The exact-frame-rate mode: its page script, messages and loop, on the
# shared page layer.
add_library(exact ${CMAKE_CURRENT_LIST_DIR}/exact/page_script.cc
            ${CMAKE_CURRENT_LIST_DIR}/exact/messages.cc
            ${CMAKE_CURRENT_LIST_DIR}/exact/exact_encoder.cc)
target_link_libraries(exact PUBLIC page log webm_muxer settings nlohmann_json::nlohmann_json)

# Runs the built oxl-encoder in this mode against the real browser.
oxl_test(exact_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/exact/exact_e2e_test.cc
         LIBS e2e_support webm_muxer LABELS e2e TIMEOUT 600)
if(TARGET exact_e2e_test)
  add_dependencies(exact_e2e_test oxl-encoder)
endif()

oxl_test(exact_messages_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/exact/messages_test.cc
         LIBS exact LABELS unit)
