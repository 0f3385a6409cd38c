// The lock-order checker of a checked build (VOREL_CHECKED).
//
// Every acquisition through the lock gateways records, for each lock the calling
// thread already holds, an edge "held in mode h while wanting this lock in mode
// w". The edges of all threads form one graph over lock addresses. A deadlock is
// a cycle of threads each holding one lock of the cycle and waiting for the next,
// so a cycle of edges is a deadlock that some interleaving can reach, provided at
// every lock of the cycle the thread arriving there can wait for the thread
// leaving it: a wanted write waits for any holder, a wanted read for a writer, and
// a read for a reader only under the policies where a waiting writer holds new
// readers back (writer_priority and the two alternating ones; never
// reader_priority). That rule alone makes a recursive read lock, a cycle of one
// lock, a deadlock under exactly those policies.
//
// The blocking acquisition that first makes an edge (in a pair of modes) checks
// whether it closes such a cycle and reports it before it waits. A try or a timed
// acquisition gives up instead of waiting for ever: its edges enter the graph, so
// a later blocking acquisition can close a cycle through them, but it never
// reports one itself. A cycle is reported once, by the edge that closed it; then
// the process aborts, or goes on when VOREL_LOCK_ORDER=continue.
//
// A condition wait gives its mutex up and takes it back while the thread still
// holds its other locks: taking it back is checked as a blocking acquisition when
// the wait begins. A lock held again by its holder (a recursive mutex, or a
// misused non-recursive one, which its own check reports) adds no edge. A lock's
// edges go when it is destroyed, since its address may be reused.
//
// Each thread's held locks are a fixed array in thread-local storage with no
// destructor, since thread-specific clean-up handlers still lock while a thread
// ends; the graph lives on malloc, outside operator new, which the tests count.
#include <vorel/thread/detail/lock_order.hpp>
#include <vorel/thread/read_write_mutex.hpp>

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorel {
namespace detail {
namespace thread {

namespace {

typedef lock_order_mode::lock_order_mode_enum mode_type;
typedef lock_order_attempt::lock_order_attempt_enum attempt_type;

// The checker's memory comes from malloc, so that it neither shows in the tests'
// count of operator new nor meets the failures they inject there.
template <typename T>
struct raw_allocator {
    typedef T value_type;

    raw_allocator() = default;
    template <typename U>
    raw_allocator(const raw_allocator<U>&) {}

    T* allocate(std::size_t n) {
        void* p = std::malloc(n * sizeof(T));  // NOLINT(bugprone-sizeof-expression): T may be a pointer
        if (p == nullptr)
            std::abort();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) { std::free(p); }

    template <typename U>
    bool operator==(const raw_allocator<U>&) const {
        return true;
    }
    template <typename U>
    bool operator!=(const raw_allocator<U>&) const {
        return false;
    }
};

bool is_shared(mode_type how) {
    return how == lock_order_mode::read;
}

// Whether a thread that wants a lock (shared or not) can wait for one that holds
// it (shared or not). Readers wait for a reader only behind a waiting writer.
bool can_wait(int policy, bool wanted_shared, bool held_shared) {
    if (!wanted_shared || !held_shared)
        return true;
    return policy >= 0 && policy != read_write_scheduling_policy::reader_priority;
}

const char* mode_name(int policy, bool shared) {
    if (policy < 0)
        return "exclusive";
    return shared ? "read" : "write";
}

// The return addresses of an acquisition, innermost first, without the checker's own.
const int max_frames = 12;
struct call_site {
    void* frames[max_frames];
    int count;
};

// Inlined into the hook that calls it, so that the first frame dropped is the hook.
__attribute__((always_inline)) inline void capture(call_site& site) {
    void* frames[max_frames + 1];
    int n = backtrace(frames, max_frames + 1);
    site.count = n > 1 ? n - 1 : 0;
    for (int i = 0; i < site.count; ++i)
        site.frames[i] = frames[i + 1];
}

// One thread's held locks, in the order taken.
struct held_lock {
    const void* address;
    const std::type_info* kind;
    int policy;
    mode_type how;
    unsigned int depth;  // times taken by this thread
    bool waiting;        // given up by a condition wait that will take it back
};

const int max_held = 64;  // locks held at once beyond this are not followed
struct held_locks {
    held_lock lock[max_held];
    int count;
};

thread_local held_locks t_held;
thread_local unsigned int t_exemptions;  // lock_order_exemption objects alive in this thread

int find_held(const held_locks& held, const void* address) {
    for (int i = held.count - 1; i >= 0; --i)
        if (held.lock[i].address == address)
            return i;
    return -1;
}

// An edge "held from while wanting to", in each pair of modes it was made in.
struct edge_key {
    const void* from;
    const void* to;
    bool operator==(const edge_key& other) const { return from == other.from && to == other.to; }
};

struct edge_key_hash {
    std::size_t operator()(const edge_key& k) const {
        std::hash<const void*> h;
        return h(k.from) * 31 + h(k.to);
    }
};

int label_of(bool held_shared, bool wanted_shared) {
    return (held_shared ? 2 : 0) + (wanted_shared ? 1 : 0);
}

struct edge_label {
    bool made;      // some acquisition made the edge in these modes
    bool blocking;  // a blocking one did: the cycles it closes have been checked
    call_site first;
};

struct edge {
    edge_label label[4];  // by label_of(held shared, wanted shared)
};

typedef std::vector<const void*, raw_allocator<const void*>> address_list;

struct node {
    const std::type_info* kind;
    int policy;
    address_list out;  // the locks wanted while this one was held
    address_list in;   // the locks held while this one was wanted
};

struct graph {
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
    std::unordered_map<const void*, node, std::hash<const void*>, std::equal_to<>,
                       raw_allocator<std::pair<const void* const, node>>>
        nodes;
    std::unordered_map<edge_key, edge, edge_key_hash, std::equal_to<>, raw_allocator<std::pair<const edge_key, edge>>>
        edges;
};

// Made on first use and never destroyed: locks are taken during static
// initialisation and after exit has begun.
graph& the_graph() {
    static graph* const g = new (raw_allocator<graph>().allocate(1)) graph();
    return *g;
}

class read_guard {
public:
    explicit read_guard(pthread_rwlock_t& l) : m_lock(l) { pthread_rwlock_rdlock(&m_lock); }
    ~read_guard() { pthread_rwlock_unlock(&m_lock); }
    read_guard(const read_guard&) = delete;
    read_guard& operator=(const read_guard&) = delete;

private:
    pthread_rwlock_t& m_lock;
};

class write_guard {
public:
    explicit write_guard(pthread_rwlock_t& l) : m_lock(l) { pthread_rwlock_wrlock(&m_lock); }
    ~write_guard() { pthread_rwlock_unlock(&m_lock); }
    write_guard(const write_guard&) = delete;
    write_guard& operator=(const write_guard&) = delete;

private:
    pthread_rwlock_t& m_lock;
};

// Whether the held lock at index i takes part in the acquisition: the thread
// holds it (not given up to a wait) and it is not the lock being promoted.
bool takes_part(const held_locks& held, int i, int promoted) {
    return i != promoted && !held.lock[i].waiting;
}

bool any_taking_part(const held_locks& held, int promoted) {
    for (int i = 0; i < held.count; ++i)
        if (takes_part(held, i, promoted))
            return true;
    return false;
}

// Whether the acquisition would add a label or check one for the first time.
bool anything_new(graph& g, const held_locks& held, int promoted, const lock_order_lock& lock, mode_type how,
                  attempt_type attempt) {
    read_guard guard(g.lock);
    for (int i = 0; i < held.count; ++i) {
        if (!takes_part(held, i, promoted))
            continue;
        auto e = g.edges.find(edge_key{held.lock[i].address, lock.address});
        if (e == g.edges.end())
            return true;
        const edge_label& l = e->second.label[label_of(is_shared(held.lock[i].how), is_shared(how))];
        if (!l.made || (attempt == lock_order_attempt::blocking && !l.blocking))
            return true;
    }
    return false;
}

node& node_of(graph& g, const void* address, const std::type_info* kind, int policy) {
    auto n = g.nodes.find(address);
    if (n == g.nodes.end())
        n = g.nodes.emplace(address, node{kind, policy, address_list(), address_list()}).first;
    return n->second;
}

// "kind address (mode)", the kind demangled where it can be.
void print_lock(const node& n, const void* address, bool shared) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(n.kind->name(), nullptr, nullptr, &status);
    const char* name = status == 0 && demangled != nullptr ? demangled : n.kind->name();
    std::fprintf(stderr, "%s %p (%s)", name, address, mode_name(n.policy, shared));
    std::free(demangled);
}

// Each frame as "#i address function+offset (object)", demangled where the
// object's symbols name it.
void print_site(const call_site& site) {
    char** symbols = backtrace_symbols(site.frames, site.count);
    for (int i = 0; i < site.count; ++i) {
        const char* text = symbols != nullptr ? symbols[i] : "";
        const char* open = std::strchr(text, '(');
        const char* plus = open != nullptr ? std::strchr(open, '+') : nullptr;
        char* demangled = nullptr;
        char mangled[512];
        if (open != nullptr && plus != nullptr && plus > open + 1 && plus - open < static_cast<long>(sizeof mangled)) {
            std::size_t length = static_cast<std::size_t>(plus - open - 1);
            std::memcpy(mangled, open + 1, length);
            mangled[length] = '\0';
            int status = 0;
            demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
        }
        if (demangled != nullptr)
            std::fprintf(stderr, "      #%d %p %s%.*s (%.*s)\n", i, site.frames[i], demangled,
                         static_cast<int>(std::strcspn(plus, ")")), plus, static_cast<int>(open - text), text);
        else
            std::fprintf(stderr, "      #%d %p %s\n", i, site.frames[i], text);
        std::free(demangled);
    }
    std::free(symbols);
}

// A state of the search: a lock, and whether the thread arriving there wants it shared.
struct search_state {
    const void* address;
    bool shared;
    bool operator==(const search_state& other) const { return address == other.address && shared == other.shared; }
};

struct search_state_hash {
    std::size_t operator()(const search_state& s) const { return std::hash<const void*>()(s.address) * 2 + s.shared; }
};

struct search_step {
    search_state from;
    int label;  // of the edge from `from`
};

// One lock of a cycle found, and the label of the edge that arrives at it.
struct path_entry {
    search_state at;
    int label;
};
typedef std::vector<path_entry, raw_allocator<path_entry>> cycle_path;

typedef std::unordered_map<search_state, search_step, search_state_hash, std::equal_to<>,
                           raw_allocator<std::pair<const search_state, search_step>>>
    search_parents;

// Looks for a path of edges from `wanted` (wanted in mode wanted_shared) back to
// `held` (held in mode held_shared) along which every lock can make its arriving
// thread wait for its leaving one. Fills `path` with its locks from held back to
// wanted when there is one; a lock taken again by its holder is a path of one.
bool find_cycle(graph& g, const void* held, bool held_shared, const void* wanted, bool wanted_shared,
                cycle_path& path) {
    search_parents parents;
    std::vector<search_state, raw_allocator<search_state>> queue;
    search_state start{wanted, wanted_shared};
    parents.emplace(start, search_step{start, -1});
    queue.push_back(start);
    for (std::size_t next = 0; next < queue.size(); ++next) {
        search_state s = queue[next];
        const node& n = g.nodes.at(s.address);
        if (s.address == held && can_wait(n.policy, s.shared, held_shared)) {
            for (search_state at = s; !(at == start);) {
                const search_step& step = parents.at(at);
                path.push_back(path_entry{at, step.label});
                at = step.from;
            }
            path.push_back(path_entry{start, -1});
            return true;
        }
        for (const void* to : n.out) {
            const edge& e = g.edges.at(edge_key{s.address, to});
            for (int label = 0; label < 4; ++label) {
                bool leaving_shared = (label & 2) != 0;
                if (!e.label[label].made || !can_wait(n.policy, s.shared, leaving_shared))
                    continue;
                search_state t{to, (label & 1) != 0};
                if (parents.emplace(t, search_step{s, label}).second)
                    queue.push_back(t);
            }
        }
    }
    return false;
}

// Prints the cycle that the edge held -> wanted closes, with the rest of it in
// `path` as find_cycle fills it.
void report_cycle(graph& g, const held_lock& held, const lock_order_lock& lock, mode_type how, const cycle_path& path,
                  const call_site& here) {
    const node& held_node = g.nodes.at(held.address);
    const node& wanted_node = g.nodes.at(lock.address);
    std::size_t locks = path.size();
    std::fprintf(stderr, "vorel: lock-order cycle of %zu lock%s, which can deadlock: ", locks, locks == 1 ? "" : "s");
    print_lock(wanted_node, lock.address, is_shared(how));
    std::fprintf(stderr, " wanted while holding ");
    print_lock(held_node, held.address, is_shared(held.how));
    std::fprintf(stderr, "\n  the edges of the cycle, and where each was first made:\n    ");
    print_lock(held_node, held.address, is_shared(held.how));
    std::fprintf(stderr, " held while wanting ");
    print_lock(wanted_node, lock.address, is_shared(how));
    std::fprintf(stderr, ": this acquisition\n");
    print_site(here);
    for (std::size_t k = path.size() - 1; k > 0; --k) {
        const void* from = path[k].at.address;
        const void* to = path[k - 1].at.address;
        int label = path[k - 1].label;
        const edge_label& l = g.edges.at(edge_key{from, to}).label[label];
        std::fprintf(stderr, "    ");
        print_lock(g.nodes.at(from), from, (label & 2) != 0);
        std::fprintf(stderr, " held while wanting ");
        print_lock(g.nodes.at(to), to, (label & 1) != 0);
        std::fprintf(stderr, "%s\n", l.blocking ? "" : " (by a try or timed acquisition)");
        print_site(l.first);
    }
}

// Read at each report, so a program (or a test) may set it at any time before.
bool continue_after_report() {
    const char* setting = std::getenv("VOREL_LOCK_ORDER");  // NOLINT(concurrency-mt-unsafe): nothing here writes it
    return setting != nullptr && std::strcmp(setting, "continue") == 0;
}

// Adds the edges from every held lock that takes part to `lock`, checking first
// the cycles that each edge made blocking for the first time closes. Returns
// whether one was reported.
bool record(const held_locks& held, int promoted, const lock_order_lock& lock, mode_type how, attempt_type attempt,
            const call_site& here) {
    graph& g = the_graph();
    write_guard guard(g.lock);
    node_of(g, lock.address, lock.kind, lock.policy);
    for (int i = 0; i < held.count; ++i)
        if (takes_part(held, i, promoted))
            node_of(g, held.lock[i].address, held.lock[i].kind, held.lock[i].policy);
    bool reported = false;
    for (int i = 0; i < held.count; ++i) {
        if (!takes_part(held, i, promoted))
            continue;
        const held_lock& h = held.lock[i];
        edge_key key{h.address, lock.address};
        auto found = g.edges.find(key);
        int label = label_of(is_shared(h.how), is_shared(how));
        bool closes =
            attempt == lock_order_attempt::blocking && (found == g.edges.end() || !found->second.label[label].blocking);
        if (closes) {
            cycle_path path;
            if (find_cycle(g, h.address, is_shared(h.how), lock.address, is_shared(how), path)) {
                report_cycle(g, h, lock, how, path, here);
                reported = true;
            }
        }
        if (found == g.edges.end()) {
            found = g.edges.emplace(key, edge()).first;
            g.nodes.at(h.address).out.push_back(lock.address);
            g.nodes.at(lock.address).in.push_back(h.address);
        }
        edge_label& l = found->second.label[label];
        if (!l.made) {
            l.made = true;
            l.first = here;
        }
        if (attempt == lock_order_attempt::blocking)
            l.blocking = true;
    }
    return reported;
}

void conclude(bool reported) {
    if (!reported)
        return;
    if (continue_after_report()) {
        std::fprintf(stderr, "vorel: going on, as VOREL_LOCK_ORDER=continue asks\n");
        std::fflush(stderr);
        return;
    }
    std::fprintf(stderr, "vorel: aborting; VOREL_LOCK_ORDER=continue reports and goes on\n");
    std::fflush(stderr);
    std::abort();
}

void remove_address(address_list& list, const void* address) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i] == address) {
            list[i] = list.back();
            list.pop_back();
            return;
        }
    }
}

}  // namespace

