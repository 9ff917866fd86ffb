# The input side: the PNG splitter and header check, the waits on
# non-blocking standard streams, the frame record.
add_library(splitter ${CMAKE_CURRENT_LIST_DIR}/png_split.cc
            ${CMAKE_CURRENT_LIST_DIR}/fd_wait.cc)
target_link_libraries(splitter PUBLIC task)
oxl_test(png_split_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/png_split_test.cc
         LIBS splitter png_fixtures LABELS unit)

# Reading on ahead of the browser, for arrival times, within the run's byte
# budget.
add_library(read_ahead ${CMAKE_CURRENT_LIST_DIR}/read_ahead.cc
            ${CMAKE_CURRENT_LIST_DIR}/byte_budget.cc)
target_link_libraries(read_ahead PUBLIC task splitter PRIVATE log)
oxl_test(read_ahead_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/read_ahead_test.cc
         LIBS read_ahead LABELS unit)
