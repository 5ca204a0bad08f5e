/*
 * Loads the settings and runs the login dialog to its end; InitInstance returns false whether the
 * dialog was accepted or rejected.
 */
#include "CVXGateApp.h"

#include "CVXGateDlg.h"
#include "GateLogic.h"

CVXGateApp::CVXGateApp(int& argc, char** argv) : QApplication(argc, argv) {}

bool CVXGateApp::InitInstance()
{
    setOrganizationName(QStringLiteral("应用程序向导生成的本地应用程序"));
    CVXGateDlg dlg(vxgate::GateSettings::load());
    dlg.DoModal();
    return false;
}
