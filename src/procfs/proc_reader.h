// The policy over the /proc shell: the machine's process table kept between refreshes, what a refresh must read to
// keep it exact, which descriptors stay open, and what proves a read is of the process the table holds. It makes no
// system call itself, so a scripted kernel drives it in tests. Owned by the source on the main thread; the shell and
// the clock must outlive it.
//
// What a refresh guarantees
// -------------------------
// After a refresh the table holds, for every process alive and readable in /proc, its pid, parent and start, as a
// read of every process's stat would give them at the refresh; and nothing else. It reads only what can have
// changed since the refresh before:
// - processes new since then: the cursor listing (listing_plan.h) names them, and their stat is read once;
// - processes that ended: each process of the table holds a pid descriptor (pidfd) that becomes readable when it
//   ends, so one wait on all of them names the ended ones; each such process is read again (it may linger as a
//   zombie, or its pid may have been handed out again), and so is every child of it, whose parent changed;
// - processes without a pid descriptor (none could be opened, or the process ended once already): their stat is
//   read at every refresh, as every process's is where a premise below fails.
// A pid handed out again is a new process: its start differs, and the old one's descriptor has become readable.
// Within one clock tick the start may not differ; the old process is then known to have ended (its pid descriptor
// readable, its held stat failing, or it was a zombie), and a live process on its pid is another
// (ProcReaderTest.APidHandedOutAgainWithinOneClockTickIsANewProcess).
//
// Premises, each with the test that exercises it:
// 1. A pid descriptor is of the process that held the pid when it was opened, and becomes readable once that
//    process has ended, whatever holds the pid later. It is opened BEFORE the stat read that fills the entry: if
//    the stat is of a later process, the descriptor's own process ended before the read, the descriptor is readable
//    at the next refresh, and the entry is read again then
//    (ProcReaderTest.APidHandedOutBetweenItsDescriptorAndItsStatIsReadAgain).
// 2. A process's parent changes only when the parent ends: the kernel then hands the children to a thread of the
//    same process, to a subreaper or to init, before the parent's descriptor becomes readable. So the children of
//    an ended process, read once it is seen ended, show their new parent
//    (ProcReaderTest.ChildrenOfAnEndedProcessAreReadAgain).
// 3. The cursor lists every new process (listing_plan.h's premises), once it has been seen to move to the pid of a
//    task treemon made itself (sandboxed kernels may fix it, a file may be bound over it; up to three tasks, as
//    another process's may come between: ProcReaderTest.TheCursorProbeIsMadeAgainWhenAnotherTaskCameBetween),
//    /proc is of treemon's own pid namespace (the cursor and pidfd_open number pids in it), and a seek in /proc
//    lands where it should. Where any of these fails, every refresh lists /proc whole
//    (ProcReaderTest.ListsWholeWhereAPremiseFails). Every partial listing also reads the first entry above the
//    cursor: a process there that the table lacks and the cursor, read again, has not reached shows the cursor
//    stopped telling the truth, and /proc is listed whole from then on
//    (ProcReaderTest.ACursorThatStopsMovingIsCaughtByTheProcessAboveIt).
// 4. Visibility. With hidepid or subset, /proc can hide a process or refuse its files without any process ending
//    (a set-uid exec). Where the mount table says /proc may hide processes, or its changes cannot be watched, every
//    refresh lists /proc whole and reads every process's stat (ProcReaderTest.ReadsEveryProcessWhereProcHides).
// 5. Gone means gone. A process leaves the table only when a read of it failed with ESRCH or ENOENT, or read
//    nothing. Any other failure (out of memory, out of descriptors) leaves its entry as it was and makes the next
//    listing full (ProcReaderTest.AFailureThatSaysNothingKeepsTheEntry).
// Where it does not hold: a pid given by its creator below the cursor, or a cursor that wraps all the way round
// between two refreshes, is found only by the next full listing, at most ListingPlan::kFullListingInterval later.
//
// Reads of a reported process. Its stat, statm, io and cmdline are opened once and re-read at offset 0 while it is
// reported: a descriptor on a /proc/PID file refers to the process it was opened for and fails once that process
// has been reaped, so such a read is proved by its success. (stat's own resident size is the kernel's quick
// estimate, which may be hundreds of pages off; statm's is exact.) A file opened afresh is the process's only if
// the process still holds the pid after the open. The files that are not held are opened before the held ones are
// read, so a held read proves them (ProcReaderTest.AHeldFileReadAfterTheOpensProvesThem); without one, a poll of the
// pid descriptors after all of a batch's opens proves them all, a held stat read after the open proves one process,
// and without either a stat read afresh must show the same start. An io or cmdline that fails to open as a reaped
// process's would counts as unreadable (0, or empty) only once the process is proved still there.
//
// Cost. A refresh of a quiet machine makes one read of the cursor, one wait on the pid descriptors and, when the
// cursor moved, one listing from it. It holds one pid descriptor per process of the machine (a struct file in the
// kernel) and about 200 bytes per process itself.
//
// Descriptors. Held descriptors are only a saving: they stay kDescriptorReserve below the soft limit, except that a
// reported process's stat is held in place of its pid descriptor whatever the budget, which costs none more
// (ProcReaderTest.AReportedProcessHoldsItsStatInPlaceOfItsPidDescriptor): a stat read at every pass matters more
// than one detail file of another process. When an open
// fails for want of descriptors, every held one is given up (pid descriptors too: their processes are then read at
// every refresh) and at most half as many are held from then on. /proc itself is held only within the budget. Files
// that will not be held are closed kTransientBatch at a time while the budget is not spent, in one system call per
// run of consecutive descriptors (ProcReaderTest.FilesOpenedForOneReadAreClosedTogether); where it is, each is
// closed before the next is opened, so one descriptor to spare is enough.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "procfs/listing_plan.h"
#include "procfs/proc_parsers.h"
#include "procfs/proc_shell.h"
#include "procfs/process_source.h"

