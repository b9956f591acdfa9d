#include "transport/usb_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "transport/link.h"

namespace kelpo_schema::transport {
namespace {

constexpr char kAndroidState[] = "/sys/class/android_usb/android0/state";
constexpr char kControllerClass[] = "/sys/class/udc";
constexpr size_t kStateFileBytes = 63;

// One state file by the rule; "" when unreadable. Opened non-blocking, so
// that a FIFO standing where a state file should be is no state rather than
// a wait for a writer.
std::string ReadStateFile(const std::string& path) {
  const UniqueFd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return "";
  char buf[kStateFileBytes];
  ssize_t n;
  do {
    n = read(file.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return "";
  std::string state(buf, static_cast<size_t>(n));
  while (!state.empty() && (state.back() == ' ' || state.back() == '\n')) state.pop_back();
  for (char& c : state) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return state;
}

}  // namespace

std::string ReadControllerUsbState(const std::string& udc, const std::string& root) {
  return ReadStateFile(root + kControllerClass + "/" + udc + "/state");
}

UsbState ReadFollowedUsbState(const std::string& root) {
  std::string state = ReadStateFile(root + kAndroidState);
  if (!state.empty()) return {"android0", state};
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir((root + kControllerClass).c_str()), closedir);
  if (!dir) return {};
  while (const dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    state = ReadControllerUsbState(entry->d_name, root);
    if (!state.empty()) return {entry->d_name, state};
  }
  return {};
}

}  // namespace kelpo_schema::transport
