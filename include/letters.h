// Comparisons of protocol words in any letter case: header names, codings and
// tokens, which HTTP leaves case-insensitive. ASCII letters only; every other
// byte compares as itself.
#pragma once

#include <string_view>

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

constexpr bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k) {
        if (ascii_lower(a[k]) != ascii_lower(b[k])) return false;
    }
    return true;
}
