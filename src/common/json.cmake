# The strict JSON reader and the exact JSON writers.
add_library(velkor_json
  ${CMAKE_CURRENT_LIST_DIR}/json_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_writer.cpp
)
target_include_directories(velkor_json PUBLIC ${VELKOR_ROOT}/src)
target_link_libraries(velkor_json PUBLIC velkor_common)
