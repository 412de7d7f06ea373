#include "imagelib/numbering/color_index.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <type_traits>

#include "imagelib/numbering/apply_levels.h"
#include "imagelib/numbering/color_index_kernels.h"
#include "imagelib/numbering/color_levels.h"
#include "imagelib/numbering/level_kernels.h"
#include "imagelib/platform/pool.h"

namespace {

// Odd multipliers with the top bit set, from a fixed sequence: key 1 never hashes to slot 0, which the
// marking of unused slots relies on.
template <class Key>
Key multiplier_candidate(int attempt) {
    std::uint64_t z = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(attempt + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const Key k = static_cast<Key>(sizeof(Key) == 8 ? z : z >> 32);
    return k | 1 | static_cast<Key>(Key{1} << (sizeof(Key) * 8 - 1));
}

}  // namespace

// Marks every slot unused: key 0 hashes to slot 0 under any multiplier, and key 1 never does.
template <class Key>
color_index<Key>::color_index(std::int64_t* counts)
    : counts(counts), multiplier(multiplier_candidate<Key>(0)) {
    std::fill(std::begin(slots), std::end(slots), Key{0});
    slots[0] = Key{1} << 8;
}

template <class Key>
void color_index<Key>::rebuild(Key extra) {
    keys[count++] = extra;
    for (int attempt = 1;; ++attempt) {
        // Unused slots hold the same keys under any hash, so only the slots of the colours need clearing.
        for (int j = 0; j < count; ++j) {
            const std::size_t s = slot_of(keys[j]);
            slots[s] = s == 0 ? Key{1} << 8 : Key{0};
        }
        multiplier = multiplier_candidate<Key>(attempt);
        bool collided = false;
        for (int j = 0; j < count && !collided; ++j) {
            const std::size_t s = slot_of(keys[j]);
            collided = in_use(s);
            slots[s] = keys[j] << 8 | static_cast<Key>(j);
        }
        if (!collided) return;
    }
}

template <class Key>
bool color_index<Key>::add(Key k) {
    if (count == max_colors) {
        overflowed = true;
        return false;
    }
    const std::size_t s = slot_of(k);
    if (in_use(s)) {
        rebuild(k);
    } else {
        keys[count] = k;
        slots[s] = k << 8 | static_cast<Key>(count);
        ++count;
    }
    return true;
}

template <class Key>
bool color_index<Key>::number_scalar(const Key* in, std::size_t n, unsigned char* out) {
    for (std::size_t i = 0; i < n; ++i) {
        if (!number_one(in[i], out + i)) return false;
    }
    return true;
}

namespace {

bool threads_allowed = true;

}  // namespace

template <class Key>
bool color_index<Key>::number(const Key* in, std::size_t n, unsigned char* out) {
#ifdef HAVE_AVX2_PATH
    if constexpr (sizeof(Key) == sizeof(narrow_key)) {
        if (simd_in_use()) {
            std::size_t done = 0;
            if (!number_keys_avx2(*this, in, n, out, done)) return false;
            return number_scalar(in + done, n - done, out + done);
        }
    }
#endif
    return number_scalar(in, n, out);
}

bool number_rgb8(color_index<narrow_key>& ix, const unsigned char* src, std::size_t n, unsigned char* out) {
#ifdef HAVE_AVX2_PATH
    if (simd_in_use()) return number_rgb8_simd(ix, src, n, out);
#endif
    return number_through_keys(ix, src, n, 3, out, rgb8_key);
}

bool number_gray8(color_index<narrow_key>& ix, const unsigned char* src, std::size_t n, unsigned char* out,
                  [[maybe_unused]] std::uint16_t* number_of) {
#ifdef HAVE_AVX2_PATH
    if (simd_in_use()) return number_gray8_avx2(ix, src, n, out, number_of);
#endif
    return number_through_keys(ix, src, n, 1, out, gray8_key);
}

bool number_gray8(color_index<narrow_key>& ix, const unsigned char* src, std::size_t n, unsigned char* out) {
    std::uint16_t number_of[256];
    std::fill(number_of, number_of + 256, unknown_number);
    for (int k = 0; k < ix.count; ++k) {
        const narrow_key key = ix.keys[k];
        const sample g = key & 0xff;
        if (key == narrow_key_of(g, g, g)) number_of[g] = static_cast<std::uint16_t>(k);
    }
    return number_gray8(ix, src, n, out, number_of);
}

bool number_raw16(color_index<wide_key>& ix, const unsigned char* src, std::size_t n, int depth,
                  unsigned char* out) {
    static constexpr wide_key (*make_key[4])(const unsigned char*) = {raw16_key<1>, raw16_key<2>,
                                                                      raw16_key<3>, raw16_key<4>};
#ifdef HAVE_AVX2_PATH
    if (simd_in_use()) return number_raw16_avx2(ix, src, n, depth, out);
#endif
    return number_through_keys(ix, src, n, static_cast<std::size_t>(2 * depth), out, make_key[depth - 1]);
}

template struct color_index<narrow_key>;
template struct color_index<wide_key>;

bool numbering_lane::number_indexes(const unsigned char* indexes, std::size_t n, const narrow_key* key_of,
                                    unsigned char* out) {
    color_index<narrow_key>& ix = *narrow;
#ifdef HAVE_AVX2_PATH
    if (simd_in_use()) return number_indexes_avx2(ix, indexes, n, key_of, out, index_number);
#endif
    // The first sight of an index: its colour's number, a new one if the colour is new. The numbering
    // counts that pixel, so it is taken off here, where every pixel is counted.
    auto learn = [&](unsigned v) {
        unsigned number = 0;
        if (!ix.find(key_of[v], number)) {
            unsigned char given = 0;
            if (!ix.number(&key_of[v], 1, &given)) return false;
            number = given;
            --counts[number];
        }
        index_number[v] = static_cast<std::uint16_t>(number);
        return true;
    };
    // The pixels of each index, in four tables so that a run of one index does not wait on one counter.
    std::uint32_t seen[4][256] = {};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
            const unsigned v = indexes[i + k];
            if (index_number[v] == unknown_number && !learn(v)) return false;
            ++seen[k][v];
        }
    }
    for (; i < n; ++i) {
        const unsigned v = indexes[i];
        if (index_number[v] == unknown_number && !learn(v)) return false;
        ++seen[0][v];
    }
    for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<unsigned char>(index_number[indexes[k]]);
    for (unsigned v = 0; v < 256; ++v) {
        const std::uint32_t pixels = seen[0][v] + seen[1][v] + seen[2][v] + seen[3][v];
        if (pixels) counts[index_number[v]] += pixels;
    }
    return true;
}

