#pragma once
// The worker's metrics as text: for the STATUS datagram and the metrics file.
#include <string>
#include <string_view>

struct worker;

// The exposition text of the worker's counters and current state.
std::string metrics_text(worker& w);

// With $zorvcron_metrics set, writes the text to that file when 15 seconds of
// the worker's clock have passed since the last write (at once the first time).
void metrics_file_tick(worker& w);
// When metrics_file_tick next writes the file; no_timer when none is configured.
time_t metrics_file_due(const worker& w);

// Writes `text` to PATH.tmp and renames it to PATH, so that a reader sees the
// old file or the new one, never a part. 0, or the errno of the failing step.
int write_file_atomically(const std::string& path, std::string_view text);
