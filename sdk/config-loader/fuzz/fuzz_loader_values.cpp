// libFuzzer target of the values a dialect loader reads (VELK_FUZZ_LOADER names the class,
// VELK_FUZZ_XML its syntax). The input is not the file: it describes a configuration (chips with a
// value for every key of the dialect, the device settings), which is written out here as a file of
// the dialect, in one of the forms the format allows (YAML: values under 'params' or 'dacs', block
// or flow style, quoted or plain; XML: ignored sections, blanks around numbers, escaped text),
// and then loaded. Every value read must be the one written: integers, doubles (to the bit),
// booleans, texts, and each byte of the pixel matrix (YAML: numbers cut to 8 bits; XML: base64 of
// 65536 bytes, encoded here). The first dialect's THL is THLCoarse * 1024 + THLFine, and a THL
// beyond the int range fails the load.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "impl/dialects.hpp"
#include "velk/fuzz/check.hpp"
#include "velk/fuzz/quiet_log.hpp"
#include "velk/log.hpp"

namespace {

using namespace velk::configuration;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : static_cast<std::uint8_t>(at_++ * 37); }
    std::uint64_t Bytes(int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= std::uint64_t{Byte()} << (8 * i);
        return v;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

std::int32_t MakeInt(Input& in) {
    switch (in.Byte() % 4) {
        case 0: return static_cast<std::int8_t>(in.Byte());
        case 1: return static_cast<std::int16_t>(in.Bytes(2));
        case 2:
            return in.Byte() % 2 ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::int32_t>::min();
        default: return static_cast<std::int32_t>(in.Bytes(4));
    }
}

double MakeDouble(Input& in) {
    double d = 0;
    switch (in.Byte() % 3) {
        case 0: d = static_cast<std::int8_t>(in.Byte()) / 4.0; break;
        case 1: d = static_cast<std::int32_t>(in.Bytes(4)) * 1e-3; break;
        default: {
            const std::uint64_t w = in.Bytes(8);
            std::memcpy(&d, &w, 8);
            break;
        }
    }
    // Subnormal values are left out: the XML dialects refuse them (out of the range std::stod takes).
    return std::isnormal(d) || d == 0 ? d : 0.5;
}

std::string DoubleText(double d) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", d);
    return buffer;
}

