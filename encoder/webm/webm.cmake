# Writing WebM (the muxer of the WebCodecs engine) and reading it (the frame
# counter on the output).
add_library(webm_muxer ${CMAKE_CURRENT_LIST_DIR}/av1.cc
            ${CMAKE_CURRENT_LIST_DIR}/colour.cc
            ${CMAKE_CURRENT_LIST_DIR}/ebml.cc
            ${CMAKE_CURRENT_LIST_DIR}/muxer.cc
            ${CMAKE_CURRENT_LIST_DIR}/segment_order.cc)
target_link_libraries(webm_muxer PUBLIC task)
oxl_test(webm_muxer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/muxer_test.cc
         ${CMAKE_CURRENT_LIST_DIR}/colour_test.cc LIBS webm_muxer webm_frames
         LABELS unit)
oxl_test(segment_order_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/segment_order_test.cc
         LIBS webm_muxer LABELS unit)

add_library(webm_frames ${CMAKE_CURRENT_LIST_DIR}/webm_frames.cc)

# The browser recorder's stream made seekable on its way into a file.
add_library(seekable_recording ${CMAKE_CURRENT_LIST_DIR}/seekable_recording.cc)
target_link_libraries(seekable_recording PUBLIC webm_frames webm_muxer)
oxl_test(seekable_recording_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/seekable_recording_test.cc
         LIBS seekable_recording LABELS unit)
if(TARGET seekable_recording_test)
  target_compile_definitions(seekable_recording_test PRIVATE
    OXL_TESTDATA="${CMAKE_SOURCE_DIR}/encoder/testdata")
endif()
oxl_test(webm_frames_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/webm_frames_test.cc
         LIBS webm_frames LABELS unit)
if(TARGET webm_frames_test)
  target_compile_definitions(webm_frames_test PRIVATE
    OXL_TESTDATA="${CMAKE_SOURCE_DIR}/encoder/testdata")
endif()
oxl_test(muxer_consumer_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/muxer_consumer_test.cc
         LIBS webm_muxer LABELS unit)
if(TARGET muxer_consumer_test)
  target_compile_definitions(muxer_consumer_test PRIVATE
    OXL_TESTDATA="${CMAKE_SOURCE_DIR}/encoder/testdata")
endif()
