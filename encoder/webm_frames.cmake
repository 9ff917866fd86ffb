add_library(webm_frames webm_frames.cc)
oxl_test(webm_frames_test SOURCES webm_frames_test.cc LIBS webm_frames LABELS unit)
if(TARGET webm_frames_test)
  target_compile_definitions(webm_frames_test PRIVATE
    OXL_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
endif()