namespace treemon {

class ProcReader final : public ProcessSource {
 public:
  // Descriptors left to the rest of treemon and to the files opened for one read only.
  static constexpr size_t kDescriptorReserve = 64;
  // Files opened for one read are closed this many at a time, within the reserve: a close costs a system call.
  static constexpr size_t kTransientBatch = kDescriptorReserve / 2;

  // Reads the kernel constants once, so start times never move between refreshes.
  ProcReader(ProcShell& shell, Clock& clock);
  ~ProcReader() override;
  ProcReader(const ProcReader&) = delete;
  ProcReader& operator=(const ProcReader&) = delete;

  KernelConstants constants() const override { return constants_; }
  TableRefresh refreshTable() override;
  std::span<const TableEntry> table() const override { return table_; }
  void readStats(std::span<const uint32_t> pids, std::vector<ProcessStat>& stats) override;
  void readDetails(std::span<const uint32_t> pids, std::vector<ProcessDetail>& details) override;
  bool listProcesses(std::vector<ListedProcess>& processes) override;

  // Descriptors held on process files and pid descriptors.
  size_t heldDescriptorCount() const { return openProcessFileCount_; }
  // Files held open for one process of the table (its pid descriptor not counted).
  size_t heldFileCount(uint32_t pid) const;
  // How many refreshes listed /proc whole.
  size_t fullListingCount() const { return fullListingCount_; }
  // Whether refreshes may list part of /proc and leave processes whose end would be signalled unread.
  bool isListingPartial() const { return mayListPartially_ && !mustReadEvery_; }

 private:
  // How many tasks the cursor probe makes at most before it distrusts the cursor.
  static constexpr int kCursorProbeAttempts = 3;
  static constexpr size_t kStatSlot = 0;
  static constexpr size_t kHeldFileCount = 4;  // stat, statm, io and cmdline, by ProcessFile value
  static_assert(static_cast<size_t>(ProcessFile::Stat) == kStatSlot &&
                static_cast<size_t>(ProcessFile::Cmdline) == kHeldFileCount - 1);

  // What the reader keeps of one process of the table, at the same index as its TableEntry.
  struct EntryState {
    int pidFd = -1;  // in the exit watch; -1: the process's stat is read at every refresh
    std::array<int, kHeldFileCount> fds{-1, -1, -1, -1};
    uint64_t addedAt = 0;     // the refresh that made the entry
    uint64_t statReadAt = 0;  // the latest refresh that read stat itself
    uint64_t cpuTicks = 0;
    MonotonicTime cpuReadAt{};
    float cpuPercent = 0.0F;
    ProcessState state;
    bool isAsked = false;  // a read asked for the process since the refresh before the latest
    bool isDetailAsked = false;
    bool isRemoved = false;       // within a refresh: the process ended, the entry goes
    bool isHolder = false;        // listed in holders_
    bool isEndSignalled = false;  // its pid descriptor became readable: the process ended
    std::string kernelName;       // as stat gave it, cut by the kernel to 15 bytes
    std::string name;             // kernelName completed; empty until a read asked for it
    std::string parsedStat;       // the bytes the fields were read from, for parsesAlike; only for held stats
  };

  enum class StatOutcome : uint8_t {
    Same,      // the process of the entry; stat_ holds its fields
    Replaced,  // another process holds the pid now
    Gone,
    Unknown,
  };

  // A failure that shows the process gone: it was reaped (ESRCH, ENOENT), or its stat read nothing.
  static bool isFinalFailure(int error) { return error == 0 || error == ESRCH || error == ENOENT; }

  // A process that has ended already (a zombie), whose pid descriptor would be readable at once.
  static bool hasEnded(ProcessState state) {
    return state.kind == ProcessStateKind::Zombie || state.kind == ProcessStateKind::Dead;
  }

  // Refresh steps.
  void checkPremises();
  void collectExits();
  bool listInto(const ListingPlan::Listing& listing);
  // An entry of the table listed again (or not listed at all, in a partial listing): read again where it may have
  // changed; marked removed when its process ended.
  void keepOrReread(size_t index, TableRefresh& changes);
  void remove(size_t index, TableRefresh& changes);
  // A pid the table lacks, or whose process was replaced: read, and added to added_ when readable.
  void addNew(uint32_t pid, TableRefresh& changes);
  void rereadChildren(TableRefresh& changes);
  void rebuildTable();
  void releaseUnasked();
  void noteAsked(uint32_t pid, EntryState& state);
  void dropTable();

