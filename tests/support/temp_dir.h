// A private temporary folder for a test.
#pragma once

#include <filesystem>

namespace vaskerel::testing {

// A fresh private folder (mode 0700), removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vaskerel::testing
