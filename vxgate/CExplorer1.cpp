#include "CExplorer1.h"

#include "GateLogic.h"

#include <QPointer>
#include <QTimer>
#include <QWebEngineCertificateError>
#include <QWebEngineProfile>
#include <QWebEngineScript>

#include <functional>
#include <memory>

namespace {

// Whether the window running it was opened by a top-level page: its opener is a top window, not
// a frame inside one. Run in a world of its own, so the opener's scripts cannot answer for it. A
// window opened without an opener cannot tell and counts as not opened by the top page.
const QString kOpenedByTopPageScript =
    QStringLiteral("(function() {"
                   "  try { return window.opener !== null && window.opener === window.opener.top; }"
                   "  catch (e) { return false; }"
                   "})()");

// A window that cannot answer in this time is dropped.
constexpr int kCatcherLifeMs = 30000;

// Stands in for a window a page asked to open: it never loads anything; it finds out which
// address the window was meant for and who opened it, tells, and goes away.
class NewWindowCatcher : public QWebEnginePage
{
public:
    NewWindowCatcher(QWebEngineProfile* profile, QObject* parent,
                     std::function<void(const QUrl&, bool)> onRequest)
        : QWebEnginePage(profile, parent), m_onRequest(std::move(onRequest))
    {
        // Some openings show up only as the new page's first address.
        connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) { take(url); });
        QTimer::singleShot(kCatcherLifeMs, this, &QObject::deleteLater);
    }

    ~NewWindowCatcher() override
    {
        // QWebEnginePage's destructor answers a question still open (with nothing) after this
        // object's own part is gone, its callback with it: that answer must not come here.
        *m_alive = false;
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
        runJavaScript(kOpenedByTopPageScript, QWebEngineScript::ApplicationWorld,
                      [this, alive = m_alive, url](const QVariant& byTop) {
                          if (!*alive)
                              return;
                          m_onRequest(url, byTop.type() == QVariant::Bool && byTop.toBool());
                          deleteLater();
                      });
    }

    std::function<void(const QUrl&, bool)> m_onRequest;
    bool m_taken = false;
    // Whether this object is still whole; the question's callback holds its own share.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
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
        return new NewWindowCatcher(profile(), this, [view](const QUrl& url, bool byTopPage) {
            if (view && vxgate::followsNewWindow(url.toString(QUrl::FullyEncoded), byTopPage))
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
    // A load that failed shows an error page, never the page asked for: it completes nothing.
    connect(m_page, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        if (ok)
            emit DocumentComplete(m_page->url());
    });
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
