#pragma once

#include "ObsStreamCallbackInfo.h"

#include <QObject>

// Process-wide hub: the media library's events, emitted on any thread, reach the main window's
// slot through an automatic (so, from other threads, queued) connection.
class SignalDefine : public QObject
{
    Q_OBJECT

public:
    SignalDefine() = default;

signals:
    void obsCallbackSignal(ObsStreamCallbackInfo callbackInfo);
};

// Created before main, never deleted.
extern SignalDefine* gSignalDefine;

// The media library's CoreCallback: copies the event and emits it through gSignalDefine.
void obsCoreCallback(const char* cbName, int code, const char* data);
