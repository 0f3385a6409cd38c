// Per-thread statistics kept in thread-specific storage. Each worker records what
// it did in a record of its own, found through a tss slot without any lock; the
// slot's clean-up handler hands the record to a collector when the worker ends,
// so no worker has to report explicitly. The collected totals are then checked.
#include <vorel/function/function_template.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/thread.hpp>
#include <vorel/thread/tss.hpp>

#include <cstdio>
#include <vector>

namespace {

struct thread_stats {
    int worker;           // which worker this record belongs to
    long items;           // items processed
    unsigned long bytes;  // bytes of those items
};

// Receives each worker's record at its end. Runs in the ending thread.
class collector {
public:
    void take(void* value) {
        // A thread that set no value, or set another slot only, hands over null.
        if (value == 0)
            return;
        thread_stats* stats = static_cast<thread_stats*>(value);
        vorel::mutex::scoped_lock lock(m_mutex);
        m_collected.push_back(*stats);
        delete stats;
    }

    std::vector<thread_stats> collected() {
        vorel::mutex::scoped_lock lock(m_mutex);
        return m_collected;
    }

private:
    vorel::mutex m_mutex;                   // guards m_collected
    std::vector<thread_stats> m_collected;  // one record per ended worker that did any work
};

collector the_collector;
// The handler must outlive every thread that may end, so it is a global too.
vorel::function1<void, void*> hand_over = [](void* value) { the_collector.take(value); };
vorel::detail::tss stats_slot(&hand_over);

// The calling worker's record, made on its first use.
thread_stats& my_stats(int worker) {
    thread_stats* stats = static_cast<thread_stats*>(stats_slot.get());
    if (stats == 0) {
        stats = new thread_stats{worker, 0, 0};
        stats_slot.set(stats);
    }
    return *stats;
}

void process(int worker, int item) {
    thread_stats& stats = my_stats(worker);
    ++stats.items;
    stats.bytes += 16 + item % 100;
}

}  // namespace

int main() {
    const int workers = 5;
    long expected_items = 0;
    unsigned long expected_bytes = 0;
    {
        vorel::thread_group group;
        for (int w = 0; w < workers; ++w) {
            int items = 1000 * (w + 1);
            for (int i = 0; i < items; ++i) {
                ++expected_items;
                expected_bytes += 16 + i % 100;
            }
            group.create_thread([w, items] {
                for (int i = 0; i < items; ++i)
                    process(w, i);
            });
        }
        // Each worker's clean-up handler has run by the time it is joined.
        group.join_all();
    }

    long items = 0;
    unsigned long bytes = 0;
    std::vector<thread_stats> collected = the_collector.collected();
    for (const thread_stats& s : collected) {
        std::printf("worker %d: %ld items, %lu bytes\n", s.worker, s.items, s.bytes);
        items += s.items;
        bytes += s.bytes;
    }
    std::printf("collected from %zu threads at their end: %ld items, %lu bytes\n", collected.size(), items, bytes);
    if (collected.size() != static_cast<std::size_t>(workers) || items != expected_items || bytes != expected_bytes) {
        std::printf("MISMATCH: expected %d threads, %ld items, %lu bytes\n", workers, expected_items, expected_bytes);
        return 1;
    }
    return 0;
}
