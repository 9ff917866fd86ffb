# libFuzzer targets (clang): configure with -DOXL_BUILD_FUZZ=ON.
if(OXL_BUILD_FUZZ)
  add_executable(png_split_fuzz png_split_fuzz.cc)
  target_compile_options(png_split_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(png_split_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(png_split_fuzz PRIVATE splitter)
endif()
