# The exact-frame-rate mode: its page script, messages and loop, on the
# recorder's pipeline (defined in a later fragment).
add_library(exact ${CMAKE_CURRENT_LIST_DIR}/exact/page_script.cc
            ${CMAKE_CURRENT_LIST_DIR}/exact/messages.cc
            ${CMAKE_CURRENT_LIST_DIR}/exact/exact_encoder.cc)
target_link_libraries(exact PUBLIC pipeline webm_muxer settings)
