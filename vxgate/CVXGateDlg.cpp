/*
 * Carries one web sign-in from request to result. OnInitDialog lays out the controls, reads the
 * request and starts the browser. Each page that loads comes to DocumentCompleteExplorer1, which
 * checks its address and asks it for its texts; the answer arrives later in OnPageTexts, which
 * writes the result and ends the dialog. A window the page asks to open is loaded in the same
 * browser instead. Several answers can be under way at once, so m_finished lets only the first
 * usable one through.
 */
#include "CVXGateDlg.h"

#include "BitmapButton.h"
#include "CExplorer1.h"
#include "CxStatic.h"
#include "GateTrust.h"
#include "VXLoginShm.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPointer>
#include <QRegion>
#include <QScreen>
#include <QWebEngineScript>

// The pictures live in this library's resource file.
static void initGateResources()
{
    // Q_INIT_RESOURCE cannot be used inside a namespace, so this helper stands outside the unnamed
    // one below.
    Q_INIT_RESOURCE(vxgate);
}

namespace {

// The pointer leads into the string's own data, so the string must stay alive and unchanged while
// it is used; the callers pass named strings, not temporaries.
const char16_t* utf16(const QString& s)
{
    return reinterpret_cast<const char16_t*>(s.utf16());
}

} // namespace

CVXGateDlg::CVXGateDlg(const vxgate::GateSettings& settings, QWidget* parent)
    : QDialog(parent), m_settings(settings), m_hIcon(QStringLiteral(":/vxgate/logo.png")),
      m_brush(QColor(238, 238, 238))
{
    initGateResources();
    setObjectName(QStringLiteral("VXGateDlg"));
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    // The browser lies below the banner and the two buttons, which overlap its top edge.
    m_browser = new CExplorer1(this);
    m_browser->setObjectName(QStringLiteral("explorer1"));
    m_banner = new CxStatic(this);
    m_banner->setObjectName(QStringLiteral("banner"));
    m_btnClose = new BitmapButton(this);
    m_btnClose->setObjectName(QStringLiteral("buttonClose"));
    m_btnMin = new BitmapButton(this);
    m_btnMin->setObjectName(QStringLiteral("buttonMin"));
    // Without a focus policy of their own, the buttons do not take the keyboard focus from the
    // page when clicked.
    for (BitmapButton* b : {m_btnClose, m_btnMin}) {
        b->setCursor(Qt::PointingHandCursor);
        b->setFocusPolicy(Qt::NoFocus);
    }

    // The trust is set before the first navigation, which happens only in OnInitDialog, so the
    // first page is already judged by it.
    vxgate::GateTrust trust;
    trust.load(m_settings.caCertificates);
    trust.setHosts(m_settings.caHosts());
    m_browser->setTrust(trust);

    connect(m_btnClose, &QAbstractButton::clicked, this, &CVXGateDlg::OnBnClickedButtonClose);
    connect(m_btnMin, &QAbstractButton::clicked, this, &CVXGateDlg::OnBnClickedButtonMin);
    connect(m_browser, &CExplorer1::DocumentComplete, this, &CVXGateDlg::DocumentCompleteExplorer1);
    connect(m_browser, &CExplorer1::NewWindow3, this, &CVXGateDlg::NewWindow3Explorer1);
}

CVXGateDlg::~CVXGateDlg()
{
    // The browser goes first, while this dialog is whole: its page answers a page-text question
    // still open (with nothing) as it goes, and that answer comes to this dialog.
    delete m_browser;
}

