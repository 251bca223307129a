#include "sampling/detail_view.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/fake_process_source.h"
#include "support/manual_clock.h"

namespace treemon {
namespace {

constexpr uint64_t kBoot = FakeProcessSource::kBootTimeSeconds;

// What a pass reads for the processes it reports, over the identity view of the same pass.
class DetailViewTest : public ::testing::Test {
 protected:
  // Pid 42 gets a different value in each field, so a mix-up between fields would show; 43 keeps
  // the defaults. The argument "80 81" contains a space, which must not be taken for a separator.
  DetailViewTest() {
    FakeProcess& watched = addProcess(42);
    watched.virtualBytes = 40 * 4096;
    watched.residentPages = 7;
    watched.readBytes = 300;
    watched.writeBytes = 1 << 20;
    watched.arguments = {"watched", "--flag", "80 81"};
    addProcess(43);
  }
  FakeProcess& addProcess(uint32_t pid) {
    FakeProcess process;
    process.ppid = 1;
    process.name = "proc" + std::to_string(pid);
    process.arguments = {"proc" + std::to_string(pid)};
    return source.addProcess(pid, process);
  }
  // Runs one full pass in the required order. A test that changes a process between the two steps
  // has to call them separately.
  void refreshBoth(std::vector<uint32_t> listed) {
    identities.refreshAll();
    detail.refresh(listed, identities);
  }
  std::vector<uint32_t> pids() const {
    std::vector<uint32_t> pids;
    for (const DetailRecord& record : detail.records()) pids.push_back(record.pid);
    return pids;
  }

