#pragma once

#include <QString>

class QWidget;

// Runs the web-login program VXGate for the QQ/WeChat sign-in.
namespace VXGateRunner {

// VXGate beside vxlive (appDir) when it is there, else the one found on PATH, else the bare name.
QString programPath(const QString& appDir);

// Starts program with no arguments and returns once it has ended (or could not start). The
// event loop keeps turning meanwhile, so windows repaint; `window` takes no input until then.
void runToEnd(const QString& program, QWidget* window);

} // namespace VXGateRunner
