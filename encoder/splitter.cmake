add_library(splitter png_split.cc fd_wait.cc)
target_link_libraries(splitter PUBLIC task)
oxl_test(png_split_test SOURCES png_split_test.cc LIBS splitter png_fixtures
         LABELS unit)
