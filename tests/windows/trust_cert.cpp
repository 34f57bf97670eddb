// veltrano-trust-cert: adds the loopback test server's certificate to the current user's trusted
// roots of a Wine prefix for one test run, and takes it out again afterwards. The program under
// test trusts only the Windows store, so this is how a test run gets an HTTPS link accepted.
//
//   veltrano-trust-cert add CERT.pem      veltrano-trust-cert remove CERT.pem
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: wincrypt.h needs its types.
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<BYTE> read_der(const wchar_t* path) {
    std::FILE* file = _wfopen(path, L"rb");
    if (!file) return {};
    std::string pem;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) pem.append(buffer, got);
    std::fclose(file);
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
        return {};
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
        return {};
    der.resize(size);
    return der;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3 || (std::wstring(argv[1]) != L"add" && std::wstring(argv[1]) != L"remove")) {
        std::fputs("usage: veltrano-trust-cert add|remove CERT.pem\n", stderr);
        return 2;
    }
    const bool add = std::wstring(argv[1]) == L"add";
    const std::vector<BYTE> der = read_der(argv[2]);
    if (der.empty()) {
        std::fputs("veltrano-trust-cert: cannot read the certificate\n", stderr);
        return 1;
    }
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    if (!store) {
        std::fputs("veltrano-trust-cert: cannot open the store\n", stderr);
        return 1;
    }
    bool ok = false;
    if (add) {
        ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size()),
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    } else {
        PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                             static_cast<DWORD>(der.size()));
        PCCERT_CONTEXT found = wanted
                                   ? CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                                CERT_FIND_EXISTING, wanted, nullptr)
                                   : nullptr;
        ok = found ? CertDeleteCertificateFromStore(found) : true;  // deletion frees `found`
        if (wanted) CertFreeCertificateContext(wanted);
    }
    CertCloseStore(store, 0);
    if (!ok) {
        std::fprintf(stderr, "veltrano-trust-cert: %s failed (error %lu)\n", add ? "add" : "remove",
                     GetLastError());
        return 1;
    }
    return 0;
}
