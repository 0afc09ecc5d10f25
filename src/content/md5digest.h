#pragma once

#include <QString>

#include <memory>
#include <optional>

class QCryptographicHash;
typedef struct evp_md_ctx_st EVP_MD_CTX;

// The MD5 of bytes that stream in. Every byte a download, an unpacking, a
// copy or a verification handles passes through it, so it runs on OpenSSL's
// assembly, which takes about an eighth less time than Qt's portable code
// (bench/README.md). Where OpenSSL offers no MD5 (a FIPS-only configuration)
// Qt's takes over.
class Md5Digest
{
public:
    Md5Digest();
    ~Md5Digest();
    Md5Digest(const Md5Digest&) = delete;
    Md5Digest& operator=(const Md5Digest&) = delete;

    void addData(const char* data, qint64 size);
    // Lowercase hexadecimal; the digest takes no more data once asked.
    QString hexResult();

private:
    EVP_MD_CTX* m_context = nullptr;
    std::unique_ptr<QCryptographicHash> m_fallback;
    std::optional<QString> m_result;
};
