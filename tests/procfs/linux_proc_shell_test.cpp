#include "procfs/linux_proc_shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace treemon {
namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A run of consecutive descriptors goes in one call, which must not reach a descriptor between two of the runs.
TEST(LinuxProcShell, CloseAllClosesExactlyTheDescriptorsGiven) {
  std::vector<int> opened;
  for (int count = 0; count < 12; ++count) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    opened.push_back(fd);
  }
  // Two runs given out of order, a single one, and the descriptors around and between them kept.
  std::vector<int> closing{opened[7], opened[2], opened[3], opened[10], opened[4], opened[8]};
  LinuxProcShell shell;
  shell.closeAll(closing);
  for (size_t at = 0; at < opened.size(); ++at) {
    const bool isClosing = at == 2 || at == 3 || at == 4 || at == 7 || at == 8 || at == 10;
    EXPECT_EQ(isOpen(opened[at]), !isClosing) << "descriptor " << at;
    if (!isClosing) close(opened[at]);
  }
  shell.closeAll({});
}

}  // namespace
}  // namespace treemon
