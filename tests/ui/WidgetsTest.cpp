/*
 * Exercises the program's small window parts under a plain QApplication, with no media core or web
 * API: one-time creation across threads, the notice box, dragging of frameless windows, and the
 * fading toast. Mouse drags are made from events sent straight to the window, while the toast is
 * timed against a real clock. The notice box and the toast are single objects shared by the tests
 * that use them. The tests that expect them untouched therefore come before those that show them,
 * and each later test leaves them hidden.
 */
#include "MovableFramelessWindowUtil.h"
#include "NoticeWindow.h"
#include "SToast.h"
#include "Singleton.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// A missing child is recorded as a failure, yet null is still returned; a caller that dereferences
// it has to guard itself.
template <typename T> T* child(QObject* parent, const char* name)
{
    T* w = parent->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// Counts its constructions and is used by one test alone, so no other code can have created its
// instance earlier.
struct Counted
{
    // Atomic because several threads might run the constructor at once if the singleton failed to
    // prevent it.
    static inline std::atomic<int> made{0};
    Counted() { ++made; }
};

TEST(Singleton, OneInstanceFromManyThreads)
{
    // Sized in advance: each thread writes only its own slot, so no lock is needed.
    std::vector<Counted*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // i is captured by value, since the loop changes it while the threads run.
        threads.emplace_back([&seen, i] { seen[i] = Singleton<Counted>::getInstance(); });
    }
    // All threads are joined before the slots are read.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(Counted::made.load(), 1);
    for (Counted* p : seen) {
        EXPECT_EQ(p, Singleton<Counted>::getInstance());
    }
}

TEST(NoticeWindowForm, ObjectNamesGeometryAndWindowTraits)
{
    NoticeWindow* box = Singleton<NoticeWindow>::getInstance();
    // Both ways of reaching the box must lead to the same object, otherwise two notices could be
    // open together.
    ASSERT_EQ(box, NoticeWindow::getInstance());
    EXPECT_FALSE(box->isVisible()) << "created hidden";
    EXPECT_EQ(box->objectName(), "noticeWindow");
    EXPECT_EQ(box->size(), QSize(300, 180));
    EXPECT_EQ(box->windowTitle(), QString::fromUtf8("VX直播伴侣"));
    EXPECT_TRUE(box->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);

    struct Case
    {
        const char* name;
        // Relative to the parent. The close button sits in the head bar, which starts at (0, 0),
        // so its numbers are the same in the box.
        QRect rect;
        const char* text;
    };
    const Case cases[] = {
        {"noticeHeadWidget", {0, 0, 300, 36}, nullptr},
        {"noticeHeadLabel", {10, 10, 76, 17}, "温馨提示"},
        {"closeNoticeBtn", {271, 10, 15, 15}, ""},
        {"noticeSureBtn", {70, 130, 64, 30}, "确定"},
        {"noticeCancelBtn", {171, 130, 64, 30}, "取消"},
    };
    for (const auto& c : cases) {
        QWidget* w = child<QWidget>(box, c.name);
        // Stops the test here, as the geometry check would dereference null.
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->geometry(), c.rect) << c.name;
        if (auto* label = qobject_cast<QLabel*>(w); label && c.text) {
            EXPECT_EQ(label->text(), QString::fromUtf8(c.text));
        }
        if (auto* button = qobject_cast<QPushButton*>(w)) {
            EXPECT_EQ(button->text(), QString::fromUtf8(c.text));
            EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor) << c.name;
        }
    }
    EXPECT_EQ(child<QWidget>(box, "closeNoticeBtn")->parentWidget(),
              child<QWidget>(box, "noticeHeadWidget"));
    EXPECT_EQ(child<QLabel>(box, "notice1Label")->alignment(), Qt::AlignCenter);
    EXPECT_EQ(child<QLabel>(box, "notice2Label")->alignment(), Qt::AlignCenter);
}

