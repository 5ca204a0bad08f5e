#pragma once

#include <QApplication>

// The one application object of VXGate: runs the web-login dialog and ends with it.
class CVXGateApp : public QApplication
{
    Q_OBJECT
public:
    CVXGateApp(int& argc, char** argv);

    // Runs the dialog modally; false, so that the program ends when the dialog ends.
    bool InitInstance();
};
