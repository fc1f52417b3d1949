// libFuzzer target of an item list as the device core reads it: the input is the sequence of the
// device's replies. Each reply is a length byte and that many bytes (at most the reply's size;
// the rest reads as zero); first the count (4 bytes), then one name per id (33 bytes). A name
// that is empty is explained by the device's 4-byte error reply, which follows it; input that
// ends before a reply is a request that timed out.
//  - The list holds exactly the names the replies give, ids requested in order 0, 1, ... count-1;
//  - the first failing request, or a count above 65536, ends the reading with std::runtime_error
//    "<category>: <message>" of that error, and no further request is made;
//  - a name has at most 32 characters and no NUL.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "velk/fuzz/check.hpp"
#include "velk/fuzz/quiet_log.hpp"
#include "velk/log.hpp"
#include "velk/sdk/items.hpp"
#include "velk/usb/vendor_cmd/error.hpp"
#include "velk/usb/vendor_cmd/parsers.hpp"

namespace {

namespace parse = velk::usb::vendor_cmd::parse;

class Replies {
public:
    explicit Replies(std::span<const std::uint8_t> data) : data_(data) {}

    // The next reply in a zero-filled buffer of n bytes; none when the input has ended.
    std::optional<std::vector<std::uint8_t>> Next(std::size_t n) {
        if (at_ >= data_.size()) return std::nullopt;
        const std::size_t length = std::min<std::size_t>(data_[at_++], n);
        if (data_.size() - at_ < length) return std::nullopt;
        std::vector<std::uint8_t> buffer(n, 0);
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), length, buffer.begin());
        at_ += length;
        return buffer;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

const std::error_code kTimedOut = std::make_error_code(std::errc::timed_out);

// One name request: the reply, resolved by the device error when the name is empty.
std::error_code NameRequest(Replies& replies, std::string& name) {
    auto reply = replies.Next(parse::kTextReplySize);
    if (!reply) return kTimedOut;
    if (parse::Text(*reply, name)) return {};
    const auto error = replies.Next(4);
    if (!error) return kTimedOut;
    return velk::usb::vendor_cmd::error::DecodeDeviceError(*error);
}

std::string Text(const std::error_code& ec) { return std::string(ec.category().name()) + ": " + ec.message(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velk::fuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);

    // What reading must give, from the replies alone.
    std::vector<std::string> names;
    std::optional<std::error_code> failure;
    std::uint32_t count = 0;
    std::uint32_t requests = 0;  // name requests made
    {
        Replies replies(input);
        if (auto reply = replies.Next(4)) {
            VELK_FUZZ_CHECK(parse::Uint32(*reply, count));
            if (count > 0x10000) failure = std::make_error_code(std::errc::protocol_error);
            for (std::uint32_t id = 0; id < count && !failure; ++id) {
                std::string name;
                ++requests;
                if (const std::error_code ec = NameRequest(replies, name))
                    failure = ec;
                else
                    names.push_back(name);
            }
        } else {
            failure = kTimedOut;
        }
    }
    for (const std::string& name : names)
        VELK_FUZZ_CHECK(name.size() <= 32 && name.find('\0') == std::string::npos);

    Replies replies(input);
    std::uint32_t next_id = 0;
    bool counted = false;
    bool failed = false;
    auto read_count = [&](std::uint32_t& n) {
        VELK_FUZZ_CHECK(!counted && !failed);
        counted = true;
        auto reply = replies.Next(4);
        if (!reply) return failed = true, kTimedOut;
        parse::Uint32(*reply, n);
        return std::error_code();
    };
    auto read_name = [&](std::uint16_t id, std::string& name) {
        VELK_FUZZ_CHECK(counted && !failed && id == next_id && next_id < count);
        ++next_id;
        const std::error_code ec = NameRequest(replies, name);
        failed = static_cast<bool>(ec);
        return ec;
    };
    try {
        const std::vector<std::string> read = velk::sdk::impl::ReadItemNames(read_count, read_name);
        VELK_FUZZ_CHECK(!failure && read == names && next_id == requests);
    } catch (const std::runtime_error& e) {
        VELK_FUZZ_CHECK(failure && e.what() == Text(*failure) && next_id == requests);
    } catch (...) {
        VELK_FUZZ_FAIL("reading threw something other than std::runtime_error");
    }
    return 0;
}
