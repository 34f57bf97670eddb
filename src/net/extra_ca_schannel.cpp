#include <cstdio>

#include "core/paths.h"
#include "core/platform.h"
#include "net/extra_ca.h"

namespace net::detail {

// Schannel checks a handle given a CA blob against that blob instead of the Windows store, which
// is what a test of the loopback server needs; the program itself never names an extra file.
CURLcode trust_extra_ca(CURL* handle, const std::string& pem_file) {
    std::string pem;
    try {
        const core::File file = core::open_file(core::to_path(pem_file), core::FileMode::Read);
        char buffer[4096];
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
            pem.append(buffer, got);
    } catch (const std::exception&) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    if (pem.empty()) return CURLE_SSL_CACERT_BADFILE;
    curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
    return curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
}

}  // namespace net::detail
