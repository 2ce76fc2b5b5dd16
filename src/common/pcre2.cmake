# The PCRE2 wrapper.
add_library(velkor_pcre2 ${CMAKE_CURRENT_LIST_DIR}/pcre2.cpp)
target_include_directories(velkor_pcre2 PUBLIC ${VELKOR_ROOT}/src)
target_link_libraries(velkor_pcre2 PUBLIC velkor_common PRIVATE PkgConfig::PCRE2)
