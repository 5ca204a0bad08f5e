// A key pair for the web API's public-key reply, made by the openssl command line.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <string>

namespace studiotest {

// A 2048-bit RSA key pair made once by the openssl command line: the private key's file and the
// public key as the web API delivers it (Base64 of the PEM text).
struct RsaKeys
{
    QTemporaryDir dir;
    QString privatePath;
    std::string pubKeyText;

    static const RsaKeys& shared()
    {
        static RsaKeys keys;
        return keys;
    }

    // The plain text of a token made with the public key (openssl pkeyutl, PKCS #1 v1.5).
    QByteArray decrypt(const QString& token) const
    {
        const QString cipherPath = dir.filePath(QStringLiteral("cipher.bin"));
        QFile cipher(cipherPath);
        if (!cipher.open(QIODevice::WriteOnly))
            return {};
        cipher.write(QByteArray::fromBase64(token.toLatin1(), QByteArray::Base64UrlEncoding));
        cipher.close();
        QProcess p;
        p.start(QStringLiteral("openssl"), {"pkeyutl", "-decrypt", "-inkey", privatePath, "-in",
                                            cipherPath, "-pkeyopt", "rsa_padding_mode:pkcs1"});
        if (!p.waitForFinished(30000) || p.exitCode() != 0)
            return {};
        return p.readAllStandardOutput();
    }

private:
    RsaKeys()
    {
        privatePath = dir.filePath(QStringLiteral("key.pem"));
        const QString publicPath = dir.filePath(QStringLiteral("pub.pem"));
        QProcess::execute(QStringLiteral("openssl"), {"genpkey", "-algorithm", "RSA", "-pkeyopt",
                                                      "rsa_keygen_bits:2048", "-out", privatePath});
        QProcess::execute(QStringLiteral("openssl"),
                          {"pkey", "-in", privatePath, "-pubout", "-out", publicPath});
        QFile pub(publicPath);
        if (pub.open(QIODevice::ReadOnly))
            pubKeyText = pub.readAll().toBase64().toStdString();
    }
};

} // namespace studiotest