  // Reads the stat of the entry's process; on Same, the entry's fields and CPU figures are brought up to date and
  // stat_ holds what was read. A new entry takes whatever process holds its pid.
  StatOutcome readEntryStat(TableEntry& entry, EntryState& state, bool shouldHold, bool isNewEntry);
  void applyStat(TableEntry& entry, EntryState& state, const StatFields& stat, bool isNewEntry);
  // Holds the descriptor in heldFd when shouldHold, which the caller decides within the budget.
  std::optional<std::string_view> readStatAfresh(uint32_t pid, int& heldFd, bool shouldHold, int& error);
  // Whether the entry's process still holds its pid, read after a file of it was opened afresh.
  bool isStillHeld(const TableEntry& entry, EntryState& state);
  void resolveName(const TableEntry& entry, EntryState& state);
  // A detail file through its held descriptor, which is closed when the read fails.
  std::optional<size_t> readHeldFile(EntryState& state, ProcessFile file, std::span<char> buffer, int& error);
  // A detail file opened afresh, and held when mayHold.
  std::optional<size_t> readFileAfresh(const TableEntry& entry, EntryState& state, ProcessFile file,
                                       std::span<char> buffer, bool mayHold, int& error);

  // Descriptors.
  void updateBudget();
  // Whether one more descriptor can be held, leaving room for as many more.
  bool canHold(size_t leaving = 0) const { return openProcessFileCount_ + openKernelFileCount_ + leaving < heldLimit_; }
  OpenOutcome openProcessFile(uint32_t pid, ProcessFile file);
  void closeHeld(int& fd);
  // A file opened for one read: closed with others before the call returns, or at once where the budget is spent.
  void closeTransient(int fd);
  void closeTransients();
  void closeEntry(EntryState& state);
  void releaseHeldDescriptors();
  std::optional<std::string_view> readWhole(int fd, std::vector<char>& buffer);
  std::optional<uint32_t> readCursor();
  std::optional<size_t> findIndex(uint32_t pid) const;
  // The same, looking first just past the previous find: pids asked for in ascending order are found in turn.
  std::optional<size_t> findIndex(uint32_t pid, size_t& hint) const;

  ProcShell& shell_;
  Clock& clock_;
  KernelConstants constants_;
  ListingPlan plan_;
  std::vector<TableEntry> table_;  // ascending pid
  std::vector<EntryState> states_;
  // The table being made by a refresh, and the scratch of refreshes, kept so a steady machine allocates nothing.
  std::vector<TableEntry> next_;
  std::vector<EntryState> nextStates_;
  std::vector<TableEntry> added_;  // ascending pid once sorted
  std::vector<EntryState> addedStates_;
  std::vector<uint32_t> listed_;
  std::vector<uint32_t> ended_;  // pids whose process ended in this refresh: their children were re-parented
  std::vector<uint32_t> nextEnded_;
  std::vector<size_t> addedOrder_;
  // Pids that may hold files or were asked for since the refresh before, so that a refresh releases what no read
  // asked for without visiting every process of the machine.
  std::vector<uint32_t> holders_;
  std::vector<uint32_t> nextHolders_;
  // Pids without a pid descriptor, read at every refresh; found again by a walk of the table only when a refresh
  // changed anything.
  std::vector<uint32_t> polled_;
  bool isPolledStale_ = true;
  std::vector<uint64_t> exitKeys_;
  std::vector<int> proofFds_;
  std::vector<uint8_t> proofExited_;
  std::vector<size_t> proofIndexes_;
  std::vector<int> transients_;  // at most kTransientBatch, and none once a public call returns
  StatFields stat_;              // the latest stat read's fields, pointing into statBuffer_
  std::array<char, 4096> statBuffer_{};
  std::vector<char> largeBuffer_;
  std::vector<char> mountTableBuffer_;
  uint64_t refreshNumber_ = 0;
  MonotonicTime readingAt_{};  // when the current refresh or read began; CPU growth is measured between these
  bool hasRemovals_ = false;
  bool isRefreshing_ = false;
  // Premises, checked at the first refresh and again when the mount table changes.
  bool arePremisesChecked_ = false;
  bool mayListPartially_ = false;  // cursor trusted, /proc ours, seeks land, pid descriptors work
  bool mustReadEvery_ = true;      // /proc may hide processes, or its mount cannot be watched
  // Descriptors.
  size_t heldLimit_ = 0;       // the soft limit less the reserve, and never above heldCap_
  size_t heldCap_ = SIZE_MAX;  // lowered each time descriptors run out
  size_t openProcessFileCount_ = 0;
  size_t openKernelFileCount_ = 0;  // /proc, the cursor, the mount table and the exit watch
  bool isDirectoryHeld_ = false;
  int cursorFd_ = -1;
  int mountTableFd_ = -1;
  int exitWatchFd_ = -1;
  size_t fullListingCount_ = 0;
};

}  // namespace treemon
