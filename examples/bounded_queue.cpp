// A bounded blocking queue between producer and consumer threads, built on one
// mutex and two conditions. Producers block while the queue is full, consumers
// while it is empty; every item produced is consumed exactly once.
#include <vorel/thread/condition.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/thread.hpp>

#include <cstdio>
#include <deque>

namespace {

template <typename T>
class bounded_queue {
public:
    explicit bounded_queue(std::size_t capacity) : m_capacity(capacity) {}

    void push(const T& item) {
        vorel::mutex::scoped_lock lock(m_mutex);
        while (m_items.size() == m_capacity)
            m_not_full.wait(lock);
        m_items.push_back(item);
        m_not_empty.notify_one();
    }

    T pop() {
        vorel::mutex::scoped_lock lock(m_mutex);
        while (m_items.empty())
            m_not_empty.wait(lock);
        T item = m_items.front();
        m_items.pop_front();
        m_not_full.notify_one();
        return item;
    }

private:
    vorel::mutex m_mutex;          // guards m_items
    vorel::condition m_not_full;   // producers wait here while the queue is full
    vorel::condition m_not_empty;  // consumers wait here while it is empty
    std::deque<T> m_items;
    const std::size_t m_capacity;
};

constexpr int producers = 4;
constexpr int consumers = 3;
constexpr long items_per_producer = 20000;
constexpr long stop = -1;  // one per consumer, queued after the last item

}  // namespace

int main() {
    bounded_queue<long> queue(16);
    long consumed_sum[consumers] = {};
    long consumed_count[consumers] = {};

    vorel::thread_group consumer_threads;
    for (int c = 0; c < consumers; ++c) {
        consumer_threads.create_thread([&, c] {
            for (long item = queue.pop(); item != stop; item = queue.pop()) {
                consumed_sum[c] += item;
                ++consumed_count[c];
            }
        });
    }
    vorel::thread_group producer_threads;
    for (int p = 0; p < producers; ++p) {
        producer_threads.create_thread([&, p] {
            for (long i = 0; i < items_per_producer; ++i)
                queue.push(p * items_per_producer + i);
        });
    }
    producer_threads.join_all();
    for (int c = 0; c < consumers; ++c)
        queue.push(stop);
    consumer_threads.join_all();

    long total = 0;
    long count = 0;
    for (int c = 0; c < consumers; ++c) {
        std::printf("consumer %d took %ld items\n", c, consumed_count[c]);
        total += consumed_sum[c];
        count += consumed_count[c];
    }
    const long n = producers * items_per_producer;
    const long expected = n * (n - 1) / 2;
    std::printf("%ld items through a queue of 16: sum %ld, expected %ld\n", count, total, expected);
    return count == n && total == expected ? 0 : 1;
}
