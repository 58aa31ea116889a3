#include "platform/process_info.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace vaskerel::platform {
namespace {

namespace fs = std::filesystem;

TEST(ProcProcessInfo, NamesARunningChildByItsRawBytes) {
  testing::TempDir folder;
  ASSERT_FALSE(folder.path().empty());
  // A file name that is not UTF-8: the bytes must come through untouched. The kernel
  // names the executable by its canonical path.
  const fs::path program = fs::canonical(folder.path()) /
                           "sl\xFF"
                           "ep";
  fs::copy_file("/bin/sleep", program);
  testing::ChildProcess child({program.string(), "30"});

  ProcProcessInfo info;
  EXPECT_EQ(info.executablePath(child.pid()), program.string());
  EXPECT_EQ(info.shortName(child.pid()),
            "sl\xFF"
            "ep");
}

TEST(ProcProcessInfo, AnswersNothingForProcessesThatDoNotExist) {
  ProcProcessInfo info;
  // No system allows a pid this high.
  for (int32_t pid : {0, -1, INT_MAX}) {
    EXPECT_EQ(info.executablePath(pid), "") << pid;
    EXPECT_EQ(info.shortName(pid), "") << pid;
  }
}

}  // namespace
}  // namespace vaskerel::platform
