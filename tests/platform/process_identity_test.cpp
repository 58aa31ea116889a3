#include "platform/process_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/poll.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace vaskerel::platform {
namespace {

TEST(ParsePid, PidsAreWholeNumbersFromOne) {
  const struct {
    const char* text;
    std::optional<int32_t> pid;
  } cases[] = {{"1234", 1234},         {"1", 1},
               {"0", std::nullopt},    {"-5", std::nullopt},
               {"", std::nullopt},     {"12ab", std::nullopt},
               {" 12", std::nullopt},  {"99999999999", std::nullopt},
               {nullptr, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(parsePid(c.text), c.pid) << (c.text ? c.text : "null");
  }
}

namespace fs = std::filesystem;

constexpr int32_t kSelf = 500;

// A proc file system of our own making: each process with its NSpid line and its
// executable link (which need not lead anywhere).
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    add(1, "1", "/sbin/init");
    add(100, "100", "/usr/bin/zoom");
    add(200, "200\t1", "/opt/zoom/zoom");  // sandboxed: pid 1 inside
    add(300, "300\t2", "/app/bin/teams");  // two sandboxes, each with a pid 2
    add(301, "301\t2", "/app/bin/teams");
    add(3, "3", "/usr/bin/zoom");
    add(600, "600\t3", "/app/zoom");  // pid 3 inside, like the process 3 outside
    add(400, "400", "/usr/lib/chromium/chromium (deleted)");
    add(kSelf, std::to_string(kSelf), "/usr/bin/vaskerel-audio");
    add(700, "700\t7\t12", "/usr/bin/paplay");  // a sandbox in a sandbox
    add(800, "", "/usr/bin/skype");             // a kernel without NSpid lines
    fs::create_directories(folder.path() / "self");
    fs::create_directories(folder.path() / "sys");
  }

  void add(int32_t pid, const std::string& nspid, const std::string& exe) {
    const fs::path dir = folder.path() / std::to_string(pid);
    fs::create_directories(dir);
    std::ofstream(dir / "status") << "Name:\tx\nPid:\t" << pid << "\n"
                                  << (nspid.empty() ? "" : "NSpid:\t" + nspid + "\n")
                                  << "PPid:\t1\n";
    fs::create_symlink(exe, dir / "exe");
  }

  testing::TempDir folder;
};

TEST_F(FakeProc, ReadsEachProcessAndItsNamespacePids) {
  ProcTable table(folder.path());
  auto pids = table.processIds();
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<int32_t>{1, 3, 100, 200, 300, 301, 400, kSelf, 600, 700, 800}));
  EXPECT_EQ(table.namespacePids(700), (std::vector<int32_t>{700, 7, 12}));
  EXPECT_EQ(table.namespacePids(800), std::vector<int32_t>{});
  EXPECT_EQ(table.namespacePids(9999), std::vector<int32_t>{});
  EXPECT_EQ(table.executablePath(100), "/usr/bin/zoom");
  EXPECT_EQ(table.executablePath(9999), "");
}

TEST_F(FakeProc, APidThatAnotherProcessTookIsReadAnew) {
  ProcTable table(folder.path());
  ASSERT_EQ(table.namespacePids(200), (std::vector<int32_t>{200, 1}));
  // The new process's folder is made while the old one's still exists, so that the two
  // cannot share an inode, as procfs never lets them.
  const fs::path old = folder.path() / "200";
  const fs::path taken = folder.path() / "200.new";
  fs::create_directories(taken);
  std::ofstream(taken / "status") << "Name:\tx\nNSpid:\t200\n";
  fs::remove_all(old);
  EXPECT_EQ(table.namespacePids(200), std::vector<int32_t>{}) << "gone";
  fs::rename(taken, old);
  EXPECT_EQ(table.namespacePids(200), std::vector<int32_t>{200});
  EXPECT_EQ(table.namespacePids(200), std::vector<int32_t>{200}) << "kept";
}

TEST_F(FakeProc, FindsTheOneProcessThatFitsAClaimOrNone) {
  const struct {
    const char* what;
    int32_t reported;
    const char* binary;
    std::optional<int32_t> pid;
  } cases[] = {
      {"plain process", 100, "zoom", 100},
      {"live pid, another program", 100, "teams", std::nullopt},
      {"sandboxed, pid 1 inside", 1, "zoom", 200},
      {"two sandboxes fit", 2, "teams", std::nullopt},
      {"a process outside and a sandboxed one fit", 3, "zoom", std::nullopt},
      {"executable replaced since it started", 400, "chromium", 400},
      {"our own pid", kSelf, "vaskerel-audio", std::nullopt},
      {"innermost of nested namespaces", 12, "paplay", 700},
      {"a middle namespace's pid", 7, "paplay", std::nullopt},
      {"no such process", 9999, "zoom", std::nullopt},
      {"no binary reported", 100, "", std::nullopt},
      {"no pid reported", 0, "zoom", std::nullopt},
      {"full path instead of a file name", 100, "/usr/bin/zoom", std::nullopt},
  };
  ProcTable table(folder.path());
  for (const auto& c : cases) {
    EXPECT_EQ(resolveReportedPid(table, c.reported, c.binary, kSelf), c.pid) << c.what;
  }
}

TEST(ProcTable, KnowsARunningChildByItsExecutable) {
  testing::TempDir folder;
  const fs::path program = fs::canonical(folder.path()) / "zoomish";
  fs::copy_file("/bin/sleep", program);
  testing::ChildProcess child({program.string(), "30"});
  // Until its exec is done the child still runs our own program.
  ASSERT_TRUE(testing::pollUntil(
      [&] { return procTable().executablePath(child.pid()) == program.string(); }));
  ASSERT_EQ(procTable().namespacePids(child.pid()).front(), child.pid());
  EXPECT_EQ(resolveReportedPid(procTable(), child.pid(), "zoomish", ::getpid()), child.pid());
  EXPECT_EQ(resolveReportedPid(procTable(), ::getpid(), "zoomish", ::getpid()), std::nullopt);
}

}  // namespace
}  // namespace vaskerel::platform
