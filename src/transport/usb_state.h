// The USB state of the device side (a gadget), from Linux sysfs, by the one
// rule that the Reader's watchdog follows and that `creader list` shows.
//
// A state file is read as its first 63 bytes, trailing spaces and newlines
// removed (nothing else), ASCII a-z upper-cased; an unreadable or blank file
// is no state (""). The followed state is the android gadget's
// (/sys/class/android_usb/android0/state) if it has one, else the first
// device controller under /sys/class/udc, in the order the directory lists
// them (not sorted), names beginning with "." skipped, that has one.
//
// Every path is taken below `root` ("" for the real sysfs), so that a test
// can stand a tree in for it. Nothing here keeps state; any thread.
#ifndef KELPO_TRANSPORT_USB_STATE_H_
#define KELPO_TRANSPORT_USB_STATE_H_

#include <string>

namespace kelpo_schema::transport {

struct UsbState {
  std::string source;  // "android0", a device controller's name, or "" when none
  std::string state;   // "" when none
};

// The state the watchdog follows, and where it was read.
UsbState ReadFollowedUsbState(const std::string& root = "");

// The state of the device controller named `udc`; "" when none.
std::string ReadControllerUsbState(const std::string& udc, const std::string& root = "");

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_USB_STATE_H_