void allow_threads(bool allowed) {
    threads_allowed = allowed;
}

unsigned workers_that_pay(std::size_t bytes, std::size_t per_worker) {
    constexpr std::size_t least_bytes = std::size_t{4} << 20;
    if (!threads_allowed || bytes < least_bytes) return 1;
    const std::size_t n = std::max<std::size_t>(1, bytes / std::max<std::size_t>(per_worker, 1));
    return static_cast<unsigned>(std::min<std::size_t>(n, pool_jobs()));
}

bool helper_thread_pays(std::size_t bytes) {
    return workers_that_pay(bytes) >= 2;
}

numbering_lane::numbering_lane(bool wide_keys, bool large_image) {
    std::fill(index_number, index_number + 256, unknown_number);
    std::fill(gray_number, gray_number + 256, unknown_number);
    if (wide_keys) {
        wide = make_work_object<color_index<wide_key>>(large_image, counts);
    } else {
        narrow = make_work_object<color_index<narrow_key>>(large_image, counts);
    }
}

void numbering_lane::restart() {
    static_assert(std::is_trivially_destructible_v<color_index<narrow_key>> &&
                  std::is_trivially_destructible_v<color_index<wide_key>>);
    std::fill(std::begin(counts), std::end(counts), 0);
    std::fill(std::begin(index_number), std::end(index_number), unknown_number);
    std::fill(std::begin(gray_number), std::end(gray_number), unknown_number);
    if (narrow) std::construct_at(narrow.get(), counts);
    if (wide) std::construct_at(wide.get(), counts);
}

namespace {

// The keys of n pixels of `depth` 8-bit samples, for the depths without a path of their own.
template <int depth>
void raw8_keys(const unsigned char* src, narrow_key* keys, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* p = src + i * depth;
        keys[i] = depth >= 3 ? narrow_key_of(p[0], p[1], p[2]) : narrow_key_of(p[0], p[0], p[0]);
    }
}

}  // namespace

bool numbering_lane::number_raw(const unsigned char* src, std::size_t n, int depth, int sample_bytes,
                                unsigned char* out) {
    if (sample_bytes == 2) return number_raw16(*wide, src, n, depth, out);
    if (depth == 3) return number_rgb8(*narrow, src, n, out);
    if (depth == 1) return number_gray8(*narrow, src, n, out, gray_number);
    // Gray or colour with alpha: through keys, a chunk at a time.
    narrow_key keys[pixel_store::key_chunk];
    for (std::size_t done = 0; done < n;) {
        const std::size_t m = std::min(n - done, pixel_store::key_chunk);
        (depth == 2 ? raw8_keys<2> : raw8_keys<4>)(src + done * depth, keys, m);
        if (!narrow->number(keys, m, out + done)) return false;
        done += m;
    }
    return true;
}

// A buffer of raw pixels lent to a helper, and where their numbers go.
struct pixel_store::helper_job {
    work_buffer buffer;
    const unsigned char* src;
    std::size_t n;
    int depth, sample_bytes;
    unsigned char* out;
    std::size_t first = 0;  // the first pixel's place in the image
    bool level = false;     // given levels by `leveler`, not numbered
};

// A worker that numbers the raw pixels of lent buffers with a lane of its own, one job at a time, while
// at most one more waits.
struct pixel_store::helper {
    using job = helper_job;

    /// A helper that `keeps_failed` jobs keeps each job it could not number, buffer and all, in `failed`,
    /// for the reading thread to do again another way. Its worker calls work().
    helper(bool wide_keys, bool keeps_failed) : lane(wide_keys, true), keep_failed(keeps_failed) {}

    // Ends work() once the jobs queued are done.
    void stop() {
        {
            std::lock_guard<std::mutex> hold(mutex);
            stopping = true;
        }
        wake.notify_all();
    }

