// Ratio lines printed at the end of a benchmark run: the fastest repetition
// of one benchmark over the fastest of its baseline.
#pragma once

#include <string>
#include <vector>

struct tvn_bench_ratio {
    std::string label;
    std::string benchmark; // "name/args" as the reporter keys it
    std::string baseline;
};

// The ratios to print; bench files add theirs while they register.
std::vector<tvn_bench_ratio>& tvn_bench_ratios();
