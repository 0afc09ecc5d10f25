#include "md5digest.h"

#include <QCryptographicHash>

#include <openssl/evp.h>

namespace {

// Fetched once: looking the algorithm up for each of tens of thousands of
// files would cost a lock and a search each time.
const EVP_MD* openSslMd5()
{
    static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return md5;
}

} // namespace

Md5Digest::Md5Digest()
{
    const EVP_MD* md5 = openSslMd5();
    m_context = md5 ? EVP_MD_CTX_new() : nullptr;
    if (m_context && EVP_DigestInit_ex(m_context, md5, nullptr) == 1)
        return;
    EVP_MD_CTX_free(m_context);
    m_context = nullptr;
    m_fallback = std::make_unique<QCryptographicHash>(QCryptographicHash::Md5);
}

Md5Digest::~Md5Digest()
{
    EVP_MD_CTX_free(m_context);
}

void Md5Digest::addData(const char* data, qint64 size)
{
    if (m_result || size <= 0)
        return;
    if (m_context) {
        EVP_DigestUpdate(m_context, data, size_t(size));
        return;
    }
    // Qt takes an int at a time.
    for (qint64 done = 0; done < size;) {
        const int step = int(qMin<qint64>(size - done, 1 << 30));
        m_fallback->addData(data + done, step);
        done += step;
    }
}

QString Md5Digest::hexResult()
{
    if (m_result)
        return *m_result;
    if (!m_context) {
        m_result = QString::fromLatin1(m_fallback->result().toHex());
        return *m_result;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context, digest, &length);
    m_result = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
    return *m_result;
}