std::string Base64(const std::vector<std::uint8_t>& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t n = bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                                (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

std::string XmlEscaped(const std::string& s) {
    std::string out;
    for (const char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// What the configuration holds, key by key.
using Table = std::map<std::string, ConfigValue>;

bool Same(const ConfigValue& a, const ConfigValue& b) {
    if (a.index() != b.index()) return false;
    if (const double* x = std::get_if<double>(&a)) {
        const double y = std::get<double>(b);
        return std::memcmp(x, &y, sizeof y) == 0;
    }
    return a == b;
}

// A value of the key's type, and how it is written.
ConfigValue MakeValue(Input& in, KeyType type, bool xml, bool flow, std::string& text) {
    switch (type) {
        case KeyType::Int: {
            const std::int32_t v = MakeInt(in);
            text = std::to_string(v);
            if (xml && in.Byte() % 4 == 0) text = "  " + text + "\n";  // blanks around it
            if (!xml && v >= 0 && in.Byte() % 4 == 0) text = "+" + text;
            return v;
        }
        case KeyType::Double: {
            const double v = MakeDouble(in);
            text = DoubleText(v);
            if (xml && in.Byte() % 4 == 0) text = " " + text;
            return v;
        }
        case KeyType::Bool: {
            const bool v = in.Byte() & 1;
            text = v ? "true" : "false";
            return v;
        }
        case KeyType::String: {
            static const char chars[] = "abcXYZ019 &<>-_.";
            std::string s;
            for (std::size_t n = in.Byte() % 12; n > 0; --n)
                s += chars[in.Byte() % (sizeof chars - 1)];
            // The parser drops a text of blanks only, and keeps inner and outer blanks otherwise.
            if (s.find_first_not_of(' ') == std::string::npos) s = "S";
            text = XmlEscaped(s);
            return s;
        }
        case KeyType::Bytes: break;
    }
    // The matrix.
    std::vector<std::byte> bytes;
    if (xml) {
        std::vector<std::uint8_t> raw(65536);
        const std::uint8_t period = static_cast<std::uint8_t>(1 + in.Byte() % 64);
        std::vector<std::uint8_t> pattern(period);
        for (auto& b : pattern)
            b = in.Byte();
        for (std::size_t i = 0; i < raw.size(); ++i)
            raw[i] = static_cast<std::uint8_t>(pattern[i % period] + i / 4096);
        text = Base64(raw);
        bytes.resize(raw.size());
        std::memcpy(bytes.data(), raw.data(), raw.size());
    } else {
        for (std::size_t n = in.Byte() % 16; n > 0; --n) {
            const std::int32_t v = in.Byte() % 8 == 0 ? MakeInt(in) : in.Byte();
            // Separated by blanks, or (block style only) by a line break that folds into one.
            text += (text.empty() ? "" : in.Byte() % 2 || flow ? " " : "\n      ") + std::to_string(v);
            bytes.push_back(static_cast<std::byte>(static_cast<std::uint8_t>(v)));
        }
    }
    return bytes;
}

// One entry of a YAML mapping: a line of the block under its section, or an item of a flow mapping.
void Add(std::string& section, const std::string& key, const std::string& text, bool flow) {
    if (flow)
        section += (section.empty() ? "" : ", ") + key + ": " + text;
    else
        section += "      " + key + ": " + text + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velk::fuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    impl::VELK_FUZZ_LOADER loader;
    const KeyScheme chip_scheme = loader.ChipKeyScheme();
    const KeyScheme device_scheme = loader.DeviceKeyScheme();
    const bool xml = VELK_FUZZ_XML;
    const bool tpx1 = chip_scheme.contains("MinTHL");
    // Keys in a fixed order, so that the same input writes the same file.
    const std::map<std::string, KeyType> chip_keys(chip_scheme.begin(), chip_scheme.end());
    const std::map<std::string, KeyType> device_keys(device_scheme.begin(), device_scheme.end());

    std::map<std::string, Table> chips;
    Table device;
    bool thl_fits = true;
    std::string file;
    const unsigned style = in.Byte();
    const std::size_t chip_count = 1 + style % 3;
    if (xml) {
        file = style & 0x08 ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xml>\n" : "<xml>";
        if (style & 0x10) file += "<Layout><Chip/></Layout><Info>any</Info>\n";
        if (!device_keys.empty()) {
            file += "<Settings>";
            for (const auto& [key, type] : device_keys) {
                std::string text;
                device[key] = MakeValue(in, type, true, false, text);
                file += "<" + key + ">" + text + "</" + key + ">";
            }
            file += "</Settings>\n";
        }
    } else {
        file = "chip:\n";
    }
    std::set<std::string> names;
    for (std::size_t c = 0; c < chip_count; ++c) {
        std::string name = std::string(1, static_cast<char>('A' + in.Byte() % 26)) + std::to_string(in.Byte() % 10) +
                           "-W" + std::to_string(1000 + in.Byte() % 9000);
        if (!names.insert(name).second) continue;
        Table& table = chips[name];
        std::string params, dacs, matrix;
        const bool flow = !xml && (in.Byte() & 1);
        if (xml) file += "  <" + name + ">\n";
        for (const auto& [key, type] : chip_keys) {
            if (tpx1 && key == "THL") continue;  // computed below
            std::string text;
            table[key] = MakeValue(in, type, xml, flow, text);
            if (xml) {
                const std::string tag = type == KeyType::Bytes ? "BinaryPixelCfg" : key;
                file += "    <" + tag + ">" + text + "</" + tag + ">\n";
            } else if (type == KeyType::Bytes) {
                matrix = "\"" + text + "\"";
            } else {
                // Under 'params', under 'dacs', or under both ('params' is read first).
                const unsigned where = in.Byte() % 3;
                if (where != 1) Add(params, key, text, flow);
                if (where == 1) Add(dacs, key, text, flow);
                if (where == 2)
                    Add(dacs, key, type == KeyType::Int ? std::to_string(std::get<std::int32_t>(table[key]) ^ 1) : text,
                        flow);
            }
        }
        if (tpx1) {
            const std::int64_t thl = std::int64_t{std::get<std::int32_t>(table["THLCoarse"])} * 1024 +
                                     std::get<std::int32_t>(table["THLFine"]);
            if (thl < std::numeric_limits<std::int32_t>::min() || thl > std::numeric_limits<std::int32_t>::max())
                thl_fits = false;
            table["THL"] = static_cast<std::int32_t>(thl);
            // A THL in the file is overridden by the computed one.
            if (in.Byte() % 2) Add(params, "THL", "5", flow);
        }
        if (xml) {
            file += "  </" + name + ">\n";
        } else if (flow) {
            file += "  - {id: " + name + ", params: {" + params + "}, dacs: {" + dacs + "}, matrix: " + matrix + "}\n";
        } else {
            file += "  - id: " + name + "\n";
            if (!params.empty()) file += "    params:\n" + params;
            if (!dacs.empty()) file += "    dacs:\n" + dacs;
            file += "    matrix: " + matrix + "\n";
        }
    }
    if (xml) file += "</xml>\n";

    const bool loaded = loader.LoadFromString(file);
    if (!thl_fits) {
        VELK_FUZZ_CHECK(!loaded);
        return 0;
    }
    if (!loaded) {
        std::fprintf(stderr, "%s\n", file.c_str());
        VELK_FUZZ_FAIL("a valid configuration was not loaded");
    }
    VELK_FUZZ_CHECK(loader.Chips().size() == chips.size());
    for (const auto& [name, table] : chips) {
        const auto it = loader.Chips().find(name);
        VELK_FUZZ_CHECK(it != loader.Chips().end());
        VELK_FUZZ_CHECK(it->second.size() == table.size());
        for (const auto& [key, value] : table) {
            const auto got = it->second.find(key);
            if (got == it->second.end() || !Same(got->second, value)) {
                std::fprintf(stderr, "%s\nchip %s, key %s\n", file.c_str(), name.c_str(), key.c_str());
                VELK_FUZZ_FAIL("a value was misread");
            }
        }
    }
    VELK_FUZZ_CHECK(loader.Device().size() == device.size());
    for (const auto& [key, value] : device) {
        const auto got = loader.Device().find(key);
        VELK_FUZZ_CHECK(got != loader.Device().end() && Same(got->second, value));
    }
    return 0;
}
