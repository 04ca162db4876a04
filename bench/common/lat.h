// Latency samples of the benchmarks and their percentiles.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench {

struct Lat {
    std::vector<double> v;
    // The p-quantile (0 <= p < 1) of the samples; 0 without any.
    double pct(double p) const
    {
        if (v.empty())
            return 0;
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        return s[std::min(s.size() - 1, size_t(p * double(s.size())))];
    }
};

} // namespace bench
