/*
 * Joins the image list with the generated file table by file name, once, on the first lookup, into
 * a map that every later lookup copies its result from.
 */
#include <cstring>
#include <string_view>

#include "image_list.hpp"
#include "velk/firmware/storage.hpp"
#include "velk/log.hpp"

namespace velk::firmware {

namespace impl {

const ImageTable& GetImages() {
    static const ImageTable table = [] {
        ImageTable images;
        for (const ImageEntry& entry : kImageList) {
            const EmbeddedFile* file = nullptr;
            for (std::size_t i = 0; i < kEmbeddedFileCount; ++i)
                if (std::strcmp(kEmbeddedFiles[i].name, entry.file) == 0) file = &kEmbeddedFiles[i];
            VELK_CHECK(file != nullptr, "BUG: Embedded image '%s' is missing.", entry.file);
            ImageDescriptor descriptor{std::string("embedded: ") + entry.file, entry.image_version,
                                       std::vector<std::uint8_t>(file->data, file->data + file->size)};
            // A row whose key is already present would be ignored, as emplace keeps the first one.
            // The two HLVX rows both stay because their hardware versions, 3.03 and 3.83, differ.
            images.emplace(ProductId{entry.product, entry.hw_version}, std::move(descriptor));
        }
        return images;
    }();
    return table;
}

}  // namespace impl

ImageDescriptor Storage::FindImage(const ProductId& id) {
    const auto& images = impl::GetImages();
    if (const auto it = images.find(id); it != images.end()) return it->second;
    return ImageDescriptor{"not found", "not found", {}};
}

}  // namespace velk::firmware
