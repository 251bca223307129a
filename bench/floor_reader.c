// The least a streaming pass can cost the kernel: every pass lists /proc, reads every process's stat, walks the
// tree below the root by the parent pids, and reads statm, io and cmdline of the processes in it. Every descriptor
// is opened once and re-read with pread at offset 0 until its process is gone. Nothing is parsed beyond the parent
// pid, nothing is encoded or written. Like treemon's timed samples, the next pass starts one interval after the end
// of the previous one. stream_cost.py runs it beside treemon and compares their CPU and memory.
//
// With "reuse", a pass skips listing /proc as treemon does: when the machine's fork count (/proc/stat "processes")
// has stood still across the two latest listings and the latest real listing is less than two seconds old, it keeps
// that listing less the processes whose stat read failed. Like treemon, it also asks the mount table whether it
// changed before every listing.
//
//   floor_reader ROOT_PID INTERVAL_MS [reuse]     (runs until killed)
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

enum { kStat, kStatm, kIo, kCmdline, kFileCount };
static const char* const kFileNames[kFileCount] = {"stat", "statm", "io", "cmdline"};
static const size_t kBufferBytes[kFileCount] = {4096, 1024, 1024, 64 * 1024};

typedef struct {
  uint32_t pid;
  uint32_t ppid;
  int fds[kFileCount];
  int isWatched;
} Entry;

typedef struct {
  Entry* items;
  size_t count;
  size_t capacity;
} Entries;

static int procFd;
static int kernelStatFd;
static char kernelStatBuffer[256 * 1024];
static char directoryBuffer[64 * 1024];
static char readBuffer[64 * 1024];
// Descriptors kept stay 64 below the soft limit, as treemon's do; a file beyond that is opened, read and closed.
static size_t heldCount;
static size_t heldLimit;

static void reserve(Entries* entries, size_t count) {
  if (count <= entries->capacity) return;
  entries->capacity = count * 2;
  entries->items = realloc(entries->items, entries->capacity * sizeof(Entry));
  if (entries->items == NULL) abort();
}

static void closeEntry(Entry* entry) {
  for (int file = 0; file < kFileCount; ++file) {
    if (entry->fds[file] >= 0) {
      close(entry->fds[file]);
      --heldCount;
    }
    entry->fds[file] = -1;
  }
}

