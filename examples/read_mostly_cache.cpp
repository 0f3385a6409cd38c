// A read-mostly cache on a read-write mutex. Lookups share the read lock; a reader
// that misses promotes its read lock to fill the entry, so no writer can slip in
// between its miss and its fill. When another reader is already promoting, the
// promotion is refused with lock_error; the reader then gives up its read lock,
// takes the write lock and looks again, since the other one may have filled it.
// Each value is computed exactly once however many threads miss it together.
#include <vorel/thread/read_write_mutex.hpp>
#include <vorel/thread/thread.hpp>

#include <atomic>
#include <cstdio>
#include <map>

namespace {

long expensive(int key) {
    return 1000L * key + key % 7;
}

class read_mostly_cache {
public:
    read_mostly_cache() : m_mutex(vorel::read_write_scheduling_policy::writer_priority) {}

    long get(int key) {
        vorel::read_write_mutex::scoped_read_write_lock lock(m_mutex, vorel::read_write_lock_state::read_locked);
        auto found = m_values.find(key);
        if (found != m_values.end())
            return found->second;
        try {
            lock.promote();
        } catch (const vorel::lock_error&) {
            ++m_refused;
            lock.set_lock(vorel::read_write_lock_state::write_locked, true);
        }
        // Write-locked now; after a refused promotion another thread may have filled it.
        found = m_values.find(key);
        if (found == m_values.end()) {
            found = m_values.emplace(key, expensive(key)).first;
            ++m_computed;
        }
        return found->second;
    }

    long computed() const { return m_computed.load(); }
    long refused_promotions() const { return m_refused.load(); }

private:
    vorel::read_write_mutex m_mutex;  // guards m_values
    std::map<int, long> m_values;
    std::atomic<long> m_computed{0};  // values computed so far
    std::atomic<long> m_refused{0};   // promotions refused because another reader was promoting
};

constexpr int readers = 8;
constexpr int keys = 64;
constexpr int lookups_per_reader = 20000;

struct reader_body {
    read_mostly_cache* cache;
    std::atomic<long>* wrong;
    int id;

    void operator()() const {
        unsigned state = 2166136261u + static_cast<unsigned>(id);
        for (int i = 0; i < lookups_per_reader; ++i) {
            state = state * 1664525u + 1013904223u;
            int key = static_cast<int>((state >> 8) % keys);
            if (cache->get(key) != expensive(key))
                ++*wrong;
        }
    }
};

}  // namespace

int main() {
    read_mostly_cache cache;
    std::atomic<long> wrong{0};
    vorel::thread_group group;
    for (int i = 0; i < readers; ++i)
        group.create_thread(reader_body{&cache, &wrong, i});
    group.join_all();

    // How many misses found another reader promoting depends on the interleaving;
    // every one of them still saw its key computed exactly once.
    std::printf("%d readers, %d lookups, %ld values computed, %ld promotions refused, %ld wrong results\n", readers,
                readers * lookups_per_reader, cache.computed(), cache.refused_promotions(), wrong.load());
    if (wrong.load() != 0 || cache.computed() != keys) {
        std::fprintf(stderr, "read_mostly_cache: expected %d values computed once each and no wrong result\n", keys);
        return 1;
    }
    return 0;
}
