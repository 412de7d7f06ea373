#include "imagelib/platform/platform.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "imagelib/platform/internal.h"

#ifdef __linux__
#include <sys/mman.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#endif
#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

#ifdef _WIN32
// Before main runs: standard input, output and error in binary mode, and binary the mode of every file
// opened later, so that no byte is translated (LF into CR LF on output) and a Ctrl-Z byte does not end
// the input.
const bool streams_are_binary = [] {
    _fmode = _O_BINARY;
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    return true;
}();
#endif

}  // namespace

byte_block& byte_block::operator=(byte_block&& other) noexcept {
    if (this != &other) {
        release();
        data_ = other.data_;
        usable_ = other.usable_;
        limit_ = other.limit_;
        mapping_ = other.mapping_;
        mapping_bytes_ = other.mapping_bytes_;
        other.data_ = nullptr;
        other.mapping_ = nullptr;
        other.usable_ = other.mapping_bytes_ = 0;
    }
    return *this;
}

void keep_memory_between_files([[maybe_unused]] memory_owner owner) {
#ifdef __GLIBC__
    const int mib = 1024 * 1024;
    const bool own = owner == memory_owner::own_process;
    mallopt(M_MMAP_THRESHOLD, own ? 2 * mib : 32 * mib);
    mallopt(M_TRIM_THRESHOLD, own ? 8 * mib : 64 * mib);
#endif
}

bool byte_block::set_limit(std::size_t limit) {
    limit_ = limit;
#ifdef __linux__
    if (limit >= huge_page) {
        // Address space for the whole block, aligned to a huge page; nothing is committed until written.
        const std::size_t bytes = (limit + huge_page - 1) / huge_page * huge_page + huge_page;
        if (bytes < limit) return false;
        void* mapping =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapping == MAP_FAILED) return false;
        mapping_ = mapping;
        mapping_bytes_ = bytes;
        const auto start = (reinterpret_cast<std::uintptr_t>(mapping) + huge_page - 1) & ~(huge_page - 1);
        data_ = reinterpret_cast<unsigned char*>(start);
        madvise(data_, bytes - (start - reinterpret_cast<std::uintptr_t>(mapping)), MADV_HUGEPAGE);
        usable_ = limit;
        return true;
    }
#elif defined(_WIN32)
    if (limit >= huge_page) {
        // Address space for the whole block, committed a growing step at a time as it fills.
        void* mapping = VirtualAlloc(nullptr, limit, MEM_RESERVE, PAGE_READWRITE);
        if (!mapping) return false;
        mapping_ = mapping;
        mapping_bytes_ = limit;
        data_ = static_cast<unsigned char*>(mapping);
        return true;
    }
#endif
    return limit <= static_cast<std::size_t>(PTRDIFF_MAX);
}

bool byte_block::reserve_zeroed(std::size_t n) {
    const std::size_t before = mapping_ ? n : usable_;
    if (!reserve(n)) return false;
    if (before < n) std::memset(data_ + before, 0, n - before);  // fresh mappings are zero already
    return true;
}

bool byte_block::grow(std::size_t n) {
    if (n > limit_) return false;
    // A block under a huge page is taken whole at once: the allocator's pages are committed as they are
    // written all the same, and growing by doubling copied what was written and faulted in the copy's pages.
    std::size_t grown = usable_ < (std::size_t{1} << 16) ? std::size_t{1} << 16 : usable_ * 2;
    if (grown < n) grown = n;
    if (grown > limit_ || limit_ < huge_page) grown = limit_;
#ifdef _WIN32
    if (mapping_) {
        if (!VirtualAlloc(data_ + usable_, grown - usable_, MEM_COMMIT, PAGE_READWRITE)) return false;
        usable_ = grown;
        return true;
    }
#endif
    void* more = std::realloc(data_, grown);
    if (!more) return false;
    data_ = static_cast<unsigned char*>(more);
    usable_ = grown;
    return true;
}

void byte_block::release() {
    if (mapping_) {
#ifdef __linux__
        munmap(mapping_, mapping_bytes_);
#elif defined(_WIN32)
        VirtualFree(mapping_, 0, MEM_RELEASE);
#endif
        mapping_ = nullptr;
        data_ = nullptr;
    }
    std::free(data_);
    data_ = nullptr;
    usable_ = 0;
}

namespace {

// The region large working buffers come from: one huge page, in slots of 64 KiB, each free or part of a
// buffer.
class buffer_region {
  public:
    // Room for `bytes`, or null.
    unsigned char* take(std::size_t bytes) {
        const std::size_t want = (bytes + slot_bytes - 1) / slot_bytes;
        std::lock_guard<std::mutex> hold(mutex);
        if (!tried) {
            tried = true;
            base = map_huge_page();
        }
        if (!base) return nullptr;
        for (std::size_t s = 0; s + want <= slots; ++s) {
            std::size_t free = 0;
            while (free < want && taken[s + free] == 0) ++free;
            if (free == want) {
                taken[s] = want;
                for (std::size_t t = 1; t < want; ++t) taken[s + t] = 1;
                return base + s * slot_bytes;
            }
            s += free;
        }
        return nullptr;
    }

    // False when p is not from the region.
    bool give_back(unsigned char* p) {
        std::lock_guard<std::mutex> hold(mutex);
        if (!base || p < base || p >= base + huge_page) return false;
        const auto s = static_cast<std::size_t>(p - base) / slot_bytes;
        std::fill(taken + s, taken + s + taken[s], std::size_t{0});
        return true;
    }

  private:
    static constexpr std::size_t slot_bytes = std::size_t{1} << 16;
    static constexpr std::size_t slots = huge_page / slot_bytes;

