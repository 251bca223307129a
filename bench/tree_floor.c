// The least a pass can cost the kernel when the machine's process table is kept between passes: every pass reads
// the pid cursor, takes the exits from one epoll_wait on a pid descriptor per process, lists /proc only from the
// cursor read two passes ago + 1 up to the cursor read now (the whole of it at the first pass), reads the stat of
// the pids that listing adds (keeping each one's parent and start), reads again the stat of each ended process
// (it may linger as a zombie, or its pid may have been handed out again) and of its children (their parent
// changed), and reads stat, statm, io and cmdline of the watched tree through descriptors kept from pass to pass.
// Nothing is parsed beyond the parent and the start, nothing is encoded or written. Like treemon's timed samples,
// the next pass starts one interval after the end of the previous one. stream_cost.py runs it beside treemon and
// the listing floor (floor_reader.c).
//
// It assumes what treemon checks before it lists partially (/proc of its own pid namespace, a cursor that moves,
// pidfd_open): it is a floor, not a monitor.
//
//   tree_floor ROOT_PID INTERVAL_MS     (runs until killed)
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum { kStat, kStatm, kIo, kCmdline, kFileCount };
static const char* const kFileNames[kFileCount] = {"stat", "statm", "io", "cmdline"};
static const size_t kBufferBytes[kFileCount] = {4096, 1024, 1024, 64 * 1024};
// A /proc directory position is 258 + pid: the entries before the first process are ".", "..", "self" and the
// machine-wide files.
static const off_t kFirstProcessPosition = 258;
// A partial listing wants the few pids from the cursor on, not every pid above it: a small buffer keeps the kernel
// from filling entries past the last one wanted (after a wrap, the whole machine lies above the cursor).
static const size_t kPartialListingBytes = 2048;

typedef struct {
  uint32_t pid;
  uint32_t ppid;
  unsigned long long start;
  int pidFd;  // -1: ended (or none could be held); its stat is read at every pass until it is gone
  int fds[kFileCount];
  int isWatched;
} Entry;

typedef struct {
  Entry* items;
  size_t count;
  size_t capacity;
} Entries;

static int procFd;
static int cursorFd;
static int watchFd;
static char directoryBuffer[64 * 1024];
static char readBuffer[64 * 1024];
static struct epoll_event* events;
static size_t eventCapacity;
// Descriptors kept (pid descriptors and process files) stay 64 below the soft limit, as treemon's do; a file beyond
// that is opened, read and closed, and a process without a pid descriptor is read at every pass.
static size_t heldCount;
static size_t heldLimit;

static void reserve(Entries* entries, size_t count) {
  if (count <= entries->capacity) return;
  entries->capacity = count * 2;
  entries->items = realloc(entries->items, entries->capacity * sizeof(Entry));
  if (entries->items == NULL) abort();
}

static void closeHeld(int* fd) {
  if (*fd < 0) return;
  close(*fd);  // the last descriptor of a pid descriptor's file leaves the epoll set with it
  --heldCount;
  *fd = -1;
}

static void closeFiles(Entry* entry) {
  for (int file = 0; file < kFileCount; ++file) closeHeld(&entry->fds[file]);
}

static int compareEntries(const void* a, const void* b) {
  const uint32_t pa = ((const Entry*)a)->pid;
  const uint32_t pb = ((const Entry*)b)->pid;
  return pa < pb ? -1 : pa > pb;
}

static Entry* find(Entries* entries, uint32_t pid) {
  Entry key = {.pid = pid};
  return bsearch(&key, entries->items, entries->count, sizeof(Entry), compareEntries);
}

// Parent and start from a stat line; 0 when it cannot be read. comm may hold ") ", so fields start after the last.
static int parseStat(const char* stat, ssize_t bytes, uint32_t* ppid, unsigned long long* start) {
  if (bytes <= 0) return 0;
  readBuffer[bytes < (ssize_t)sizeof readBuffer ? bytes : (ssize_t)sizeof readBuffer - 1] = '\0';
  const char* close = memrchr(stat, ')', (size_t)bytes);
  if (close == NULL || close + 4 >= stat + bytes) return 0;
  char* field = NULL;
  // ") S PPID", then on to field 22, the start.
  *ppid = (uint32_t)strtoul(close + 4, &field, 10);
  for (int number = 5; number < 22 && field != NULL; ++number) field = strchr(field + 1, ' ');
  *start = field == NULL ? 0 : strtoull(field + 1, NULL, 10);
  return 1;
}

