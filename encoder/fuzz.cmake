# libFuzzer targets (clang): configure with -DOXL_BUILD_FUZZ=ON; scripts/fuzz.sh
# builds and runs them. Defined at the end of this directory, once the
# libraries of the later fragments exist.
function(oxl_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  # The seeds, crashes found earlier among them, run once each as a test.
  string(REGEX REPLACE "_fuzz$" "" corpus ${name})
  file(GLOB seeds CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/encoder/testdata/fuzz/${corpus}/*)
  if(OXL_BUILD_TESTS AND seeds)
    add_test(NAME ${name}_seeds COMMAND ${name} ${seeds})
    set_tests_properties(${name}_seeds PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endfunction()

function(oxl_fuzz_targets)
  oxl_fuzz(png_split_fuzz SOURCES input/png_split_fuzz.cc LIBS splitter)
  # The reader's own source, so that libFuzzer sees its coverage.
  oxl_fuzz(wav_reader_fuzz SOURCES audio/wav_reader_fuzz.cc audio/wav_reader.cc
           LIBS splitter)
  # The counter's own source, so that libFuzzer sees its coverage.
  oxl_fuzz(webm_frames_fuzz SOURCES webm/webm_frames_fuzz.cc webm/webm_frames.cc)
  oxl_fuzz(receiver_fuzz SOURCES recorder/receiver_fuzz.cc recorder/receiver.cc page/base64.cc
           page/output_spool.cc
           LIBS task nlohmann_json::nlohmann_json)
  if(TARGET webm_muxer)
    # The walker's own source, so that libFuzzer sees its coverage.
    oxl_fuzz(seekable_recording_fuzz SOURCES webm/seekable_recording_fuzz.cc
             webm/seekable_recording.cc webm/webm_frames.cc LIBS webm_muxer)
    oxl_fuzz(muxer_fuzz SOURCES webm/muxer_fuzz.cc LIBS webm_muxer)
    oxl_fuzz(av1_fuzz SOURCES webm/av1_fuzz.cc LIBS webm_muxer)
    oxl_fuzz(segment_order_fuzz SOURCES webm/segment_order_fuzz.cc
             LIBS webm_muxer)
  endif()
  if(TARGET recorder)
    oxl_fuzz(recorder_script_fuzz SOURCES recorder/recorder_script_fuzz.cc
             LIBS recorder)
  endif()
  if(TARGET brpclient)
    oxl_fuzz(conn_fuzz SOURCES
             ${CMAKE_SOURCE_DIR}/language_server/browser/browserabstractions/brp_client/conn_fuzz.cc
             LIBS brpclient)
    oxl_fuzz(json_read_fuzz SOURCES
             ${CMAKE_SOURCE_DIR}/language_server/browser/browserabstractions/brp_client/json_read_fuzz.cc
             LIBS brpclient)
    oxl_fuzz(cbor_fuzz SOURCES
             ${CMAKE_SOURCE_DIR}/language_server/browser/browserabstractions/brp_client/cbor_fuzz.cc
             LIBS brpclient)
  endif()
endfunction()

if(OXL_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OXL_BUILD_FUZZ needs clang (libFuzzer)")
  endif()
  cmake_language(DEFER CALL oxl_fuzz_targets)
endif()