bool CVXGateDlg::OnInitDialog()
{
    m_initialised = true;
    setWindowIcon(m_hIcon);

    m_btnClose->LoadBitmaps(QPixmap(QStringLiteral(":/vxgate/buttonClose.png")));
    m_btnMin->LoadBitmaps(QPixmap(QStringLiteral(":/vxgate/buttonMin.png")));

    // The mask is in the dialog's own coordinates. kDialogRect can serve both as mask and as
    // geometry because it starts at 0, 0.
    QPainterPath round;
    round.addRoundedRect(QRectF(kDialogRect), 1.5, 1.5);
    setMask(QRegion(round.toFillPolygon().toPolygon()));
    QPalette pal = palette();
    pal.setBrush(QPalette::Window, m_brush);
    setPalette(pal);
    setAutoFillBackground(true);

    setGeometry(kDialogRect);
    setFixedSize(kDialogRect.size());
    // The browser starts at row 31 while the banner and buttons reach through row 33, so they
    // cover its top three rows.
    m_browser->setGeometry(kBrowserRect);
    m_btnClose->setGeometry(kCloseRect);
    m_btnMin->setGeometry(kMinRect);

    m_banner->SetWindowText(QString());
    m_banner->SetBitmap(QPixmap(QStringLiteral(":/vxgate/banner.png")),
                        QStringLiteral(":/vxgate/banner.png"));
    m_banner->update();
    m_banner->setGeometry(kBannerRect);

    // The hand-off library's error lines go to vxlive's log folder.
    const QString logDir = vxgate::vxliveLogDir();
    QDir().mkpath(logDir);
    SetShmLogDir(utf16(logDir));

    // The limits are in bytes and a char16_t takes two, hence the halving.
    char16_t title[VXLOGINSHM_TITLE_BYTES / 2] = {};
    char16_t url[VXLOGINSHM_URL_BYTES / 2] = {};
    // The early return skips the centring, the stay-on-top flag and the navigation; exec in
    // DoModal is then what shows the window.
    if (!ReadRequest(title, url)) {
        QMessageBox::warning(this, QStringLiteral("Error"), QStringLiteral("系统出错！"));
        QMessageBox::warning(this, QStringLiteral("Error"),
                             QCoreApplication::arguments().join(QLatin1Char(' ')));
        return true;
    }
    m_url = vxgate::requestAddress(url, VXLOGINSHM_URL_BYTES / 2);

    // On a 1920 x 1080 screen the 870 x 500 dialog goes to (1920 - 870) / 2 = 525 and (1080 - 500)
    // / 2 = 290.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QSize s = screen->size();
        move((s.width() - width()) / 2, (s.height() - height()) / 2);
    }
    // Changing a window flag hides a window that is already visible, so show must come after it.
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    show();
    m_browser->Navigate(m_url);
    return true;
}

int CVXGateDlg::DoModal()
{
    // OnInitDialog may have been called directly before; the request must not be read and the page
    // opened a second time.
    if (!m_initialised)
        OnInitDialog();
    return exec();
}

void CVXGateDlg::OnBnClickedButtonClose()
{
    reject();
}

void CVXGateDlg::OnBnClickedButtonMin()
{
    showMinimized();
}

void CVXGateDlg::keyPressEvent(QKeyEvent* event)
{
    // Enter never ends the dialog; Escape still cancels it.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// The whole surface of the dialog drags the window, as a caption would.
void CVXGateDlg::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        m_dragging = true;
        // Keeps the distance from the window's corner to the pointer. With the window at 525, 290
        // and a press at 600, 300 it is 75, 10; a move to 650, 320 then puts the corner at 575,
        // 310.
        m_dragOffset = event->globalPos() - frameGeometry().topLeft();
        event->accept();
        return;
    }
    QDialog::mousePressEvent(event);
}

void CVXGateDlg::mouseMoveEvent(QMouseEvent* event)
{
    // Checking the held button as well ends a drag whose release never reached this dialog.
    if (m_dragging && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPos() - m_dragOffset);
        event->accept();
        return;
    }
    QDialog::mouseMoveEvent(event);
}

void CVXGateDlg::mouseReleaseEvent(QMouseEvent* event)
{
    m_dragging = false;
    QDialog::mouseReleaseEvent(event);
}

void CVXGateDlg::DocumentCompleteExplorer1(const QUrl& url)
{
    if (m_finished || !vxgate::isCompletionAddress(url.toString(QUrl::FullyEncoded),
                                                   m_settings.loginCompleteMarker))
        return;
    // The script's answer comes later, when the dialog may be gone, so the callback holds a
    // guarded pointer instead of a bare this.
    QPointer<CVXGateDlg> self(this);
    m_browser->page()->runJavaScript(vxgate::readPageScript(), QWebEngineScript::ApplicationWorld,
                                     [self](const QVariant& texts) {
                                         if (self)
                                             self->OnPageTexts(texts);
                                     });
}

void CVXGateDlg::OnPageTexts(const QVariant& texts)
{
    // A missing text or cookie, or a page that is no longer the completion page: the next
    // finished page is examined again.
    const std::optional<vxgate::PageResult> result =
        vxgate::completionResult(texts, m_settings.loginCompleteMarker);
    if (m_finished || !result)
        return;
    // Set before the write, so a later answer cannot write again. A failed write is not retried:
    // the dialog ends as rejected.
    m_finished = true;
    const bool written = WriteResult(utf16(result->text), utf16(result->cookie));
    done(written ? QDialog::Accepted : QDialog::Rejected);
}

void CVXGateDlg::NewWindow3Explorer1(const QUrl& url)
{
    // The address goes through a string and is parsed again in Navigate; the full encoding keeps
    // its percent escapes intact.
    m_browser->Navigate(url.toString(QUrl::FullyEncoded));
}
