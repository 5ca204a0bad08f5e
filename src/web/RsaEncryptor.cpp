/*
 * Turns the server's key text into a Crypto++ encryptor and short texts into tokens. setPubKey
 * undoes the outer Base64 and hands the PEM text to loadPublicKey, which undoes the inner Base64
 * and stores the encryptor that encrypt uses, so a key must load first. Crypto++ reports errors by
 * exception; these end here as false or an empty string.
 */
#include "RsaEncryptor.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>

namespace {
const std::string kPemBegin = "-----BEGIN PUBLIC KEY-----";
const std::string kPemEnd = "-----END PUBLIC KEY-----";
} // namespace

RsaEncryptor::RsaEncryptor() = default;
RsaEncryptor::~RsaEncryptor() = default;

bool RsaEncryptor::setPubKey(const std::string& keyText)
{
    std::string pem;
    try {
        // The decoder skips characters outside the alphabet, such as line breaks.
        CryptoPP::ByteQueue queue;
        CryptoPP::StringSource(keyText, true,
                               new CryptoPP::Base64Decoder(new CryptoPP::Redirector(queue)));
        pem.resize(size_t(queue.MaxRetrievable()));
        // Text that decodes to nothing leaves pem empty, and loadPublicKey then refuses it for
        // want of markers.
        if (!pem.empty())
            queue.Get(reinterpret_cast<CryptoPP::byte*>(&pem[0]), pem.size());
    } catch (const std::exception&) {
        return false;
    }
    return loadPublicKey(pem);
}

bool RsaEncryptor::loadPublicKey(const std::string& pemText)
{
    // Debian's Crypto++ has no PEM reader: cut out the body between the marker lines ourselves.
    const size_t begin = pemText.find(kPemBegin);
    const size_t end = pemText.find(kPemEnd);
    if (begin == std::string::npos || end == std::string::npos)
        return false;
    const size_t bodyStart = begin + kPemBegin.size();
    // With the end marker before the body, the length end - bodyStart would wrap around to a huge
    // size_t.
    if (end < bodyStart)
        return false;
    try {
        CryptoPP::ByteQueue der;
        CryptoPP::StringSource(pemText.substr(bodyStart, end - bodyStart), true,
                               new CryptoPP::Base64Decoder(new CryptoPP::Redirector(der)));
        CryptoPP::RSAFunction key;
        key.Load(der); // X.509 SubjectPublicKeyInfo
        // Assigned only once the key has loaded, so an exception above leaves the earlier
        // encryptor in place.
        m_encryptor = std::make_unique<CryptoPP::RSAES<CryptoPP::PKCS1v15>::Encryptor>(key);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

std::string RsaEncryptor::encrypt(const std::string& plainText)
{
    if (!m_encryptor)
        return {};
    std::string token;
    try {
        // The PKCS #1 v1.5 padding is random, so encrypting the same text twice gives different
        // tokens.
        CryptoPP::AutoSeededRandomPool rng(false, 32);
        // Not deleted here: the filter below takes ownership of encoder, and encoder owns its
        // StringSink.
        auto* encoder = new CryptoPP::Base64URLEncoder(new CryptoPP::StringSink(token));
        // The URL-safe encoder leaves padding off by default; the token carries it.
        encoder->IsolatedInitialize(CryptoPP::MakeParameters(CryptoPP::Name::Pad(), true)(
            CryptoPP::Name::InsertLineBreaks(), false));
        CryptoPP::StringSource(plainText, true,
                               new CryptoPP::PK_EncryptorFilter(rng, *m_encryptor, encoder));
    } catch (const std::exception&) {
        return {};
    }
    return token;
}