    // Queues a job when none is waiting, and gives back a buffer for the caller to read into next (one
    // the helper is done with, or a new one); false, with nothing taken, when a job is waiting already or
    // there is no memory for another buffer.
    bool offer(job& j, std::size_t buffer_bytes, work_buffer& next) {
        {
            std::lock_guard<std::mutex> hold(mutex);
            if (waiting) return false;
            if (!spare.empty()) {
                next = std::move(spare.back());
                spare.pop_back();
            }
        }
        if (!next) next = new_work_buffer(buffer_bytes);
        if (!next) return false;
        {
            // Only this thread sets `waiting`, so no job came meanwhile.
            std::lock_guard<std::mutex> hold(mutex);
            queued = std::move(j);
            waiting = true;
        }
        wake.notify_one();
        return true;
    }

    // Waits until every job is done.
    void drain() {
        std::unique_lock<std::mutex> hold(mutex);
        idle.wait(hold, [this] { return !waiting && !busy; });
    }

    bool overflowed() {
        std::lock_guard<std::mutex> hold(mutex);
        return lane_overflowed;
    }

    void work() {
        std::unique_lock<std::mutex> hold(mutex);
        for (;;) {
            wake.wait(hold, [this] { return waiting || stopping; });
            if (!waiting) return;
            job j = std::move(queued);
            waiting = false;
            busy = true;
            if (j.level) {
                hold.unlock();
                leveler->level_raw(j.src, j.n, j.depth, j.sample_bytes, j.out, j.first);
                hold.lock();
                busy = false;
                spare.push_back(std::move(j.buffer));
                if (!waiting) idle.notify_all();
                continue;
            }
            const bool skip = lane_overflowed;
            hold.unlock();
            const bool numbered = !skip && lane.number_raw(j.src, j.n, j.depth, j.sample_bytes, j.out);
            colors_after.push_back(lane.colors());
            hold.lock();
            busy = false;
            if (numbered) {
                ++jobs_numbered;
                spare.push_back(std::move(j.buffer));
            } else {
                lane_overflowed = true;
                if (keep_failed) {
                    failed.push_back(std::move(j));
                } else {
                    spare.push_back(std::move(j.buffer));
                }
            }
            if (!waiting) idle.notify_all();
        }
    }

    numbering_lane lane;
    std::vector<int> colors_after;  // the lane's colours after each job, in order (read once drained)
    const bool keep_failed;
    std::size_t jobs_numbered = 0;        // the jobs before the first that failed (read once drained)
    std::vector<job> failed;              // that one and those after it, when kept (read once drained)
    std::unique_ptr<level_lane> leveler;  // for jobs that give levels (set while drained)

    std::mutex mutex;
    std::condition_variable wake, idle;
    job queued{};
    bool waiting = false, busy = false, stopping = false, lane_overflowed = false;
    std::vector<work_buffer> spare;
};

bool pixel_store::read_lent(std::size_t pixel_bytes, const std::function<bool()>& read) {
    if (!helpers_.empty() || shared_ || leveler || image.more_colors || !helper_can_start(pixel_bytes))
        return read();
    // A helper for each MiB of pixels to come (one at least), as many as the pool gives, up to four: the
    // reading thread hands each buffer to one that has none waiting, and reading the buffers keeps it
    // busy enough that more would wait (on 15 processors the chart from PPM took 52 ms with four workers
    // and 70 to 81 with 8 and 15, their processor time 133 ms against 161 and 178).
    constexpr unsigned most_workers = 5;
    static_assert(most_workers <= pixel_image::max_numberings);
    const unsigned wanted = std::clamp<unsigned>(
        workers_that_pay((image.pixel_count() - done) * pixel_bytes, std::size_t{1} << 20), 2, most_workers);
    try {
        for (unsigned h = 1; h < wanted; ++h)
            helpers_.push_back(std::make_unique<helper>(image.maxval > 255, image.levels != nullptr));
    } catch (const std::bad_alloc&) {
        // No memory for another helper's tables: those there are.
    }
    chunks.push_back({done, 0, lane.colors()});
    bool result = false;
    pool_run(static_cast<unsigned>(helpers_.size()) + 1, [&](pool_worker worker) {
        if (worker.index == 0) {
            // Helpers beyond the workers the pool gave have no one to serve them (the other workers read
            // only their own helper's place in the vector).
            helpers_.resize(worker.count - 1);
            if (helpers_.empty()) chunks.clear();
            const struct stopper {
                std::vector<std::unique_ptr<helper>>& helpers;
                ~stopper() {
                    for (auto& h : helpers) h->stop();
                }
            } stop_helpers{helpers_};
            result = read();
        } else {
            helpers_[worker.index - 1]->work();
        }
    });
    return result;
}

pixel_store::pixel_store(pixel_image& image)
    : image(image), lane(image.maxval > 255, helper_thread_pays(image.pixel_count())) {
    fits = image.index.set_limit(image.pixel_count());
}

pixel_store::~pixel_store() = default;

unsigned char* pixel_store::room(std::size_t n) {
    return image.index.reserve(done + n) ? image.index.data() + done : nullptr;
}

// After n pixels were numbered, or not when a 257th colour was seen.
bool pixel_store::added(std::size_t n, bool numbered) {
    if (!numbered) image.more_colors = true;
    done += n;
    return true;
}

void pixel_store::log_chunk(int numbering) {
    if (!chunks.empty() && chunks.back().numbering == 0 && numbering == 0) {
        chunks.back().colors_after = lane.colors();
    } else {
        chunks.push_back({done, numbering, numbering != 0 ? 0 : lane.colors()});
    }
}

