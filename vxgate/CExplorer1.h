#pragma once

#include "GateTrust.h"

#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

class QWebEngineProfile;

// The browser of the web-login dialog. It reports each page that finished loading
// (DocumentComplete; a failed load is not reported) and each request of the top page to open a
// new https window (NewWindow3); no second window is ever opened, and a frame's requests, or
// requests for other addresses, are dropped.
class CExplorer1 : public QWebEngineView
{
    Q_OBJECT
public:
    explicit CExplorer1(QWidget* parent = nullptr);
    ~CExplorer1() override;

    // Extra CAs a page's certificate may chain to (see GateTrust).
    void setTrust(const vxgate::GateTrust& trust);

    void Navigate(const QString& url);

signals:
    void DocumentComplete(const QUrl& url);
    void NewWindow3(const QUrl& url);

private:
    class Page;
    QWebEngineProfile* m_profile;
    Page* m_page;
};
