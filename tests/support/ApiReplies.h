// The web API's reply envelope as the scripted peer sends it, and the JSON body of a request it
// recorded. Qt Core only.
#pragma once

#include "TestHttpsServer.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace vxtest {

// {"code":code,"msg":msg,"data":data} as the web API sends it.
inline QByteArray envelope(int code, const QJsonObject& data = {}, const QString& msg = {})
{
    QJsonObject o{{"code", code}, {"msg", msg}};
    if (!data.isEmpty())
        o.insert("data", data);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

inline QJsonObject jsonBody(const RecordedRequest& r)
{
    return QJsonDocument::fromJson(r.body).object();
}

} // namespace vxtest
