// The allocator's own count of a running program's heap, without a debugger: preloaded into the
// program, a thread appends one line of mallinfo2() every few seconds to $VELK_HEAP_SAMPLES.
// Only in the program named by $VELK_HEAP_SAMPLES_EXE (default brask-one-app): the soak's
// masters inherit the environment too.
//
//   cc -O2 -shared -fPIC -o /tmp/heap_sampler.so scripts/soak/heap_sampler.c -lpthread
//   LD_PRELOAD=/tmp/heap_sampler.so VELK_HEAP_SAMPLES=/tmp/heap.csv brask-one-app ...
//
// Columns: seconds since start, in use (uordblks + hblkhd), free in the arenas (fordblks),
// mapped for small blocks (arena), mapped for large ones (hblkhd), top pad (keepcost); bytes.
#define _GNU_SOURCE
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char* out_path;

static void* sample(void* unused) {
  (void)unused;
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  const char* every = getenv("VELK_HEAP_SAMPLES_S");
  const unsigned seconds = every ? (unsigned)atoi(every) : 10;
  for (;;) {
    struct mallinfo2 m = mallinfo2();
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    FILE* f = fopen(out_path, "a");
    if (f) {
      fprintf(f, "%ld,%zu,%zu,%zu,%zu,%zu\n", (long)(t.tv_sec - t0.tv_sec), m.uordblks + m.hblkhd, m.fordblks,
              m.arena, m.hblkhd, m.keepcost);
      fclose(f);
    }
    sleep(seconds ? seconds : 10);
  }
  return NULL;
}

__attribute__((constructor)) static void start(void) {
  out_path = getenv("VELK_HEAP_SAMPLES");
  if (!out_path) return;
  const char* want = getenv("VELK_HEAP_SAMPLES_EXE");
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  const char* base = strrchr(exe, '/');
  if (strcmp(base ? base + 1 : exe, want ? want : "brask-one-app") != 0) return;
  pthread_t t;
  pthread_attr_t a;
  pthread_attr_init(&a);
  pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
  pthread_create(&t, &a, sample, NULL);
  pthread_attr_destroy(&a);
}