void lock_order_acquiring(const lock_order_lock& lock, mode_type how, attempt_type attempt) {
    const held_locks& held = t_held;
    if (t_exemptions != 0)
        return;
    int self = find_held(held, lock.address);
    // A mutex kind taken again by its holder waits for nobody: a recursive one
    // deepens, and the others' own checks report the misuse. A read-write mutex
    // taken again is an edge to itself, the cycle of one lock.
    if (self >= 0 && lock.policy < 0 && !held.lock[self].waiting)
        return;
    if (!any_taking_part(held, -1) || !anything_new(the_graph(), held, -1, lock, how, attempt))
        return;
    call_site here;
    capture(here);
    conclude(record(held, -1, lock, how, attempt, here));
}

void lock_order_promoting(const lock_order_lock& lock, attempt_type attempt) {
    const held_locks& held = t_held;
    if (t_exemptions != 0)
        return;
    int promoted = find_held(held, lock.address);
    if (!any_taking_part(held, promoted) ||
        !anything_new(the_graph(), held, promoted, lock, lock_order_mode::write, attempt))
        return;
    call_site here;
    capture(here);
    conclude(record(held, promoted, lock, lock_order_mode::write, attempt, here));
}

void lock_order_acquired(const lock_order_lock& lock, mode_type how) {
    held_locks& held = t_held;
    int i = find_held(held, lock.address);
    if (i >= 0 && !held.lock[i].waiting) {
        ++held.lock[i].depth;
        return;
    }
    if (held.count == max_held)
        return;
    held.lock[held.count++] = held_lock{lock.address, lock.kind, lock.policy, how, 1, false};
}

