/*
 * Checks RsaEncryptor against the openssl command line, so encryption and decryption are done by
 * separate programs. SetUp creates a key pair in a temporary directory, the tests load the public
 * half into an encryptor, and decrypt() turns its token back into text with the private half. The
 * remaining tests cover the length limit, refused keys and what a failed load leaves behind.
 */
#include "RsaEncryptor.h"

#include "TestPki.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// A file that cannot be opened gives the same empty result as an empty file, so callers have to
// check the content.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A fresh 2048-bit RSA key pair made by the openssl command line.
class RsaEncryptorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body, so no test runs without a usable key pair.
        ASSERT_TRUE(m_dir.isValid());
        QString err;
        ASSERT_TRUE(vxtest::runOpenssl({"genpkey", "-algorithm", "RSA", "-pkeyopt",
                                        "rsa_keygen_bits:2048", "-out", path("key.pem")},
                                       &err))
            << err.toStdString();
        // The public key is derived from the private key file, so this step must come second.
        ASSERT_TRUE(vxtest::runOpenssl(
            {"pkey", "-in", path("key.pem"), "-pubout", "-out", path("pub.pem")}, &err))
            << err.toStdString();
        m_pem = readFile(path("pub.pem")).toStdString();
        // Catches an empty read and also pins the key format: the header "BEGIN RSA PUBLIC KEY"
        // would not match.
        ASSERT_NE(m_pem.find("BEGIN PUBLIC KEY"), std::string::npos);
    }

    QString path(const QString& name) const { return QDir(m_dir.path()).filePath(name); }
    // The key as the web API delivers it: Base64 of the PEM text.
    std::string keyText() const
    {
        return QByteArray::fromStdString(m_pem).toBase64().toStdString();
    }

    // Decrypts a token with the private key through openssl; empty on failure.
    std::string decrypt(const std::string& token)
    {
        // The URL-safe option is needed because the default decoder skips "-" and "_", which would
        // drop bytes from the cipher text.
        const QByteArray cipher =
            QByteArray::fromBase64(QByteArray::fromStdString(token), QByteArray::Base64UrlEncoding);
        QFile out(path("cipher.bin"));
        if (!out.open(QIODevice::WriteOnly) || out.write(cipher) != cipher.size())
            return {};
        // Closing flushes the data to disk before openssl opens the file.
        out.close();
        QString err;
        if (!vxtest::runOpenssl({"pkeyutl", "-decrypt", "-inkey", path("key.pem"), "-pkeyopt",
                                 "rsa_padding_mode:pkcs1", "-in", path("cipher.bin"), "-out",
                                 path("plain.txt")},
                                &err)) {
            // Records the failure without ending the test; the caller then compares against an
            // empty string.
            ADD_FAILURE() << err.toStdString();
            return {};
        }
        return readFile(path("plain.txt")).toStdString();
    }

    // Holds the private key and all intermediate files, and removes them when the fixture is
    // destroyed.
    QTemporaryDir m_dir;
    std::string m_pem;
};

TEST_F(RsaEncryptorTest, TokenIsUrlSafeBase64AndDecryptsToTheText)
{
    RsaEncryptor rsa;
    ASSERT_TRUE(rsa.setPubKey(keyText()));
    const std::string json =
        "{\"programId\":\"42\",\"sessionId\":\"s-1\",\"timestamp\":\"77\",\"userId\":\"9\"}\n";
    const std::string token = rsa.encrypt(json);
    // A 2048-bit key gives 256 bytes of cipher text. 85 groups of three bytes make 340 characters,
    // and the one byte left over adds two characters and "==", 344 in all.
    ASSERT_EQ(token.size(), 344u);
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]{342}==$")
                    .match(QString::fromStdString(token))
                    .hasMatch())
        << token;
    EXPECT_EQ(decrypt(token), json);
    // Random padding: the same text never gives the same token twice.
    EXPECT_NE(rsa.encrypt(json), token);
}

TEST_F(RsaEncryptorTest, PlainTextUpToModulusMinusElevenBytes)
{
    RsaEncryptor rsa;
    ASSERT_TRUE(rsa.setPubKey(keyText()));
    // PKCS#1 v1.5 padding takes at least 11 of the 256 bytes, so 245 bytes still fit. One more
    // gives an empty token, not a shortened text.
    const std::string longest(256 - 11, 'x');
    const std::string token = rsa.encrypt(longest);
    ASSERT_EQ(token.size(), 344u);
    EXPECT_EQ(decrypt(token), longest);
    EXPECT_EQ(rsa.encrypt(longest + "x"), "");
}

TEST_F(RsaEncryptorTest, PemTextWithoutTheOuterBase64IsAlsoReadByLoadPublicKey)
{
    RsaEncryptor rsa;
    // loadPublicKey takes the PEM text directly, while setPubKey expects it wrapped in Base64.
    EXPECT_TRUE(rsa.loadPublicKey(m_pem));
    EXPECT_EQ(rsa.encrypt("abc").size(), 344u);
}

TEST_F(RsaEncryptorTest, BadKeyTextsAreRefused)
{
    // An EC key is a valid SubjectPublicKeyInfo but no RSA key.
    QString err;
    ASSERT_TRUE(vxtest::runOpenssl({"genpkey", "-algorithm", "EC", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-out", path("ec.pem")},
                                   &err));
    ASSERT_TRUE(vxtest::runOpenssl(
        {"pkey", "-in", path("ec.pem"), "-pubout", "-out", path("ecpub.pem")}, &err));
    const std::string ecPem = readFile(path("ecpub.pem")).toStdString();

    // Index of the first character after the header line.
    const size_t bodyStart = m_pem.find('\n') + 1;
    // Forty characters decode to 30 whole bytes, so the Base64 is valid and both PEM lines are
    // present, but the key structure inside is incomplete.
    const std::string truncated = m_pem.substr(0, bodyStart + 40) + "\n-----END PUBLIC KEY-----\n";
    const std::string noEnd = m_pem.substr(0, m_pem.find("-----END"));
    const std::string noBegin = m_pem.substr(bodyStart);
    // Adds the outer Base64 layer, so these cases get past it and fail on the PEM text or the key
    // itself.
    auto b64 = [](const std::string& s) {
        return QByteArray::fromStdString(s).toBase64().toStdString();
    };

    const struct
    {
        const char* name;
        std::string keyText;
    } cases[] = {
        {"the PEM text itself instead of its Base64", m_pem},
        {"truncated key body", b64(truncated)},
        {"missing end line", b64(noEnd)},
        {"missing begin line", b64(noBegin)},
        {"empty", ""},
        {"not Base64 at all", "%%%%"},
        {"EC key", b64(ecPem)},
    };
    for (const auto& c : cases) {
        // Each case needs a new encryptor: a refused key leaves an earlier one in place, and
        // encrypt() would then not return an empty token.
        RsaEncryptor rsa;
        EXPECT_FALSE(rsa.setPubKey(c.keyText)) << c.name;
        EXPECT_EQ(rsa.encrypt("abc"), "") << c.name;
    }
}

TEST_F(RsaEncryptorTest, FailedLoadKeepsTheEarlierKey)
{
    RsaEncryptor rsa;
    ASSERT_TRUE(rsa.setPubKey(keyText()));
    // The bare PEM text serves as the bad key, since setPubKey refuses it without its outer
    // Base64.
    EXPECT_FALSE(rsa.setPubKey(m_pem));
    const std::string token = rsa.encrypt("still here");
    EXPECT_EQ(decrypt(token), "still here");
}

} // namespace
