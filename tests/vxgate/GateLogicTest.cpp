// VXGate's rules without a window: the request address, the completion check, the result rule,
// the new-window rule and the trust in the configured CA.
#include "GateLogic.h"
#include "GateTrust.h"
#include "TestPki.h"

#include <QFile>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>

#include <vector>

namespace {

// The reader gets a pointer and a limit of 256 units and stops at whichever comes first, a NUL or
// the limit. A field filled to its last unit therefore has no terminator and must still come back
// whole.
TEST(GateRequestAddress, EndsAtTheFirstNulOrAtTheFieldsEnd)
{
    struct Case
    {
        const char* name;
        std::u16string field; // the 256-unit field's content, zero-filled after it
        QString expected;
    };
    const std::u16string full = u"https://a/" + std::u16string(246, u'x');
    // The case with a NUL inside passes its length, 13, by hand: 11 units of address, the NUL and
    // one "c". Built from the literal alone, the string would end at the NUL and the case would
    // test nothing new.
    const std::vector<Case> cases = {
        {"empty", u"", ""},
        {"short", u"https://a/b", "https://a/b"},
        {"nul inside", std::u16string(u"https://a/b\0c", 13), "https://a/b"},
        {"full field", full, QString::fromStdU16String(full)},
    };
    for (const Case& c : cases) {
        // The field is followed by other bytes, as in the block: they must not be read.
        std::vector<char16_t> block(256 + 8, u'y');
        // Only the field is zeroed. The 8 units of 'y' behind it stay, so reading past the limit
        // in the full case would show up as trailing y's.
        std::fill(block.begin(), block.begin() + 256, u'\0');
        std::copy(c.field.begin(), c.field.end(), block.begin());
        EXPECT_EQ(vxgate::requestAddress(block.data(), 256), c.expected) << c.name;
    }
    // A null block gives an empty address even though the limit says 256 units could be read.
    EXPECT_EQ(vxgate::requestAddress(nullptr, 256), "");
}

// A marker is a host, an optional port and a path, without a scheme. The address must be https and
// agree in all three; the case of the host, the query and the fragment make no difference.
TEST(GateCompletion, OnlyTheMarkersOwnHttpsHostAndPathCountAnEmptyMarkerNever)
{
    struct Case
    {
        QString address;
        QString marker;
        bool expected;
    };
    // Without a port the marker means the https default, so ":443" in an address matches and
    // ":8443" does not. The localhost marker shows the reverse: it names 8443, and an address
    // without a port is refused.
    const QString m = "www.x.cn/auth/auto";
    const std::vector<Case> cases = {
        {"https://www.x.cn/auth/auto", m, true},
        {"https://www.x.cn/auth/auto?code=1&state=2", m, true},
        {"https://www.x.cn/auth/auto#done", m, true},
        {"https://WWW.X.CN/auth/auto", m, true},
        {"https://www.x.cn:443/auth/auto", m, true},
        {"https://localhost:8443/auth/auto?x=1", "localhost:8443/auth/auto", true},
        // Not the completion page, though the marker may be read in the address.
        {"http://www.x.cn/auth/auto", m, false},
        {"https://www.x.cn:8443/auth/auto", m, false},
        {"https://localhost/auth/auto", "localhost:8443/auth/auto", false},
        {"https://www.x.cn/auth/autologin", m, false},
        {"https://www.x.cn/auth/auto/next", m, false},
        {"https://www.x.cn/auth/login", m, false},
        {"https://other.cn/auth/auto", m, false},
        {"https://www.x.cn.evil.cn/auth/auto", m, false},
        {"http://evil.cn/www.x.cn/auth/auto", m, false},
        {"https://evil.cn/?next=https://www.x.cn/auth/auto", m, false},
        {"https://www.x.cn/auth/auto", "", false},
        {"", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vxgate::isCompletionAddress(c.address, c.marker), c.expected)
            << c.address.toStdString() << " / " << c.marker.toStdString();
}

// The answer is a list of address, text and cookie in that order. Its address is checked against
// the marker just as an opened address is, so a text read from another page is not taken for the
// result.
TEST(GateCompletion, ResultOnlyFromTheCompletionPageItselfWithBothTexts)
{
    const QString marker = "www.x.cn/auth/auto";
    const QString page = "https://www.x.cn/auth/auto?state=1";
    // An invalid QVariant stands for a missing value, which differs from an empty string: an empty
    // cookie still completes, a missing one does not.
    const QVariant none;
    struct Case
    {
        const char* name;
        QVariant answer;
        bool completes;
    };
    const std::vector<Case> cases = {
        {"completion page", QVariantList{page, "abcde", "c=1"}, true},
        {"empty cookie", QVariantList{page, "abcde", ""}, true},
        {"text too short", QVariantList{page, "abcd", "c=1"}, false},
        {"another page was read", QVariantList{"https://www.x.cn/other", "abcde", "c=1"}, false},
        {"read over http", QVariantList{"http://www.x.cn/auth/auto", "abcde", "c=1"}, false},
        {"no text", QVariantList{page, none, "c=1"}, false},
        {"no cookie", QVariantList{page, "abcde", none}, false},
        {"no address", QVariantList{none, "abcde", "c=1"}, false},
        {"texts without address", QVariantList{"abcde", "c=1"}, false},
        {"no answer", none, false},
    };
    for (const Case& c : cases) {
        const auto result = vxgate::completionResult(c.answer, marker);
        // A mismatch ends the test here. Refused cases pass this line with no result, which is why
        // the texts below are compared only when there is one.
        ASSERT_EQ(result.has_value(), c.completes) << c.name;
        if (result) {
            EXPECT_EQ(result->text, c.answer.toList().at(1).toString()) << c.name;
            EXPECT_EQ(result->cookie, c.answer.toList().at(2).toString()) << c.name;
        }
    }
}

// The second argument tells whether the top page itself asked for the window. Both conditions must
// hold: the same https address is refused when the flag is false, and http, javascript, data and
// empty addresses are refused even when it is true.
TEST(GateNewWindow, OnlyTheTopPagesHttpsWindowsAreFollowed)
{
    EXPECT_TRUE(vxgate::followsNewWindow("https://www.x.cn/auth/auto?s=1", true));
    EXPECT_FALSE(vxgate::followsNewWindow("https://www.x.cn/auth/auto?s=1", false));
    EXPECT_FALSE(vxgate::followsNewWindow("http://www.x.cn/auth/auto?s=1", true));
    EXPECT_FALSE(vxgate::followsNewWindow("javascript:alert(1)", true));
    EXPECT_FALSE(vxgate::followsNewWindow("data:text/html,x", true));
    EXPECT_FALSE(vxgate::followsNewWindow("", true));
}

TEST(GateSettings, TheExtraCaHostsAreTheHostsTheSettingsName)
{
    vxgate::GateSettings s;
    EXPECT_TRUE(s.caHosts().isEmpty());
    s.apiBaseUrl = "https://api.x.cn/";
    s.siteBaseUrl = "https://WWW.x.cn:8443/";
    s.loginCompleteMarker = "www.x.cn/auth/auto";
    EXPECT_EQ(s.caHosts(), (QStringList{"api.x.cn", "www.x.cn"}));
    // The marker has no scheme, yet its host must still be told from its port and path:
    // "login.x.cn:8443/auth/auto" adds login.x.cn.
    s.loginCompleteMarker = "login.x.cn:8443/auth/auto";
    EXPECT_EQ(s.caHosts(), (QStringList{"api.x.cn", "www.x.cn", "login.x.cn"}));
}

TEST(GateCompletion, TextNeedsMoreThanFourUnits)
{
    EXPECT_FALSE(vxgate::isResultText(""));
    EXPECT_FALSE(vxgate::isResultText("abcd"));
    // Four characters are four UTF-16 units but twelve bytes in UTF-8, so a count of bytes would
    // wrongly let this text pass.
    EXPECT_FALSE(vxgate::isResultText(QStringLiteral("登录成功")));
    EXPECT_TRUE(vxgate::isResultText("abcde"));
    // Units, not characters: one character outside the BMP is two units.
    EXPECT_TRUE(vxgate::isResultText(QString::fromUtf8("ab\xF0\x9F\x98\x80x")));
}

TEST(GateLogDir, IsVxlivesLogFolderUnderTheConfigPath)
{
    // The folder is worked out from the environment at each call, so the test changes variables
    // that the whole process shares and must put them back.
    const QByteArray oldXdg = qgetenv("XDG_CONFIG_HOME");
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("XDG_CONFIG_HOME", "/x/cfg");
    EXPECT_EQ(vxgate::vxliveLogDir(), "/x/cfg/VXLive/logs");
    // Without XDG_CONFIG_HOME the path falls back to .config under HOME.
    qunsetenv("XDG_CONFIG_HOME");
    qputenv("HOME", "/home/ann");
    EXPECT_EQ(vxgate::vxliveLogDir(), "/home/ann/.config/VXLive/logs");
    // The checks above are EXPECT, not ASSERT, so a failure still reaches these lines and later
    // tests find their own home again.
    qputenv("XDG_CONFIG_HOME", oldXdg);
    qputenv("HOME", oldHome);
}

// The fixed-string syntax keeps characters in the path from being read as a wildcard. A file that
// can't be read gives an empty list, not an error.
QList<QSslCertificate> chainOf(const QString& certFile)
{
    return QSslCertificate::fromPath(certFile, QSsl::Pem,
                                     QSslCertificate::PatternSyntax::FixedString);
}

TEST(GateTrust, AcceptsOnlyAChainToTheConfiguredCaForItsHost)
{
    const vxtest::TestPki& pki = vxtest::TestPki::shared();
    ASSERT_TRUE(pki.ok()) << pki.error().toStdString();
    vxgate::GateTrust trust;
    ASSERT_TRUE(trust.load(pki.caCertFile()));
    // Every host asked for below is named, so that the certificates decide.
    trust.setHosts({"localhost", "127.0.0.1", "www.example.com", "127.0.0.2",
                    vxtest::TestPki::otherHostName()});

    const auto localhost = chainOf(pki.localhost().certFile);
    const auto untrusted = chainOf(pki.untrustedLocalhost().certFile);
    const auto other = chainOf(pki.otherHost().certFile);
    // An empty chain is refused for any host here, so a certificate file that failed to load would
    // make the refusals below pass for the wrong reason.
    ASSERT_FALSE(localhost.isEmpty());
    ASSERT_FALSE(untrusted.isEmpty());
    ASSERT_FALSE(other.isEmpty());

    EXPECT_TRUE(trust.accepts(localhost, "localhost"));
    EXPECT_TRUE(trust.accepts(localhost, "127.0.0.1"));
    EXPECT_FALSE(trust.accepts(localhost, "www.example.com"));
    EXPECT_FALSE(trust.accepts(localhost, "127.0.0.2"));
    EXPECT_FALSE(trust.accepts(localhost, ""));
    // The name fits, so the refusal comes from the chain, which does not lead to the loaded CA.
    EXPECT_FALSE(trust.accepts(untrusted, "localhost"));
    EXPECT_FALSE(trust.accepts(other, "localhost"));
    // Accepting this chain for its own name shows that the refusal just above was due to the host
    // name alone.
    EXPECT_TRUE(trust.accepts(other, vxtest::TestPki::otherHostName()));
    EXPECT_FALSE(trust.accepts({}, "localhost"));
    // The CA's own certificate presented as the server's is no server certificate for localhost.
    EXPECT_FALSE(trust.accepts(chainOf(pki.caCertFile()), "localhost"));
}

TEST(GateTrust, VouchesOnlyForTheHostsSet)
{
    const vxtest::TestPki& pki = vxtest::TestPki::shared();
    ASSERT_TRUE(pki.ok()) << pki.error().toStdString();
    const auto localhost = chainOf(pki.localhost().certFile);
    vxgate::GateTrust trust;
    ASSERT_TRUE(trust.load(pki.caCertFile()));
    // Loading a CA is not enough: until hosts are set, even a matching certificate is refused.
    EXPECT_FALSE(trust.accepts(localhost, "localhost"));
    // Host names are compared without regard to case.
    trust.setHosts({"LocalHost"});
    EXPECT_TRUE(trust.accepts(localhost, "localhost"));
    EXPECT_FALSE(trust.accepts(localhost, "127.0.0.1"));
}

// Server certificates issued by the test CA the way a careless private CA might issue them.
TEST(GateTrust, HoldsTheExtraCaToTheBrowsersRules)
{
    const vxtest::TestPki& pki = vxtest::TestPki::shared();
    ASSERT_TRUE(pki.ok()) << pki.error().toStdString();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QStringList san = {"-addext", "subjectAltName=DNS:localhost"};
    const QStringList ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"};
    struct Case
    {
        const char* name;
        QStringList args;
        bool accepted;
    };
    // Each refused case differs from an accepted one in a single point: the alternative name is
    // left out, the digest is SHA-1, or the RSA key is 1024 bits instead of 2048. A wrong verdict
    // thus points at one rule.
    const std::vector<Case> cases = {
        {"RSA 2048, SHA-256, name in the alternative names",
         QStringList{"-newkey", "rsa:2048"} + san, true},
        {"EC P-256, SHA-256, name in the alternative names", ec + san, true},
        {"name only in the subject", ec, false},
        {"SHA-1 signature", ec + san + QStringList{"-sha1"}, false},
        {"RSA 1024 key", QStringList{"-newkey", "rsa:1024"} + san, false},
    };
    vxgate::GateTrust trust;
    ASSERT_TRUE(trust.load(pki.caCertFile()));
    trust.setHosts({"localhost"});
    int n = 0;
    for (const Case& c : cases) {
        const QString cert = dir.filePath(QString("leaf%1.pem").arg(n));
        // The number goes up only after the key's name is built, so certificate and key of a case
        // share it: leaf0.pem with leaf0.key, then leaf1.
        const QString key = dir.filePath(QString("leaf%1.key").arg(n++));
        QString error;
        // With -CA and -CAkey, req -x509 signs with the test CA instead of making a self-signed
        // certificate. The subject is localhost in every case, so the one without an alternative
        // name has its host there and nowhere else.
        ASSERT_TRUE(vxtest::runOpenssl(
            QStringList{"req", "-x509", "-nodes", "-keyout", key, "-out", cert, "-CA",
                        pki.caCertFile(), "-CAkey", pki.dir() + "/ca.key", "-days", "2", "-subj",
                        "/CN=localhost", "-addext", "basicConstraints=critical,CA:FALSE", "-addext",
                        "extendedKeyUsage=serverAuth"} +
                c.args,
            &error))
            << c.name << ": " << error.toStdString();
        EXPECT_EQ(trust.accepts(chainOf(cert), "localhost"), c.accepted) << c.name;
    }
}

TEST(GateTrust, NoConfiguredCaAcceptsNothing)
{
    const vxtest::TestPki& pki = vxtest::TestPki::shared();
    ASSERT_TRUE(pki.ok());
    vxgate::GateTrust none;
    // An empty path and a missing file both make load report failure, and the trust stays empty
    // after either.
    EXPECT_FALSE(none.load(""));
    EXPECT_FALSE(none.load(pki.dir() + "/missing.pem"));
    EXPECT_TRUE(none.isEmpty());
    EXPECT_FALSE(none.accepts(chainOf(pki.localhost().certFile), "localhost"));
}

} // namespace
