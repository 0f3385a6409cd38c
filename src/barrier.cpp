#include <vorel/thread/barrier.hpp>

#include <vorel/thread/detail/assert.hpp>

#include <stdexcept>

namespace vorel {

barrier::barrier(unsigned int count)
    : m_threshold(count), m_count(count), m_generation(0), m_leaving(0), m_destroying(false) {
    if (count == 0)
        throw std::invalid_argument("count cannot be zero.");
}

// A thread whose wait of the last meeting returned may destroy the barrier while
// the others of that meeting are still waking: each must take m_mutex back to
// leave its condition wait. Destroying the mutex under them would fail, so the
// destructor waits until the last of them has let go of it. Once m_leaving is 0,
// every thread of the meeting has returned from its native wait and the last one
// only unlocks m_mutex, which an unlocked mutex may be destroyed after.
barrier::~barrier() {
    mutex::scoped_lock lock(m_mutex, true);
    VOREL_ASSERT(m_count == m_threshold);
    m_destroying = true;
    while (m_leaving != 0)
        m_cond.wait(lock);
}

bool barrier::wait() {
    mutex::scoped_lock lock(m_mutex, true);
    unsigned int gen = m_generation;
    if (--m_count == 0) {
        ++m_generation;
        m_count = m_threshold;
        m_leaving += m_threshold - 1;
        m_cond.notify_all();
        return true;
    }
    // Waiters compare against the generation they arrived in, never the count: the
    // next meeting may already be counting down before they wake.
    try {
        while (gen == m_generation)
            m_cond.wait(lock);
    } catch (...) {
        // Only a cancellation or pthread_exit unwinds out of the wait, holding the
        // mutex again. The thread withdraws its arrival if its meeting is still
        // incomplete, or leaves as a released thread does.
        if (gen == m_generation)
            ++m_count;
        else
            leave();
        throw;
    }
    leave();
    return false;
}

void barrier::leave() {
    if (--m_leaving == 0 && m_destroying)
        m_cond.notify_all();
}

}  // namespace vorel