int pixel_store::offer(helper_job& j, std::size_t buffer_bytes, work_buffer& next) {
    for (std::size_t tried = 0; tried < helpers_.size(); ++tried) {
        next_helper_ = (next_helper_ + 1) % helpers_.size();
        if (helpers_[next_helper_]->offer(j, buffer_bytes, next)) return static_cast<int>(next_helper_) + 1;
    }
    return 0;
}

// Numbers the next n pixels on this thread, with number(out) (false on a 257th colour); or, numbering by a
// table past 256 colours, gives them their levels with level(out) (false on a colour that is an error).
template <class Number, class Level>
bool pixel_store::number_here(std::size_t n, Number number, Level level) {
    if (shared_) adopt_shared();
    if (image.more_colors) return added(n, false);
    unsigned char* out = room(n);
    if (!out) return false;
    if (!leveler) {
        const bool numbered = number(out);
        if (numbered || !image.levels) {
            if (!helpers_.empty()) log_chunk(0);
            return added(n, numbered);
        }
        switch_to_levels();
        if (image.more_colors) return added(n, false);
    }
    return added(n, leveled(level(out)));
}

namespace {

// Whether 8-bit colour pixels go through the table eight at a time (level_rgb8_avx2): with its slots, where
// no one wants its counts.
bool takes_vector_path(const color_levels& table) {
    return table.fast && !table.counts_wanted && simd_in_use();
}

}  // namespace

bool pixel_store::add_raw(const unsigned char* src, std::size_t n, int depth, int sample_bytes) {
    if (done == 0 && !leveler && levels_straight(depth, sample_bytes)) switch_to_levels();
    return number_here(
        n, [&](unsigned char* out) { return lane.number_raw(src, n, depth, sample_bytes, out); },
        [&](unsigned char* out) { return leveler->level_raw(src, n, depth, sample_bytes, out, done); });
}

// Whether 8-bit colour pixels numbered by a table, on this thread alone, are given their levels from the
// first: where the table's vector path takes them, a pass where numbering and then levels would take two.
bool pixel_store::levels_straight(int depth, int sample_bytes) const {
    return image.levels && takes_vector_path(*image.levels) && depth == 3 && sample_bytes == 1 &&
           !helper_thread_pays(image.pixel_count() * 3);
}

// Only where the index stays where it is while the helpers write to it.
bool pixel_store::helper_can_start(std::size_t pixel_bytes) {
    return image.index.stays_in_place() && helper_thread_pays((image.pixel_count() - done) * pixel_bytes);
}

bool pixel_store::add_raw_lent(work_buffer& buffer, std::size_t buffer_bytes, const unsigned char* src,
                               std::size_t n, int depth, int sample_bytes) {
    if (shared_) adopt_shared();
    if (leveler) {
        // Past 256 colours with a table: the helpers, if there are any, give levels to the buffers they
        // take.
        if (helpers_.empty() || image.more_colors) return add_raw(src, n, depth, sample_bytes);
        unsigned char* out = room(n);
        if (!out) return false;
        helper::job j{std::move(buffer), src, n, depth, sample_bytes, out, done, true};
        work_buffer next;
        if (offer(j, buffer_bytes, next)) {
            buffer = std::move(next);
            return added(n, true);
        }
        buffer = std::move(j.buffer);
        return add_raw(src, n, depth, sample_bytes);
    }
    if (helpers_.empty()) return add_raw(src, n, depth, sample_bytes);
    if (std::any_of(helpers_.begin(), helpers_.end(), [](const auto& h) { return h->overflowed(); })) {
        if (image.levels) {
            switch_to_levels();
            return add_raw_lent(buffer, buffer_bytes, src, n, depth, sample_bytes);
        }
        image.more_colors = true;
    }
    if (image.more_colors) return added(n, false);
    unsigned char* out = room(n);
    if (!out) return false;
    helper::job j{std::move(buffer), src, n, depth, sample_bytes, out};
    work_buffer next;
    if (const int numbering = offer(j, buffer_bytes, next)) {
        buffer = std::move(next);
        log_chunk(numbering);
        return added(n, true);
    }
    buffer = std::move(j.buffer);
    return add_raw(src, n, depth, sample_bytes);
}

bool pixel_store::add(const narrow_key* keys, std::size_t n) {
    return number_here(
        n, [&](unsigned char* out) { return lane.number(keys, n, out); },
        [&](unsigned char* out) { return leveler->level_keys(keys, n, out, done); });
}

bool pixel_store::add_indexes(const unsigned char* indexes, std::size_t n, const narrow_key* key_of) {
    return number_here(
        n, [&](unsigned char* out) { return lane.number_indexes(indexes, n, key_of, out); },
        [&](unsigned char* out) {
            narrow_key keys[key_chunk];
            for (std::size_t at = 0; at < n; at += key_chunk) {
                const std::size_t m = std::min(key_chunk, n - at);
                for (std::size_t i = 0; i < m; ++i) keys[i] = key_of[indexes[at + i]];
                if (!leveler->level_keys(keys, m, out + at, done + at)) return false;
            }
            return true;
        });
}

bool pixel_store::add(const wide_key* keys, std::size_t n) {
    return number_here(
        n, [&](unsigned char* out) { return lane.number(keys, n, out); },
        [&](unsigned char* out) { return leveler->level_keys(keys, n, out, done); });
}

