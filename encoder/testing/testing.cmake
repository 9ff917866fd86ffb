# Process, browser and media helpers shared by the tests that run the built
# encoder against the real browser, and the isolated browsers and relays of
# the tests that spread an encode over several.
if(OXL_BUILD_TESTS AND OXL_BUILD_BROWSER_TESTS)
  find_package(Boost 1.81 REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  add_library(e2e_support STATIC ${CMAKE_CURRENT_LIST_DIR}/e2e_support.cc
                                 ${CMAKE_CURRENT_LIST_DIR}/pool_support.cc)
  target_link_libraries(e2e_support
                        PUBLIC nlohmann_json::nlohmann_json Threads::Threads
                               GTest::gtest
                        PRIVATE Boost::headers page)
endif()

# Hand-made PNG bytes for the splitter, run and fault tests; the unit tests
# need them in every tree that builds tests.
if(OXL_BUILD_TESTS)
  add_library(png_fixtures STATIC ${CMAKE_CURRENT_LIST_DIR}/png_fixtures.cc)
endif()
