# Process-level faults of the built oxl-encoder: a dying browser, signals,
# closed pipes, malformed input, bad browser settings, concurrent runs.
find_package(nlohmann_json 3 REQUIRED)
oxl_test(fault_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fault_test.cc
         LIBS e2e_support png_fixtures nlohmann_json::nlohmann_json
         LABELS e2e TIMEOUT 900)
if(TARGET fault_test)
  add_dependencies(fault_test oxl-encoder)
endif()
