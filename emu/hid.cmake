# The emulated reader behind USB HID: the device side of the packet link
# (portable) and, on Linux, the server that makes it a kernel HID device
# through /dev/uhid.
add_library(tolvex_emu_hid STATIC ${CMAKE_CURRENT_LIST_DIR}/hid_framing.cpp)
target_link_libraries(tolvex_emu_hid PUBLIC tolvex_emu)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_library(tolvex_emu_uhid STATIC ${CMAKE_CURRENT_LIST_DIR}/uhid_linux.cpp)
  target_link_libraries(tolvex_emu_uhid PUBLIC tolvex_emu_hid Threads::Threads)
endif()
