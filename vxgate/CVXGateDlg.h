#pragma once

#include "GateLogic.h"

#include <QBrush>
#include <QDialog>
#include <QIcon>
#include <QPoint>
#include <QUrl>

class BitmapButton;
class CExplorer1;
class CxStatic;

// The borderless web-login dialog: shows the sign-in page named by the hand-off request and, on
// the first finished page that is the completion page (https, the marker's host and path) and
// whose text is long enough, hands that text and the page's cookie back through the hand-off
// block and ends.
class CVXGateDlg : public QDialog
{
    Q_OBJECT
public:
    // Geometry of the dialog and its controls.
    static constexpr QRect kDialogRect{0, 0, 870, 500};
    static constexpr QRect kBrowserRect{2, 31, 865, 465};
    static constexpr QRect kCloseRect{828, 0, 42, 34};
    static constexpr QRect kMinRect{786, 0, 42, 34};
    static constexpr QRect kBannerRect{0, 0, 869, 34};

    explicit CVXGateDlg(const vxgate::GateSettings& settings, QWidget* parent = nullptr);
    ~CVXGateDlg() override;

    // Reads the request and opens its page; on a failed read shows the two error boxes and stays
    // with an empty browser. Always true.
    bool OnInitDialog();
    // OnInitDialog, then runs the dialog modally.
    int DoModal();

    CExplorer1* browser() const { return m_browser; }
    CxStatic* banner() const { return m_banner; }
    // The address read from the request (empty when the read failed).
    QString requestUrl() const { return m_url; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void OnBnClickedButtonClose();
    void OnBnClickedButtonMin();
    void DocumentCompleteExplorer1(const QUrl& url);
    void NewWindow3Explorer1(const QUrl& url);
    void OnPageTexts(const QVariant& texts);

    vxgate::GateSettings m_settings;
    QIcon m_hIcon;
    CExplorer1* m_browser = nullptr;
    QBrush m_brush;
    BitmapButton* m_btnClose = nullptr;
    BitmapButton* m_btnMin = nullptr;
    CxStatic* m_banner = nullptr;

    QString m_url;
    bool m_initialised = false;
    bool m_finished = false;
    bool m_dragging = false;
    QPoint m_dragOffset;
};
