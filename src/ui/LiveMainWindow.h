#pragma once

#include <QMainWindow>

class AppHost;

// The main window after sign-in. Created once by the sign-in window and kept by AppHost.
class LiveMainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit LiveMainWindow(AppHost* appHost, QWidget* parent = nullptr);

    // Shows the window and starts its requests.
    void showMain();

private:
    AppHost* appHost;
};
