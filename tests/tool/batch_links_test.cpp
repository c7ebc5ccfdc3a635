// A batch writes nothing outside its folder: an OUT name in DIR that is a symbolic link, to a file
// outside or to nothing, is refused for that file (the others are written, exit 1, the reason in
// that file's line), in a dry run too, and also when the link is put there after the batch has
// started; --follow-symlinks writes through the link, as a single run does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "tool_fixture.h"

namespace {

using namespace tool_test;

constexpr const char* kVictim = "someone else's file\n";

class BatchLinks : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    fs::create_directory(file("src"));
    // About 4.6 MB each: past every buffer of the reader and the writer.
    write_tones(file("src/a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, {440, 660}, 0.3, 16.0);
    write_tones(file("src/b.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, {550, 880}, 0.3, 16.0);
    for (const char* name : {"a.wav", "b.wav"}) {
      const ToolRun single =
          run({"process", file("src/" + std::string(name)), file(std::string("ref-") + name)});
      ASSERT_EQ(single.status, 0) << single.err;
    }
  }
};

TEST_F(BatchLinks, LinkInDirIsRefusedUnlessFollowed) {
  struct Case {
    const char* what;
    const char* target;  // where out/a.wav points, from out/
    bool target_exists;
    bool follow;
    bool dry_run = false;
    bool mid_run = false;  // the link made once the batch is reading a.wav, through a FIFO
  };
  const Case cases[] = {
      {"a link to a file outside", "../victim.wav", true, false},
      {"a dangling link", "../made.wav", false, false},
      {"a link to a file outside, in a dry run", "../victim.wav", true, false, true},
      {"a link to a file outside, made mid-run", "../victim.wav", true, false, false, true},
      {"a dangling link, made mid-run", "../made.wav", false, false, false, true},
      {"a link to a file outside, followed", "../victim.wav", true, true},
      {"a dangling link, followed", "../made.wav", false, true},
  };
  std::signal(SIGPIPE, SIG_IGN);  // the feed of a FIFO whose reader gave up
  const std::string a = slurp(file("src/a.wav"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(file("out"));
    fs::remove(file("victim.wav"));
    fs::remove(file("made.wav"));
    fs::create_directory(file("out"));
    std::ofstream(file("victim.wav")) << kVictim;
    const fs::path target = file("out") / c.target;
    if (!c.target_exists) fs::remove(target);

    fs::path in_a = file("src/a.wav");
    if (c.mid_run) {
      in_a = file("fed.wav");
      fs::remove(in_a);
      ASSERT_EQ(mkfifo(in_a.c_str(), 0600), 0);
    } else {
      fs::create_symlink(c.target, file("out/a.wav"));
    }
    std::vector<std::string> args = {"process", in_a.string(), file("src/b.wav"), "-j",
                                     "1",       "-o",          file("out")};
    if (c.follow) args.push_back("--follow-symlinks");
    if (c.dry_run) args.push_back("--dry-run");
    const pid_t pid = start(args);
    if (c.mid_run) {
      // Open once the worker reads it, so the batch has looked at its names before the link.
      const int feed = open(in_a.c_str(), O_WRONLY);
      ASSERT_GE(feed, 0);
      fs::create_symlink(c.target, file("out/fed.wav"));
      for (size_t done = 0; done < a.size();) {
        const ssize_t wrote = write(feed, a.data() + done, a.size() - done);
        if (wrote <= 0) break;  // the reader gave up
        done += static_cast<size_t>(wrote);
      }
      close(feed);
    }
    const ToolRun result = finish(pid);
    const std::string link_name = c.mid_run ? "fed.wav" : "a.wav";

    EXPECT_TRUE(fs::is_symlink(file("out/" + link_name))) << "the link was replaced";
    EXPECT_EQ(fs::read_symlink(file("out/" + link_name)), c.target);
    if (c.follow) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(slurp(target) == slurp(file("ref-a.wav"))) << "the link's target is not OUT";
    } else {
      EXPECT_EQ(result.status, 1) << result.err;
      size_t refusals = 0;
      for (size_t at = 0; (at = result.err.find(": cannot write ", at)) != std::string::npos; ++at)
        ++refusals;
      EXPECT_EQ(refusals, 1u) << result.err;
      EXPECT_NE(result.err.find("shelving-eq: " + in_a.string() + ": cannot write " +
                                file("out/" + link_name).string() + ": it is a symbolic link"),
                std::string::npos)
          << result.err;
      EXPECT_NE(result.err.find("--follow-symlinks"), std::string::npos) << result.err;
      if (c.target_exists) {
        EXPECT_EQ(slurp(target), kVictim) << "the file outside was written";
      } else {
        EXPECT_FALSE(fs::exists(target)) << "a file was made outside the folder";
      }
    }
    // The other file goes on either way.
    if (c.dry_run) {
      EXPECT_FALSE(fs::exists(file("out/b.wav")));
    } else {
      EXPECT_TRUE(slurp(file("out/b.wav")) == slurp(file("ref-b.wav")));
    }
    for (const auto& entry : fs::directory_iterator(file("out")))
      EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  }
}

}  // namespace
