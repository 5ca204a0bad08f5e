#pragma once

#include <QString>

#include <cstddef>

// VXGate's rules that need no window: where the request address ends, which finished page
// completes the sign-in, which page text is worth handing back, and where its settings and log go.
namespace vxgate {

// The address in a request field of `units` UTF-16 units: up to the first NUL, or the whole field
// when it is full (a full field carries no terminator).
QString requestAddress(const char16_t* field, std::size_t units);

// True when the address holds the completion marker anywhere. An empty marker matches nothing:
// otherwise the first page of every sign-in would count as finished.
bool isCompletionAddress(const QString& address, const QString& marker);

// A finished page's text is handed back only when it has more than 4 UTF-16 units.
bool isResultText(const QString& text);

// vxlive's log folder: <config path>/VXLive/logs, where the config path is $XDG_CONFIG_HOME, or
// $HOME/.config when it is not set (as libobs forms it for vxlive).
QString vxliveLogDir();

// The settings VXGate reads from the [General] section of VXLIVE_SETTINGS or ./settings.ini.
struct GateSettings
{
    QString loginCompleteMarker;
    QString caCertificates; // optional PEM file of extra CAs (a private CA)

    static GateSettings load();
};

} // namespace vxgate
