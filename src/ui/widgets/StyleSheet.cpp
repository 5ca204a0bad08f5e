/*
 * Replaces the application's style sheet instead of adding to it; the QApplication must already
 * exist.
 */
#include "StyleSheet.h"

#include <QApplication>
#include <QFile>

void loadStyleSheet(const QString& fileName)
{
    QFile file(fileName);
    file.open(QIODevice::ReadOnly);
    qApp->setStyleSheet(QString::fromUtf8(file.readAll()));
    file.close();
}
