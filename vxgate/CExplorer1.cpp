#include "CExplorer1.h"

#include <QPointer>
#include <functional>
#include <QWebEngineCertificateError>
#include <QWebEngineProfile>

namespace {

// Stands in for a window a page asked to open: it never loads anything, it only tells which
// address the window was meant for and then goes away.
class NewWindowCatcher : public QWebEnginePage
{
public:
    NewWindowCatcher(QWebEngineProfile* profile, QObject* parent,
                     std::function<void(const QUrl&)> onAddress)
        : QWebEnginePage(profile, parent), m_onAddress(std::move(onAddress))
    {
        // Some openings show up only as the new page's first address.
        connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) { take(url); });
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override
    {
        if (isMainFrame)
            take(url);
        return false;
    }

private:
    void take(const QUrl& url)
    {
        if (m_taken || url.isEmpty() || url == QUrl(QStringLiteral("about:blank")))
            return;
        m_taken = true;
        m_onAddress(url);
        deleteLater();
    }

    std::function<void(const QUrl&)> m_onAddress;
    bool m_taken = false;
};

} // namespace

class CExplorer1::Page : public QWebEnginePage
{
public:
    Page(QWebEngineProfile* profile, CExplorer1* view) : QWebEnginePage(profile, view), m_view(view)
    {
    }

    vxgate::GateTrust trust;

protected:
    QWebEnginePage* createWindow(WebWindowType) override
    {
        QPointer<CExplorer1> view(m_view);
        return new NewWindowCatcher(profile(), this, [view](const QUrl& url) {
            if (view)
                emit view->NewWindow3(url);
        });
    }

    bool certificateError(const QWebEngineCertificateError& error) override
    {
        // Only an unknown issuer can be made good by the extra CAs; every other fault stands.
        if (error.error() != QWebEngineCertificateError::CertificateAuthorityInvalid ||
            !error.isOverridable())
            return false;
        return trust.accepts(error.certificateChain(), error.url().host());
    }

private:
    CExplorer1* m_view;
};

CExplorer1::CExplorer1(QWidget* parent) : QWebEngineView(parent)
{
    // A profile of its own kept in memory only: the sign-in's cookies never reach the disk.
    m_profile = new QWebEngineProfile(this);
    m_page = new Page(m_profile, this);
    setPage(m_page);
    connect(m_page, &QWebEnginePage::loadFinished, this,
            [this](bool) { emit DocumentComplete(m_page->url()); });
}

CExplorer1::~CExplorer1()
{
    // The page must go before its profile.
    delete m_page;
}

void CExplorer1::setTrust(const vxgate::GateTrust& trust)
{
    m_page->trust = trust;
}

void CExplorer1::Navigate(const QString& url)
{
    m_page->load(QUrl(url));
}
