// boot: loads a firmware image into a PIC18F with a USB-CDC boot loader.
//   boot <-COMNUM> <-verbose> <bootfile>
#include "boot/BootPort.h"
#include "boot/BootTool.h"
#include "platform/ConsoleKey.h"

int main(int argc, char** argv) {
    qor::platform::ConsoleKeyMode keys;  // a single key press ends any waiting loop
    TBootSerialPort port;                // stays open until the end of the run
    TBootTool tool(port, StdConsole());
    return tool.Run(argc, argv);
}
