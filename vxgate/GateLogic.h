#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstddef>
#include <optional>

// VXGate's rules that need no window: where the request address ends, which finished page
// completes the sign-in, which page text is worth handing back, and where its settings and log go.
namespace vxgate {

// The address in a request field of `units` UTF-16 units: up to the first NUL, or the whole field
// when it is full (a full field carries no terminator).
QString requestAddress(const char16_t* field, std::size_t units);

// True when the address is the completion page itself: https, the marker's host and port (443
// when the marker names none) and exactly the marker's path; a query or fragment may follow. A
// marker merely quoted in another page's address does not count, nor does an empty marker.
bool isCompletionAddress(const QString& address, const QString& marker);

// A finished page's text is handed back only when it has more than 4 UTF-16 units.
bool isResultText(const QString& text);

// The texts read from a finished page, and what is handed back.
struct PageResult
{
    QString text;
    QString cookie;
};

// A script that reads the top document's address, its element's outer text and its cookie in
// one go, as [address, text, cookie] (null for a value that is not there). Run in a world of its
// own, so that the page's scripts cannot stand in for them.
QString readPageScript();

// Judges the answer of readPageScript(): the page's text and cookie when the page that was read
// is the completion page and its text is long enough; nothing otherwise.
std::optional<PageResult> completionResult(const QVariant& answer, const QString& marker);

// A new window a page asks for is followed only when the top page asked for it (never one of its
// frames) and only to an https address.
bool followsNewWindow(const QString& address, bool openedByTopPage);

// vxlive's log folder: <config path>/VXLive/logs, where the config path is $XDG_CONFIG_HOME, or
// $HOME/.config when it is not set (as libobs forms it for vxlive).
QString vxliveLogDir();

// The settings VXGate reads from the [General] section of VXLIVE_SETTINGS or ./settings.ini.
struct GateSettings
{
    QString loginCompleteMarker;
    QString caCertificates; // optional PEM file of extra CAs (a private CA)
    QString apiBaseUrl;
    QString siteBaseUrl;

    // The hosts the settings name (the web API's, the site's and the completion marker's): the
    // only hosts the extra CAs are trusted for.
    QStringList caHosts() const;

    static GateSettings load();
};

} // namespace vxgate