    static unsigned char* map_huge_page() {
#ifdef __linux__
        void* mapping = mmap(nullptr, 2 * huge_page, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapping == MAP_FAILED) return nullptr;
        auto* start = reinterpret_cast<unsigned char*>(
            (reinterpret_cast<std::uintptr_t>(mapping) + huge_page - 1) & ~(huge_page - 1));
        madvise(start, huge_page, MADV_HUGEPAGE);
        return start;
#else
        return nullptr;
#endif
    }

    process_lock mutex;
    bool tried = false;
    unsigned char* base = nullptr;  // null until first used, or when there is none
    std::size_t taken[slots] = {};  // at a buffer's first slot its slots, at its others 1, else 0
};

buffer_region region;

// The locks keep_across_fork was given, taken in this order before a fork and let go after it.
constexpr int most_fork_locks = 8;
std::mutex* fork_locks[most_fork_locks] = {};
int fork_lock_count = 0;

extern "C" void take_fork_locks() {
    for (int k = 0; k < fork_lock_count; ++k) fork_locks[k]->lock();
}

extern "C" void free_fork_locks() {
    for (int k = fork_lock_count; k-- > 0;) fork_locks[k]->unlock();
}

}  // namespace

void keep_across_fork(std::mutex& lock) {
#ifndef _WIN32
    // Locks are given by initializers of static storage, before any thread of ours runs.
    if (fork_lock_count == most_fork_locks) std::abort();
    if (fork_lock_count == 0) pthread_atfork(take_fork_locks, free_fork_locks, free_fork_locks);
    fork_locks[fork_lock_count++] = &lock;
#else
    (void)lock;
#endif
}

work_buffer new_work_buffer(std::size_t bytes, bool large_run) {
    constexpr std::size_t least_from_region = (std::size_t{1} << 16) + 1;
    if (large_run && bytes >= least_from_region) {
        if (unsigned char* p = region.take(bytes)) return work_buffer(p);
    }
    return work_buffer(static_cast<unsigned char*>(std::malloc(bytes)));
}

void work_deleter::operator()(unsigned char* p) const {
    if (!region.give_back(p)) std::free(p);
}

std::int64_t regular_file_size(FILE* stream) {
    struct stat st;
    const int fd = fileno(stream);
    if (fd < 0) return imagelib_internal::memory_size(stream);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

std::int64_t stream_offset(FILE* stream) {
#ifdef _WIN32
    return _ftelli64(stream);
#else
    return ftello(stream);
#endif
}

bool seek_to(FILE* stream, std::int64_t offset) {
#ifdef _WIN32
    return _fseeki64(stream, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

bool skip_forward(FILE* stream, std::uint64_t n) {
    if (regular_file_size(stream) < 0 || n > static_cast<std::uint64_t>(INT64_MAX)) return false;
#ifdef _WIN32
    return _fseeki64(stream, static_cast<__int64>(n), SEEK_CUR) == 0;
#else
    return fseeko(stream, static_cast<off_t>(n), SEEK_CUR) == 0;
#endif
}

bool is_directory(FILE* stream) {
    struct stat st;
    return fstat(fileno(stream), &st) == 0 && S_ISDIR(st.st_mode);
}

FILE* open_memory(const void* data, std::size_t n) {
#ifdef _WIN32
    // No stream reads memory here: the bytes go through a temporary file, removed when it is closed.
    FILE* stream = std::tmpfile();
    if (stream && (std::fwrite(data, 1, n, stream) != n || std::fseek(stream, 0, SEEK_SET) != 0)) {
        std::fclose(stream);
        return nullptr;
    }
    return stream;
#else
    static char nothing;  // for no bytes at all, which fmemopen takes with any buffer
    return fmemopen(n > 0 ? const_cast<void*>(data) : &nothing, n, "rb");
#endif
}

FILE* create_new_file(const char* path) {
#ifdef _WIN32
    const int fd = _open(path, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    FILE* stream = _fdopen(fd, "wb");
    if (!stream) _close(fd);
#else
    const int fd = open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE* stream = fdopen(fd, "wb");
    if (!stream) close(fd);
#endif
    return stream;
}

bool replace_file(const char* from, const char* to) {
#ifdef _WIN32
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return std::rename(from, to) == 0;
#endif
}

namespace {

bool is_folder(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool make_folders(const char* path) {
    std::string folder = path;
    // Each folder on the way, from the first below the root, then the folder itself.
    for (std::size_t at = folder.find_first_of(platform_path_separators, 1);;
         at = folder.find_first_of(platform_path_separators, at + 1)) {
        const std::string prefix = folder.substr(0, at);
#ifdef _WIN32
        const bool made = _mkdir(prefix.c_str()) == 0;
#else
        const bool made = mkdir(prefix.c_str(), 0777) == 0;
#endif
        if (!made && errno != EEXIST && at == std::string::npos) return false;
        if (at == std::string::npos) break;
    }
    if (is_folder(path)) return true;
    if (errno == 0 || errno == EEXIST) errno = ENOTDIR;
    return false;
}

std::string file_identity(const char* path) {
#ifdef _WIN32
    char full[_MAX_PATH];
    struct stat st;
    if (stat(path, &st) != 0 || !_fullpath(full, path, sizeof full)) return "";
    std::string name = full;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
#else
    struct stat st;
    if (stat(path, &st) != 0) return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
#endif
}

void remove_file(const char* path) {
#ifdef _WIN32
    _unlink(path);
#else
    unlink(path);
#endif
}

unsigned long process_id() {
#ifdef _WIN32
    return static_cast<unsigned long>(_getpid());
#else
    return static_cast<unsigned long>(getpid());
#endif
}

bool is_terminal(FILE* stream) {
#ifdef _WIN32
    // A console, not any character device: _isatty is true of NUL too, where output is often sent.
    DWORD mode;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}