// Takes one box through its three layouts in turn, so each call must also undo what the one before
// it moved or hid.
TEST(NoticeWindowLayout, OneLineTwoLinesAndClosing)
{
    NoticeWindow* box = Singleton<NoticeWindow>::getInstance();
    auto* line1 = child<QLabel>(box, "notice1Label");
    auto* line2 = child<QLabel>(box, "notice2Label");
    auto* sure = child<QPushButton>(box, "noticeSureBtn");
    auto* cancel = child<QPushButton>(box, "noticeCancelBtn");

    box->showNotice(QString::fromUtf8("网络异常"), QString(), false);
    EXPECT_TRUE(box->isVisible()) << "shown at once, without waiting";
    EXPECT_EQ(line1->text(), QString::fromUtf8("网络异常"));
    EXPECT_EQ(line1->pos(), QPoint(20, 74));
    EXPECT_FALSE(line2->isVisible());
    EXPECT_FALSE(cancel->isVisible());
    // Alone, the OK button is centred: (300 - 64) / 2 = 118.
    EXPECT_EQ(sure->pos(), QPoint(118, 130));

    // A second notice while visible replaces lines and layout in place.
    box->showNotice("first", "second", false);
    EXPECT_EQ(Singleton<NoticeWindow>::getInstance(), box);
    // With two lines the first moves up from 74 to 55 to make room for the second at 90.
    EXPECT_EQ(line1->pos(), QPoint(20, 55));
    EXPECT_EQ(line2->pos(), QPoint(20, 90));
    EXPECT_TRUE(line2->isVisible());
    EXPECT_EQ(line1->text(), "first");
    EXPECT_EQ(line2->text(), "second");
    EXPECT_FALSE(cancel->isVisible());
    EXPECT_EQ(sure->pos(), QPoint(118, 130));

    // keepCancel brings both buttons back to their form places.
    box->showNotice("x", "", true);
    EXPECT_TRUE(cancel->isVisible());
    EXPECT_EQ(sure->pos(), QPoint(70, 130));

    // Each of the three buttons closes the box, so it is shown again before every click.
    for (const char* name : {"closeNoticeBtn", "noticeSureBtn", "noticeCancelBtn"}) {
        box->showNotice("again", "", true);
        ASSERT_TRUE(box->isVisible());
        QTest::mouseClick(child<QPushButton>(box, name), Qt::LeftButton);
        EXPECT_FALSE(box->isVisible()) << name;
        EXPECT_EQ(Singleton<NoticeWindow>::getInstance(), box) << "hidden, not deleted";
    }
}

// Delivers one event to the target itself, past any child widget lying under the point. The
// position is given in screen coordinates because these stay fixed while the window moves.
void sendMouse(QWidget* target, QEvent::Type type, const QPoint& global,
               Qt::MouseButton button = Qt::LeftButton)
{
    // Worked out for each event, since an earlier move may have shifted the window.
    const QPoint local = target->mapFromGlobal(global);
    // buttons() holds what is still pressed after the event, so it is empty on release.
    QMouseEvent event(type, local, global, button,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button),
                      Qt::NoModifier);
    // Handled before the call returns, so the window's position can be checked on the next line.
    QApplication::sendEvent(target, &event);
}

// Windows of the three kinds holding the drag helper the way the program's windows do.
template <typename Base> class DragWindow : public Base
{
public:
    DragWindow()
    {
        // Without a frame, pos() is also the origin of the window's contents, so no title bar
        // height enters the sums.
        this->setWindowFlags(Qt::FramelessWindowHint);
        this->resize(200, 150);
    }

protected:
    // The whole window is passed as the area a drag may start from.
    void mousePressEvent(QMouseEvent* e) override { util.onMousePress(this, this->rect(), e); }
    void mouseMoveEvent(QMouseEvent* e) override { util.onMouseMove(this, e); }
    void mouseReleaseEvent(QMouseEvent* e) override { util.onMouseRelease(e); }

private:
    // Carries the drag from press to release across the three handlers, so each window needs its
    // own.
    MovableFramelessWindowUtil<Base> util;
};

