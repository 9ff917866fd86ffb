add_library(run run.cc)
target_link_libraries(run PUBLIC splitter read_ahead task webm_frames
                      seekable_recording PRIVATE log progress)

# The status line on standard error.
add_library(progress progress.cc)
target_link_libraries(progress PUBLIC task PRIVATE log)
oxl_test(progress_test SOURCES progress_test.cc LIBS progress LABELS unit)

add_executable(oxl-encoder main.cc)
target_link_libraries(oxl-encoder PRIVATE run recorder webcodecs settings launcher brpclient log progress)
# The version is defined once, by project() at the top.
target_compile_definitions(oxl-encoder PRIVATE OXL_VERSION="${PROJECT_VERSION}")
include(GNUInstallDirs)
install(TARGETS oxl-encoder RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/doc/oxl-encoder.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

oxl_test(run_test SOURCES run_test.cc LIBS run png_fixtures LABELS unit)

# The built oxl-encoder's arguments, and its man page beside --help.
oxl_test(cli_test SOURCES cli_test.cc LABELS unit TIMEOUT 120)
if(TARGET cli_test)
  add_dependencies(cli_test oxl-encoder)
  target_compile_definitions(cli_test PRIVATE
    OXL_VERSION="${PROJECT_VERSION}"
    OXL_MAN_PAGE="${CMAKE_SOURCE_DIR}/doc/oxl-encoder.1")
endif()

# Runs the built oxl-encoder, and the recorder engine in-process, against the
# real browser.
if(TARGET brpclient AND TARGET log)
  find_package(nlohmann_json 3 REQUIRED)
  oxl_test(e2e_test SOURCES e2e_test.cc
           LIBS recorder launcher e2e_support nlohmann_json::nlohmann_json
           LABELS e2e TIMEOUT 600)
endif()
