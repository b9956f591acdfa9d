/*
 * Builds small sysfs look-alikes in a temporary directory and passes that directory as `root` to
 * the two reading functions. A table covers trimming, upper-casing, the length limit and the
 * fallback from the android gadget to the controllers. The last test first records how the
 * directory is really listed, then places states so that a sorted walk would give a different
 * answer.
 */
#include "transport/usb_state.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace kelpo_schema::transport {
namespace {

namespace fs = std::filesystem;

// The leading slash matters: the path is appended to the root as plain text, here and in the code
// under test.
constexpr char kAndroid[] = "/sys/class/android_usb/android0/state";

std::string Udc(const std::string& name) { return "/sys/class/udc/" + name + "/state"; }

// A sysfs tree below a temporary root: each file's text, or none for a
// directory.
void Stand(const std::string& root, const std::map<std::string, std::optional<std::string>>& files) {
  for (const auto& [relative, text] : files) {
    if (!text) {
      fs::create_directories(root + relative);
      continue;
    }
    // Opening a stream for writing does not create missing directories, so the parents must exist
    // first.
    fs::create_directories(fs::path(root + relative).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on file before
    // anything reads it. An existing file is replaced, which lets a later call change a state.
    std::ofstream(root + relative, std::ios::binary) << *text;
  }
}

// The rule, case by case: the tree, then the source and the state wanted.
TEST(UsbState, TheFollowedStateIsReadByTheRule) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> files;
    std::string source;
    std::string state;
  };
  // At most one controller without a leading dot has a state in each row, so no result depends on
  // listing order. Of 100 x's the first 63 are read, giving 63 X's. The two bytes before "tat-1"
  // lie outside a-z and stay as they are. A directory named "state" yields no text when read, so
  // the next controller is used.
  const std::vector<Case> cases = {
      {"no sysfs", {}, "", ""},
      {"an empty controller class", {{"/sys/class/udc/", std::nullopt}}, "", ""},
      {"upper case, trailing newline", {{kAndroid, "configured\n"}}, "android0", "CONFIGURED"},
      {"a leading space stays", {{kAndroid, " configured\n"}}, "android0", " CONFIGURED"},
      {"trailing spaces and newlines go", {{kAndroid, "not attached \n\n"}}, "android0", "NOT ATTACHED"},
      {"a trailing tab stays", {{kAndroid, "Default\t\n"}}, "android0", "DEFAULT\t"},
      {"only a-z change case", {{kAndroid, "\xc3\xa9tat-1\n"}}, "android0", "\xc3\xa9TAT-1"},
      {"63 bytes at most", {{kAndroid, std::string(100, 'x')}}, "android0", std::string(63, 'X')},
      {"blank is no state", {{kAndroid, " \n"}}, "", ""},
      {"android first", {{kAndroid, "configured\n"}, {Udc("a.0"), "suspended\n"}}, "android0", "CONFIGURED"},
      {"an empty android state falls back to the controllers",
       {{kAndroid, "\n"}, {Udc("a.0"), "suspended\n"}},
       "a.0",
       "SUSPENDED"},
      {"dot entries are skipped",
       {{Udc(".hidden"), "suspended\n"}, {Udc("dummy_udc.0"), "configured\n"}},
       "dummy_udc.0",
       "CONFIGURED"},
      {"empty and missing states are passed over",
       {{Udc("a.0"), "\n"}, {Udc("b.0"), "suspended\n"}, {"/sys/class/udc/c.0/", std::nullopt}},
       "b.0",
       "SUSPENDED"},
      {"a state that is a directory is passed over",
       {{Udc("a.0") + "/", std::nullopt}, {Udc("b.0"), "configured\n"}},
       "b.0",
       "CONFIGURED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each row, so files from an earlier one cannot supply a state.
    const kelpo_schema::testing::TempDir dir;
    Stand(dir.path(), c.files);
    const UsbState got = ReadFollowedUsbState(dir.path());
    EXPECT_EQ(got.source, c.source);
    EXPECT_EQ(got.state, c.state);
  }
}

TEST(UsbState, AControllersOwnStateIsReadByTheSameRule) {
  const kelpo_schema::testing::TempDir dir;
  // The android state is there as a decoy: asking for a controller by name must not return it.
  Stand(dir.path(), {{Udc("dummy_udc.1"), "not attached \n"}, {kAndroid, "configured\n"}});
  EXPECT_EQ(ReadControllerUsbState("dummy_udc.1", dir.path()), "NOT ATTACHED");
  EXPECT_EQ(ReadControllerUsbState("absent", dir.path()), "");
}

// Controllers are taken in the order the directory lists them, not sorted.
TEST(UsbState, ControllersAreTakenInTheOrderListed) {
  const kelpo_schema::testing::TempDir dir;
  const std::string udc = dir.path() + "/sys/class/udc";
  // The directories are made before the listing is recorded; later writes go inside them and add
  // no names to the listed directory.
  for (int n = 0; n < 8; ++n) fs::create_directories(udc + "/udc." + std::to_string(n));
  std::vector<std::string> listed;
  {
    const std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(udc.c_str()), closedir);
    ASSERT_TRUE(d);
    while (const dirent* e = readdir(d.get())) {
      if (e->d_name[0] != '.') listed.push_back(e->d_name);
    }
  }
  // The first listed name that another, listed after it, sorts before.
  std::string first, sorts_first;
  // If the listing begins udc.3, udc.1, this picks udc.3 as `first` and udc.1 as `sorts_first`.
  for (size_t i = 0; i < listed.size() && first.empty(); ++i) {
    for (size_t j = i + 1; j < listed.size(); ++j) {
      if (listed[j] < listed[i]) {
        first = listed[i];
        sorts_first = listed[j];
        break;
      }
    }
  }
  // In a sorted listing both orders give the same answer, so the test could not tell them apart.
  if (first.empty()) GTEST_SKIP() << "this file system lists the directory sorted";
  // A blank file is no state, so only the two controllers written next can be chosen.
  for (const std::string& name : listed) Stand(dir.path(), {{Udc(name), "\n"}});
  Stand(dir.path(), {{Udc(first), "configured\n"}, {Udc(sorts_first), "suspended\n"}});
  const UsbState got = ReadFollowedUsbState(dir.path());
  // Reading in sorted order would meet `sorts_first` before `first` and return SUSPENDED.
  EXPECT_EQ(got.source, first);
  EXPECT_EQ(got.state, "CONFIGURED");
}

}  // namespace
}  // namespace kelpo_schema::transport
