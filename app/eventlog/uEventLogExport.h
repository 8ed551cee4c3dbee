#pragma once
// The event-log exports: a spreadsheet workbook (.xlsx, written with
// libxlsxwriter), an XML file with the root "event_log" and a text file.
//
// An export works on a copy of the log taken when it starts (the records,
// the device ID and whether the device is a hub), so nothing that happens
// meanwhile changes what it writes. Every export is made whole in memory or
// in a private folder first and then written through a temporary file in the
// target's folder that replaces the target only once it is complete and on
// disk: a failed save leaves the old file as it was.
#include "core/QoCommon.h"

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

class TQoStream;

struct TQorEventLogExport {
    std::uint32_t DevID = 0;
    bool HubMode = false;
    std::vector<TQoEventMsg> Records;  // newest first, as the log was read
};

// The export of a log stream of device `DevID` (a hub: family 0x40).
TQorEventLogExport EventLogExportOf(std::uint32_t DevID, TQoStream& Data);

enum class TQorEventLogFormat { Spreadsheet, Xml, Text };

// The name the export is written under: ".xml" or ".txt" appended unless the
// name ends in exactly that; a spreadsheet gets the ".xlsx" its content has
// (kept in any letter case, ".xls" made ".xlsx", appended otherwise).
QString EventLogFileName(TQorEventLogFormat format, const QString& chosen);

// Writes the export under EventLogFileName(format, chosen). False when
// anything failed; the target is then untouched.
bool SaveEventLog(TQorEventLogFormat format, const TQorEventLogExport& log, const QString& chosen);

// The contents of each format.
QByteArray EventLogXml(const TQorEventLogExport& log);
// In Windows-1251; nothing when a text cannot be written in it.
std::optional<QByteArray> EventLogText(const TQorEventLogExport& log);
// The workbook as the bytes of an .xlsx file; nothing when it could not be made.
std::optional<QByteArray> EventLogWorkbook(const TQorEventLogExport& log);

// The text file's date and time: "dd:mm:yyyy | hh:nn:ss".
QString EventLogTextDateTime(double date);

// The spreadsheet name of a cell: (1, 1) is "A1", (5, 27) "AA5", (3, 52) "AZ3".
QString CellName(int row, int column);

// Replaces `path` with `bytes` through a temporary file in the same folder,
// renamed over it once written whole and flushed to disk. Non-empty
// `permissions` are the new file's, whatever an old one had, from before
// the first byte is written.
bool CommitFile(const QString& path, const QByteArray& bytes, QFileDevice::Permissions permissions = {});
