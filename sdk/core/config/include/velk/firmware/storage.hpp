#pragma once

// The application images the library carries for boards whose FX3 controller runs its boot
// loader, keyed by the board's product code and hardware version (USB release).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velk::firmware {

struct ProductId {
    std::string product;  // product code, for example "VORN"
    std::string version;  // hardware version, for example "3.00"
    bool operator==(const ProductId&) const = default;
};

struct ProductIdHash {
    std::size_t operator()(const ProductId& id) const noexcept {
        return std::hash<std::string>{}(id.product) ^ (std::hash<std::string>{}(id.version) << 1);
    }
};

struct ImageDescriptor {
    std::string location;            // "embedded: <file name>", or "not found"
    std::string version;             // the image's own version, or "not found"
    std::vector<std::uint8_t> data;  // the image bytes
};

class Storage {
public:
    // A copy of the descriptor of the embedded image for the key, image bytes included; for an
    // unknown key the location and version are "not found" and there are no bytes.
    static ImageDescriptor FindImage(const ProductId& id);
};

namespace impl {

using ImageTable = std::unordered_map<ProductId, ImageDescriptor, ProductIdHash>;

// The embedded table, built on first use and kept until the process ends.
const ImageTable& GetImages();

// One embedded file: its name and bytes.
struct EmbeddedFile {
    const char* name;
    const std::uint8_t* data;
    std::size_t size;
};
// The embedded files (defined by the generated source).
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace impl

}  // namespace velk::firmware

template <>
struct std::hash<velk::firmware::ProductId> {
    std::size_t operator()(const velk::firmware::ProductId& id) const noexcept {
        return velk::firmware::ProductIdHash{}(id);
    }
};
