/*
 * alloc_counter.c -- preloaded into a program (LD_PRELOAD), counts its heap
 * allocations: every malloc-family call goes on to the C library's own
 * allocator and adds to the counts.  When the program ends, the counts are
 * written to the file named by MORVAX_ALLOC_COUNTS, one "name value" line
 * each: allocations, frees, bytes (requested in total), largest (one block).
 * The program's own output is untouched.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void *block);

static atomic_ulong allocations, frees, bytes, largest;

static void count(size_t size) {
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  atomic_fetch_add_explicit(&bytes, size, memory_order_relaxed);
  unsigned long seen = atomic_load_explicit(&largest, memory_order_relaxed);
  while (size > seen && !atomic_compare_exchange_weak_explicit(
                            &largest, &seen, size, memory_order_relaxed, memory_order_relaxed)) {
  }
}

void *malloc(size_t size) {
  count(size);
  return __libc_malloc(size);
}

void *calloc(size_t n, size_t size) {
  size_t total;
  count(__builtin_mul_overflow(n, size, &total) ? (size_t)-1 : total);
  return __libc_calloc(n, size);
}

void *realloc(void *block, size_t size) {
  count(size);
  return __libc_realloc(block, size);
}

void *memalign(size_t alignment, size_t size) {
  count(size);
  return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
  count(size);
  return __libc_memalign(alignment, size);
}

void *valloc(size_t size) {
  count(size);
  return __libc_memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

void *pvalloc(size_t size) {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  count(size);
  return __libc_memalign(page, (size + page - 1) / page * page);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
  if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  count(size);
  void *block = __libc_memalign(alignment, size);
  if (!block && size) return ENOMEM;
  *out = block;
  return 0;
}

void free(void *block) {
  if (block) atomic_fetch_add_explicit(&frees, 1, memory_order_relaxed);
  __libc_free(block);
}

__attribute__((destructor)) static void write_counts(void) {
  const char *path = getenv("MORVAX_ALLOC_COUNTS");
  if (!path) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  dprintf(fd, "allocations %lu\nfrees %lu\nbytes %lu\nlargest %lu\n", atomic_load(&allocations),
          atomic_load(&frees), atomic_load(&bytes), atomic_load(&largest));
  close(fd);
}
