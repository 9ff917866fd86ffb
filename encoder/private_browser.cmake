# What a run's private browser offers other local users: nothing to reach.
oxl_test(private_browser_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/private_browser_test.cc
         LIBS e2e_support LABELS e2e TIMEOUT 600)
if(TARGET private_browser_test)
  add_dependencies(private_browser_test oxl-encoder)
endif()
