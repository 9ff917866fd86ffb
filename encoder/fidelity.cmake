# Every frame fed comes out, in order, from the built oxl-encoder with the
# real browser: bursts, the browser's start, the profile lock, long inputs.
oxl_test(fidelity_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fidelity_test.cc
         LIBS e2e_support LABELS e2e TIMEOUT 900)
if(TARGET fidelity_test)
  add_dependencies(fidelity_test oxl-encoder)
endif()
