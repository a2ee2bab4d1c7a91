#pragma once
// Every n-th point of a long series, so that a chart gets at most so many;
// the latest point always stays.

#include <cstddef>
#include <vector>

namespace qm462::board {

// The step that leaves at most `max` of `size` points (1: all of them).
inline std::size_t EveryNth(std::size_t size, std::size_t max)
{
    return max == 0 || size <= max ? 1 : (size + max - 1) / max;
}

template <class T>
std::vector<T> Thinned(std::vector<T> all, std::size_t every)
{
    if (every <= 1) {
        return all;
    }
    std::vector<T> kept;
    kept.reserve(all.size() / every + 1);
    for (std::size_t i = (all.size() - 1) % every; i < all.size(); i += every) {
        kept.push_back(std::move(all[i]));
    }
    return kept;
}

}  // namespace qm462::board
