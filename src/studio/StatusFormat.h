#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

// The figures of one status-bar refresh and their texts, apart from the labels that show them.
struct StatusSample
{
    double cpu = 0; // percent
    int fps = 0;
    double kbps = 0; // as the media library reports it
    int dropped = 0;
    double dropRate = 0; // percent, as the media library reports it
    int memory = 0;      // percent of physical memory in use
    int64_t liveSeconds = 0;
};

struct StatusTexts
{
    QString cpu;      // "CPU: 12.5%"
    QString fps;      // "帧率:25"
    QString rate;     // "码率:1480kb/s" (cut, not rounded)
    QString dropped;  // "丢帧:3(0.2%)"
    QString memory;   // "内存:47%"
    QString liveTime; // "01:02:03"; the hour field widens past 99
};

StatusTexts formatStatus(const StatusSample& sample);
QString formatLiveTime(int64_t seconds);

// Memory load in percent from the text of /proc/meminfo: (MemTotal - MemAvailable) * 100 /
// MemTotal; 0 when either line is missing.
int memoryLoadFromMeminfo(const QByteArray& meminfo);
// The same for this machine now.
int systemMemoryLoad();
