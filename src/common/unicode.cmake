# Unicode text helpers on ICU.
add_library(velkor_unicode ${CMAKE_CURRENT_LIST_DIR}/unicode.cpp)
target_include_directories(velkor_unicode PUBLIC ${VELKOR_ROOT}/src)
target_link_libraries(velkor_unicode PUBLIC velkor_common ICU::uc ICU::i18n ICU::data)
