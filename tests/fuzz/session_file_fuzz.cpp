// The session file's text: a record it reads whose token has the token form (the only kind the
// program writes or keeps) is written again in the one form, which reads back to the same record.

#include "auth/session.h"
#include "fuzz.h"
#include "sablo/token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sablo::auth;
    auto stored = read_session_file_text(sablo::fuzz::as_text(data, size));
    if (!stored || !sablo::is_token(stored->token.view())) return 0;
    auto token = std::string(stored->token.view());
    auto written = session_file_text(token, stored->expires_at);
    auto again = read_session_file_text(written);
    FUZZ_CHECK(again && again->token.view() == token && again->expires_at == stored->expires_at);
    return 0;
}
