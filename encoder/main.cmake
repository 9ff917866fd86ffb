add_library(run run.cc)
target_link_libraries(run PUBLIC splitter task)

add_executable(oxl-encoder main.cc)
target_link_libraries(oxl-encoder PRIVATE run pipeline exact settings launcher brpclient log)
install(TARGETS oxl-encoder RUNTIME DESTINATION bin)

oxl_test(run_test SOURCES run_test.cc LIBS run LABELS unit)
