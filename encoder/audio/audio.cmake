# The sound beside the video: reading WAV into float slices for the page's
# encoder.
add_library(wav_reader ${CMAKE_CURRENT_LIST_DIR}/wav_reader.cc)
# ByteReader comes from the input side.
target_link_libraries(wav_reader PUBLIC splitter)
oxl_test(wav_reader_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wav_reader_test.cc
         LIBS wav_reader LABELS unit)
add_library(audio_source ${CMAKE_CURRENT_LIST_DIR}/audio_source.cc)
target_link_libraries(audio_source PUBLIC wav_reader)
