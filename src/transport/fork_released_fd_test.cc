#include "transport/fork_released_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testing/temp_dir.h"

namespace kelpo_schema::transport {
namespace {

// What a forked child finds behind `fd`, as one character: 'n' for
// /dev/null opened close-on-exec, 'k' for the same file as before the fork,
// '?' for anything else. The parent's lock on `path` is tried while the
// child still lives and reported as 'L' (free) or 'l' (held).
std::string ForkAndLook(int fd, const std::string& path, ForkReleasedFd* parent_copy) {
  struct stat before, null;
  if (fstat(fd, &before) != 0 || stat("/dev/null", &null) != 0) return "stat failed";
  int report[2], go_on[2];
  if (pipe(report) != 0 || pipe(go_on) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    struct stat now;
    char seen = '?';
    if (fstat(fd, &now) == 0) {
      const bool cloexec = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
      if (S_ISCHR(now.st_mode) && now.st_rdev == null.st_rdev && cloexec) seen = 'n';
      if (now.st_dev == before.st_dev && now.st_ino == before.st_ino) seen = 'k';
    }
    (void)!write(report[1], &seen, 1);
    char done;
    (void)!read(go_on[0], &done, 1);  // alive until the parent has tried the lock
    _exit(0);
  }
  std::string result(1, '?');
  (void)!read(report[0], &result[0], 1);
  parent_copy->reset();  // the parent lets go of the file
  const int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  result += flock(other, LOCK_EX | LOCK_NB) == 0 ? 'L' : 'l';
  close(other);
  (void)!write(go_on[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  for (const int end : {report[0], report[1], go_on[0], go_on[1]}) close(end);
  return result;
}

TEST(ForkReleasedFd, AForkedChildGivesUpTheLinkAndItsLock) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/device";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  ForkReleasedFd link(fd);
  EXPECT_EQ(ForkAndLook(fd, path, &link), "nL");
}

TEST(ForkReleasedFd, ADescriptorHandedOverIsAnyonesAgain) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/device";
  ForkReleasedFd link(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  const int fd = link.release();
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  ForkReleasedFd unrelated;
  EXPECT_EQ(ForkAndLook(fd, path, &unrelated), "kl");
  close(fd);
}

}  // namespace
}  // namespace kelpo_schema::transport
