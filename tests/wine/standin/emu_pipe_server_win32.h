// The pipe server behind the stand-in DLLs: serves the emulated device on
// the pipe of standin_device.h and takes control lines on the control pipe.
// It starts on the first enumeration (never from DllMain, where starting a
// thread or loading a library is unsafe) and runs until the process ends.
#pragma once

namespace tolvex::test::standin {

// Starts the server once; later calls only report whether it runs. After a
// true result an unconnected device pipe instance exists whenever the device
// is plugged, so a CreateFileA on its path that follows this call connects.
bool emu_server_ready();

// Whether the device is plugged (the control pipe can unplug it).
bool emu_device_plugged();

} // namespace tolvex::test::standin
