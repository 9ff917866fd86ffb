# Tab addresses and holders on them.
find_package(Boost 1.81 REQUIRED COMPONENTS url)
add_library(pageaddr ${CMAKE_CURRENT_LIST_DIR}/pageaddr.cc)
target_link_libraries(pageaddr PUBLIC brpclient task PRIVATE Boost::headers Boost::url)

oxl_test(pageaddr_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pageaddr_test.cc
  LIBS pageaddr brpclient
  LABELS browser TIMEOUT 600)
