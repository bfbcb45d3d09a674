#pragma once
// Samples of a Prometheus text exposition, as the daemon answers STATUS.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvctl {

struct sample {
    std::string name;
    std::string labels;   // between the braces as written, e.g. kind="req"; empty without labels
    double value = 0;
};

// Every sample line; comments, blank lines and lines that do not read as a
// sample are skipped.
std::vector<sample> read_exposition(std::string_view text);

// The value of the sample with this name and exactly these labels.
std::optional<double> find_sample(const std::vector<sample>& samples, std::string_view name,
                                  std::string_view labels = {});

// The value of label `key` in a label text such as kind="req",x="y".
std::optional<std::string> label_value(std::string_view labels, std::string_view key);

}  // namespace zorvctl
