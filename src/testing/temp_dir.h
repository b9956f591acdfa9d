// Test helper: a fresh directory under /tmp, removed with everything in it
// when the owner goes away.
#ifndef KELPO_TESTING_TEMP_DIR_H_
#define KELPO_TESTING_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace kelpo_schema::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kelpo_testXXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kelpo_schema::testing

#endif  // KELPO_TESTING_TEMP_DIR_H_
