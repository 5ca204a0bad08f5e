#pragma once

#include <QString>

#include <string>

// What a row of the source list asks of the window that lists it (the main window).
class SourceRowHost
{
public:
    virtual ~SourceRowHost() = default;

    // The camera's name as the window shows it.
    virtual QString cameraName() = 0;
    // Opens the source's editing window (kind 1: camera).
    virtual void editSource(const std::string& name, int kind) = 0;
    // Removes the source and its row; never called from inside the row's own signals.
    virtual void delSourceFromList(const std::string& name) = 0;
};
