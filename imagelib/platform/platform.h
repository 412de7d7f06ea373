// What differs between the systems the library runs on: memory for large blocks, and the modes and
// sizes of streams. Everything else in the library is portable C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>

/// A block of bytes that grows as data arrives, up to a limit known in advance (the image's size). Pages
/// are committed as they are first written, never from the limit alone. For a block of 2 MiB or more the
/// address space for the whole limit is reserved at once, so that growing never moves it: on Linux it is
/// advised as huge pages (fresh 4 KiB pages are expensive to fault in) and the kernel commits pages as
/// they are written; on Windows it is committed a doubling step at a time; on other systems it grows by
/// doubling with realloc. A smaller block is taken from the allocator whole at its first reserve (whose
/// pages are committed as they are written all the same): no copy as it grows.
class byte_block {
  public:
    byte_block() = default;
    byte_block(const byte_block&) = delete;
    byte_block& operator=(const byte_block&) = delete;
    byte_block(byte_block&& other) noexcept { *this = static_cast<byte_block&&>(other); }
    byte_block& operator=(byte_block&& other) noexcept;
    ~byte_block() { release(); }

    /// Sets the most the block will hold, before anything is reserved. Takes no memory yet; false when the
    /// address space cannot hold that much.
    bool set_limit(std::size_t limit);

    /// Makes the first n bytes (n at most the limit) writable; false when memory is short.
    bool reserve(std::size_t n) { return n <= usable_ || grow(n); }

    /// As reserve, with the bytes not written yet all zero (without touching memory that is zero
    /// already, so that it is still committed only as it is written).
    bool reserve_zeroed(std::size_t n);

    unsigned char* data() const { return data_; }
    /// True when growing never moves the block (so another thread may write to it meanwhile).
    bool stays_in_place() const { return mapping_ != nullptr; }

  private:
    bool grow(std::size_t n);
    void release();

    unsigned char* data_ = nullptr;
    std::size_t usable_ = 0;  // bytes that may be written
    std::size_t limit_ = 0;
    void* mapping_ = nullptr;  // the reserved address space, when the block is one
    std::size_t mapping_bytes_ = 0;
};

/// Whose process the allocator's setting is made for: a program of ours, or a caller's (a Python process).
enum class memory_owner { own_process, caller };

/// For a run over many files: memory the last file's work gave back is kept for the next one's instead of
/// returned to the system, so that each file's buffers are not faulted in afresh, a page at a time. With
/// glibc's allocator, in a process of our own: blocks under 2 MiB from the heap, up to 8 MiB kept free. In
/// a caller's process the setting holds for all of its allocations, and one under 2 MiB would send its
/// larger blocks (a numpy array's temporaries) to be mapped and faulted in afresh at every call: there,
/// glibc's own highest settings instead (blocks under 32 MiB from the heap, 64 MiB kept free), which its
/// allocator reaches by itself once a large block has been freed. Nothing elsewhere.
void keep_memory_between_files(memory_owner owner = memory_owner::own_process);

/// Makes `lock`, a lock of static storage that lives as long as the process, safe across fork: fork waits
/// until no other thread holds it, and parent and child both go on with it free. A child forked while
/// another thread holds a lock would otherwise find it held for ever (that thread is not in the child).
/// Locks are taken before a fork in the order they were given here. At most 8 locks; nothing on Windows.
void keep_across_fork(std::mutex& lock);

/// A lock of static storage, kept across fork from its construction on.
struct process_lock : std::mutex {
    process_lock() { keep_across_fork(*this); }
};

/// Working memory of a run: buffers the input is read through and tables of a few hundred KiB at most,
/// given back by the deleter. For a large run, blocks of more than 64 KiB come from one region of huge
/// pages while it has room, on Linux: each fresh 4 KiB page costs a fault of its own, and a read into a
/// new buffer of a few hundred KiB spends more time faulting than copying. Other blocks, and blocks on
/// other systems, come from the heap (so that a small run does not take the region's memory).
struct work_deleter {
    void operator()(unsigned char* p) const;
};
using work_buffer = std::unique_ptr<unsigned char[], work_deleter>;

/// `bytes` bytes of working memory, not zeroed; null when memory is short.
work_buffer new_work_buffer(std::size_t bytes, bool large_run = true);

/// An object in working memory, destroyed and given back by its deleter.
template <class T>
struct work_object_deleter {
    void operator()(T* p) const {
        p->~T();
        work_deleter{}(reinterpret_cast<unsigned char*>(p));
    }
};
template <class T>
using work_object = std::unique_ptr<T, work_object_deleter<T>>;

/// A T made from `args` in working memory; throws std::bad_alloc when memory is short.
template <class T, class... Args>
work_object<T> make_work_object(bool large_run, Args&&... args) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    work_buffer memory = new_work_buffer(sizeof(T), large_run);
    if (!memory) throw std::bad_alloc();
    T* object = new (memory.get()) T(static_cast<Args&&>(args)...);
    memory.release();
    return work_object<T>(object);
}

/// The characters that separate the components of a path.
#ifdef _WIN32
inline constexpr const char* platform_path_separators = "/\\";
#else
inline constexpr const char* platform_path_separators = "/";
#endif

/// The size of `stream` in bytes when it is a regular file, or bytes in memory that pm_openmemory opened
/// (which readers read as they read a file, where it lies: seeking, never holding it whole); otherwise -1.
std::int64_t regular_file_size(FILE* stream);

/// The position of `stream` in bytes, or -1 when it has none (a pipe).
std::int64_t stream_offset(FILE* stream);

/// Moves `stream` n bytes on without reading them, where it is a regular file; false when it is not, or
/// the seek fails (then nothing has moved). Past the file's end is no failure: the next read finds the end.
bool skip_forward(FILE* stream, std::uint64_t n);

/// Moves `stream` to byte `offset` of its file; false when it cannot (a pipe).
bool seek_to(FILE* stream, std::int64_t offset);

/// True when `stream` is a directory (which some systems let fopen open).
bool is_directory(FILE* stream);

/// A stream that reads the n bytes at `data` (which must stay as they are until it is closed); null, with
/// errno set, when it cannot be had.
FILE* open_memory(const void* data, std::size_t n);

/// Creates the file `path` for writing, failing when it exists already (so that a temporary name is
/// never shared); null, with errno set, when it cannot.
FILE* create_new_file(const char* path);

/// Renames `from` to `to`, replacing a file `to` that exists; false, with errno set where the system
/// sets it, when it cannot.
bool replace_file(const char* from, const char* to);

/// Makes the folder `path` and the folders above it that are missing; false, with errno set, when it
/// cannot, or when `path` is something other than a folder (ENOTDIR).
bool make_folders(const char* path);

/// What tells one file from another: its device and inode where the system has them (links and other
/// names of one file give one identity), its full name otherwise (Windows, where letter case does not
/// count). Empty when the file does not exist.
std::string file_identity(const char* path);

/// Removes the file `path`, as a signal handler may: async-signal-safe where the system has unlink.
void remove_file(const char* path);

/// The running process's id.
unsigned long process_id();

/// True when `stream` is a terminal (a console on Windows).
bool is_terminal(FILE* stream);
