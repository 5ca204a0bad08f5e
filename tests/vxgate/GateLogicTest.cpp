// VXGate's rules without a window: the request address, the completion check, the result rule
// and the trust in the configured CA.
#include "GateLogic.h"
#include "GateTrust.h"
#include "TestPki.h"

#include <QFile>
#include <QSslCertificate>

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(GateRequestAddress, EndsAtTheFirstNulOrAtTheFieldsEnd)
{
    struct Case
    {
        const char* name;
        std::u16string field; // the 256-unit field's content, zero-filled after it
        QString expected;
    };
    const std::u16string full = u"https://a/" + std::u16string(246, u'x');
    const std::vector<Case> cases = {
        {"empty", u"", ""},
        {"short", u"https://a/b", "https://a/b"},
        {"nul inside", std::u16string(u"https://a/b\0c", 13), "https://a/b"},
        {"full field", full, QString::fromStdU16String(full)},
    };
    for (const Case& c : cases) {
        // The field is followed by other bytes, as in the block: they must not be read.
        std::vector<char16_t> block(256 + 8, u'y');
        std::fill(block.begin(), block.begin() + 256, u'\0');
        std::copy(c.field.begin(), c.field.end(), block.begin());
        EXPECT_EQ(vxgate::requestAddress(block.data(), 256), c.expected) << c.name;
    }
    EXPECT_EQ(vxgate::requestAddress(nullptr, 256), "");
}

TEST(GateCompletion, MarkerAnywhereInTheAddressCountsAnEmptyMarkerNever)
{
    struct Case
    {
        QString address;
        QString marker;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"https://www.x.cn/auth/auto", "www.x.cn/auth/auto", true},
        {"https://www.x.cn/auth/auto?code=1&state=2", "www.x.cn/auth/auto", true},
        {"https://www.x.cn/auth/autologin", "www.x.cn/auth/auto", true},
        {"https://www.x.cn/auth/login", "www.x.cn/auth/auto", false},
        {"https://other.cn/auth/auto", "www.x.cn/auth/auto", false},
        {"https://www.x.cn/auth/auto", "", false},
        {"", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vxgate::isCompletionAddress(c.address, c.marker), c.expected)
            << c.address.toStdString() << " / " << c.marker.toStdString();
}

TEST(GateCompletion, TextNeedsMoreThanFourUnits)
{
    EXPECT_FALSE(vxgate::isResultText(""));
    EXPECT_FALSE(vxgate::isResultText("abcd"));
    EXPECT_FALSE(vxgate::isResultText(QStringLiteral("登录成功")));
    EXPECT_TRUE(vxgate::isResultText("abcde"));
    // Units, not characters: one character outside the BMP is two units.
    EXPECT_TRUE(vxgate::isResultText(QString::fromUtf8("ab\xF0\x9F\x98\x80x")));
}

TEST(GateLogDir, IsVxlivesLogFolderUnderTheConfigPath)
{
    const QByteArray oldXdg = qgetenv("XDG_CONFIG_HOME");
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("XDG_CONFIG_HOME", "/x/cfg");
    EXPECT_EQ(vxgate::vxliveLogDir(), "/x/cfg/VXLive/logs");
    qunsetenv("XDG_CONFIG_HOME");
    qputenv("HOME", "/home/ann");
    EXPECT_EQ(vxgate::vxliveLogDir(), "/home/ann/.config/VXLive/logs");
    qputenv("XDG_CONFIG_HOME", oldXdg);
    qputenv("HOME", oldHome);
}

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

    const auto localhost = chainOf(pki.localhost().certFile);
    const auto untrusted = chainOf(pki.untrustedLocalhost().certFile);
    const auto other = chainOf(pki.otherHost().certFile);
    ASSERT_FALSE(localhost.isEmpty());
    ASSERT_FALSE(untrusted.isEmpty());
    ASSERT_FALSE(other.isEmpty());

    EXPECT_TRUE(trust.accepts(localhost, "localhost"));
    EXPECT_TRUE(trust.accepts(localhost, "127.0.0.1"));
    EXPECT_FALSE(trust.accepts(localhost, "www.example.com"));
    EXPECT_FALSE(trust.accepts(localhost, "127.0.0.2"));
    EXPECT_FALSE(trust.accepts(localhost, ""));
    EXPECT_FALSE(trust.accepts(untrusted, "localhost"));
    EXPECT_FALSE(trust.accepts(other, "localhost"));
    EXPECT_TRUE(trust.accepts(other, vxtest::TestPki::otherHostName()));
    EXPECT_FALSE(trust.accepts({}, "localhost"));
    // The CA's own certificate presented as the server's is no server certificate for localhost.
    EXPECT_FALSE(trust.accepts(chainOf(pki.caCertFile()), "localhost"));
}

TEST(GateTrust, NoConfiguredCaAcceptsNothing)
{
    const vxtest::TestPki& pki = vxtest::TestPki::shared();
    ASSERT_TRUE(pki.ok());
    vxgate::GateTrust none;
    EXPECT_FALSE(none.load(""));
    EXPECT_FALSE(none.load(pki.dir() + "/missing.pem"));
    EXPECT_TRUE(none.isEmpty());
    EXPECT_FALSE(none.accepts(chainOf(pki.localhost().certFile), "localhost"));
}

} // namespace
