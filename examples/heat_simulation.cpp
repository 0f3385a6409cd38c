// A parallel simulation stepped by a barrier: heat spreading along a rod of
// cells, its two ends held at fixed temperatures. Four workers each own a stretch
// of the rod. Every step reads one buffer and writes the other, so a single
// barrier meeting per step is enough: no worker starts writing the buffer of the
// next step before all have finished reading it in this one. The worker whose
// wait completes a meeting (the one barrier::wait answers true) samples the
// finished step. The result is checked against the same steps run in one thread.
#include <vorel/thread/barrier.hpp>
#include <vorel/thread/thread.hpp>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

const int cells = 1200;
const int steps = 3000;
const int workers = 4;
const int sample_every = 500;
const double rate = 0.25;  // share of the difference to each neighbour that flows per step

// The rod at step 0: cold, with a hot left end and a warm right end that stay so.
std::vector<double> initial_rod() {
    std::vector<double> rod(cells, 0.0);
    rod.front() = 100.0;
    rod.back() = 40.0;
    return rod;
}

// Computes cells [begin, end) of the next step; the two ends never change.
void step_cells(const std::vector<double>& now, std::vector<double>& next, int begin, int end) {
    for (int i = begin; i < end; ++i) {
        if (i == 0 || i == cells - 1)
            next[i] = now[i];
        else
            next[i] = now[i] + rate * (now[i - 1] - 2.0 * now[i] + now[i + 1]);
    }
}

double mean(const std::vector<double>& rod) {
    double sum = 0.0;
    for (double t : rod)
        sum += t;
    return sum / rod.size();
}

class simulation {
public:
    simulation() : m_meeting(workers) { m_rods[0] = m_rods[1] = initial_rod(); }

    // Runs every step with the workers; returns the rod after the last step.
    const std::vector<double>& run() {
        vorel::thread_group group;
        for (int w = 0; w < workers; ++w)
            group.create_thread([this, w] { work(w); });
        group.join_all();
        return m_rods[steps % 2];
    }

    const std::vector<double>& samples() const { return m_samples; }

private:
    void work(int w) {
        const int begin = cells * w / workers;
        const int end = cells * (w + 1) / workers;
        for (int s = 0; s < steps; ++s) {
            step_cells(m_rods[s % 2], m_rods[(s + 1) % 2], begin, end);
            // The completing worker may read the finished buffer while the others
            // already compute the next step: they only read it too.
            if (m_meeting.wait() && (s + 1) % sample_every == 0)
                m_samples.push_back(mean(m_rods[(s + 1) % 2]));
        }
    }

    vorel::barrier m_meeting;       // one meeting per step
    std::vector<double> m_rods[2];  // step s is in m_rods[s % 2]
    std::vector<double> m_samples;  // mean temperature every sample_every steps; completing worker only
};

}  // namespace

int main() {
    simulation sim;
    const std::vector<double>& parallel = sim.run();

    std::vector<double> rods[2] = {initial_rod(), initial_rod()};
    std::vector<double> expected_samples;
    for (int s = 0; s < steps; ++s) {
        step_cells(rods[s % 2], rods[(s + 1) % 2], 0, cells);
        if ((s + 1) % sample_every == 0)
            expected_samples.push_back(mean(rods[(s + 1) % 2]));
    }

    for (std::size_t i = 0; i < sim.samples().size(); ++i)
        std::printf("step %4zu: mean temperature %.4f\n", (i + 1) * sample_every, sim.samples()[i]);
    std::printf("cell %d of %d after %d steps: %.4f\n", cells / 100, cells, steps, parallel[cells / 100]);

    // Each cell is computed by the same operations in the same order either way,
    // so the two runs agree exactly.
    const bool same = parallel == rods[steps % 2] && sim.samples() == expected_samples;
    std::printf("%d workers %s the single-threaded run\n", workers, same ? "match" : "DO NOT MATCH");
    return same ? 0 : 1;
}
