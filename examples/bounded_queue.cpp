// A bounded blocking queue between producer and consumer threads, built on one
// mutex and two conditions. Producers block while the queue is full, consumers
// while it is empty; every item produced is consumed exactly once.
#include <vorel/thread/condition.hpp>
#include <vorel/thread/mutex.hpp>

#include <cstdio>
#include <deque>
#include <pthread.h>
#include <vector>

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
    vorel::mutex m_mutex;         // guards m_items
    vorel::condition m_not_full;  // producers wait here while the queue is full
    vorel::condition m_not_empty; // consumers wait here while it is empty
    std::deque<T> m_items;
    const std::size_t m_capacity;
};

constexpr int producers = 4;
constexpr int consumers = 3;
constexpr long items_per_producer = 20000;
constexpr long stop = -1;

struct context {
    bounded_queue<long> queue{16};
    long consumed_sum[consumers] = {};
    long consumed_count[consumers] = {};
};

struct producer_arg {
    context* ctx;
    int id;
};

void* produce(void* p) {
    producer_arg* arg = static_cast<producer_arg*>(p);
    for (long i = 0; i < items_per_producer; ++i)
        arg->ctx->queue.push(arg->id * items_per_producer + i);
    return nullptr;
}

void* consume(void* p) {
    producer_arg* arg = static_cast<producer_arg*>(p);
    for (;;) {
        long item = arg->ctx->queue.pop();
        if (item == stop)
            return nullptr;
        arg->ctx->consumed_sum[arg->id] += item;
        ++arg->ctx->consumed_count[arg->id];
    }
}

}  // namespace

int main() {
    context ctx;
    std::vector<pthread_t> threads;
    std::vector<producer_arg> args;
    args.reserve(producers + consumers);
    for (int c = 0; c < consumers; ++c) {
        args.push_back({&ctx, c});
        pthread_t t;
        pthread_create(&t, nullptr, consume, &args.back());
        threads.push_back(t);
    }
    for (int p = 0; p < producers; ++p) {
        args.push_back({&ctx, p});
        pthread_t t;
        pthread_create(&t, nullptr, produce, &args.back());
        threads.push_back(t);
    }
    for (int p = 0; p < producers; ++p)
        pthread_join(threads[consumers + p], nullptr);
    for (int c = 0; c < consumers; ++c)
        ctx.queue.push(stop);
    for (int c = 0; c < consumers; ++c)
        pthread_join(threads[c], nullptr);

    long total = 0;
    long count = 0;
    for (int c = 0; c < consumers; ++c) {
        std::printf("consumer %d took %ld items\n", c, ctx.consumed_count[c]);
        total += ctx.consumed_sum[c];
        count += ctx.consumed_count[c];
    }
    const long n = producers * items_per_producer;
    const long expected = n * (n - 1) / 2;
    std::printf("%ld items through a queue of 16: sum %ld, expected %ld\n", count, total, expected);
    return count == n && total == expected ? 0 : 1;
}
