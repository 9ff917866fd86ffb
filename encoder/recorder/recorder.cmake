# The recorder engine: EncodeWebM's tab set-up, the page script that records
# a canvas, the frame call, the recorder loop and the chunk receiver.
find_package(nlohmann_json REQUIRED)

oxl_test(receiver_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/receiver_test.cc
         ${CMAKE_CURRENT_LIST_DIR}/receiver.cc
         ${CMAKE_CURRENT_LIST_DIR}/../page/base64.cc
         ${CMAKE_CURRENT_LIST_DIR}/../page/output_spool.cc
         LIBS task nlohmann_json::nlohmann_json LABELS unit)

# The engine needs the DevTools client and the logging library.
if(TARGET brpclient AND TARGET log)
  add_library(recorder ${CMAKE_CURRENT_LIST_DIR}/receiver.cc
              ${CMAKE_CURRENT_LIST_DIR}/recorder_script.cc
              ${CMAKE_CURRENT_LIST_DIR}/recorder.cc
              ${CMAKE_CURRENT_LIST_DIR}/frame_call.cc
              ${CMAKE_CURRENT_LIST_DIR}/encode_webm.cc)
  target_link_libraries(recorder PUBLIC task brpclient log page
                        nlohmann_json::nlohmann_json)

  oxl_test(recorder_script_test
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/recorder_script_test.cc
           LIBS recorder brp_standin LABELS unit)
  oxl_test(encode_webm_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/encode_webm_test.cc
           LIBS recorder brp_standin LABELS unit TIMEOUT 300)
endif()
