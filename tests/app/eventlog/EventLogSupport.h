#pragma once
// A fixed log of a panel and of a hub, with a record of every category, and
// the program's locale set to Russian for the test (dates as 13.12.2026 and
// times as 01:47:17).
#include "app/eventlog/uEventLogExport.h"
#include "core/QoCommon.h"
#include "core/QoStream.h"

#include <QDateTime>
#include <QLocale>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <gtest/gtest.h>

#include <vector>

namespace eventlogtest {

constexpr std::uint32_t kPanelID = 0x10000021;
constexpr std::uint32_t kHubID = 0x40000007;

// Local wall date-time as days since 1899-12-30.
inline double DateOf(int y, int m, int d, int h, int mi, int s) {
    return static_cast<double>(QDate(1899, 12, 30).daysTo(QDate(y, m, d))) + (h * 3600 + mi * 60 + s) / 86400.0;
}

inline TQoEventMsg Msg(std::uint32_t id, double date, std::uint8_t code, std::uint8_t a1 = 0, std::uint8_t a2 = 0,
                       TQoLoopMask loops = {}) {
    TQoEventMsg m;
    m.ID = id;
    m.Date = date;
    m.Code = code;
    m.Arg1 = a1;
    m.Arg2 = a2;
    m.Arg3 = loops;
    return m;
}

// Newest first, as the devices' logs are read.
inline std::vector<TQoEventMsg> PanelLog() {
    return {
        Msg(kPanelID, DateOf(2026, 12, 13, 1, 47, 17), 17, 3),                     // alarm
        Msg(kPanelID, DateOf(2026, 12, 13, 1, 40, 0), 10, 0, 0, {0x11, 0, 0x01}),  // fault
        Msg(kPanelID, DateOf(2026, 12, 12, 23, 59, 59), 6, 3, 2, {0x03}),          // arming
        Msg(kPanelID, DateOf(2026, 12, 12, 8, 5, 9), 7, 0, 0, {0x81, 0xAA}),       // disarming
        Msg(kPanelID, DateOf(2026, 1, 2, 0, 0, 0), 39, 0x34, 2, {0x01, 0x77}),     // access
        Msg(kPanelID, DateOf(2025, 11, 30, 12, 0, 1), 25, 0, 0x21),                // alarm, keypad source
        Msg(kPanelID, DateOf(2025, 6, 1, 10, 20, 30), 1),                          // notification
        Msg(kPanelID, DateOf(1999, 12, 31, 23, 0, 0), 200, 1, 2, {0xFE}),          // unknown: notification
    };
}

inline std::vector<TQoEventMsg> HubLog() {
    return {
        Msg(0, DateOf(2026, 12, 13, 9, 0, 0), 28, 0x60, 5),       // fault, power supply №5
        Msg(5, DateOf(2026, 12, 13, 8, 0, 0), 17, 0, 0, {0x02}),  // alarm of device 5
        Msg(32, DateOf(2026, 12, 13, 7, 0, 0), 6, 1, 1, {0x01}),  // arming
        Msg(12, DateOf(2026, 12, 13, 6, 0, 0), 7, 1, 1, {0x01}),  // disarming
        Msg(1, DateOf(2026, 12, 13, 5, 0, 0), 39, 9, 3),          // access
        Msg(0, DateOf(2026, 12, 13, 4, 0, 0), 14),                // notification
    };
}

inline TQoMemoryStream StreamOf(const std::vector<TQoEventMsg>& records) {
    TQoMemoryStream stream;
    for (const TQoEventMsg& m : records) WriteEventMsg(stream, m);
    stream.SetPosition(0);
    return stream;
}

inline TQorEventLogExport ExportOf(std::uint32_t id, const std::vector<TQoEventMsg>& records) {
    TQoMemoryStream stream = StreamOf(records);
    return EventLogExportOf(id, stream);
}

// The program's locale is Russian while the object lives.
class RussianLocale {
public:
    RussianLocale() : FOld(QLocale()) { QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia)); }
    ~RussianLocale() { QLocale::setDefault(FOld); }

private:
    QLocale FOld;
};

// Runs a program and returns its standard output; a failure to start or a
// non-zero exit fails the test.
inline QByteArray RunTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " " << arguments.join(' ').toStdString() << ": "
                      << process.readAllStandardError().toStdString();
        return {};
    }
    return process.readAllStandardOutput();
}

// The Python that has openpyxl (the system's; a user's own Python may not).
inline QString PythonWithOpenpyxl() {
    for (const QString& candidate : {QStringLiteral("/usr/bin/python3"), QStringLiteral("python3")}) {
        QProcess probe;
        probe.start(candidate, {QStringLiteral("-c"), QStringLiteral("import openpyxl")});
        if (probe.waitForFinished(30000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0)
            return candidate;
    }
    return QString();
}

}  // namespace eventlogtest
