/*
 * Bounded waiting rests on one polling loop, which helper_thread::join runs on a flag the thread
 * sets after its body returns. On timeout join aborts the process. The other functions do clock
 * arithmetic and build a regular expression matching assert output.
 */
#include "test_support.hpp"

#include <cstdio>
#include <cstdlib>

namespace vorel_test {

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        // The last call catches a predicate that came true during the final sleep.
        if (std::chrono::steady_clock::now() > deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

vorel::xtime xtime_in(long ms) {
    vorel::xtime xt;
    vorel::xtime_get(&xt, vorel::TIME_UTC);
    long long total = static_cast<long long>(xt.nsec) + ms * 1000000LL;
    xt.sec += total / 1000000000LL;
    total %= 1000000000LL;
    // Division truncates toward zero, so a past time can leave a negative remainder: nsec
    // 200000000 with ms -1500 gives sec -1 and -300000000, corrected to sec -2 and 700000000.
    if (total < 0) {
        total += 1000000000LL;
        --xt.sec;
    }
    xt.nsec = static_cast<int_fast32_t>(total);
    return xt;
}

long ms_since(std::chrono::steady_clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

// m_thread is declared last, so m_finished is initialised before the body can start.
helper_thread::helper_thread(std::function<void()> body, std::string what)
    : m_what(std::move(what)), m_thread([this, body = std::move(body)] {
          body();
          m_finished = true;
      }) {}

helper_thread::~helper_thread() {
    if (m_thread.joinable())
        join();
}

void helper_thread::join(std::chrono::milliseconds timeout) {
    // std::thread::join has no timeout, hence the flag is polled first.
    if (!eventually([this] { return m_finished.load(); }, timeout)) {
        std::fprintf(stderr, "FATAL: %s did not finish within %lld ms (deadlock or lost wake-up)\n", m_what.c_str(),
                     static_cast<long long>(timeout.count()));
        std::fflush(stderr);
        std::abort();
    }
    m_thread.join();
}

std::string assertion_report(const std::string& file, const std::string& expr) {
    std::string pattern;
    auto append_escaped = [&pattern](const std::string& text) {
        for (char c : text) {
            // Escaping makes the text match literally: a.cpp becomes a\.cpp.
            if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
                pattern += '\\';
            pattern += c;
        }
    };
    append_escaped(file);
    pattern += ":[0-9]+: [^\n]*: Assertion `";
    append_escaped(expr);
    pattern += "' failed\\.";
    return pattern;
}

}  // namespace vorel_test
