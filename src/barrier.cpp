#include <vorel/thread/barrier.hpp>

#include <stdexcept>

namespace vorel {

barrier::barrier(unsigned int count) : m_threshold(count), m_count(count), m_generation(0) {
    if (count == 0)
        throw std::invalid_argument("count cannot be zero.");
}

barrier::~barrier() {}

bool barrier::wait() {
    mutex::scoped_lock lock(m_mutex, true);
    unsigned int gen = m_generation;
    if (--m_count == 0) {
        ++m_generation;
        m_count = m_threshold;
        m_cond.notify_all();
        return true;
    }
    // Waiters compare against the generation they arrived in, never the count: the
    // next meeting may already be counting down before they wake.
    while (gen == m_generation)
        m_cond.wait(lock);
    return false;
}

}  // namespace vorel