// Reads one file of a process through its kept descriptor, opening it at the first read; -1 once it is gone.
static ssize_t readKept(Entry* entry, int file) {
  if (entry->fds[file] < 0) {
    char path[48];
    snprintf(path, sizeof path, "%u/%s", entry->pid, kFileNames[file]);
    const int fd = openat(procFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (heldCount >= heldLimit) {
      const ssize_t bytes = pread(fd, readBuffer, kBufferBytes[file], 0);
      close(fd);
      return bytes;
    }
    entry->fds[file] = fd;
    ++heldCount;
  }
  const ssize_t bytes = pread(entry->fds[file], readBuffer, kBufferBytes[file], 0);
  if (bytes <= 0 && file == kStat) closeEntry(entry);
  return bytes;
}

static uint32_t parentOf(const char* stat, ssize_t bytes) {
  const char* close = memrchr(stat, ')', (size_t)bytes);
  if (close == NULL || close + 4 >= stat + bytes) return 0;
  return (uint32_t)strtoul(close + 4, NULL, 10);  // ") S PPID"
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

// Lists /proc into next, carrying over the kept descriptors of processes still there and closing the rest.
static void list(Entries* current, Entries* next) {
  next->count = 0;
  lseek(procFd, 0, SEEK_SET);
  ssize_t bytes;
  while ((bytes = getdents64(procFd, directoryBuffer, sizeof directoryBuffer)) > 0) {
    for (ssize_t offset = 0; offset < bytes;) {
      const struct dirent64* entry = (const struct dirent64*)(directoryBuffer + offset);
      offset += entry->d_reclen;
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      reserve(next, next->count + 1);
      Entry* added = &next->items[next->count++];
      *added = (Entry){.pid = (uint32_t)strtoul(entry->d_name, NULL, 10), .fds = {-1, -1, -1, -1}};
    }
  }
  qsort(next->items, next->count, sizeof(Entry), compareEntries);
  size_t old = 0;
  for (size_t i = 0; i < next->count; ++i) {
    for (; old < current->count && current->items[old].pid < next->items[i].pid; ++old)
      closeEntry(&current->items[old]);
    if (old < current->count && current->items[old].pid == next->items[i].pid) {
      memcpy(next->items[i].fds, current->items[old].fds, sizeof next->items[i].fds);
      ++old;
    }
  }
  for (; old < current->count; ++old) closeEntry(&current->items[old]);
}

// The fork count, or 0 when it cannot be read (which makes every pass list).
static unsigned long long forkCount(void) {
  const ssize_t bytes = pread(kernelStatFd, kernelStatBuffer, sizeof kernelStatBuffer - 1, 0);
  if (bytes <= 0) return 0;
  kernelStatBuffer[bytes] = '\0';
  const char* line = strstr(kernelStatBuffer, "\nprocesses ");
  return line == NULL ? 0 : strtoull(line + 11, NULL, 10);
}

// The latest listing less the processes whose stat could not be read in the previous pass.
static void dropGone(Entries* entries) {
  size_t kept = 0;
  for (size_t i = 0; i < entries->count; ++i) {
    if (entries->items[i].fds[kStat] >= 0) entries->items[kept++] = entries->items[i];
  }
  entries->count = kept;
}

static void pass(Entries* entries, uint32_t root) {
  for (size_t i = 0; i < entries->count; ++i) {
    Entry* entry = &entries->items[i];
    const ssize_t bytes = readKept(entry, kStat);
    entry->ppid = bytes > 0 ? parentOf(readBuffer, bytes) : 0;
    entry->isWatched = bytes > 0 && entry->pid == root;
  }
  // The tree below the root: repeat until no parent adds a child; a tree of depth d takes d + 1 rounds.
  for (int changed = 1; changed;) {
    changed = 0;
    for (size_t i = 0; i < entries->count; ++i) {
      Entry* entry = &entries->items[i];
      if (entry->isWatched || entry->ppid == 0 || entry->fds[kStat] < 0) continue;
      const Entry* parent = find(entries, entry->ppid);
      if (parent != NULL && parent->isWatched) entry->isWatched = changed = 1;
    }
  }
  for (size_t i = 0; i < entries->count; ++i) {
    Entry* entry = &entries->items[i];
    if (!entry->isWatched) continue;
    for (int file = kStatm; file < kFileCount; ++file) readKept(entry, file);
  }
}

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && strcmp(argv[3], "reuse") == 0)) {
    fprintf(stderr, "usage: floor_reader ROOT_PID INTERVAL_MS [reuse]\n");
    return 2;
  }
  const int reuse = argc == 4;
  const uint32_t root = (uint32_t)strtoul(argv[1], NULL, 10);
  const long intervalMs = strtol(argv[2], NULL, 10);
  const struct timespec interval = {.tv_sec = intervalMs / 1000, .tv_nsec = intervalMs % 1000 * 1000000L};
  procFd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  kernelStatFd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (procFd < 0 || kernelStatFd < 0) return 1;
  const int mountFd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > 64) heldLimit = (size_t)limit.rlim_cur - 64;
  Entries buffers[2] = {{0}, {0}};
  int current = 0;
  unsigned long long latestForks = 0;
  int didLatestMove = 1;
  struct timespec listedAt = {0, 0};
  for (;;) {
    const unsigned long long forks = reuse ? forkCount() : 0;
    if (reuse) {
      struct pollfd table = {mountFd, POLLPRI, 0};
      poll(&table, 1, 0);
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long sinceListingMs = (now.tv_sec - listedAt.tv_sec) * 1000 + (now.tv_nsec - listedAt.tv_nsec) / 1000000;
    const int moved = forks == 0 || forks != latestForks;
    if (!moved && !didLatestMove && sinceListingMs < 2000) {
      dropGone(&buffers[current]);
    } else {
      list(&buffers[current], &buffers[1 - current]);
      current = 1 - current;
      listedAt = now;
    }
    didLatestMove = moved;
    latestForks = forks;
    pass(&buffers[current], root);
    // One sleep per pass, so the voluntary context switches in /proc/PID/status count the passes.
    clock_nanosleep(CLOCK_MONOTONIC, 0, &interval, NULL);
  }
}
