#include "inprocess_demo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

// The programs' mains, renamed at compile time (see CMakeLists.txt).
int single_frame_demo_main();
int live_demo_main();

namespace {

enum class Kind { malloc_family, new_single, new_array };

struct Block {
    void *address;
    std::size_t size;
    Kind kind;
};

// Fixed storage: the wrappers below must not allocate themselves.
constexpr std::size_t max_blocks = 64;
Block blocks[max_blocks];
std::size_t block_count = 0;     // entries in `blocks` still held
std::size_t allocations = 0;     // every allocation of the run
std::size_t sizes[max_blocks];
bool in_run = false;
bool overflow = false;

void note(void *address, std::size_t size, Kind kind)
{
    if (!in_run || !address)
        return;
    if (allocations < max_blocks)
        sizes[allocations] = size;
    ++allocations;
    if (block_count < max_blocks)
        blocks[block_count++] = {address, size, kind};
    else
        overflow = true;  // cannot be freed later: reported as held
}

void forget(void *address)
{
    if (!in_run || !address)
        return;
    for (std::size_t i = 0; i < block_count; ++i)
        if (blocks[i].address == address) {
            blocks[i] = blocks[--block_count];
            return;
        }
}

}  // namespace

extern "C" {
void *__real_malloc(std::size_t);
void *__real_calloc(std::size_t, std::size_t);
void *__real_realloc(void *, std::size_t);
void __real_free(void *);
void *__real__Znwm(std::size_t);
void *__real__Znam(std::size_t);
void *__real__ZnwmRKSt9nothrow_t(std::size_t, const std::nothrow_t &);
void *__real__ZnamRKSt9nothrow_t(std::size_t, const std::nothrow_t &);
void __real__ZdlPv(void *);
void __real__ZdaPv(void *);
void __real__ZdlPvm(void *, std::size_t);
void __real__ZdaPvm(void *, std::size_t);

void *__wrap_malloc(std::size_t size)
{
    void *p = __real_malloc(size);
    note(p, size, Kind::malloc_family);
    return p;
}
void *__wrap_calloc(std::size_t n, std::size_t size)
{
    void *p = __real_calloc(n, size);
    note(p, n * size, Kind::malloc_family);
    return p;
}
void *__wrap_realloc(void *old, std::size_t size)
{
    void *p = __real_realloc(old, size);
    if (p) {
        forget(old);
        note(p, size, Kind::malloc_family);
    }
    return p;
}
void __wrap_free(void *p)
{
    forget(p);
    __real_free(p);
}
void *__wrap__Znwm(std::size_t size)
{
    void *p = __real__Znwm(size);
    note(p, size, Kind::new_single);
    return p;
}
void *__wrap__Znam(std::size_t size)
{
    void *p = __real__Znam(size);
    note(p, size, Kind::new_array);
    return p;
}
void *__wrap__ZnwmRKSt9nothrow_t(std::size_t size, const std::nothrow_t &tag)
{
    void *p = __real__ZnwmRKSt9nothrow_t(size, tag);
    note(p, size, Kind::new_single);
    return p;
}
void *__wrap__ZnamRKSt9nothrow_t(std::size_t size, const std::nothrow_t &tag)
{
    void *p = __real__ZnamRKSt9nothrow_t(size, tag);
    note(p, size, Kind::new_array);
    return p;
}
void __wrap__ZdlPv(void *p)
{
    forget(p);
    __real__ZdlPv(p);
}
void __wrap__ZdaPv(void *p)
{
    forget(p);
    __real__ZdaPv(p);
}
void __wrap__ZdlPvm(void *p, std::size_t size)
{
    forget(p);
    __real__ZdlPvm(p, size);
}
void __wrap__ZdaPvm(void *p, std::size_t size)
{
    forget(p);
    __real__ZdaPvm(p, size);
}
}  // extern "C"

namespace morvax_inprocess {

namespace {
int run(int (*program_main)())
{
    release_run_allocations();
    in_run = true;
    const int status = program_main();
    in_run = false;
    return status;
}
}  // namespace

int run_single_frame_demo() { return run(single_frame_demo_main); }
int run_live_demo() { return run(live_demo_main); }

RunAllocations release_run_allocations()
{
    RunAllocations result;
    result.allocations = allocations;
    result.sizes.assign(sizes, sizes + (allocations < max_blocks ? allocations : max_blocks));
    result.still_held = block_count + (overflow ? 1 : 0);
    for (std::size_t i = 0; i < block_count; ++i) {
        switch (blocks[i].kind) {
        case Kind::malloc_family: __real_free(blocks[i].address); break;
        case Kind::new_single: __real__ZdlPv(blocks[i].address); break;
        case Kind::new_array: __real__ZdaPv(blocks[i].address); break;
        }
    }
    block_count = 0;
    allocations = 0;
    overflow = false;
    return result;
}

}  // namespace morvax_inprocess

namespace morvax_inprocess {

StdoutTo::StdoutTo(const char *path)
{
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (saved_ < 0 || fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
        throw std::runtime_error(std::string("cannot send standard output to ") + path);
    close(fd);
}

StdoutTo::~StdoutTo()
{
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
}

}  // namespace morvax_inprocess
