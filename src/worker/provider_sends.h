#pragma once
// Send results by the line's provider (an id of table prov). The first
// providers to report get series of their own, the rest are counted together
// as "other", so that the label set stays small whatever the table holds.
#include <array>
#include <cstddef>
#include <cstdint>

struct provider_results {
    int provider = 0;
    uint64_t confirmed = 0;
    uint64_t error = 0;
};

struct provider_sends {
    static constexpr size_t limit = 16;   // providers with series of their own
    std::array<provider_results, limit> named{};
    size_t count = 0;                     // leading entries of `named` in use
    provider_results other{};             // every provider after the first `limit`

    // The results of `provider`: its own entry, a new one while there is room, else "other".
    provider_results& of(int provider) {
        for (size_t i = 0; i < count; ++i)
            if (named[i].provider == provider) return named[i];
        if (count == limit) return other;
        named[count].provider = provider;
        return named[count++];
    }
};
