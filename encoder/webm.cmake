# The WebM muxer of the exact-frame-rate mode.
add_library(webm_muxer ${CMAKE_CURRENT_LIST_DIR}/webm/colour.cc
            ${CMAKE_CURRENT_LIST_DIR}/webm/ebml.cc
            ${CMAKE_CURRENT_LIST_DIR}/webm/muxer.cc
            ${CMAKE_CURRENT_LIST_DIR}/webm/segment_order.cc)
target_link_libraries(webm_muxer PUBLIC task)
oxl_test(webm_muxer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/webm/muxer_test.cc
         ${CMAKE_CURRENT_LIST_DIR}/webm/colour_test.cc LIBS webm_muxer
         LABELS unit)
oxl_test(segment_order_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/webm/segment_order_test.cc
         LIBS webm_muxer LABELS unit)
