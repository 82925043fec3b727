// The small words of the protocol: names compared in any letter case, token
// characters, values without the blanks around them, and comma lists. ASCII
// only; every other byte stands for itself.
#pragma once

#include <algorithm>
#include <string_view>

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

constexpr bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k) {
        if (ascii_lower(a[k]) != ascii_lower(b[k])) return false;
    }
    return true;
}

// A character of a token: letters, digits and !#$%&'*+-.^_`|~.
constexpr bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// s without the SP and HT around it.
constexpr std::string_view trim_blanks(std::string_view s) {
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Calls each(member) for the comma-separated members of a list, blanks
// trimmed; empty members (",," or a trailing comma) are skipped, as lists
// allow. Stops at, and returns, the first false.
template <typename Each>
bool each_member(std::string_view list, Each each) {
    while (!list.empty()) {
        const size_t comma = std::min(list.find(','), list.size());
        const std::string_view member = trim_blanks(list.substr(0, comma));
        list.remove_prefix(std::min(comma + 1, list.size()));
        if (!member.empty() && !each(member)) return false;
    }
    return true;
}
