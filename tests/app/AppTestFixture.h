/*
 * Starts a local server, points the settings at it and offers helpers that build replies and find
 * the program's windows. WebApiFixture prepares the two replies for server time and page
 * addresses; a test adds its own, such as updateReply, before it starts the part that asks for
 * them.
 */
#pragma once
// Shared set-up of the in-process start-up tests: a scripted web API on 127.0.0.1 and the
// settings that point the program at it.
#include "ApiReplies.h"
#include "AppSettings.h"
#include "TestHttpsServer.h"
#include "TestSettings.h"

#include <QApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

namespace apptest {

using vxtest::envelope;
using vxtest::jsonBody;

inline QByteArray updateReply(const QString& type, const QString& pkgUrl = {},
                              const QString& md5 = {})
{
    return envelope(200, QJsonObject{{"updateType", type},
                                     {"md5Value", md5},
                                     {"pkgUrl", pkgUrl},
                                     {"newVersion", "2.0.0.0"}});
}

// Top-level widgets that are visible, by object name.
inline QStringList visibleWindows()
{
    QStringList names;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible())
            names << w->objectName();
    // topLevelWidgets promises no order, so sorting lets a test compare with a fixed list.
    names.sort();
    return names;
}

// Finds hidden widgets as well, unlike visibleWindows; null when no name matches.
inline QWidget* topLevel(const QString& objectName)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == objectName)
            return w;
    return nullptr;
}

class WebApiFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The order matters: the settings are written from the running server, and AppSettings
        // must reload after they are written. A failed ASSERT leaves SetUp at once.
        ASSERT_TRUE(server.start()) << server.error().toStdString();
        ASSERT_TRUE(dir.isValid());
        ASSERT_FALSE(vxtest::writeApiSettings(dir.path(), server).isEmpty());
        AppSettings::reload();
        // The reply carries this machine's own clock, so the offset computed from it stays close
        // to 0.
        server.setReply("site/time", 200,
                        envelope(200, QJsonObject{{"time", QDateTime::currentSecsSinceEpoch()}}));
        server.setReply("v1/common/get-url", 200, envelope(200));
    }
    vxtest::TestHttpsServer server;
    QTemporaryDir dir;
};

} // namespace apptest
