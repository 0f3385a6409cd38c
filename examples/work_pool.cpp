// A small work pool on thread_group: a generated text is cut into chunks at word
// boundaries, four workers take chunks from a shared cursor and count the words
// of each, and the counts are merged under a mutex. join_all waits for the pool;
// the result is then checked against a count made in one thread.
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/thread.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

typedef std::map<std::string, long> word_counts;

// A deterministic text of `words` words drawn from a small vocabulary.
std::string generate_text(int words) {
    static const char* const vocabulary[] = {"mutex", "thread", "condition", "barrier", "once",
                                             "slot",  "join",   "sleep",     "yield",   "group"};
    std::string text;
    unsigned long state = 12345;
    for (int i = 0; i < words; ++i) {
        state = state * 6364136223846793005UL + 1442695040888963407UL;
        text += vocabulary[(state >> 33) % 10];
        text += (state >> 20) % 7 == 0 ? '\n' : ' ';
    }
    return text;
}

void count_words(const std::string& text, std::size_t begin, std::size_t end, word_counts& counts) {
    std::size_t i = begin;
    while (i < end) {
        while (i < end && (text[i] == ' ' || text[i] == '\n'))
            ++i;
        std::size_t start = i;
        while (i < end && text[i] != ' ' && text[i] != '\n')
            ++i;
        if (i > start)
            ++counts[text.substr(start, i - start)];
    }
}

// Chunks of about `size` characters, each ending after a separator.
std::vector<std::pair<std::size_t, std::size_t>> cut(const std::string& text, std::size_t size) {
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = std::min(begin + size, text.size());
        while (end < text.size() && text[end - 1] != ' ' && text[end - 1] != '\n')
            ++end;
        chunks.push_back(std::make_pair(begin, end));
        begin = end;
    }
    return chunks;
}

class word_count_pool {
public:
    word_count_pool(const std::string& text, std::size_t chunk_size)
        : m_text(text), m_chunks(cut(text, chunk_size)), m_next(0) {}

    word_counts run(int workers) {
        vorel::thread_group pool;
        for (int i = 0; i < workers; ++i)
            pool.create_thread([this] { work(); });
        pool.join_all();
        return m_total;
    }

private:
    void work() {
        for (;;) {
            std::size_t chunk;
            {
                vorel::mutex::scoped_lock lock(m_mutex);
                if (m_next == m_chunks.size())
                    return;
                chunk = m_next++;
            }
            word_counts local;
            count_words(m_text, m_chunks[chunk].first, m_chunks[chunk].second, local);
            vorel::mutex::scoped_lock lock(m_mutex);
            for (const auto& entry : local)
                m_total[entry.first] += entry.second;
        }
    }

    const std::string& m_text;
    const std::vector<std::pair<std::size_t, std::size_t>> m_chunks;  // [begin, end) of each chunk
    vorel::mutex m_mutex;                                             // guards m_next and m_total
    std::size_t m_next;                                               // the first chunk no worker has taken
    word_counts m_total;                                              // the counts of every chunk finished so far
};

}  // namespace

int main() {
    const int words = 200000;
    const std::string text = generate_text(words);

    word_count_pool pool(text, 4096);
    word_counts parallel = pool.run(4);

    word_counts sequential;
    count_words(text, 0, text.size(), sequential);

    long total = 0;
    for (const auto& entry : parallel) {
        std::printf("%-10s %ld\n", entry.first.c_str(), entry.second);
        total += entry.second;
    }
    std::printf("%ld words in %zu characters, counted by 4 threads\n", total, text.size());
    if (parallel != sequential || total != words) {
        std::printf("MISMATCH: the pool's counts differ from a count made in one thread\n");
        return 1;
    }
    std::printf("matches the count made in one thread\n");
    return 0;
}
