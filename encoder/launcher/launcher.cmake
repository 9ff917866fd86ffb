# The private browser launcher.
add_library(launcher ${CMAKE_CURRENT_LIST_DIR}/launcher.cc
            ${CMAKE_CURRENT_LIST_DIR}/launcher_files.cc
            ${CMAKE_CURRENT_LIST_DIR}/launcher_process.cc)
target_link_libraries(launcher PUBLIC task brpclient)

oxl_test(launcher_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_test.cc
         LIBS launcher task LABELS unit TIMEOUT 120)
# Starts the installed browser.
oxl_test(launcher_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_e2e_test.cc
         LIBS launcher e2e_support LABELS e2e TIMEOUT 300)