// The colours of both lanes in order of first appearance over the raster: the chunks in raster order,
// each with the colours its lane met first in it, in the order the lane met them. A colour an earlier
// chunk of the other lane had keeps the number it got there. Each lane's numbers become a numbering of
// the image.
void pixel_store::merge_numberings() {
    // Numbering 0 is this thread's lane, numbering h + 1 helper h's.
    std::vector<const numbering_lane*> lanes{&lane};
    for (const auto& h : helpers_) lanes.push_back(&h->lane);
    const std::size_t nlanes = lanes.size();
    std::vector<std::array<int, pixel_image::max_colors>> number(nlanes);
    for (auto& n : number) n.fill(-1);
    std::vector<int> seen(nlanes, 0);
    std::vector<std::size_t> jobs(nlanes, 0);  // of each helper, the next job's place in colors_after
    int ncolors = 0;
    image.parts.clear();
    for (const chunk& c : chunks) {
        const std::size_t l = static_cast<std::size_t>(c.numbering);
        const int after = l != 0 ? helpers_[l - 1]->colors_after[jobs[l]++] : c.colors_after;
        for (; seen[l] < after; ++seen[l]) {
            const int k = seen[l];
            if (number[l][k] >= 0) continue;
            if (ncolors == pixel_image::max_colors) {
                image.more_colors = true;
                return;
            }
            // The colour's number in every lane that has it.
            for (std::size_t o = 0; o < nlanes; ++o) {
                const int in_other = o == l ? k : lanes[o]->number_of(*lanes[l], k);
                if (in_other >= 0) number[o][in_other] = ncolors;
            }
            image.colors[ncolors++] = lanes[l]->color(k);
        }
        if (image.parts.empty() || image.parts.back().numbering != c.numbering)
            image.parts.push_back({c.first, c.numbering});
    }
    image.ncolors = ncolors;
    for (std::size_t l = 0; l < nlanes; ++l) {
        for (int k = 0; k < lanes[l]->colors(); ++k) {
            image.numberings[l][k] = static_cast<unsigned char>(number[l][k]);
            image.counts[number[l][k]] += lanes[l]->counts[k];
        }
    }
}

void pixel_store::add_numbered(std::size_t n, const narrow_key* keys, int count, const std::int64_t* counts) {
    if (!shared_) shared_ = std::make_unique<shared_numbering>();
    shared_numbering& s = *shared_;
    // The colours new here, in the order their first pixels come.
    const int before = s.count;
    int missing = count - before;
    const unsigned char* numbers = image.index.data() + done;
    bool found[pixel_image::max_colors] = {};
    for (std::size_t i = 0; missing > 0 && i < n; ++i) {
        const unsigned char k = numbers[i];
        if (k >= before && !found[k]) {
            found[k] = true;
            s.order.push_back(k);
            --missing;
        }
    }
    std::copy(keys, keys + count, s.keys);
    std::copy(counts, counts + count, s.counts);
    s.count = count;
    done += n;
}

// The colours of the shared numbering in order of first appearance, as this store numbers them; and the
// index, so far in the shared numbering, turned into that order. From here on this store numbers the
// pixels itself, as if it had numbered these.
void pixel_store::adopt_shared() {
    const std::unique_ptr<shared_numbering> taken = std::move(shared_);
    const shared_numbering& s = *taken;
    lane.restart();
    narrow_key keys[pixel_image::max_colors];
    unsigned char rank_of[pixel_image::max_colors] = {};
    for (std::size_t r = 0; r < s.order.size(); ++r) {
        keys[r] = s.keys[s.order[r]];
        rank_of[s.order[r]] = static_cast<unsigned char>(r);
    }
    unsigned char numbers[pixel_image::max_colors];
    lane.number(keys, s.order.size(), numbers);  // distinct colours: no 257th
    lane.flush();
    for (std::size_t r = 0; r < s.order.size(); ++r) lane.counts[r] = s.counts[s.order[r]];
    apply_levels(image.index.data(), image.index.data(), done, rank_of, s.count);
}

void pixel_store::finish_shared() {
    const shared_numbering& s = *shared_;
    image.ncolors = static_cast<int>(s.order.size());
    for (int r = 0; r < image.ncolors; ++r) {
        const unsigned char k = s.order[static_cast<std::size_t>(r)];
        image.colors[r] = color_of(s.keys[k]);
        image.counts[r] = s.counts[k];
        image.numberings[0][k] = static_cast<unsigned char>(r);
    }
    image.parts = {{0, 0}};
    shared_.reset();
    assign_levels();
}

void pixel_store::finish() {
    if (shared_) return finish_shared();
    if (leveler) return finish_levels();
    lane.flush();
    if (!helpers_.empty()) {
        for (auto& h : helpers_) {
            h->drain();
            if (h->overflowed()) image.more_colors = true;
            h->lane.flush();
        }
        if (!image.more_colors) merge_numberings();
        if (image.more_colors && image.levels && !image.unknown_found) {
            // Past 256 colours in all: the lanes' numberings still tell every pixel's colour.
            image.more_colors = false;
            switch_to_levels();
            return finish_levels();
        }
        helpers_.clear();
        if (!image.more_colors) return assign_levels();
    }
    image.ncolors = lane.colors();
    for (int j = 0; j < image.ncolors; ++j) {
        image.colors[j] = lane.color(j);
        image.counts[j] = lane.counts[j];
        image.numberings[0][j] = static_cast<unsigned char>(j);
    }
    image.parts = {{0, 0}};
    assign_levels();
}

