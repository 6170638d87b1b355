#include "velk/files/replace.hpp"

#include <gtest/gtest.h>

#include "velk/files/testing.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace velk::files {
namespace {

class ReplaceFile : public files::testing::ScratchDirTest {};

TEST_F(ReplaceFile, SiblingNamePattern) {
  struct Case {
    std::string_view name;
    bool ours;
  };
  const Case cases[] = {
      {".proj.json.0123456789ab.tmp", true},      {".proj.json.fedcba987654.tmp", true},
      {".proj.json.0123456789AB.tmp", false},                                               // upper case: not ours
      {".proj.json.0123456789a.tmp", false},                                                // 11 digits
      {".proj.json.0123456789abc.tmp", false},                                              // 13 digits
      {".proj.json.0123456789ab.tmp.bak", false}, {"proj.json.0123456789ab.tmp", false},    // not hidden
      {".proj.json.0123456789ab.TMP", false},     {".other.json.0123456789ab.tmp", false},  // another file's
      {".proj.json.x.0123456789ab.tmp", false},   {"proj.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sibling_name(dir, "proj.json", c.name), c.ours) << c.name;
}

// What a save killed between naming and renaming left behind goes at the next save of that
// file; a sibling that a live save holds, other files' siblings and look-alikes stay.
TEST_F(ReplaceFile, NextSaveRemovesStaleSiblingsOfThatFileOnly) {
  put(dir / "proj.json", "old");
  const std::vector<std::string> stale = {".proj.json.0123456789ab.tmp", ".proj.json.fedcba987654.tmp"};
  for (const auto& name : stale) put(dir / name, std::string(4096, 'x'));
  const std::vector<std::string> kept = {".proj.json.0123456789AB.tmp", ".proj.json.12345.tmp",
                                         ".other.json.0123456789ab.tmp", "proj.tmp", ".proj.json.aaaaaaaaaaaa.tmp"};
  for (const auto& name : kept) put(dir / name, "keep");
  // A save in progress (in another program) holds its sibling locked.
  const int live = ::open((dir / ".proj.json.aaaaaaaaaaaa.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  ASSERT_TRUE(replace_file(dir / "proj.json", std::string_view("new")));
  EXPECT_EQ(slurp(dir / "proj.json"), "new");
  std::vector<std::string> expected = kept;
  expected.push_back("proj.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listing(), expected);

  // Once the other save is gone, its sibling is stale too.
  ::close(live);
  EXPECT_EQ(remove_stale_siblings(dir / "proj.json"), 1u);
  EXPECT_FALSE(fs::exists(dir / ".proj.json.aaaaaaaaaaaa.tmp"));
}

// A save that fails while writing (here: the file size limit, as a full disk would) leaves the
// target as it was and no sibling.
TEST_F(ReplaceFile, FailedWriteLeavesTargetAndNoSibling) {
  put(dir / "proj.json", "old");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    for (const bool unnamed : {true, false}) {
      auto r = replace_file(dir / "proj.json", std::string(8192, 'n'), {.unnamed = unnamed});
      if (r || r.error() != ReplaceError{ReplaceError::Step::Write, EFBIG}) _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(dir / "proj.json"), "old");
  EXPECT_EQ(listing(), std::vector<std::string>{"proj.json"});
}

TEST_F(ReplaceFile, RenameFailureRemovesSibling) {
  fs::create_directories(dir / "taken" / "inner");
  auto r = replace_file(dir / "taken", std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, ReplaceError::Step::Rename);
  EXPECT_EQ(listing(), std::vector<std::string>{"taken"});
  EXPECT_TRUE(fs::is_directory(dir / "taken" / "inner"));
}

// Saves of one file racing each other: each finds its own sibling where it left it, and the
// file ends up holding one whole content.
// Odd threads take the named way, as saves on a file system without unnamed files do.
TEST_F(ReplaceFile, ConcurrentSavesOfOneFile) {
  constexpr int kThreads = 8;
  constexpr int kSaves = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string content(1000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kSaves; ++i) {
        if (!replace_file(dir / "proj.json", std::string_view(content), {.unnamed = t % 2 == 0})) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string final = slurp(dir / "proj.json");
  ASSERT_GE(final.size(), 1000u);
  EXPECT_EQ(final, std::string(final.size(), final[0]));
  EXPECT_EQ(final.size(), 1000u + static_cast<std::size_t>(final[0] - 'a'));
  EXPECT_EQ(listing(), std::vector<std::string>{"proj.json"});
}

TEST_F(ReplaceFile, LinksFollowedOrReplaced) {
  put(dir / "real.key", "old");
  fs::create_symlink("real.key", dir / "link.key");
  ASSERT_TRUE(replace_file(dir / "link.key", std::string_view("followed")));
  EXPECT_TRUE(fs::is_symlink(dir / "link.key"));
  EXPECT_EQ(slurp(dir / "real.key"), "followed");
  ASSERT_TRUE(replace_file(dir / "link.key", std::string_view("own"), {.mode = 0600, .follow_links = false}));
  EXPECT_FALSE(fs::is_symlink(dir / "link.key"));
  EXPECT_EQ(slurp(dir / "real.key"), "followed");
  EXPECT_EQ(slurp(dir / "link.key"), "own");
}

}  // namespace
}  // namespace velk::files
