# The emulated reader behind USB HID: the device side of the packet link
# (portable) and, on Linux, its servers and their programs.
add_library(tolvex_emu_hid STATIC ${CMAKE_CURRENT_LIST_DIR}/hid_framing.cpp)
target_link_libraries(tolvex_emu_hid PUBLIC tolvex_emu tolvex_hid_packet)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The thread and wake-up pipe both servers wait on.
  add_library(tolvex_emu_server_thread STATIC ${CMAKE_CURRENT_LIST_DIR}/server_thread_posix.cpp)
  target_link_libraries(tolvex_emu_server_thread PUBLIC tolvex_emu Threads::Threads)

  # The emulator as a kernel HID device through /dev/uhid, for host
  # programs on a machine whose kernel has uhid.
  add_library(tolvex_emu_uhid STATIC ${CMAKE_CURRENT_LIST_DIR}/uhid_linux.cpp)
  target_link_libraries(tolvex_emu_uhid PUBLIC tolvex_emu_hid tolvex_emu_server_thread)
  tolvex_emu_executable(tolvex-emu-uhid ${CMAKE_CURRENT_LIST_DIR}/uhid_main.cpp tolvex_emu_uhid)

  # The emulator as a USB device (configfs gadget), for a machine with a USB
  # device controller such as dummy_hcd's.
  add_library(tolvex_emu_usb STATIC ${CMAKE_CURRENT_LIST_DIR}/usb_gadget_linux.cpp)
  target_link_libraries(tolvex_emu_usb PUBLIC tolvex_emu_hid tolvex_emu_server_thread)
  tolvex_emu_executable(tolvex-emu-usb ${CMAKE_CURRENT_LIST_DIR}/usb_main.cpp tolvex_emu_usb)
endif()
