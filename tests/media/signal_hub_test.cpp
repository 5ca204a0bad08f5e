// The media-event hub: events from any thread reach a slot on the interface thread, in order.
#include <gtest/gtest.h>
#include "RtmpIngest.h"
#include "SignalDefine.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>

#include <thread>
#include <vector>

using namespace vxtest;

namespace {

// The connection uses a pointer to a member function, so the class needs no Q_OBJECT macro. Both
// vectors grow together, so threads[i] is the thread that handled got[i].
class Receiver : public QObject
{
public:
    std::vector<ObsStreamCallbackInfo> got;
    std::vector<QThread*> threads;
    void onEvent(ObsStreamCallbackInfo info)
    {
        got.push_back(info);
        threads.push_back(QThread::currentThread());
    }
};

// Queued slots run only while this thread handles events, so the wait pumps the loop between
// checks. The count covers only the sleeps: with ms = 5000 there are up to 500 rounds, and time
// spent in handlers comes on top.
bool waitFor(const std::function<bool()>& done, int ms)
{
    for (int waited = 0; waited < ms; waited += 10) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (done())
            return true;
        QThread::msleep(10);
    }
    // One last check covers a condition met during the final sleep, and is the sole check when ms
    // is 0.
    return done();
}

class SignalHub : public ::testing::Test
{
protected:
    // Built on the thread that runs the tests, so queued events come back to that thread. Its
    // destruction after each test also removes its connection to the shared gSignalDefine.
    Receiver receiver;
    // A queued emission stores a copy of the argument in an event, which requires a type known to
    // Qt's meta-type system. Registering it again for each test is harmless.
    void SetUp() override { qRegisterMetaType<ObsStreamCallbackInfo>("ObsStreamCallbackInfo"); }
    void connectReceiver()
    {
        // The default connection type is decided at each emission: a direct call on the receiver's
        // own thread, a posted event from another one.
        QObject::connect(gSignalDefine, &SignalDefine::obsCallbackSignal, &receiver,
                         &Receiver::onEvent);
    }
};

} // namespace

TEST(ObsStreamCallbackInfoTest, NullTextsGiveEmptyStrings)
{
    ObsStreamCallbackInfo a(-5, nullptr, nullptr);
    EXPECT_EQ(a.code, -5);
    EXPECT_EQ(a.cbName, "");
    EXPECT_EQ(a.data, "");
    ObsStreamCallbackInfo b(3, "OBSStopStreaming", nullptr);
    EXPECT_EQ(b.cbName, "OBSStopStreaming");
    EXPECT_EQ(b.data, "");
    ObsStreamCallbackInfo c(b);
    EXPECT_EQ(c.code, 3);
    EXPECT_EQ(c.cbName, "OBSStopStreaming");
    ObsStreamCallbackInfo d;
    EXPECT_EQ(d.code, 0);
    EXPECT_TRUE(d.cbName.empty() && d.data.empty());
}

TEST_F(SignalHub, SameThreadEmissionRunsTheSlotAtOnce)
{
    connectReceiver();
    QSignalSpy spy(gSignalDefine, &SignalDefine::obsCallbackSignal);
    obsCoreCallback(nullptr, 7, nullptr);
    ASSERT_EQ(receiver.got.size(), 1u); // before the callback returned
    EXPECT_EQ(receiver.got[0].code, 7);
    EXPECT_EQ(receiver.got[0].cbName, "");
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(SignalHub, OtherThreadsEventsAreQueuedToTheInterfaceThreadInOrder)
{
    connectReceiver();
    QSignalSpy spy(gSignalDefine, &SignalDefine::obsCallbackSignal);
    std::thread worker([] {
        std::string name = "OBSStopStreaming";
        for (int i = 0; i < 20; ++i) {
            std::string data = "event " + std::to_string(i);
            obsCoreCallback(name.c_str(), -i, data.c_str());
            name[0] = 'x'; // the texts were copied
        }
    });
    // All 20 events are posted before this thread pumps its loop, which makes the empty check
    // below deterministic.
    worker.join();
    EXPECT_TRUE(receiver.got.empty()); // nothing ran on the worker thread
    ASSERT_TRUE(waitFor([&] { return receiver.got.size() == 20; }, 5000));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(receiver.got[i].code, -i);
        EXPECT_EQ(receiver.got[i].data, "event " + std::to_string(i));
        EXPECT_EQ(receiver.threads[i], QCoreApplication::instance()->thread());
    }
    // Event 0 was emitted before the first overwrite of name[0], event 1 after it.
    EXPECT_EQ(receiver.got[0].cbName, "OBSStopStreaming");
    EXPECT_EQ(receiver.got[1].cbName, "xBSStopStreaming");
    EXPECT_EQ(spy.count(), 20);
}

TEST_F(SignalHub, EventsBeforeTheConnectionAreNotDelivered)
{
    std::thread([] { obsCoreCallback("OBSOutputReconnect", 0, ""); }).join();
    QCoreApplication::processEvents();
    connectReceiver();
    std::thread([] { obsCoreCallback("OBSOutputReconnectSuccess", 0, ""); }).join();
    ASSERT_TRUE(waitFor([&] { return !receiver.got.empty(); }, 5000));
    // A replayed first event would have been queued ahead and shown up here as got[0].
    ASSERT_EQ(receiver.got.size(), 1u);
    EXPECT_EQ(receiver.got[0].cbName, "OBSOutputReconnectSuccess");
}

// vxmedia's own output thread reports a failed connection; the slot sees it on the interface
// thread.
TEST_F(SignalHub, MediaLibraryStopEventReachesTheInterfaceThread)
{
    MediaEnv media;
    ASSERT_EQ(media.init(), 1);
    CoreCallback cb = obsCoreCallback;
    core_cb_set(&cb);
    connectReceiver();
    std::string url = "rtmp://127.0.0.1:" + std::to_string(freePort()) + "/live/key";
    // Starting succeeds even though the connection then fails; the failure arrives only as an
    // event.
    ASSERT_TRUE(core_start_stream(url.c_str()));
    ASSERT_TRUE(waitFor([&] { return !receiver.got.empty(); }, 20000));
    // Looks at the latest event, so others handled in the same pass before it do no harm.
    EXPECT_EQ(receiver.got.back().cbName, "OBSStopStreaming");
    EXPECT_EQ(receiver.got.back().code, -2);
    EXPECT_EQ(receiver.threads.back(), QCoreApplication::instance()->thread());
}
