#pragma once

// What the sign-in window asks of the object that owns it (AppHost).
class SignInHost
{
public:
    virtual ~SignInHost() = default;

    // The host has signed in: shows the main window, made at the first sign-in.
    virtual void showStudio() = 0;
};
