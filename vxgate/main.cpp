// VXGate: the web-login program vxlive starts for a QQ or WeChat sign-in.
#include "CVXGateApp.h"

int main(int argc, char* argv[])
{
    // Qt WebEngine shares OpenGL contexts with the widgets; this must precede the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    CVXGateApp app(argc, argv);
    app.InitInstance();
    return 0;
}