// ---- numbering by a table ----

void pixel_store::assign_levels() {
    if (!image.levels || image.more_colors) return;
    const color_levels& table = *image.levels;
    image.entry_counts.assign(table.keys.size(), 0);
    for (int i = 0; i < image.ncolors; ++i) {
        const int e = table.entry_for(image.colors[i]);
        if (e >= 0) {
            image.level_of_color[i] = table.levels[e];
            image.entry_counts[e] += image.counts[i];
            continue;
        }
        if (table.unknown_level >= 0) {
            image.level_of_color[i] = static_cast<unsigned char>(table.unknown_level);
            image.unknown_pixels += image.counts[i];
            continue;
        }
        // Colours are in order of first appearance, so this is the first such pixel: the first in the
        // first part whose numbering has the colour.
        for (std::size_t p = 0; p < image.parts.size(); ++p) {
            const unsigned char* numbering = image.numberings[image.parts[p].numbering];
            const auto* k =
                static_cast<const unsigned char*>(std::memchr(numbering, i, pixel_image::max_colors));
            if (!k) continue;
            const unsigned char* from = image.index.data() + image.parts[p].first;
            const auto* at = static_cast<const unsigned char*>(
                std::memchr(from, k - numbering, image.part_end(p) - image.parts[p].first));
            if (at) {
                image.unknown_at = static_cast<std::size_t>(at - image.index.data());
                break;
            }
        }
        image.unknown_found = image.more_colors = true;
        image.unknown_color = image.colors[i];
        return;
    }
}

void pixel_store::switch_to_levels() {
    // Of each helper: the jobs it numbered before the first it could not, and those it could not.
    const std::size_t nlanes = helpers_.size() + 1;
    std::vector<std::vector<helper::job>> failed(nlanes);
    std::vector<std::size_t> jobs_numbered(nlanes, 0);
    for (std::size_t h = 0; h < helpers_.size(); ++h) {
        helpers_[h]->drain();
        failed[h + 1] = std::move(helpers_[h]->failed);
        jobs_numbered[h + 1] = helpers_[h]->jobs_numbered;
        helpers_[h]->leveler = std::make_unique<level_lane>(*image.levels);
    }
    leveler = std::make_unique<level_lane>(*image.levels);
    image.parts = {{0, 0}};
    image.ncolors = 0;

    // The table's entry for each colour each lane numbered, -1 for none.
    std::vector<const numbering_lane*> lanes{&lane};
    for (const auto& h : helpers_) lanes.push_back(&h->lane);
    std::vector<std::array<int, pixel_image::max_colors>> entry_of(nlanes);
    for (std::size_t l = 0; l < nlanes; ++l) {
        for (int k = 0; k < lanes[l]->colors(); ++k)
            entry_of[l][k] = image.levels->entry_for(lanes[l]->color(k));
    }
    // The pixels so far in raster order: the chunks each thread numbered, and the jobs a helper could
    // not number, given their levels from their pixels.
    if (chunks.empty()) chunks.push_back({0, 0, 0});
    std::vector<std::size_t> jobs(nlanes, 0), next_failed(nlanes, 0);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        const std::size_t first = chunks[c].first;
        const std::size_t end = c + 1 < chunks.size() ? chunks[c + 1].first : done;
        const std::size_t l = static_cast<std::size_t>(chunks[c].numbering);
        unsigned char* numbers = image.index.data() + first;
        bool ok;
        if (l != 0 && jobs[l]++ >= jobs_numbered[l]) {
            const helper::job& j = failed[l][next_failed[l]++];
            ok = leveler->level_raw(j.src, j.n, j.depth, j.sample_bytes, numbers, first);
        } else {
            ok = leveler->level_numbers(numbers, end - first, entry_of[l].data(), *lanes[l], first);
        }
        if (!leveled(ok)) break;
    }
    chunks.clear();
}

bool pixel_store::leveled(bool ok) {
    if (!ok) image.more_colors = true;  // keeps nothing more
    return ok;
}

void pixel_store::finish_levels() {
    std::vector<level_lane*> lanes{leveler.get()};
    for (auto& h : helpers_) {
        h->drain();
        lanes.push_back(h->leveler.get());
    }
    image.entry_counts.assign(image.levels->keys.size(), 0);
    for (level_lane* l : lanes) {
        if (!l) continue;
        l->flush();
        for (std::size_t e = 0; e < image.entry_counts.size(); ++e) image.entry_counts[e] += l->counts[e];
        image.unknown_pixels += l->counts.back();
        // The first pixel of a colour the table lacks, of any thread.
        if (l->unknown_found && (!image.unknown_found || l->unknown_at < image.unknown_at)) {
            image.unknown_found = true;
            image.unknown_color = l->unknown_color;
            image.unknown_at = l->unknown_at;
        }
    }
    helpers_.clear();
    image.more_colors = image.unknown_found;
    image.holds_levels = !image.unknown_found;
}

// ---- level_lane ----

level_lane::level_lane(const color_levels& table)
    : table(table), counts(table.keys.size() + 1), nearest(table.nearest), last_entry(table.keys.size()) {}

