// The sign-in callback judge over a whole request head, for port 40123 and a fixed state. Only a
// GET with the right Host gets past it, a code it hands out has the token form, and the reply's
// length header tells its body's length. Form encoding of the head's text decodes back to it.

#include <string>

#include "auth/browser_sign_in.h"
#include "fuzz.h"
#include "sablo/token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sablo::auth;
    constexpr std::string_view kState = "s0AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    auto head = sablo::fuzz::as_text(data, size);
    auto outcome = judge_callback(head, 40123, kState);
    if (const auto* code = std::get_if<CallbackCode>(&outcome)) {
        FUZZ_CHECK(sablo::is_token(code->code));
    }
    if (!std::holds_alternative<CallbackInvalid>(outcome)) {
        // The request line may start with white space (Unicode's too); the state may come
        // percent-encoded.
        auto get = head.find("GET");
        FUZZ_CHECK(get != head.npos && get < head.find('\n'));
        FUZZ_CHECK(head.find("127.0.0.1:40123") != head.npos);
    }
    auto reply = callback_reply(outcome);
    auto split = reply.find("\r\n\r\n");
    FUZZ_CHECK(split != reply.npos);
    auto length = std::to_string(reply.size() - split - 4);
    FUZZ_CHECK(reply.find("\r\nContent-Length: " + length + "\r\n") != reply.npos);

    bool ascii = true;
    for (unsigned char c : head) ascii = ascii && c < 0x80;
    if (ascii && !head.empty()) {
        auto pairs = form_decode("k=" + form_encode(head));
        FUZZ_CHECK(pairs.size() == 1 && pairs[0].first == "k" && pairs[0].second == head);
    }
    return 0;
}
