// The least a streaming pass can cost the kernel: every pass lists /proc, reads every process's stat, walks the
// tree below the root by the parent pids, and reads statm, io and cmdline of the processes in it. Every descriptor
// is opened once and re-read with pread at offset 0 until its process is gone. Nothing is parsed beyond the parent
// pid, nothing is encoded or written. Like treemon's timed samples, the next pass starts one interval after the end
// of the previous one. stream_cost.py runs it beside treemon and compares their CPU and memory: it is the listing
// floor, what a pass that keeps nothing of the machine between passes costs (tree_floor.c is the other one).
//
//   floor_reader ROOT_PID INTERVAL_MS     (runs until killed)
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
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
  if (argc != 3) {
    fprintf(stderr, "usage: floor_reader ROOT_PID INTERVAL_MS\n");
    return 2;
  }
  const uint32_t root = (uint32_t)strtoul(argv[1], NULL, 10);
  const long intervalMs = strtol(argv[2], NULL, 10);
  const struct timespec interval = {.tv_sec = intervalMs / 1000, .tv_nsec = intervalMs % 1000 * 1000000L};
  procFd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procFd < 0) return 1;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > 64) heldLimit = (size_t)limit.rlim_cur - 64;
  Entries buffers[2] = {{0}, {0}};
  int current = 0;
  for (;;) {
    list(&buffers[current], &buffers[1 - current]);
    current = 1 - current;
    pass(&buffers[current], root);
    // One sleep per pass, so the voluntary context switches in /proc/PID/status count the passes.
    clock_nanosleep(CLOCK_MONOTONIC, 0, &interval, NULL);
  }
}