bool level_lane::unknown(const rgb_triple& color, std::size_t pixel) {
    // A lane's pixels come in raster order: the first it meets is the one to report.
    if (!unknown_found) {
        unknown_found = true;
        unknown_color = color;
        unknown_at = pixel;
    }
    return false;
}

void level_lane::flush() {
    counts[last_entry] += static_cast<std::int64_t>(run);
    run = 0;
}

// The entry and level of a colour other than the last two.
void level_lane::look_up(wide_key k) {
    // With a reach, the colours met (the table's own among them) are kept with their answers: one look-up.
    const int e = nearest ? nearest.nearest(k) : table.find(k);
    last_key = k;
    last_entry = e >= 0 ? static_cast<std::size_t>(e) : table.keys.size();
    last_level = static_cast<unsigned char>(e >= 0 ? table.levels[e] : table.unknown_level);
    if (snapped && is_narrow(k) && (e >= 0 || table.unknown_level >= 0)) {
        nearest.remember(narrow_key_of(static_cast<sample>(k & 0xff), static_cast<sample>(k >> 16 & 0xff),
                                       static_cast<sample>(k >> 32)),
                         last_level);
    }
}

// After a pixel whose colour differs from the one before: the run so far counted, then the colour's
// entry and level, from the colour before that one or looked up. False when it is a colour the table
// does not hold and that is an error.
bool level_lane::change(wide_key k, std::size_t pixel) {
    flush();
    std::swap(last_key, other_key);
    std::swap(last_entry, other_entry);
    std::swap(last_level, other_level);
    if (k == last_key) return true;
    look_up(k);
    if (last_entry == table.keys.size() && table.unknown_level < 0) {
        last_key = ~wide_key{0};  // not to be taken for a colour with a level
        return unknown(color_of(k), pixel);
    }
    return true;
}

template <class Next>
bool level_lane::level(std::size_t n, unsigned char* out, std::size_t first, Next key_of) {
    // The loop's state in locals: the stores to `out` could otherwise change the members, as far as the
    // compiler knows, and every pixel would load them again.
    wide_key last = last_key;
    unsigned char level = last_level;
    std::size_t since = 0;  // where the run of `last` began in this call
    for (std::size_t i = 0; i < n; ++i) {
        const wide_key k = key_of(i);
        if (k != last) {
            run += i - since;
            since = i;
            if (!change(k, first + i)) return false;
            last = last_key;
            level = last_level;
        }
        out[i] = level;
    }
    run += n - since;
    return true;
}

template <class Key>
bool level_lane::level_keys(const Key* keys, std::size_t n, unsigned char* out, std::size_t first) {
    if constexpr (sizeof(Key) == sizeof(narrow_key)) {
        return level(n, out, first, [keys](std::size_t i) {
            const narrow_key k = keys[i];
            return wide_key_of(k & 0xff, k >> 8 & 0xff, k >> 16);
        });
    } else {
        return level(n, out, first, [keys](std::size_t i) { return keys[i]; });
    }
}
template bool level_lane::level_keys(const narrow_key*, std::size_t, unsigned char*, std::size_t);
template bool level_lane::level_keys(const wide_key*, std::size_t, unsigned char*, std::size_t);

// 8-bit pixels of one sample (gray) or three (colour), `stride` bytes each: runs are found by comparing
// bytes, many at a time, and filled; a look-up is needed only where the colour changes.
bool level_lane::level_runs(const unsigned char* src, std::size_t n, std::size_t stride, unsigned char* out,
                            std::size_t first) {
    const auto key_at = [src, stride](std::size_t i) {
        const unsigned char* p = src + i * stride;
        return stride == 1 ? wide_key_of(p[0], p[0], p[0]) : wide_key_of(p[0], p[1], p[2]);
    };
    std::size_t i = 0;
    if (stride == 3 && takes_vector_path(table)) {
        // Eight at a time, without counting. The colour before stays a colour with a level, or none.
        narrow_key band = last_key == ~wide_key{0} ? ~narrow_key{0}
                                                   : narrow_key_of(static_cast<sample>(last_key & 0xff),
                                                                   static_cast<sample>(last_key >> 16 & 0xff),
                                                                   static_cast<sample>(last_key >> 32));
        unsigned char level = last_level;
        i = level_rgb8_avx2(*table.fast, src, n, out, band, level, table.unknown_level);
        if (i > 0) {
            last_key = wide_key_of(band & 0xff, band >> 8 & 0xff, band >> 16);
            last_level = level;
            last_entry = table.keys.size();  // not counted
        }
    }
    std::size_t since = i;  // where the run of the last colour began in this call
    while (i < n) {
        const unsigned char pixel[3] = {static_cast<unsigned char>(last_key),
                                        static_cast<unsigned char>(last_key >> 16),
                                        static_cast<unsigned char>(last_key >> 32)};
        const std::size_t m =
            last_key == ~wide_key{0} ? 0 : equal_pixels(src + i * stride, n - i, stride, pixel);
        std::memset(out + i, last_level, m);
        i += m;
        if (i == n) break;
        run += i - since;
        since = i;
        if (!change(key_at(i), first + i)) return false;
        out[i++] = last_level;
    }
    run += n - since;
    return true;
}

