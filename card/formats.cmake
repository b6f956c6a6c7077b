# Track formats found from raw bits, and the ID-card field layouts: portable
# code without an OS header, so that tests and fuzzers build it alone.
add_library(tolvex_card_formats OBJECT ${CMAKE_CURRENT_LIST_DIR}/format_detect.cpp)
target_link_libraries(tolvex_card_formats PUBLIC tolvex_options)