// The stat of a process opened, read and closed: the read of a pid the table does not keep a stat descriptor for.
static ssize_t readStatAfresh(uint32_t pid) {
  char path[24];
  snprintf(path, sizeof path, "%u/stat", pid);
  const int fd = openat(procFd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t bytes = pread(fd, readBuffer, kBufferBytes[kStat] - 1, 0);
  close(fd);
  return bytes;
}

// Reads one file of a watched process through its kept descriptor, opening it at the first read.
static ssize_t readKept(Entry* entry, int file) {
  if (entry->fds[file] < 0) {
    char path[48];
    snprintf(path, sizeof path, "%u/%s", entry->pid, kFileNames[file]);
    const int fd = openat(procFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (heldCount >= heldLimit) {
      const ssize_t bytes = pread(fd, readBuffer, kBufferBytes[file] - 1, 0);
      close(fd);
      return bytes;
    }
    entry->fds[file] = fd;
    ++heldCount;
  }
  return pread(entry->fds[file], readBuffer, kBufferBytes[file] - 1, 0);
}

// Fills a new entry for pid: its pid descriptor first (so a stat of a later holder of the pid is caught by the
// descriptor's exit), then its stat. 0 when the process is already gone.
static int fill(Entry* entry, uint32_t pid) {
  *entry = (Entry){.pid = pid, .pidFd = -1, .fds = {-1, -1, -1, -1}};
  if (heldCount < heldLimit) {
    entry->pidFd = (int)syscall(SYS_pidfd_open, (pid_t)pid, 0);
    if (entry->pidFd >= 0) {
      ++heldCount;
      struct epoll_event event = {.events = EPOLLIN, .data.u32 = pid};
      epoll_ctl(watchFd, EPOLL_CTL_ADD, entry->pidFd, &event);
    }
  }
  if (parseStat(readBuffer, readStatAfresh(pid), &entry->ppid, &entry->start)) return 1;
  closeHeld(&entry->pidFd);
  return 0;
}

// The pids from firstPid to lastPid that /proc lists (every pid when firstPid is 1), appended to listed.
static void list(uint32_t firstPid, uint32_t lastPid, Entries* listed) {
  const int isFull = firstPid <= 1;
  const off_t position = isFull ? 0 : kFirstProcessPosition + firstPid;
  if (lseek(procFd, position, SEEK_SET) != position) return;
  const size_t bufferBytes = isFull ? sizeof directoryBuffer : kPartialListingBytes;
  ssize_t bytes;
  while ((bytes = getdents64(procFd, directoryBuffer, bufferBytes)) > 0) {
    for (ssize_t offset = 0; offset < bytes;) {
      const struct dirent64* entry = (const struct dirent64*)(directoryBuffer + offset);
      offset += entry->d_reclen;
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      const uint32_t pid = (uint32_t)strtoul(entry->d_name, NULL, 10);
      if (pid > lastPid) return;
      reserve(listed, listed->count + 1);
      listed->items[listed->count++].pid = pid;
    }
  }
}

static uint32_t readCursor(void) {
  char text[16];
  const ssize_t bytes = pread(cursorFd, text, sizeof text - 1, 0);
  if (bytes <= 0) return 0;
  text[bytes] = '\0';
  return (uint32_t)strtoul(text, NULL, 10);
}

static int hasEnded(const uint32_t* ended, size_t endedCount, uint32_t pid) {
  for (size_t i = 0; i < endedCount; ++i) {
    if (ended[i] == pid) return 1;
  }
  return 0;
}

// The watched tree, found again only when the table changed: the root, and every entry whose parent is in it;
// repeated until no parent adds a child, so a tree of depth d takes d + 1 rounds. Files of entries that left it close.
static void findTree(Entries* table, uint32_t root, Entries* watched) {
  for (size_t i = 0; i < table->count; ++i) table->items[i].isWatched = table->items[i].pid == root;
  for (int changed = 1; changed;) {
    changed = 0;
    for (size_t i = 0; i < table->count; ++i) {
      Entry* entry = &table->items[i];
      if (entry->isWatched || entry->ppid == 0) continue;
      const Entry* parent = find(table, entry->ppid);
      if (parent != NULL && parent->isWatched) entry->isWatched = changed = 1;
    }
  }
  watched->count = 0;
  for (size_t i = 0; i < table->count; ++i) {
    Entry* entry = &table->items[i];
    if (!entry->isWatched) {
      closeFiles(entry);
      continue;
    }
    reserve(watched, watched->count + 1);
    watched->items[watched->count++].pid = (uint32_t)i;  // the entry's index in the table
  }
}

// One pass. The table stays sorted by pid; entries whose process is gone are dropped at the end. Work over the whole
// table (a walk, the tree) is done only when something in it changed, so a quiet pass costs its system calls.
static void pass(Entries* table, Entries* scratch, Entries* watched, uint32_t root, uint32_t firstPid,
                 uint32_t lastPid) {
  static uint32_t* ended;
  static size_t endedCapacity;
  static size_t withoutPidFd;  // entries read at every pass
  static int isTreeStale = 1;
  // Exits: one wait on every pid descriptor.
  if (eventCapacity < table->count + 1) {
    eventCapacity = (table->count + 1) * 2;
    events = realloc(events, eventCapacity * sizeof *events);
    if (events == NULL) abort();
  }
  const int ready = epoll_wait(watchFd, events, (int)eventCapacity, 0);
  if (endedCapacity < eventCapacity) {
    endedCapacity = eventCapacity;
    ended = realloc(ended, endedCapacity * sizeof *ended);
    if (ended == NULL) abort();
  }
  size_t endedCount = 0;
  for (int i = 0; i < ready; ++i) {
    Entry* entry = find(table, events[i].data.u32);
    if (entry == NULL || entry->pidFd < 0) continue;
    closeHeld(&entry->pidFd);
    ++withoutPidFd;
    ended[endedCount++] = entry->pid;
  }

  // New pids: the listing's pids the table lacks.
  scratch->count = 0;
  if (firstPid <= lastPid) list(firstPid, lastPid, scratch);
  size_t added = 0;
  for (size_t i = 0; i < scratch->count; ++i) {
    const uint32_t pid = scratch->items[i].pid;
    if (find(table, pid) != NULL) continue;
    if (fill(&scratch->items[added], pid)) {
      withoutPidFd += scratch->items[added].pidFd < 0;
      ++added;
    }
  }

  // Processes without a pid descriptor, and the children of the ended ones: read again.
  size_t removed = 0;
  if (withoutPidFd > 0 || endedCount > 0) {
    for (size_t i = 0; i < table->count; ++i) {
      Entry* entry = &table->items[i];
      if (entry->pidFd >= 0 && !(endedCount > 0 && hasEnded(ended, endedCount, entry->ppid))) continue;
      uint32_t ppid = 0;
      unsigned long long start = 0;
      const int wasWithout = entry->pidFd < 0;
      if (!parseStat(readBuffer, readStatAfresh(entry->pid), &ppid, &start)) {
        entry->pid = 0;  // gone
        ++removed;
        withoutPidFd -= wasWithout;
        continue;
      }
      if (start != entry->start) {
        // The pid was handed out again: a new process.
        closeFiles(entry);
        closeHeld(&entry->pidFd);
        withoutPidFd -= wasWithout;
        if (fill(entry, entry->pid)) {
          withoutPidFd += entry->pidFd < 0;
        } else {
          entry->pid = 0;
          ++removed;
        }
        isTreeStale = 1;
        continue;
      }
      isTreeStale |= ppid != entry->ppid;
      entry->ppid = ppid;
    }
  }

  // The table less the gone, merged with the added.
  if (removed > 0) {
    size_t kept = 0;
    for (size_t i = 0; i < table->count; ++i) {
      Entry* entry = &table->items[i];
      if (entry->pid == 0) {
        closeFiles(entry);
        closeHeld(&entry->pidFd);
        continue;
      }
      table->items[kept++] = *entry;
    }
    table->count = kept;
    isTreeStale = 1;
  }
  if (added > 0) {
    reserve(table, table->count + added);
    const int isAbove = table->count == 0 || scratch->items[0].pid > table->items[table->count - 1].pid;
    memcpy(table->items + table->count, scratch->items, added * sizeof(Entry));
    table->count += added;
    if (!isAbove) qsort(table->items, table->count, sizeof(Entry), compareEntries);
    isTreeStale = 1;
  }

  if (isTreeStale) findTree(table, root, watched);
  isTreeStale = 0;
  for (size_t i = 0; i < watched->count; ++i) {
    Entry* entry = &table->items[watched->items[i].pid];
    for (int file = kStat; file < kFileCount; ++file) {
      const ssize_t bytes = readKept(entry, file);
      if (file == kStat && bytes > 0) {
        const uint32_t ppid = entry->ppid;
        parseStat(readBuffer, bytes, &entry->ppid, &entry->start);
        isTreeStale |= ppid != entry->ppid;
      }
      if (bytes <= 0 && file == kStat) {
        closeFiles(entry);  // ended: its pid descriptor says so at the next pass
        break;
      }
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: tree_floor ROOT_PID INTERVAL_MS\n");
    return 2;
  }
  const uint32_t root = (uint32_t)strtoul(argv[1], NULL, 10);
  const long intervalMs = strtol(argv[2], NULL, 10);
  const struct timespec interval = {.tv_sec = intervalMs / 1000, .tv_nsec = intervalMs % 1000 * 1000000L};
  procFd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  cursorFd = open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC);
  watchFd = epoll_create1(EPOLL_CLOEXEC);
  if (procFd < 0 || cursorFd < 0 || watchFd < 0) return 1;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > 64) heldLimit = (size_t)limit.rlim_cur - 64;
  Entries table = {0};
  Entries scratch = {0};
  Entries watched = {0};  // indexes into the table, in the pid member
  uint32_t previous = 0;  // the cursor read two passes ago
  uint32_t latest = 0;    // the cursor read at the latest pass; 0 before the first
  for (;;) {
    const uint32_t cursor = readCursor();
    // The first pass, and one whose cursor moved back (a wrap), list whole; else from after the cursor of the pass
    // before the latest, since a pid handed out just before the latest reading may not have been listed by it yet.
    const int isWhole = latest == 0 || cursor < latest || previous > latest;
    pass(&table, &scratch, &watched, root, isWhole ? 1 : previous + 1, isWhole ? UINT32_MAX : cursor);
    previous = latest;
    latest = cursor;
    // One sleep per pass, so the voluntary context switches in /proc/PID/status count the passes.
    clock_nanosleep(CLOCK_MONOTONIC, 0, &interval, NULL);
  }
}
