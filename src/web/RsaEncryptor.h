#pragma once

#include <cryptopp/pkcspad.h>
#include <cryptopp/rsa.h>

#include <memory>
#include <string>

// Encrypts a short text for the platform's server with the server's RSA public key
// (RSAES PKCS #1 v1.5) and writes the ciphertext as URL-safe Base64 with padding, so that it can
// travel as a query-string token.
class RsaEncryptor
{
public:
    RsaEncryptor();
    ~RsaEncryptor();
    RsaEncryptor(const RsaEncryptor&) = delete;
    RsaEncryptor& operator=(const RsaEncryptor&) = delete;

    // keyText: Base64 of a PEM public key (X.509 SubjectPublicKeyInfo), as the web API sends it.
    // True when the encryptor is ready; a failure keeps any earlier key.
    bool setPubKey(const std::string& keyText);
    // The PEM step of setPubKey.
    bool loadPublicKey(const std::string& pemText);
    // The token, or an empty string (no key, or a text longer than the modulus minus 11 bytes).
    std::string encrypt(const std::string& plainText);

private:
    std::unique_ptr<CryptoPP::RSAES<CryptoPP::PKCS1v15>::Encryptor> m_encryptor;
};