// Works for any window with the drag helper and checks a move before, during and after a press. It
// leaves the window hidden.
template <typename W> void checkDrag(W* window)
{
    window->move(100, 80);
    window->show();
    // Read back instead of assumed, in case the platform placed the window elsewhere.
    const QPoint start = window->pos();

    // A move without a press does nothing.
    sendMouse(window, QEvent::MouseMove, start + QPoint(60, 60), Qt::NoButton);
    EXPECT_EQ(window->pos(), start);

    // With the window at (100, 80) the press is at (120, 92). Moving to (150, 102) is a travel of
    // (30, 10), so the window ends at (130, 90).
    const QPoint press = start + QPoint(20, 12);
    sendMouse(window, QEvent::MouseButtonPress, press);
    sendMouse(window, QEvent::MouseMove, press + QPoint(30, 10));
    EXPECT_EQ(window->pos(), start + QPoint(30, 10));
    // Released where the last move ended, so the release itself must not shift the window.
    sendMouse(window, QEvent::MouseButtonRelease, press + QPoint(30, 10));
    EXPECT_EQ(window->pos(), start + QPoint(30, 10));

    // After the release, moves no longer drag.
    sendMouse(window, QEvent::MouseMove, press + QPoint(200, 200), Qt::NoButton);
    EXPECT_EQ(window->pos(), start + QPoint(30, 10));
    window->hide();
}

// Repeats the drag for each base class, since the helper is a template over it.
TEST(MovableFramelessWindowUtil, DragMovesByExactlyTheMouseTravel)
{
    DragWindow<QMainWindow> mainWindow;
    DragWindow<QDialog> dialog;
    DragWindow<QWidget> widget;
    checkDrag(&mainWindow);
    checkDrag(&dialog);
    checkDrag(&widget);
}

TEST(MovableFramelessWindowUtil, NoticeBoxDragsFromItsSurfaceNotFromButtons)
{
    NoticeWindow* box = Singleton<NoticeWindow>::getInstance();
    box->showNotice("drag", "", false);
    checkDrag<QMainWindow>(box);

    // A press on the OK button is taken by the button: a later move over the box does not drag.
    box->move(50, 50);
    // Needed again because checkDrag() hid the box.
    box->show();
    auto* sure = child<QPushButton>(box, "noticeSureBtn");
    // Sent to the button, so the box never sees a press and has no drag to continue.
    QTest::mousePress(sure, Qt::LeftButton);
    sendMouse(box, QEvent::MouseMove, box->pos() + QPoint(90, 90), Qt::NoButton);
    EXPECT_EQ(box->pos(), QPoint(50, 50));
    // Completes a click on the button, which may already close the box; the hide() below covers
    // either case.
    QTest::mouseRelease(sure, Qt::LeftButton);
    box->hide();
}