void lock_order_changed(const void* address, mode_type how) {
    held_locks& held = t_held;
    int i = find_held(held, address);
    if (i >= 0)
        held.lock[i].how = how;
}

void lock_order_released(const void* address) {
    held_locks& held = t_held;
    int i = find_held(held, address);
    if (i < 0 || --held.lock[i].depth > 0)
        return;
    for (int j = i + 1; j < held.count; ++j)
        held.lock[j - 1] = held.lock[j];
    --held.count;
}

void lock_order_waiting(const lock_order_lock& lock) {
    held_locks& held = t_held;
    int i = find_held(held, lock.address);
    if (i < 0)
        return;
    held.lock[i].waiting = true;
    if (t_exemptions != 0)
        return;
    if (!any_taking_part(held, -1) ||
        !anything_new(the_graph(), held, -1, lock, lock_order_mode::exclusive, lock_order_attempt::blocking))
        return;
    call_site here;
    capture(here);
    conclude(record(held, -1, lock, lock_order_mode::exclusive, lock_order_attempt::blocking, here));
}

void lock_order_woken(const void* address) {
    held_locks& held = t_held;
    int i = find_held(held, address);
    if (i >= 0)
        held.lock[i].waiting = false;
}

void lock_order_exempt(bool begin) {
    if (begin)
        ++t_exemptions;
    else
        --t_exemptions;
}

void lock_order_forget(const void* address) {
    graph& g = the_graph();
    {
        read_guard guard(g.lock);
        if (g.nodes.find(address) == g.nodes.end())
            return;
    }
    write_guard guard(g.lock);
    auto n = g.nodes.find(address);
    if (n == g.nodes.end())
        return;
    for (const void* to : n->second.out) {
        g.edges.erase(edge_key{address, to});
        if (to != address)
            remove_address(g.nodes.at(to).in, address);
    }
    for (const void* from : n->second.in) {
        g.edges.erase(edge_key{from, address});
        if (from != address)
            remove_address(g.nodes.at(from).out, address);
    }
    g.nodes.erase(n);
}

}  // namespace thread
}  // namespace detail
}  // namespace vorel
