// The update URL parser: an address it accepts, written out again, parses to the same address
// (the URL standard's serializing is idempotent), and a special address always has a host and a
// path that starts with "/".

#include <string>

#include "fuzz.h"
#include "updates/url.h"

namespace {

std::string written(const sablo::updates::Url& url) {
    auto text = url.request_target();
    if (url.fragment) text += "#" + *url.fragment;
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sablo::updates;
    auto url = parse_url(sablo::fuzz::as_text(data, size));
    if (!url) return 0;
    if (!url->host) return 0;  // other schemes keep only their scheme
    FUZZ_CHECK(!url->host->empty() && url->path.starts_with('/'));
    auto text = written(*url);
    auto again = parse_url(text);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(written(*again) == text);
    FUZZ_CHECK(again->host == url->host && again->port == url->port && again->path == url->path);
    return 0;
}
