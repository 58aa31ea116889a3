#include "platform/process_info.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <filesystem>

#include "support/subprocess.h"

namespace vaskerel::platform {
namespace {

namespace fs = std::filesystem;

class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "vaskerel-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = fs::canonical(pattern);
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(ProcProcessInfo, NamesARunningChildByItsRawBytes) {
  TemporaryFolder folder;
  ASSERT_FALSE(folder.path().empty());
  // A file name that is not UTF-8: the bytes must come through untouched.
  const fs::path program = folder.path() /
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
