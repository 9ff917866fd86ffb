find_package(nlohmann_json REQUIRED)

oxl_test(receiver_test SOURCES receiver_test.cc receiver.cc
         ${CMAKE_CURRENT_LIST_DIR}/page/base64.cc
         LIBS task nlohmann_json::nlohmann_json LABELS unit)

# The pipeline needs the DevTools client and the logging library.
if(TARGET brpclient AND TARGET log)
  add_library(pipeline receiver.cc recorder_script.cc recorder.cc
              encode_webm.cc)
  target_link_libraries(pipeline PUBLIC task brpclient log page
                        nlohmann_json::nlohmann_json)

  oxl_test(recorder_script_test SOURCES recorder_script_test.cc
           LIBS pipeline brp_standin LABELS unit)
  oxl_test(encode_webm_test SOURCES encode_webm_test.cc
           LIBS pipeline brp_standin LABELS unit TIMEOUT 300)
  # Runs the built oxl-encoder, and the pipeline in-process, against the
  # real browser.
  oxl_test(e2e_test SOURCES e2e_test.cc
           LIBS pipeline launcher e2e_support nlohmann_json::nlohmann_json
           LABELS e2e TIMEOUT 600)
endif()
