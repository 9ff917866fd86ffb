# The exact-frame-rate mode: its page script, messages and loop, on the
# recorder's pipeline (defined in a later fragment).
add_library(exact ${CMAKE_CURRENT_LIST_DIR}/exact/page_script.cc
            ${CMAKE_CURRENT_LIST_DIR}/exact/messages.cc
            ${CMAKE_CURRENT_LIST_DIR}/exact/exact_encoder.cc)
target_link_libraries(exact PUBLIC pipeline webm_muxer settings)

# Runs the built oxl-encoder in this mode against the real browser.
if(TARGET e2e_support)
  oxl_test(exact_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/exact/exact_e2e_test.cc
           LIBS e2e_support webm_muxer LABELS e2e TIMEOUT 600)
  add_dependencies(exact_e2e_test oxl-encoder)
endif()

oxl_test(exact_messages_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/exact/messages_test.cc
         LIBS exact LABELS unit)
