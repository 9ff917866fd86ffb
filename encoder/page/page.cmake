# What both engines do with a hidden tab: its address and connection, the
# limits and teardown they share, base64, the binding-event reader, the
# output spool.
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(nlohmann_json 3 REQUIRED)
add_library(page ${CMAKE_CURRENT_LIST_DIR}/pageaddr.cc
            ${CMAKE_CURRENT_LIST_DIR}/tab.cc
            ${CMAKE_CURRENT_LIST_DIR}/binding_reader.cc
            ${CMAKE_CURRENT_LIST_DIR}/output_spool.cc
            ${CMAKE_CURRENT_LIST_DIR}/base64.cc)
target_link_libraries(page PUBLIC brpclient task splitter
                      PRIVATE Boost::headers Boost::url)

oxl_test(base64_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/base64_test.cc
         ${CMAKE_CURRENT_LIST_DIR}/base64.cc LIBS task LABELS unit)
oxl_test(binding_reader_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/binding_reader_test.cc
         LIBS page LABELS unit)
oxl_test(output_spool_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/output_spool_test.cc
         LIBS page LABELS unit)
oxl_test(pageaddr_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pageaddr_test.cc
  LIBS page brpclient
  LABELS browser TIMEOUT 600)
