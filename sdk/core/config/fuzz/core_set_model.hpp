#pragma once

// An independent reading of a processor-id list, for the fuzz targets: the ids and the warnings
// velk::sdk::CoreSet must give for a text.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk_fuzz {

struct CoreSetModel {
    std::vector<std::uint16_t> ids;
    std::vector<std::string> warnings;
};

// The text up to its first NUL: what a C-string conversion or a "%s" sees of it.
inline std::string CText(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

// A number read like std::stoi (leading C-locale white space, a sign, decimal digits, the rest
// ignored) that must fit 0..65535; a failure adds its warning.
inline std::optional<std::uint16_t> ReadId(std::string_view item, std::vector<std::string>& warnings) {
    const std::string text = CText(item);
    std::size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    while (i < text.size() && blank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t digits = i;
    long long value = 0;
    bool huge = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (!huge) value = value * 10 + (text[i] - '0');
        if (value > 0xFFFFFFFFll) huge = true;
    }
    if (negative) value = -value;
    if (i == digits || huge || value > 2147483647ll || value < -2147483648ll) {
        warnings.push_back("Unable to convert " + text + " to an integer.");
        return std::nullopt;
    }
    if (value < 0 || value > 0xFFFF) {
        warnings.push_back("String '" + text + "' cannot be represented as unsigned 16bit value.");
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Comma-separated ids and ranges "a-b" (a < b), blanks removed, against n processors.
inline CoreSetModel ModelCoreSet(std::string_view text, unsigned processors) {
    const unsigned n = processors == 0 ? 1 : processors;
    CoreSetModel model;
    std::vector<std::uint8_t> chosen(0x10000, 0);
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        std::string item(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        item.erase(std::remove(item.begin(), item.end(), ' '), item.end());
        if (!item.empty()) {
            const std::size_t dash = item.find('-');
            if (dash == std::string::npos) {
                if (const auto id = ReadId(item, model.warnings); id && *id < n) chosen[*id] = 1;
            } else {
                const auto a = ReadId(std::string_view(item).substr(0, dash), model.warnings);
                const auto b = ReadId(std::string_view(item).substr(dash + 1), model.warnings);
                if (a && b) {
                    if (*a >= *b)
                        model.warnings.push_back("Invalid range format: " + CText(item) +
                                                 ", first number has to be smaller than the second one.");
                    else if (*a < n && *b < n)
                        std::fill(chosen.begin() + *a, chosen.begin() + *b + 1, std::uint8_t{1});
                }
            }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    for (unsigned id = 0; id < chosen.size(); ++id)
        if (chosen[id] != 0) model.ids.push_back(static_cast<std::uint16_t>(id));
    if (model.ids.empty())
        for (unsigned id = 0; id < std::min(n, 0x10000u); ++id)
            model.ids.push_back(static_cast<std::uint16_t>(id));
    return model;
}

}  // namespace velk_fuzz