// 8-bit colour pixels by a table with a reach, where most colours may be ones it lacks (a mask saved
// lossily has hardly two pixels alike). First the table's own vector path, which stops at a colour it
// lacks (an exact mask goes no further); from then on the vector path through the slots of the colours
// this thread has met (`snapped`), each colour not in them looked up once among the colours met (and
// searched for when new) and put in them. The vector paths stop before a colour that is an error,
// which the pixels one at a time then report.
bool level_lane::level_snapped(const unsigned char* src, std::size_t n, unsigned char* out,
                               std::size_t first) {
    std::size_t i = 0;
    const auto band_of = [this] {
        return last_key == ~wide_key{0} ? ~narrow_key{0}
                                        : narrow_key_of(static_cast<sample>(last_key & 0xff),
                                                        static_cast<sample>(last_key >> 16 & 0xff),
                                                        static_cast<sample>(last_key >> 32));
    };
    const auto went_on = [this](std::size_t m, narrow_key band, unsigned char level) {
        if (m == 0) return;
        last_key = wide_key_of(band & 0xff, band >> 8 & 0xff, band >> 16);
        last_level = level;
        last_entry = table.keys.size();  // not counted
    };
    if (!snapped && takes_vector_path(table)) {
        narrow_key band = band_of();
        unsigned char level = last_level;
        i = level_rgb8_avx2(*table.fast, src, n, out, band, level, -1);
        went_on(i, band, level);
        if (i + 10 <= n) snapped = nearest.snapped_slots(table);  // it stopped at a colour the table lacks
    }
    if (snapped) {
        narrow_key band = band_of();
        unsigned char level = last_level;
        const auto miss = [](void* lane, narrow_key k) {
            auto& self = *static_cast<level_lane*>(lane);
            self.look_up(wide_key_of(k & 0xff, k >> 8 & 0xff, k >> 16));
            return self.last_entry == self.table.keys.size() && self.table.unknown_level < 0
                       ? -1
                       : int{self.last_level};
        };
        const std::size_t m =
            level_rgb8_filling_avx2(*snapped, src + 3 * i, n - i, out + i, band, level, miss, this);
        if (m > 0) {
            went_on(m, band, level);
        } else {
            last_key = ~wide_key{0};  // a look-up may have left another colour's
        }
        i += m;
    }
    const unsigned char* from = src + 3 * i;
    return level(n - i, out + i, first + i, [from](std::size_t j) {
        const unsigned char* p = from + 3 * j;
        return wide_key_of(p[0], p[1], p[2]);
    });
}

bool level_lane::level_raw(const unsigned char* src, std::size_t n, int depth, int sample_bytes,
                           unsigned char* out, std::size_t first) {
    const std::size_t stride = static_cast<std::size_t>(depth * sample_bytes);
    if (nearest && sample_bytes == 1 && depth == 3) return level_snapped(src, n, out, first);
    if (sample_bytes == 1 && (depth == 1 || depth == 3)) return level_runs(src, n, stride, out, first);
    if (sample_bytes == 1 && depth == 4) {
        return level(n, out, first, [src](std::size_t i) {
            const unsigned char* p = src + i * 4;
            return wide_key_of(p[0], p[1], p[2]);
        });
    }
    if (sample_bytes == 1) {
        return level(n, out, first, [src, stride](std::size_t i) {
            const unsigned char g = src[i * stride];
            return wide_key_of(g, g, g);
        });
    }
    const auto at = [](const unsigned char* p, int s) -> sample {
        return static_cast<sample>(p[2 * s] << 8 | p[2 * s + 1]);
    };
    if (depth >= 3) {
        return level(n, out, first, [src, stride, at](std::size_t i) {
            const unsigned char* p = src + i * stride;
            return wide_key_of(at(p, 0), at(p, 1), at(p, 2));
        });
    }
    return level(n, out, first, [src, stride, at](std::size_t i) {
        const sample g = at(src + i * stride, 0);
        return wide_key_of(g, g, g);
    });
}

bool level_lane::level_numbers(unsigned char* numbers, std::size_t n, const int* entry_of,
                               const numbering_lane& from, std::size_t first) {
    if (!table.counts_wanted) {
        // Without counts, each number's level from a table of them, where every colour has a level.
        unsigned char level_of[pixel_image::max_colors] = {};
        bool all_known = true;
        for (int k = 0; k < from.colors(); ++k) {
            const int e = entry_of[k];
            all_known = all_known && (e >= 0 || table.unknown_level >= 0);
            level_of[k] = static_cast<unsigned char>(e >= 0 ? table.levels[e] : table.unknown_level);
        }
        if (all_known) {
            apply_levels(numbers, numbers, n, level_of, from.colors());
            return true;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        const int e = entry_of[numbers[i]];
        if (e >= 0) {
            numbers[i] = table.levels[e];
            ++counts[static_cast<std::size_t>(e)];
        } else if (table.unknown_level >= 0) {
            numbers[i] = static_cast<unsigned char>(table.unknown_level);
            ++counts.back();
        } else {
            return unknown(from.color(numbers[i]), first + i);
        }
    }
    return true;
}

const rgb_triple& pixel_image::color_at(std::size_t i) const {
    const auto after =
        std::upper_bound(parts.begin(), parts.end(), i,
                         [](std::size_t at, const index_part& part) { return at < part.first; });
    return colors[numberings[std::prev(after)->numbering][index.data()[i]]];
}
