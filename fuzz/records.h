// The input of the fuzz targets that drive a sequence of requests: records separated by 0x1E,
// and tokens in a record that stand for values a run learns (a session ID, a user ID).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ky::fuzzing {

// The first `max` records of `input` in order, empty ones included (callers skip them).
inline std::vector<std::string_view> Records(std::string_view input, std::size_t max) {
    std::vector<std::string_view> records;
    std::size_t start = 0;
    while (records.size() < max && start < input.size()) {
        std::size_t end = input.find('\x1e', start);
        if (end == std::string_view::npos) end = input.size();
        records.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    return records;
}

// Every `token` in `text` replaced by `value`.
inline void ReplaceAll(std::string& text, std::string_view token, const std::string& value) {
    for (std::size_t at = text.find(token); at != std::string::npos;
         at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
}

}  // namespace ky::fuzzing
