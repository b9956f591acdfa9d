// Prints what the serial endpoint's USB probe reads on this machine.
#include <cstdio>

#include "transport/serial.h"

int main() {
  std::printf("%s\n", kelpo_schema::transport::SerialEndpoint::ReadUsbState().c_str());
  return 0;
}