  // The source and the clock are declared before the views built from them, since members are
  // initialised in the order of declaration.
  FakeProcessSource source;
  ManualClock clock;
  IdentityView identities{source, clock};
  DetailView detail{source};
};

TEST_F(DetailViewTest, ReadsOnlyTheDetailFilesOfTheListedPids) {
  refreshBoth({42});
  ASSERT_NE(detail.lookup(42), nullptr);
  const DetailRecord& record = *detail.lookup(42);
  EXPECT_EQ(record.virtualBytes, 40U * 4096) << "statm's total, the figure stat gives in bytes";
  // The source counts resident memory in pages and the record in bytes: 7 pages of 4096 make
  // 28672.
  EXPECT_EQ(record.residentBytes, 7U * 4096);
  EXPECT_EQ(record.storageReadBytes, 300U);
  EXPECT_EQ(record.storageWriteBytes, 1U << 20);
  EXPECT_EQ(record.cmdline, std::string("watched") + '\0' + "--flag" + '\0' + "80 81" + '\0');
  EXPECT_FALSE(record.isCmdlineUnchanged) << "a new record";
  EXPECT_EQ(source.readCount(42, ProcessFile::Stat), 1) << "one stat read per pass, by the identity view";
  // 43 is known to the identities but was not listed, so its statm must not be opened.
  EXPECT_EQ(source.readCount(43, ProcessFile::Statm), 0);

  refreshBoth({43});
  EXPECT_EQ(pids(), (std::vector<uint32_t>{43})) << "a pid no longer listed loses its record";
}

TEST_F(DetailViewTest, ReadsTheCommandLineAnewAndSaysWhetherItsBytesChanged) {
  // The steps build on each other: the same view is refreshed throughout, so each row is compared
  // with the row before it, and reordering them changes the expected flags.
  const struct {
    std::string_view row;
    std::vector<std::string> arguments;
    bool isUnchanged;
  } steps[] = {
      {"first read", {"watched", "--flag", "80 81"}, false},
      {"the same bytes", {"watched", "--flag", "80 81"}, true},
      {"rewritten in place, same length", {"watched", "--flag", "80 82"}, false},
      {"the same again", {"watched", "--flag", "80 82"}, true},
      {"shorter", {"sh"}, false},
      {"none: a zombie", {}, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.row);
    source.process(42).arguments = step.arguments;
    refreshBoth({42});
    std::string expected;
    for (const std::string& argument : step.arguments) expected += argument + '\0';
    EXPECT_EQ(detail.lookup(42)->cmdline, expected);
    EXPECT_EQ(detail.lookup(42)->isCmdlineUnchanged, step.isUnchanged);
  }
  // A pass without 42 drops its record. The command line was empty before and is empty after, yet
  // it does not count as unchanged.
  refreshBoth({43});
  refreshBoth({42});
  EXPECT_FALSE(detail.lookup(42)->isCmdlineUnchanged) << "not reported in between: compared with nothing";
}

TEST_F(DetailViewTest, UnreadableValuesAreZeroOrEmptyAndTheRecordStays) {
  // Each of the three processes then loses a different file, while its other values stay readable.
  // That shows a failure in one file leaves the rest of the record alone.
  for (const uint32_t pid : {1U, 2U, 3U}) {
    FakeProcess& process = addProcess(pid);
    process.writeBytes = 200;
    process.residentPages = 5;
  }
  source.refuse(1, ProcessFile::Io);
  source.refuse(2, ProcessFile::Cmdline);
  // The file can be read but not parsed, which has to end in zero just like a refused read.
  source.setFileText(3, ProcessFile::Statm, "garbage");
  refreshBoth({1, 2, 3});
  EXPECT_EQ(pids(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(detail.lookup(1)->storageWriteBytes, 0U);
  EXPECT_EQ(detail.lookup(1)->cmdline, std::string_view("proc1\0", 6));
  EXPECT_EQ(detail.lookup(2)->storageWriteBytes, 200U);
  EXPECT_TRUE(detail.lookup(2)->cmdline.empty());
  EXPECT_EQ(detail.lookup(3)->residentBytes, 0U);
  EXPECT_EQ(detail.lookup(3)->storageWriteBytes, 200U);
}

TEST_F(DetailViewTest, APidThatChangedHandsAfterTheListingGetsNoRecord) {
  enum class Change { Reused, Gone, RefutedAtTheEnd };
  const struct {
    std::string_view name;
    Change change;
  } cases[] = {{"reused by a new process", Change::Reused},
               {"gone", Change::Gone},
               {"read, then refuted by the source's proof at the end", Change::RefutedAtTheEnd}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The identities are taken before the change and not refreshed again. Calling refreshBoth
    // after it would show them the new state and hide the case under test.
    identities.refreshAll();
    switch (c.change) {
      case Change::Reused:
        source.reusePid(42, kBoot + 9000).arguments = {"impostor"};
        break;
      case Change::Gone:
        source.removeProcess(42);
        break;
      case Change::RefutedAtTheEnd:
        // Here the files are read successfully and the process is disowned only afterwards, so a
        // record already filled in has to be dropped.
        source.refuteNextDeferredReadsOf(42);
        break;
    }
    detail.refresh(std::vector<uint32_t>{42, 43}, identities);
    EXPECT_EQ(pids(), (std::vector<uint32_t>{43}));
    // Puts 42 back into the source, so the next case starts with that pid present.
    addProcess(42);
  }
}

// A pass reads many processes' files before it looks at any of them, packed one after another; each record must
// still get its own process's bytes, with command lines long enough to end a batch early among them.
TEST_F(DetailViewTest, ManyProcessesEachGetTheirOwnReadsWhateverTheirLengths) {
  std::vector<uint32_t> listed;
  const auto argumentOf = [](uint32_t pid) {
    // Every seventh is longer than what is read of a command line, which the view cuts.
    return pid % 7 == 0 ? std::string(kMaxArgumentReadBytes + 100, static_cast<char>('a' + pid % 26))
                        : "proc" + std::to_string(pid) + std::string(pid % 50, 'x');
  };
  for (uint32_t pid = 100; pid < 300; ++pid) {
    FakeProcess& process = addProcess(pid);
    process.residentPages = pid;
    process.readBytes = pid * 10;
    process.writeBytes = pid * 20;
    process.arguments = {argumentOf(pid)};
    listed.push_back(pid);
  }
  identities.refreshAll();
  source.removeProcess(150);  // gone after the identities read it, amid a batch
  detail.refresh(listed, identities);
  EXPECT_EQ(detail.processCount(), 199U);
  EXPECT_EQ(detail.lookup(150), nullptr);
  source.process(170).arguments = {"rewritten"};
  refreshBoth(listed);

  ASSERT_EQ(detail.processCount(), 199U);
  EXPECT_EQ(detail.lookup(150), nullptr);
  for (const DetailRecord& record : detail.records()) {
    SCOPED_TRACE(record.pid);
    EXPECT_EQ(record.residentBytes, uint64_t{record.pid} * 4096);
    EXPECT_EQ(record.storageReadBytes, uint64_t{record.pid} * 10);
    EXPECT_EQ(record.storageWriteBytes, uint64_t{record.pid} * 20);
    const std::string whole = (record.pid == 170 ? std::string("rewritten") : argumentOf(record.pid)) + '\0';
    EXPECT_EQ(record.cmdline, whole.substr(0, kMaxArgumentReadBytes));
    EXPECT_EQ(record.isCmdlineUnchanged, record.pid != 170);
  }
}

TEST_F(DetailViewTest, APidWithoutARecordInTheIdentitiesGetsNone) {
  // Without its stat, 42 gets no identity, and 12345 was never added to the source. Both are
  // passed over, and 43, listed between them, still gets its record.
  source.refuse(42, ProcessFile::Stat);
  refreshBoth({42, 43, 12345});
  EXPECT_EQ(pids(), (std::vector<uint32_t>{43}));
  EXPECT_EQ(source.readCount(42, ProcessFile::Statm), 0);
}

}  // namespace
}  // namespace treemon