TEST(SToast, PlacedOnceInTheMiddleOfThePrimaryScreen)
{
    SToast* toast = SToast::getInstance();
    ASSERT_EQ(toast, SToast::getInstance());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The top left corner that centres 200 x 100: on a 1920 x 1080 screen, (860, 490).
    EXPECT_EQ(toast->pos(), QPoint((screen.width() - 200) / 2, (screen.height() - 100) / 2));
    EXPECT_EQ(toast->size(), QSize(200, 100));
    EXPECT_TRUE(toast->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(toast->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(toast->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_FALSE(toast->isVisible());
    // Starts fully transparent, so the first message can fade in from nothing.
    EXPECT_DOUBLE_EQ(toast->windowOpacity(), 0.0);
}

// Searches without a name and takes the first label found, which suits a toast with one label.
QLabel* toastLabel(SToast* toast)
{
    QLabel* label = toast->findChild<QLabel*>();
    EXPECT_NE(label, nullptr);
    return label;
}

TEST(SToast, FadesInShowsForTheDisplayTimeFadesOutAndIsReused)
{
    SToast* toast = SToast::getInstance();
    QElapsedTimer clock;
    // Started before the message, so the elapsed time is never shorter than the toast's own.
    clock.start();
    toast->setMessageVDuration(QString::fromUtf8("网络异常"), 1800);
    EXPECT_TRUE(toast->isVisible());
    EXPECT_EQ(toastLabel(toast)->text(), QString::fromUtf8("网络异常"));
    // Fully faded in after 1500 ms.
    ASSERT_TRUE(QTest::qWaitFor([&] { return toast->windowOpacity() >= 0.79; }, 5000));
    // 0.79 is reached slightly before the full 0.8, so the bound lies 100 ms under the nominal
    // 1500.
    EXPECT_GE(clock.elapsed(), 1400);
    EXPECT_NEAR(toast->windowOpacity(), 0.8, 0.01);
    // Timers never fire early: still shown at full opacity before the display time ends.
    while (clock.elapsed() < 1700) {
        // Waits with the event loop running; a plain sleep would stop the fade and display timers.
        QTest::qWait(20);
    }
    EXPECT_TRUE(toast->isVisible());
    EXPECT_NEAR(toast->windowOpacity(), 0.8, 0.01);
    // Then gone 1500 ms after the display time, hidden but not deleted.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !toast->isVisible(); }, 10000));
    // Nominally 1800 + 1500 = 3300 ms; the bound of 3200 again allows 100 ms.
    EXPECT_GE(clock.elapsed(), 1800 + 1400);
    EXPECT_EQ(SToast::getInstance(), toast);
    EXPECT_NEAR(toast->windowOpacity(), 0.0, 0.01);

    // An empty message is still shown, and the hidden toast is used again for it.
    toast->setMessageVDuration(QString());
    EXPECT_TRUE(toast->isVisible());
    EXPECT_EQ(toastLabel(toast)->text(), "");
    // Called when the fade-in has hardly begun; the toast must still end up hidden.
    toast->timeOver();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !toast->isVisible(); }, 10000));
}

TEST(SToast, DefaultDisplayTimeIs2500)
{
    SToast* toast = SToast::getInstance();
    QElapsedTimer clock;
    clock.start();
    toast->setMessageVDuration("default");
    // 2300 ms lies after the 1500 ms fade-in and before the default 2500, so the toast must be at
    // full opacity.
    while (clock.elapsed() < 2300) {
        QTest::qWait(20);
    }
    EXPECT_TRUE(toast->isVisible());
    EXPECT_NEAR(toast->windowOpacity(), 0.8, 0.01);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !toast->isVisible(); }, 15000));
    EXPECT_GE(clock.elapsed(), 2500 + 1400);
}

TEST(SToast, MessageDuringFadeOutStaysForItsOwnDisplayTime)
{
    SToast* toast = SToast::getInstance();
    // A display time shorter than the fade-in: the toast still has to reach full opacity before it
    // fades out.
    toast->setMessageVDuration("one", 100);
    // Wait until the first message is fading out.
    ASSERT_TRUE(QTest::qWaitFor([&] { return toast->windowOpacity() >= 0.79; }, 5000));
    // Clearly below the peak just seen, so the fade-out is under way when the second message
    // arrives.
    ASSERT_TRUE(QTest::qWaitFor([&] { return toast->windowOpacity() < 0.7; }, 5000));
    QElapsedTimer clock;
    clock.start();
    toast->setMessageVDuration("two", 2500);
    EXPECT_EQ(toastLabel(toast)->text(), "two");
    // Its fade-in ends after 1500 ms; the toast must still be there afterwards.
    while (clock.elapsed() < 2200) {
        QTest::qWait(20);
    }
    // At 2200 ms the first message's fade-out would long have ended, so a leftover hide from it
    // would show here.
    EXPECT_TRUE(toast->isVisible());
    // Leaves the shared toast hidden at the end.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !toast->isVisible(); }, 15000));
}

} // namespace

int main(int argc, char** argv)
{
    // Built before any test runs, since widgets and the primary screen need it, and kept until all
    // have finished.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Non-zero when a test failed, which becomes the program's exit code.
    return RUN_ALL_TESTS();
}
