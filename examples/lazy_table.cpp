// A table built lazily, on first use, behind call_once. Eight threads checksum
// messages with CRC-32 at once; whichever asks first builds the 256-entry table,
// the others wait inside call_once until it is complete, and none of them ever
// sees it half-built. The table is built exactly once, and every checksum is
// checked against a bit-by-bit computation that needs no table.
#include <vorel/thread/once.hpp>
#include <vorel/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const std::uint32_t polynomial = 0xEDB88320u;  // CRC-32 (IEEE 802.3), reflected

std::uint32_t table[256];
std::atomic<int> builds{0};
vorel::once_flag table_built = VOREL_ONCE_INIT;

void build_table() {
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1u) ? polynomial ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    ++builds;
}

std::uint32_t crc32(const std::string& text) {
    vorel::call_once(build_table, table_built);  // returns once the table is complete
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char byte : text)
        c = table[(c ^ byte) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::uint32_t crc32_bitwise(const std::string& text) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char byte : text) {
        c ^= byte;
        for (int k = 0; k < 8; ++k)
            c = (c & 1u) ? polynomial ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

}  // namespace

int main() {
    const int threads = 8;
    const int messages_per_thread = 200;
    std::vector<std::string> messages;
    for (int i = 0; i < threads * messages_per_thread; ++i)
        messages.push_back("message " + std::to_string(i) + std::string(i % 37, '.'));

    std::vector<std::uint32_t> sums(messages.size());
    vorel::thread_group group;
    for (int t = 0; t < threads; ++t)
        group.create_thread([&, t] {
            for (int i = t; i < static_cast<int>(messages.size()); i += threads)
                sums[i] = crc32(messages[i]);
        });
    group.join_all();

    int wrong = 0;
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (sums[i] != crc32_bitwise(messages[i]))
            ++wrong;
    const std::string known = "The quick brown fox jumps over the lazy dog";
    const bool known_right = crc32(known) == 0x414FA339u;

    std::printf("crc32(\"%s\") = %08x\n", known.c_str(), static_cast<unsigned>(crc32(known)));
    std::printf("%zu checksums by %d threads, %d wrong; table built %d time(s)\n", messages.size(), threads, wrong,
                builds.load());
    return wrong == 0 && known_right && builds == 1 ? 0 : 1;
}
